// What the assistant store's sections share: its limits and texts, the small readers of the
// agent's loose JSON, and the error texts.
import { KEYS, readJson, readText } from '../prefs.ts';
import type { ApprovalMode, Item, ThreadState, ThreadSummary } from '../types.ts';

/** A start's initialize and first thread/list each get this long; other requests wait. */
export const START_LIMIT_MS = 60_000;
/** The agent's model/list gets this long; the list is a nicety, a start never waits for it. */
export const MODEL_LIST_LIMIT_MS = 20_000;
export const PASTE_MAX_BYTES = 25 * 1024 * 1024;
export const PHONE_IDS_CAP = 500;
/** Streamed deltas reach the views at most this often (10 times a second). */
export const STREAM_NOTIFY_MS = 100;

export const NOT_READY = '助手还没准备好';
export const EXIT_TEXT = '助手进程退出了，可在设置 → 日志查看原因';
export const RESTART_LATER = '设置已保存，等助手手上的事做完就生效';
export const PATH_DROPPED = '有个中文名的文件夹之前路径没读对，已从列表里移除，请在「添加文件夹」里重新选一次';
export const AFTER_S = '请开一个新会话接着做——文件都还在原来的文件夹里，告诉助手文件名就行。';
export const TIDY_START = '这个会话里的内容太多了（多半是图片攒多了），一次发不过去。正在把前面的内容整理成摘要，可能要一两分钟…';
export const TIDY_DONE_WAITING = '前面的内容整理好了，接着做。想让它再看哪张图片，重新附上。';
export const TIDY_DONE_IDLE = '前面的内容整理好了，可以接着用。发一句「继续」就行；想让它再看哪张图片，重新附上。';

export const EMPTY_THREAD: ThreadState = Object.freeze({
  items: [],
  asks: [],
  busy: false,
  turnId: null,
  loaded: false,
  startedAt: null,
  approvals: 0,
  turnUsage: null,
  unread: false,
  frames: [],
  qr: {},
  desktopStopped: false,
}) as ThreadState;

export type Json = Record<string, unknown>;

/**
 * A lifecycle step's run in progress and the epoch it belongs to, and the fresh run asked for
 * while it goes (a restart that must not end up joining a start begun before it).
 */
export interface SharedRun {
  run: Promise<void> | null;
  epoch: number;
  next: { run: Promise<void>; epoch: number } | null;
}

export interface Compaction {
  failedTurn: string | null;
  done: Promise<void>;
  finish: () => void;
  waiting: number;
}

export interface ErrorInfo {
  message?: unknown;
  codexErrorInfo?: unknown;
}

export function obj(v: unknown): Json {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {};
}

export function str(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

export function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function randomBase36(n: number): string {
  let out = '';
  while (out.length < n) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function storedMode(): ApprovalMode {
  const m = readText(KEYS.mode);
  return m === 'ask' || m === 'auto' || m === 'full' ? m : 'auto';
}

export function storedFromPhone(): Record<string, true> {
  const list = readJson(KEYS.fromPhone);
  const out: Record<string, true> = {};
  if (Array.isArray(list)) for (const id of list) if (typeof id === 'string') out[id] = true;
  return out;
}

// ---- Error texts -----------------------------------------------------------------------------

export function isContextWindowError(err: ErrorInfo | null | undefined): boolean {
  if (!err) return false;
  if (err.codexErrorInfo === 'contextWindowExceeded') return true;
  const message = str(err.message) ?? '';
  return /ran out of room in the model's context window/i.test(message);
}

export function isTooLargeError(err: ErrorInfo | null | undefined): boolean {
  const message = str(err?.message) ?? '';
  return /413[^\n]{0,40}(payload|request entity|content) too large/i.test(message);
}

/** The text shown for an agent error; `compacted` when this conversation was tidied already. */
export function agentErrorText(err: ErrorInfo | null | undefined, compacted: boolean): string {
  if (isContextWindowError(err)) {
    return compacted ? `这个会话还是装不下（刚整理过也不够）。${AFTER_S}` : `这个会话里的内容太多了，装不下了。${AFTER_S}`;
  }
  if (isTooLargeError(err)) return `这个会话里的内容太多了（多半是图片攒多了），服务器不收这么大的请求。${AFTER_S}`;
  const message = (str(err?.message) ?? '').trim();
  return message === '' ? '未知错误' : message;
}

export function tidyFailedText(message: string | null, compacted: boolean): string {
  const detail = message !== null && message !== '' ? `（${agentErrorText({ message }, compacted)}）` : '';
  return `没能整理这个会话${detail}。${AFTER_S}`;
}

/** The display name of a conversation. */
export function threadDisplayName(summary: Pick<ThreadSummary, 'name' | 'preview'>): string {
  const name = summary.name?.trim() ?? '';
  if (name !== '') return name;
  const first = (summary.preview.split(/\r?\n/)[0] ?? '').trim();
  if (first !== '') return first.length > 28 ? `${first.slice(0, 28)}…` : first;
  return '新聊天';
}

/** Whether a tool call of the desktop server shows that the user stopped desktop control. */
export function showsDesktopStop(item: Item): boolean {
  if (item.type !== 'mcpToolCall' || item.server !== 'computer') return false;
  const marks = (o: unknown): boolean => {
    const r = obj(o);
    return (
      r.error === 'stopped_by_user' ||
      r.error === 'emergency_stop_active' ||
      r.state === 'stopped' ||
      obj(r.emergencyStop).latched === true
    );
  };
  const words = /stopped_by_user|emergency_stop_active/;
  const result = item.result ?? null;
  if (result && marks(result.structuredContent)) return true;
  for (const part of result?.content ?? []) {
    if (typeof part.text !== 'string') continue;
    if (words.test(part.text)) return true;
    try {
      const parsed = JSON.parse(part.text) as unknown;
      if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) && marks(parsed)) return true;
    } catch {
      // Plain text: only the words count.
    }
  }
  return words.test(str(item.error?.message) ?? '');
}
