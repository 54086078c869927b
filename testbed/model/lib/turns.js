// Builds the event stream of one streamed Responses answer: reasoning summaries, text deltas,
// function calls and the closing "response.completed" with token usage.
import crypto from 'node:crypto';

const rid = (prefix) => `${prefix}_${crypto.randomBytes(8).toString('hex')}`;

// Splits `text` into `pieces` deltas of about equal length (by code points, so no character
// is cut in two).
export function splitText(text, pieces) {
  const chars = Array.from(text);
  const n = Math.max(1, Math.min(pieces || 1, chars.length || 1));
  const size = Math.ceil(chars.length / n);
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out.length ? out : [''];
}

// The shell tool the agent offered in this request, with its arguments for `cmd`.
// With `escalate`, the call asks to leave the agent's sandbox, so an agent that asks before
// such commands stops for the person's answer first.
export function shellCall(tools, cmd, escalate = false) {
  const names = new Set((Array.isArray(tools) ? tools : []).map((t) => t && (t.name || (t.function && t.function.name))));
  const extra = escalate ? { sandbox_permissions: 'require_escalated', justification: `运行 ${cmd}` } : {};
  if (names.has('exec_command') || names.size === 0) return { name: 'exec_command', arguments: { cmd, ...extra } };
  if (names.has('shell_command')) return { name: 'shell_command', arguments: { command: cmd, ...extra } };
  if (names.has('shell')) return { name: 'shell', arguments: { command: ['bash', '-lc', cmd], ...extra } };
  return { name: 'exec_command', arguments: { cmd, ...extra } };
}

// turn: {text, deltas (the text's pieces, else `pieces` equal ones), messages (more whole
// answers before it), reasoning (text or list), call {name, namespace (an MCP server's tools),
// arguments, call_id}, usage, fail}.
// Answers a list of {type, ...} events; each may carry "delay_ms" (taken off before sending).
export function turnEvents(turn, { requestBytes = 0, deltaDelayMs = 0 } = {}) {
  turn = { ...turn };
  const responseId = rid('resp');
  const events = [];
  const output = [];
  const delay = turn.delta_delay_ms ?? deltaDelayMs;
  if (turn.distill) turn = { ...turn, text: distillText(turn.distill) };
  else if (turn.recast) turn = { ...turn, text: recastText(turn.recast) };
  // "silence_ms": the head goes out at once, then nothing for that long.
  events.push({ type: 'response.created', response: { id: responseId, object: 'response', status: 'in_progress', output: [] }, delay_ms: turn.silence_ms ?? 0 });

  let reasoningTokens = 0;
  const summaries = turn.reasoning === undefined ? [] : [].concat(turn.reasoning);
  if (summaries.length) {
    const id = rid('rs');
    const index = output.length;
    events.push({ type: 'response.output_item.added', output_index: index, item: { type: 'reasoning', id, summary: [] } });
    summaries.forEach((s, si) => {
      events.push({ type: 'response.reasoning_summary_part.added', item_id: id, output_index: index, summary_index: si, part: { type: 'summary_text', text: '' } });
      for (const d of splitText(s, turn.pieces || 2)) {
        events.push({ type: 'response.reasoning_summary_text.delta', item_id: id, output_index: index, summary_index: si, delta: d, delay_ms: delay });
      }
      events.push({ type: 'response.reasoning_summary_text.done', item_id: id, output_index: index, summary_index: si, text: s });
      reasoningTokens += Array.from(s).length;
    });
    const item = { type: 'reasoning', id, summary: summaries.map((text) => ({ type: 'summary_text', text })) };
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
  }

  let outputTokens = reasoningTokens;
  for (const text of turn.messages ?? []) {
    const id = rid('msg');
    const index = output.length;
    const item = { type: 'message', id, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
    events.push({ type: 'response.output_item.added', output_index: index, item: { ...item, status: 'in_progress', content: [] } });
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
    outputTokens += Array.from(text).length;
  }
  if (typeof turn.text === 'string') {
    const id = rid('msg');
    const index = output.length;
    events.push({ type: 'response.output_item.added', output_index: index, item: { type: 'message', id, role: 'assistant', status: 'in_progress', content: [] } });
    events.push({ type: 'response.content_part.added', item_id: id, output_index: index, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    for (const d of turn.deltas ?? splitText(turn.text, turn.pieces || 4)) {
      events.push({ type: 'response.output_text.delta', item_id: id, output_index: index, content_index: 0, delta: d, delay_ms: delay });
    }
    events.push({ type: 'response.output_text.done', item_id: id, output_index: index, content_index: 0, text: turn.text });
    const item = { type: 'message', id, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: turn.text, annotations: [] }] };
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
    outputTokens += Array.from(turn.text).length;
  }

  if (turn.call) {
    const args = typeof turn.call.arguments === 'string' ? turn.call.arguments : JSON.stringify(turn.call.arguments ?? {});
    const item = { type: 'function_call', id: rid('fc'), call_id: turn.call.call_id || rid('call'), name: turn.call.name, ...(turn.call.namespace ? { namespace: turn.call.namespace } : {}), arguments: args, status: 'completed' };
    const index = output.length;
    events.push({ type: 'response.output_item.added', output_index: index, item: { ...item, arguments: '', status: 'in_progress' } });
    events.push({ type: 'response.function_call_arguments.delta', item_id: item.id, output_index: index, delta: args });
    events.push({ type: 'response.output_item.done', output_index: index, item });
    output.push(item);
    outputTokens += Math.ceil(args.length / 4);
  }

  if (turn.fail) {
    const error = { code: turn.fail.code || 'server_error', message: turn.fail.message || 'testbed failure' };
    events.push({ type: 'response.failed', response: { id: responseId, object: 'response', status: 'failed', error, output } });
    return events;
  }
  // A stream that stops without its closing event, as a service cut off mid-answer does.
  if (turn.complete === false) return events;
  const inputTokens = Math.max(1, Math.ceil(requestBytes / 4));
  const usage = {
    input_tokens: inputTokens,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: outputTokens,
    output_tokens_details: { reasoning_tokens: reasoningTokens },
    total_tokens: inputTokens + outputTokens,
    ...(turn.usage || {}),
  };
  events.push({ type: 'response.completed', response: { id: responseId, object: 'response', status: 'completed', output, usage } });
  return events;
}

// The text of the last user message in a Responses request's input.
export function lastUserText(input) {
  if (typeof input === 'string') return input;
  if (!Array.isArray(input)) return '';
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (!item || item.role !== 'user') continue;
    if (typeof item.content === 'string') return item.content;
    if (Array.isArray(item.content)) {
      return item.content.filter((p) => p && typeof p.text === 'string').map((p) => p.text).join('');
    }
  }
  return '';
}

