// The store's conversations as a phone is shown them: items cut to size with their step
// summaries, asks as cards with options, the list entries and the assistant info.
import { descriptionText, describeCommand } from '../chat/labels.ts';
import { stepOf } from '../chat/steps.ts';
import { toolDigest } from '../chat/digest.ts';
import { checkAskUser, choiceText, elicitationMeta, encryptSecrets, formContent, formFields, SKIP_TEXT, toolKey, toolResult, typedAnswer } from '../asks.ts';
import { serverLabel as labelOfServer, toolLabel } from '../chat/labels.ts';
import { displayName as expertName } from '../experts/model.ts';
import { displayName } from '../useAssistant.ts';
import type { AskRecord, AssistantSnapshot, AssistantStore, ElicitationMeta, FormField, Item, QrEntry, ThreadSummary } from '../types.ts';

export const LONG = 4000;
const STEP_TYPES = new Set(['reasoning', 'commandExecution', 'fileChange', 'mcpToolCall', 'webSearch', 'collabAgentToolCall', 'subAgentActivity', '_note', '_review']);

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isDataUrl = (v: unknown) => typeof v === 'string' && v.startsWith('data:');

/** One item as the phone gets it. */
export function phoneItem(threadId: string, item: Item): Json {
  const out: Json = { ...(item as unknown as Json) };
  if (STEP_TYPES.has(item.type)) {
    const step = stepOf(item as never);
    if (step) out._step = step;
  }
  switch (item.type) {
    case 'userMessage':
      out.content = item.content.map((part, i) => {
        const p = part as Json;
        return isDataUrl(p.url) || isDataUrl(p.image_url) ? { type: 'image', ref: `${threadId}:${item.id}:u${i}` } : part;
      });
      break;
    case 'commandExecution': {
      const output = str(item.aggregatedOutput);
      if (output.length > LONG) out.aggregatedOutput = `…${output.slice(-LONG)}`;
      break;
    }
    case 'fileChange':
      out.changes = item.changes.map((c) => (str(c.diff).length > LONG ? { ...c, diff: `${str(c.diff).slice(0, LONG)}\n…` } : c));
      break;
    case 'mcpToolCall': {
      const digest = toolDigest(item.result ?? null);
      delete out.result;
      out._mcp = {
        texts: digest.texts.map((t) => (t.length > LONG ? `${t.slice(0, LONG)}…` : t)),
        paths: digest.paths,
        images: digest.images.map((im, i) => ({ ref: `${threadId}:${item.id}:${i}`, mimeType: im.mimeType })),
        isError: digest.isError || item.status === 'failed',
      };
      break;
    }
    case 'collabAgentToolCall': {
      delete out.agentsStates;
      const prompt = str(item.prompt);
      if (prompt.length > LONG) out.prompt = `${prompt.slice(0, LONG)}…`;
      break;
    }
  }
  return out;
}

const ACCEPT = { id: 'accept', label: '允许', tone: 'primary' };
const DECLINE = { id: 'decline', label: '拒绝', tone: 'deny' };

const serverPhrase = (server: string) => (server === 'playwright' ? '用浏览器' : server === 'computer' ? '在桌面上' : `用「${labelOfServer(server)}」`);
const where = (meta: ElicitationMeta) => meta.host ?? meta.app;

function qrReason(meta: ElicitationMeta): string {
  const from = where(meta) ? `二维码来自 ${where(meta)}。` : '';
  return `${from}在电脑前就扫电脑上的；不在的话点开图片存到相册，再到要扫的 App 里「从相册选择」。${meta.app ? '扫好了点「扫好了」。' : '扫成功了这里会自己收起。'}`;
}

function formReason(meta: ElicitationMeta | null): string | null {
  if (!meta || meta.kind !== 'form') return null;
  const w = where(meta);
  let text = `填好后助手直接填进${w ? ` ${w} ` : ''}对应的输入框`;
  if (meta.submit) text += `，再点页面上的「${meta.submit}」`;
  text += '。';
  if (w) text += meta.submit ? '网站或按钮不对就点「不填」。' : '网站不对就点「不填」。';
  return text;
}

function formQuestion(f: FormField, meta: ElicitationMeta | null): Json {
  const question = f.secret ? (meta?.app ? '只填进应用，不会发给 AI' : '只填进网页，不会发给 AI') : (f.hint ?? '');
  const options = f.type === 'boolean' ? [{ label: '是' }, { label: '否' }] : f.options.length > 0 ? f.options.map((o) => ({ label: o.label })) : null;
  return { id: f.key, header: f.label, question, options, secret: f.secret };
}

