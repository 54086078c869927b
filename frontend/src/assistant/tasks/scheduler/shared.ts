// What the task scheduler's sections share: its texts, what it needs of its host, and the
// small helpers of runs.
import type { RunStatus, RunTrigger, Task, TaskRun } from '../schedule.ts';

export const NOT_LOADED = '定时任务清单还没读出来，过一会儿再试';

/** Raised by `startRun` for a first attempt that may be repeated once. */
export class RetryableStart extends Error {}
/** Raised by `startRun` when the run cannot take its conversation now: it ends "skipped". */
export class SkipRun extends Error {}

export interface WakeReport {
  ok: boolean;
  how: string;
  reason: string | null;
  at: number | null;
}

export interface TaskHost {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: () => void): Promise<() => void>;
  toast(text: string): void;
  /** The user is looking at this conversation. */
  looking(threadId: string): boolean;
  /** A turn of this conversation is under way. */
  busy(threadId: string): boolean;
  asksOpen(threadId: string): number;
  /** Answers the conversation's asks as nobody is there. */
  declinePending(threadId: string): void;
  /** The conversation's current turn, when one is known. */
  currentTurn(threadId: string): string | null;
  interrupt(threadId: string, turnId: string): Promise<void>;
  markUnread(threadId: string, unread: boolean): void;
  openThread(threadId: string): void;
  /** The first agent text after the last user message, for notifications. */
  replyText(threadId: string): string;
  /** The agent is ready (else throws its problem), waiting up to 2 minutes. */
  ensureReady(): Promise<void>;
  /**
   * Opens or resumes the run's conversation and starts its turn with the scheduled prompt.
   * Answers the conversation, the turn, whether a conversation was opened and the expert slug
   * whose skill item went with it. Throws RetryableStart for a first attempt worth repeating.
   */
  startRun(
    task: Task,
    run: TaskRun,
    hooks: RunHooks,
  ): Promise<{ threadId: string; turnId: string | null; opened: boolean; skill?: string | null }>;
  /** The store's state changed (tasks, switches, cards, the wake report). */
  changed(): void;
  /** Refreshes the conversation's produced files as made by this task; answers the paths marked. */
  refreshArtifacts?(threadId: string, by: string): Promise<string[]>;
}

export interface RunHooks {
  /** The run ended meanwhile (deleted, stopped): the start gives up. */
  ended(): boolean;
  /** The message is about to go out in this conversation: its turn's end belongs to the run. */
  awaitTurn(threadId: string): void;
  /** The run's conversation is gone: it is released and the run notes the new one. */
  lostThread(): void;
}

export interface Deferred {
  due: number;
  trigger: RunTrigger;
}
export interface StopRequest {
  status: RunStatus;
  note: string | null;
  at: number;
}

export const unfinished = (r: TaskRun) => r.status === 'running' || r.status === 'waiting';
export const ended = (r: TaskRun) => !unfinished(r);

/** The reply preview of a notification: "：" and the first 60 characters, or nothing. */
export function preview(text: string): string {
  const flat = text.replace(/[#*`>\n\r]+/g, ' ').trim();
  if (!flat) return '';
  const chars = [...flat];
  return `：${chars.length > 60 ? `${chars.slice(0, 60).join('')}…` : flat}`;
}

export function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