// The item a model answers: the last one of the input, leaving out the agent's own notes
// (developer and system messages). The agent appends such a note mid-turn, after a tool's
// output, when an MCP server's tools become ready while the turn runs (as they do on a busy
// machine); the tool's output is still what is answered.
export function answeredItem(input) {
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item && (item.role === 'developer' || item.role === 'system')) continue;
    return item;
  }
  return undefined;
}

// The turn the service plays when no script is queued: directives in the user's last message
// pick it, and a tool result as the last input item gets an answer that quotes it.
//   [[exec:CMD]]  call the agent's shell tool with CMD
//   [[ask:CMD]]   the same call, asking for leave to run CMD outside the sandbox
//   [[reason]]    a reasoning summary before the answer
//   [[slow]]      the answer in 40 pieces, 150 ms apart (for interrupting or steering)
//   [[fail]]      the stream ends with "response.failed"
//   [[stream:N:R]] a long Markdown answer in N deltas, R a second (for the streaming benchmark)
//   [[messages:N]] N answers of one paragraph each in one response (a long history to resume)
export function defaultTurn(request) {
  // The desktop program's own streamed calls send the prompt as one text.
  if (typeof request.input === 'string') return ownCallTurn(request.input);
  const input = Array.isArray(request.input) ? request.input : [];
  const last = answeredItem(input);
  if (last && (last.type === 'function_call_output' || last.type === 'custom_tool_call_output')) {
    const out = typeof last.output === 'string' ? last.output : JSON.stringify(last.output);
    return { text: `命令输出：${out.trim().slice(0, 300)}` };
  }
  const text = lastUserText(input);
  const exec = /\[\[(exec|ask):([^\]]+)\]\]/.exec(text);
  if (exec) return { call: shellCall(request.tools, exec[2], exec[1] === 'ask') };
  if (text.includes('[[fail]]')) return { fail: { message: 'testbed failure' } };
  const stream = /\[\[stream:(\d+):(\d+)\]\]/.exec(text);
  if (stream) return streamTurn(Number(stream[1]), Number(stream[2]));
  const many = /\[\[messages:(\d+)\]\]/.exec(text);
  if (many) return { messages: Array.from({ length: Number(many[1]) }, (_, i) => `第 ${i + 1} 段：${PARAGRAPH}`) };
  const turn = { text: `收到：${text.replace(/\[\[[a-z]+\]\]/g, '').trim().slice(0, 200)}` };
  if (text.includes('[[reason]]')) turn.reasoning = ['先想一想这个问题。'];
  if (text.includes('[[slow]]')) Object.assign(turn, { pieces: 40, delta_delay_ms: 150 });
  return turn;
}