function elicitationCard(card: Json, ask: AskRecord, qr: Record<string, QrEntry>): Json {
  const p = ask.params;
  const meta = elicitationMeta(p);
  const picture = meta ? qr[meta.ask]?.path || meta.qr : null;
  if (meta?.kind === 'qr') {
    return { ...card, title: str(p.message) || '请用手机扫码', reason: qrReason(meta), options: [{ id: 'accept', label: '扫好了', tone: 'primary' }, { id: 'decline', label: '不扫了', tone: 'deny' }], ...(picture ? { image: picture } : {}) };
  }
  if (meta?.kind === 'act') {
    const w = where(meta);
    return {
      ...card,
      title: str(p.message) || '请在电脑上的浏览器里完成这一步',
      reason: `这一步要在电脑上助手打开的浏览器窗口里做${w ? `（${w}）` : ''}。做完了页面一变，这里会自己收起。`,
      options: [{ id: 'accept', label: '我弄好了', tone: 'primary' }, { id: 'decline', label: '不弄了', tone: 'deny' }],
      ...(picture ? { image: picture } : {}),
    };
  }
  const fields = formFields(p, meta);
  if (fields.length > 0) {
    return {
      ...card,
      title: str(p.message) || '请填写',
      reason: formReason(meta),
      options: [{ id: 'fill', label: meta?.kind === 'form' ? '填进去' : '提交', tone: 'primary' }, { id: 'decline', label: '不填', tone: 'deny' }],
      questions: fields.map((f) => formQuestion(f, meta)),
    };
  }
  const key = toolKey(p);
  const server = str(p.serverName);
  if (key !== null) {
    return { ...card, title: `允许助手${serverPhrase(server)}${toolLabel(key.slice(server.length + 1))}？`, options: [ACCEPT, { id: 'session', label: '本次会话都允许' }, DECLINE] };
  }
  return { ...card, title: `${labelOfServer(server)} 需要确认`, detail: str(p.message) || null, options: [ACCEPT, DECLINE] };
}

function askUserCard(card: Json, ask: AskRecord): Json {
  const check = checkAskUser(ask.params.arguments);
  if (!check.ok) return { ...card, title: str(ask.params.tool) || ask.method };
  const questions = check.questions.map((q, i) => {
    const header = q.header ?? `第 ${i + 1} 题`;
    if (q.multiple) {
      const lines = q.options.map((o, n) => `${n + 1}. ${o.label}${o.description ? `：${o.description}` : ''}`);
      return { id: `q${i}`, header, question: [`${q.question}（可多选）`, ...lines].join('\n'), options: null };
    }
    return { id: `q${i}`, header, question: q.question, options: q.options.map((o) => ({ label: o.label, description: o.description })) };
  });
  return {
    ...card,
    title: '助手想请你选一下',
    reason: check.questions.some((q) => q.multiple) ? '多选的题填编号，比如 1、3；都不合适就直接写想要什么。不想选可以跳过。' : card.reason,
    options: [{ id: 'answer', label: '提交', tone: 'primary' }, { id: 'skip', label: '跳过' }],
    questions,
  };
}

