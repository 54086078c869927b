// The client of the agent's app-server. The native side only relays lines: each line the agent
// writes arrives as one "assistant://message" event, and each line we send goes to its standard
// input through `assistant_send`. The protocol is JSON-RPC without the "jsonrpc" member, one
// object per line. One client serves one run of the agent; a restart builds a new one.
import { errorText } from '../lib/errors.ts';
import { assistantSend, assistantStart, onAssistantExit, onAssistantMessage, type Unlisten } from './api.ts';
import { mark } from '../lib/marks.ts';
import type { RequestId } from './types.ts';

export const EXITED = '助手进程已退出';
const LONG_LINE = 64 * 1024;
export const CLOSED = '已关闭';

export type NotificationHandler = (method: string, params: Record<string, unknown>) => void;
export type ServerRequestHandler = (method: string, params: Record<string, unknown>, id: RequestId) => unknown;
export type ExitHandler = (code: number | null) => void;

export interface RequestOptions {
  /** Rejects when no response came within this many milliseconds; absent: waits for ever. */
  timeoutMs?: number;
}

interface PendingEntry {
  resolve: (result: unknown) => void;
  reject: (error: Error) => void;
}

/** The text of a request that got no answer in time. */
export function timeoutText(method: string, ms: number): string {
  return `助手没有在 ${Math.round(ms / 1000)} 秒内回应 ${method}`;
}

function asParams(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export class AppServerClient {
  private seq = 0;
  private readonly pending = new Map<number, PendingEntry>();
  private listening: Unlisten[] = [];
  private closed = false;
  onNotification: NotificationHandler | null = null;
  onServerRequest: ServerRequestHandler | null = null;
  onExit: ExitHandler | null = null;

  get isClosed(): boolean {
    return this.closed;
  }

  /** Listens for the agent's lines and exit, then starts the agent. */
  async connect(): Promise<void> {
    const onLine = (e: { payload: unknown }) => {
      this.handleLine(typeof e.payload === 'string' ? e.payload : String(e.payload));
    };
    const onExitEvent = (e: { payload: unknown }) => {
      this.failAll(EXITED);
      const code = typeof e.payload === 'number' ? e.payload : null;
      this.onExit?.(code);
    };
    const registrations = [onAssistantMessage(onLine), onAssistantExit(onExitEvent)];
    const settled = await Promise.allSettled(registrations);
    const unlistens = settled.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
    const failed = settled.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (this.closed || failed) {
      // Disposed while the listeners were being registered (or one failed): nothing may stay
      // behind, and the agent must not be started for a client nobody owns.
      for (const un of unlistens) un();
      if (failed) throw new Error(errorText(failed.reason));
      throw new Error(CLOSED);
    }
    this.listening = unlistens;
    try {
      await assistantStart();
    } catch (e) {
      throw new Error(errorText(e));
    }
  }

  dispose(): void {
    this.closed = true;
    for (const un of this.listening) {
      try {
        un();
      } catch {
        // The page is going anyway; a listener that cannot be removed drops lines once closed.
      }
    }
    this.listening = [];
    this.failAll(CLOSED);
  }

  request<T = unknown>(method: string, params: unknown, options: RequestOptions = {}): Promise<T> {
    // A disposed client's line would reach the next run's agent, whose answer could then match a
    // request of the new client with the same id.
    if (this.closed) return Promise.reject(new Error(CLOSED));
    this.seq += 1;
    const id = this.seq;
    return new Promise<T>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const done = () => {
        if (timer !== null) clearTimeout(timer);
        this.pending.delete(id);
      };
      this.pending.set(id, {
        resolve: (result) => {
          done();
          resolve(result as T);
        },
        reject: (error) => {
          done();
          reject(error);
        },
      });
      if (options.timeoutMs !== undefined) {
        const ms = options.timeoutMs;
        timer = setTimeout(() => this.pending.get(id)?.reject(new Error(timeoutText(method, ms))), ms);
      }
      this.write({ id, method, params }).catch((e: unknown) => {
        this.pending.get(id)?.reject(new Error(errorText(e)));
      });
    });
  }

  write(message: unknown): Promise<null> {
    return assistantSend(JSON.stringify(message));
  }

  failAll(text: string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) entry.reject(new Error(text));
  }

  handleLine(line: string): void {
    if (this.closed) return;
    // A long line is an answer like thread/resume's: its arrival splits a reopen's time.
    if (line.length >= LONG_LINE) mark('assistant:long-line');
    let msg: unknown;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    const m = msg as Record<string, unknown>;
    const hasId = m.id !== null && m.id !== undefined;
    const method = typeof m.method === 'string' ? m.method : null;
    if (method !== null && hasId) {
      void this.answerServerRequest(method, asParams(m.params), m.id as RequestId);
    } else if (method !== null) {
      this.onNotification?.(method, asParams(m.params));
    } else if (hasId) {
      if (typeof m.id !== 'number') return;
      const entry = this.pending.get(m.id);
      if (!entry) return;
      if ('error' in m && m.error !== undefined) {
        const err = m.error as { message?: unknown } | null;
        const text =
          err !== null && typeof err === 'object' && typeof err.message === 'string'
            ? err.message
            : JSON.stringify(m.error);
        entry.reject(new Error(text));
      } else {
        entry.resolve(m.result);
      }
    }
  }

  private async answerServerRequest(method: string, params: Record<string, unknown>, id: RequestId): Promise<void> {
    let reply: unknown;
    try {
      const handler = this.onServerRequest;
      if (!handler) throw new Error(`unhandled server request ${method}`);
      const result: unknown = await handler(method, params, id);
      // JSON has no undefined: a handler with nothing to say answers null.
      reply = { id, result: result === undefined ? null : result };
    } catch (e) {
      reply = { id, error: { code: -32601, message: errorText(e) } };
    }
    // An answer after a stop has no agent to go to.
    if (this.closed) return;
    try {
      await this.write(reply);
    } catch {
      // The agent is gone; its request died with it.
    }
  }
}