const PARAGRAPH = '这一段讲清楚一件事，带一个**重点**和一段 `代码`，再列出下一步要做的几件事。';

// N deltas of a few characters each (a Markdown text with lists, emphasis and code), R a
// second: the timer's pause between pieces is 1000 / R ms.
function streamTurn(n, rate) {
  const piece = ['这是', '第一', '点，', '**要', '紧**', '的是', '\n- ', '列表', '项 `', 'x`\n'];
  const deltas = Array.from({ length: n }, (_, i) => piece[i % piece.length]);
  return { text: deltas.join(''), deltas, delta_delay_ms: 1000 / rate };
}

// A title answer: the first line of the framed message, at most 12 characters.
export function titleAnswer(request) {
  const text = lastUserText(request.input);
  const m = /<message>\n([\s\S]*?)\n<\/message>/.exec(text);
  // The service's own directives are no words of the person's.
  const first = (m ? m[1] : text).replace(/\[\[[^\]]*\]\]/g, '').split('\n')[0].trim();
  const title = Array.from(first).slice(0, 12).join('') || '新对话';
  return {
    id: rid('resp'),
    object: 'response',
    status: 'completed',
    output: [{ type: 'message', id: rid('msg'), role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: title, annotations: [] }] }],
    usage: { input_tokens: 10, output_tokens: Array.from(title).length, total_tokens: 10 + Array.from(title).length },
  };
}

export const DEFAULT_SKILL = {
  title: '周报整理',
  slug: 'weekly-report',
  name: '小周',
  look: '短发，戴圆框眼镜，穿浅蓝衬衫，手里拿着一份周报',
  summary: '把一周的工作记录整理成一份条理清楚的周报',
  triggers: '周报，写周报、周总结 weekly',
};

export const DEFAULT_LOOK = { name: '小林', look: '扎马尾，穿米色针织衫，手拿一本笔记本' };

// A distillation answer: the instructions between "<skill_md>" tags and the metadata between
// "<meta_json>" tags. parts: the metadata members (title, slug, name, look, summary, triggers),
// "skill_md" (the instructions; a default one with a front matter otherwise), "fence" (wrap the
// metadata in a json code fence), "meta" (the metadata section's text as it stands).
export function distillText(parts = {}) {
  const { skill_md: md, fence, meta: rawMeta, ...members } = parts;
  const meta = { ...DEFAULT_SKILL, ...members };
  const instructions = md ?? `---\nname: personal\ndescription: |\n  何时激活：${meta.summary}\n---\n# ${meta.title}\n\n## 适用场景\n每周五下班前写周报。\n\n## 步骤\n1. 收集这周的记录。\n2. 按项目归类，写成要点。\n\n## 检查清单\n- 每条都写清结果。\n`;
  const json = rawMeta ?? JSON.stringify(meta);
  const metaText = fence ? `\`\`\`json\n${json}\n\`\`\`` : json;
  return `<skill_md>\n${instructions}\n</skill_md>\n\n<meta_json>\n${metaText}\n</meta_json>`;
}

// A recast answer: one JSON line with the new name and look; "prose" puts text around it.
export function recastText(parts = {}) {
  const { prose, ...members } = parts;
  const line = JSON.stringify({ ...DEFAULT_LOOK, ...members });
  return prose ? `好的，换一位：\n${line}\n希望喜欢。` : line;
}

// The desktop program's own streamed calls, told apart by their prompts: a distillation sends a
// transcript, a recast asks for a JSON line with "name" and "look". An update keeps the person,
// so its metadata leaves name and look empty. Written in 24 pieces 80 ms apart, so the
// distillation's progress shows.
function ownCallTurn(prompt) {
  if (prompt.includes('<transcript>') || prompt.includes('<skill_md>')) {
    const update = prompt.includes('<current_skill_md>');
    const text = distillText(update ? { name: '', look: '' } : {});
    return { text, pieces: 24, delta_delay_ms: 80 };
  }
  if (prompt.includes('"look"')) return { text: recastText(), pieces: 4 };
  return { text: `收到：${prompt.trim().slice(0, 200)}` };
}