/** An ask as a card: title, detail and the options the phone may answer with. */
export function phoneCard(ask: AskRecord, qr: Record<string, QrEntry> = {}): Json {
  const p = ask.params;
  const card: Json = { key: ask.key, method: ask.method, reason: typeof p.reason === 'string' ? p.reason : null, title: ask.method, detail: null, options: [{ id: 'close', label: '关闭' }] };
  switch (ask.method) {
    case 'item/commandExecution/requestApproval': {
      const command = str(p.command);
      return {
        ...card,
        title: `助手想${descriptionText(describeCommand(command))}，允许吗？`,
        detail: command || null,
        options: [ACCEPT, { id: 'acceptForSession', label: '这条不用再问', hint: '之后遇到一模一样的命令就不问了；换一条命令还是会问' }, DECLINE],
      };
    }
    case 'item/fileChange/requestApproval': {
      const root = str(p.grantRoot).replace(/[/\\]+$/, '');
      return {
        ...card,
        title: '助手想修改文件，允许吗？',
        detail: root ? `涉及文件夹：${root.split(/[/\\]/).pop()}` : null,
        options: [ACCEPT, { id: 'acceptForSession', label: '本次会话都允许' }, DECLINE],
      };
    }
    case 'item/permissions/requestApproval':
      return {
        ...card,
        title: '助手需要更多权限，允许吗？',
        detail: JSON.stringify(p.permissions ?? {}, null, 2),
        options: [{ id: 'turn', label: '本轮允许', tone: 'primary' }, { id: 'session', label: '本次会话允许' }, { id: 'deny', label: '拒绝', tone: 'deny' }],
      };
    case 'mcpServer/elicitation/request':
      return elicitationCard(card, ask, qr);
    case 'item/tool/requestUserInput':
      return {
        ...card,
        title: '助手想问你',
        options: [{ id: 'answer', label: '回答', tone: 'primary' }],
        questions: (Array.isArray(p.questions) ? p.questions : []).map((q) => {
          const r = obj(q);
          return { id: str(r.id), header: str(r.header), question: str(r.question), options: Array.isArray(r.options) ? r.options : null };
        }),
      };
    case 'execCommandApproval':
    case 'applyPatchApproval':
      return {
        ...card,
        title: ask.method === 'execCommandApproval' ? '助手想运行命令，允许吗？' : '助手想修改文件，允许吗？',
        detail: JSON.stringify(ask.method === 'execCommandApproval' ? p.command : p.fileChanges ?? p.changes ?? null, null, 2),
        options: [{ id: 'approved', label: '允许', tone: 'primary' }, { id: 'denied', label: '拒绝', tone: 'deny' }],
      };
    case 'item/tool/call':
      return p.tool === 'ask_user' ? askUserCard(card, ask) : { ...card, title: str(p.tool) || ask.method };
    default:
      return { ...card, detail: JSON.stringify(p, null, 2) };
  }
}

/** The form content from a phone's answers: 是 for a box, an option's label for its value. */
async function filledForm(ask: AskRecord, answers: Json): Promise<unknown> {
  const meta = elicitationMeta(ask.params);
  const fields = formFields(ask.params, meta);
  const values: Record<string, string> = {};
  for (const f of fields) {
    const a = str(answers[f.key]);
    if (f.type === 'boolean') values[f.key] = a === '是' ? 'true' : 'false';
    else values[f.key] = f.options.find((o) => o.label === a)?.value ?? a;
  }
  const blank = fields.filter((f) => f.required && f.type !== 'boolean' && !(values[f.key] ?? '').trim());
  if (blank.length > 0) throw new Error(`还没填：${blank.map((f) => f.label).join('、')}`);
  return { action: 'accept', content: await encryptSecrets(formContent(fields, values), fields, meta), _meta: null };
}

function askUserAnswer(ask: AskRecord, answers: Json): unknown {
  const check = checkAskUser(ask.params.arguments);
  if (!check.ok) return null;
  const picks = check.questions.map((q, i) => {
    const a = str(answers[`q${i}`]).trim();
    if (q.multiple) return typedAnswer(a, q.options.length);
    const at = q.options.findIndex((o) => o.label === a);
    return at >= 0 ? { picks: [at], other: '' } : { picks: [], other: a };
  });
  const any = picks.some((p) => p.picks.length > 0 || p.other !== '');
  return toolResult(any ? choiceText(check.questions, picks) : SKIP_TEXT, true);
}

/** The response an option gives an ask, or null for an option the card does not offer. */
export async function cardResponse(ask: AskRecord, option: string, answers: Json): Promise<unknown> {
  if (ask.method === 'mcpServer/elicitation/request' && option === 'fill' && formFields(ask.params).length > 0) return filledForm(ask, answers);
  if (ask.method === 'item/tool/call' && ask.params.tool === 'ask_user' && checkAskUser(ask.params.arguments).ok) {
    if (option === 'skip') return toolResult(SKIP_TEXT, true);
    return option === 'answer' ? askUserAnswer(ask, answers) : null;
  }
  switch (ask.method) {
    case 'item/commandExecution/requestApproval':
    case 'item/fileChange/requestApproval':
      return ['accept', 'acceptForSession', 'decline'].includes(option) ? { decision: option } : null;
    case 'item/permissions/requestApproval': {
      const permissions = ask.params.permissions ?? {};
      if (option === 'turn') return { permissions, scope: 'turn' };
      if (option === 'session') return { permissions, scope: 'session' };
      return option === 'deny' ? { permissions: {}, scope: 'turn' } : null;
    }
    case 'mcpServer/elicitation/request':
      if (option === 'accept') return { action: 'accept', content: {}, _meta: null };
      return option === 'decline' ? { action: 'decline', content: null, _meta: null } : null;
    case 'item/tool/requestUserInput': {
      const out: Json = {};
      for (const q of Array.isArray(ask.params.questions) ? ask.params.questions : []) {
        const id = str(obj(q).id);
        out[id] = { answers: [str(answers[id])] };
      }
      return { answers: out };
    }
    case 'execCommandApproval':
    case 'applyPatchApproval':
      if (option === 'approved') return { decision: 'approved' };
      return option === 'denied' ? { decision: { denied: { rejection: '用户拒绝' } } } : null;
    case 'item/tool/call':
      return option === 'close' ? { contentItems: [{ type: 'inputText', text: '用户关掉了这张卡片。' }], success: false } : null;
    default:
      return option === 'close' ? {} : null;
  }
}

