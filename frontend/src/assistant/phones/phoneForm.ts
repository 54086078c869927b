// The store's conversations as a phone is shown them: items cut to size with their step
// summaries, asks as cards with options, the list entries and the assistant info.
import { descriptionText, describeCommand, serverLabel } from '../chat/labels.ts';
import { stepOf } from '../chat/steps.ts';
import { toolDigest } from '../chat/digest.ts';
import { displayName as expertName } from '../experts/model.ts';
import { displayName } from '../useAssistant.ts';
import type { AskRecord, AssistantSnapshot, AssistantStore, Item, ThreadSummary } from '../types.ts';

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

/** An ask as a card: title, detail and the options the phone may answer with. */
export function phoneCard(ask: AskRecord): Json {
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
      return { ...card, title: str(p.message) || `${serverLabel(str(p.serverName))} 需要确认`, options: [ACCEPT, DECLINE] };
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
      return { ...card, title: str(p.tool) || ask.method };
    default:
      return { ...card, detail: JSON.stringify(p, null, 2) };
  }
}

/** The response an option gives an ask, or null for an option the card does not offer. */
export function cardResponse(ask: AskRecord, option: string, answers: Json): unknown {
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
    asks: t.asks.map(phoneCard),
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
