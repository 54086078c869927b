// The window-to-window messages between a session window and the main window, and their texts.
import { emit, emitTo, listen, type Unlisten } from '../lib/bridge.ts';

export const HELLO = 'session://hello';
export const HOST_READY = 'session://host-ready';
export const STATE = 'session://state';
export const CALL = 'session://call';
export const REPLY = 'session://reply';
export const WATCH = 'session://watch';
export const CLOSED = 'session://closed';

export const LOST_TEXT = '主界面没有响应。点「主界面」看看它是不是在登录页、或者卡住了';
export const CALL_TIMEOUT_TEXT = '主界面没有响应，稍后再试';
export const CALL_FAILED_TEXT = '主界面没办成';
export const NOT_LINKED_TEXT = '这个会话窗口还没连上主界面，稍等一下再试';
export const ASK_GONE_TEXT = '这个确认已经处理过了';
export const GONE_TEXT = '这个会话已经删除或归档了';
export const PUBLISH_NOT_READY_TEXT = '发布还没准备好，稍后再试';
export const LOGGED_OUT_TEXT = '主界面已经退出登录了。到主界面重新登录以后，再从这里打开。';
export const unknownMethodText = (method: string) => `主界面不认识这个操作：${method}`;
export const cannotOpenText = (error: string) => `这个会话现在打不开：${error}`;

export const HELLO_MS = 1000;
export const HELLO_LIMIT = 20;
export const CALL_MS = 60000;

export function sessionLabel(tid: string): string {
  return `session-${tid}`;
}

/** The shell's events as both sides use them; tests put a bus of their own in its place. */
export interface SessionBus {
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
}

export const shellBus: SessionBus = {
  emit,
  emitTo,
  listen: <T,>(event: string, handler: (payload: T) => void) => listen<T>(event, (e) => handler(e.payload)),
};

export interface HelloMsg {
  label: string;
  tid: string;
}
export interface CallMsg {
  label: string;
  tid: string;
  id: number;
  method: string;
  args: unknown[];
}
export interface ReplyMsg {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: string;
}
export interface WatchMsg {
  label: string;
  tid: string;
  watching: unknown;
}

export interface ThreadDelta {
  reset?: boolean;
  upserts?: { id: string }[];
  order?: string[];
  meta?: Record<string, unknown>;
}
export interface Summary {
  id: string;
  name: null;
  preview: string;
  cwd: string;
  updatedAt: 0;
}
export interface StateDelta {
  defaults?: { model: string; effort: string; mode: string; draftCwd: string };
  globals?: Record<string, unknown>;
  scoped?: Record<string, unknown>;
  thread?: ThreadDelta;
  othersBusy?: number;
  summary?: Summary;
  missing?: string;
}