export function projectName(path: string, defaultCwd: string): string {
  if (path === defaultCwd) return '默认工作区';
  return path.replace(/[/\\]+$/, '').split(/[/\\]/).pop() || path;
}

export function threadEntry(snap: AssistantSnapshot, t: ThreadSummary, defaultCwd: string): Json {
  const ts = snap.threadStates[t.id];
  return {
    id: t.id,
    title: displayName(t),
    preview: t.preview.slice(0, 160),
    cwd: t.cwd,
    project: projectName(t.cwd, defaultCwd),
    updatedAt: t.updatedAt,
    busy: ts?.busy ?? false,
    waiting: (ts?.asks.length ?? 0) > 0,
    unread: ts?.unread ?? false,
    experts: snap.skillUse?.[t.id] ?? [],
    task: null,
  };
}

export const defaultCwdOf = (snap: AssistantSnapshot) => snap.status?.default_cwd || '';

export function conversationList(snap: AssistantSnapshot): Json {
  const defaultCwd = defaultCwdOf(snap);
  const projects = [...new Set([...(defaultCwd ? [defaultCwd] : []), ...snap.projects])];
  return {
    threads: snap.threads.slice(0, 300).map((t) => threadEntry(snap, t, defaultCwd)),
    projects: projects.map((path) => ({ path, name: projectName(path, defaultCwd) })),
    experts: (snap.skills ?? []).map((s) => ({
      slug: s.slug, name: expertName(s), title: s.title, summary: s.summary, avatar: s.avatar, avatarAt: s.avatar ? s.avatar_mtime : 0, system: s.origin === 'system',
    })),
    tasks: [],
    tasksOn: snap.tasksOn ?? false,
    defaultCwd,
  };
}

export function assistantInfo(store: AssistantStore): Json {
  const snap = store.get();
  const models = snap.models.length > 0 ? snap.models : [snap.model];
  return {
    phase: snap.phase,
    error: snap.error,
    model: snap.model,
    effort: snap.effort,
    mode: snap.mode,
    models,
    efforts: Object.fromEntries(models.map((m) => [m, store.effortsFor(m)])),
    defaultCwd: defaultCwdOf(snap),
  };
}

/** The conversation state members of an "open" answer and a "state" push. */
export function conversationState(store: AssistantStore, threadId: string): Json {
  const t = store.thread(threadId);
  return {
    arts: { n: 0, unseen: 0 },
    busy: t.busy,
    asks: t.asks.map((a) => phoneCard(a, t.qr ?? {})),
    usage: t.turnUsage ? { milli: t.turnUsage.milli, requests: t.turnUsage.requests, startedAt: t.turnUsage.startedAt } : null,
  };
}

export function stateSignature(store: AssistantStore, threadId: string): string {
  const t = store.thread(threadId);
  return JSON.stringify([t.busy, t.asks.map((a) => a.key), Object.keys(t.qr ?? {}), t.turnUsage?.requests ?? 0, Math.round((t.turnUsage?.milli ?? 0) / 100)]);
}

export function listSignature(snap: AssistantSnapshot): string {
  return JSON.stringify([
    snap.threads.slice(0, 300).map((t) => {
      const ts = snap.threadStates[t.id];
      return [t.id, t.updatedAt, t.name, ts?.busy ?? false, ts?.asks.length ?? 0, ts?.unread ?? false, snap.skillUse?.[t.id] ?? []];
    }),
    (snap.skills ?? []).map((s) => [s.slug, s.name, s.title, s.summary, s.avatar_mtime]),
    snap.projects,
    snap.tasksOn ?? false,
    defaultCwdOf(snap),
  ]);
}

export function assistantSignature(store: AssistantStore): string {
  return JSON.stringify(assistantInfo(store));
}
