// The task scheduler of the main window: it loads and saves the task list, fires due tasks on
// the tick (catching up what the machine slept through, once), follows each run through its
// turn, keeps the machine awake around runs and asks the service for a wake-up before the next
// one. What it needs of the assistant store comes through TaskHost, so it runs the same
// against the store and against a test host on fake timers.
import { readTaskFile, taskFile, type CardLog, type CardLogEntry } from './file.ts';
import {
  ASK_WAIT,
  AWAKE_AHEAD,
  AWAKE_BEHIND,
  CATCH_UP_LIMIT,
  LATE_THRESHOLD,
  LOAD_RETRY,
  MAX_TASKS,
  QUIET_PERIOD,
  RUN_LIMIT,
  RUNS_KEPT,
  SLEEP_DETECTION,
  START_WATCHDOG,
  STOP_GRACE,
  TICK_PERIOD,
  WAKE_HORIZON,
  WAKE_LEAD,
  WAKE_RETRY,
  draftProblem,
  dueRuns,
  makeId,
  nextRun,
  normSchedule,
  relativeTime,
  sameSchedule,
  shortTime,
  type RunStatus,
  type RunTrigger,
  type Task,
  type TaskDraft,
  type TaskRun,
} from './schedule.ts';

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
}

export interface RunHooks {
  /** The run ended meanwhile (deleted, stopped): the start gives up. */
  ended(): boolean;
  /** The message is about to go out in this conversation: its turn's end belongs to the run. */
  awaitTurn(threadId: string): void;
  /** The run's conversation is gone: it is released and the run notes the new one. */
  lostThread(): void;
}

interface Deferred {
  due: number;
  trigger: RunTrigger;
}
interface StopRequest {
  status: RunStatus;
  note: string | null;
  at: number;
}

const unfinished = (r: TaskRun) => r.status === 'running' || r.status === 'waiting';
const ended = (r: TaskRun) => !unfinished(r);

export class TaskScheduler {
  tasks: Task[] = [];
  tasksReady = false;
  tasksOn = true;
  tasksWake = true;
  wake: WakeReport | null = null;
  cardLog: CardLog = {};

  private timer: ReturnType<typeof setInterval> | null = null;
  private wanted = false;
  private loadRetry: ReturnType<typeof setTimeout> | null = null;
  private loadFailed = false;
  private loaded = false;
  private lastTick = 0;
  private ticking = false;
  private firing = new Set<string>();
  private awaiting = new Map<string, { taskId: string; runId: string }>();
  private turns = new Map<string, { taskId: string; runId: string }>();
  private deferred = new Map<string, Deferred>();
  private turnEndedAt = new Map<string, number>();
  private threads = new Map<string, string>();
  private askWaits = new Map<string, { tid: string; since: number }>();
  private stopping = new Map<string, StopRequest>();
  private awake: boolean | undefined;
  private activeHint: boolean | undefined;
  private wakeTarget: number | null | undefined;
  private wakeOk = false;
  private wakeRetryAt = 0;
  private wakeChain: Promise<void> = Promise.resolve();
  private saving: Promise<void> = Promise.resolve();
  private unlistens: (() => void)[] = [];
  private badge = 0;

  constructor(
    private host: TaskHost,
    private now: () => number = () => Date.now(),
  ) {}

  // ---- Lifecycle --------------------------------------------------------------------------

  async startTasks(): Promise<void> {
    this.wanted = true;
    if (this.timer) return;
    await this.saving;
    let reply: unknown;
    try {
      reply = await this.host.invoke('assistant_tasks_load');
    } catch (e) {
      if (!this.loadFailed) this.host.toast(`定时任务没读出来：${message(e)}`);
      this.loadFailed = true;
      if (!this.loadRetry)
        this.loadRetry = setTimeout(() => {
          this.loadRetry = null;
          if (this.wanted) void this.startTasks();
        }, LOAD_RETRY);
      return;
    }
    if (this.timer || !this.wanted) return;
    const now = this.now();
    const file = readTaskFile(reply, now);
    for (const task of file.tasks) {
      task.runs = task.runs.map((r) =>
        unfinished(r) ? { ...r, status: 'stopped', endedAt: r.endedAt ?? now, note: r.note ?? 'Virelo 退出时还没做完' } : r,
      );
      if (task.enabled && task.nextRunAt === null) task.nextRunAt = nextRun(task.schedule, now);
    }
    this.cardLog = { ...file.cards, ...this.cardLog };
    this.loaded = true;
    this.loadFailed = false;
    this.tasks = file.tasks;
    this.tasksReady = true;
    this.tasksOn = file.enabled;
    this.tasksWake = file.wake;
    for (const task of this.tasks)
      for (const r of task.runs) if (r.seen === false && r.threadId && !this.host.looking(r.threadId)) this.host.markUnread(r.threadId, true);
    this.changed();
    if (file.warning) this.host.toast(file.warning);
    this.lastTick = now;
    this.timer = setInterval(() => void this.tick(), TICK_PERIOD);
    const onTick = () => void this.tick();
    if (typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', onTick);
      this.unlistens.push(() => document.removeEventListener('visibilitychange', onTick));
    }
    if (typeof window !== 'undefined') {
      window.addEventListener('focus', onTick);
      this.unlistens.push(() => window.removeEventListener('focus', onTick));
    }
    void this.host.listen('assistant://tick', onTick).then((unlisten) => {
      if (!this.timer) unlisten();
      else this.unlistens.push(unlisten);
    });
    await this.tick();
  }

  stopTasks(): void {
    this.wanted = false;
    if (this.loadRetry) clearTimeout(this.loadRetry);
    this.loadRetry = null;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    for (const u of this.unlistens.splice(0)) u();
    if (!this.loaded) return;
    const now = this.now();
    for (const task of this.tasks)
      for (const r of task.runs) if (unfinished(r)) this.finishRun(task.id, r.id, 'stopped', '退出登录了，这次没做完', null, false);
    let skipped = false;
    for (const [taskId, d] of this.deferred) {
      const task = this.task(taskId);
      if (!task) continue;
      this.addRun(task, { trigger: d.trigger, status: 'skipped', endedAt: now, note: `退出登录了，原定 ${shortTime(d.due)} 的这次没有运行` });
      skipped = true;
    }
    if (skipped) void this.saveTasks();
    this.deferred.clear();
    this.loaded = false;
    this.tasksReady = false;
    this.updateAwake();
    void this.syncWake(true);
    this.changed();
  }

  /** The native tick, focus and visibility: a hint that time may have passed. */
  onWakeHint(): void {
    void this.tick();
  }

  async tick(): Promise<void> {
    if (!this.loaded || this.ticking) return;
    this.ticking = true;
    try {
      const now = this.now();
      const slept = now - this.lastTick > SLEEP_DETECTION;
      this.lastTick = now;
      let advanced = false;
      // Steps 1 to 4 run here; the starts they launch are not awaited, so a start that hangs
      // never holds up later ticks and the start watchdog can still fire.
      if (this.tasksOn) {
        this.runDeferred(now);
        for (const task of this.tasks) {
          if (!task.enabled || task.nextRunAt === null || task.nextRunAt > now) continue;
          const { last, count } = dueRuns(task.schedule, task.nextRunAt, now);
          if (task.schedule.type === 'once') {
            task.nextRunAt = null;
            task.enabled = false;
          } else {
            task.nextRunAt = nextRun(task.schedule, now);
          }
          advanced = true;
          if (now - last > CATCH_UP_LIMIT) {
            const note =
              count > 1
                ? `错过了 ${count} 次（最近一次是 ${shortTime(last)}，电脑关着或睡着），隔得太久，没有补`
                : `${shortTime(last)} 那次错过太久了（电脑关着或睡着），没有补`;
            this.addRun(task, { trigger: 'catchup', status: 'skipped', endedAt: now, note });
            continue;
          }
          if (slept || now - last > LATE_THRESHOLD) void this.fireTask(task.id, 'catchup', `补跑 ${shortTime(last)} 那次`, last);
          else void this.fireTask(task.id, 'schedule', null, last);
        }
      } else {
        this.deferred.clear();
      }
      this.checkRuns(now);
      if (advanced) void this.saveTasks();
      this.updateAwake();
      void this.syncWake(false);
      this.changed();
    } finally {
      this.ticking = false;
    }
  }

  private runDeferred(now: number): void {
    for (const [taskId, d] of [...this.deferred]) {
      const task = this.task(taskId);
      if (!task || (!task.enabled && task.nextRunAt !== null)) {
        this.deferred.delete(taskId);
        continue;
      }
      if (now - d.due > CATCH_UP_LIMIT) {
        this.deferred.delete(taskId);
        this.addRun(task, { trigger: d.trigger, status: 'skipped', endedAt: now, note: `原定 ${shortTime(d.due)} 的这次，那个会话一直在忙，没有运行` });
        void this.saveTasks();
        continue;
      }
      const tid = task.mode === 'thread' ? task.threadId : null;
      if (tid) {
        const holder = this.threads.get(tid);
        if ((holder && holder !== task.id) || this.host.busy(tid)) continue;
        const endedAt = this.turnEndedAt.get(tid);
        if (endedAt !== undefined && now - endedAt < QUIET_PERIOD) continue;
      }
      this.deferred.delete(taskId);
      void this.fireTask(task.id, d.trigger, `原定 ${shortTime(d.due)}，等那个会话空下来才开始`, d.due);
    }
  }

  private checkRuns(now: number): void {
    for (const [runId, w] of [...this.askWaits]) if (now - w.since >= ASK_WAIT) this.taskAskTimeout(runId);
    for (const task of this.tasks) {
      for (const run of task.runs) {
        if (!unfinished(run)) continue;
        if (this.firing.has(run.id)) {
          if (now - run.at >= START_WATCHDOG) this.finishRun(task.id, run.id, 'failed', '助手一直没反应，这次没做成');
          continue;
        }
        const stop = this.stopping.get(run.id);
        if (stop) {
          if (now - stop.at >= STOP_GRACE) this.finishRun(task.id, run.id, stop.status, stop.note);
          continue;
        }
        if (now - run.at >= RUN_LIMIT)
          this.stopRun(task.id, run, 'timeout', `跑了 ${RUN_LIMIT / 3_600_000} 小时还没做完，已经停下；回到会话里说一句就能接着做`);
      }
    }
  }

  // ---- Runs -------------------------------------------------------------------------------

  async fireTask(taskId: string, trigger: RunTrigger, note: string | null, due: number | null): Promise<void> {
    const task = this.task(taskId);
    if (!task || !this.loaded) return;
    const now = this.now();
    if (task.runs.some(unfinished)) {
      this.addRun(task, { trigger, status: 'skipped', endedAt: now, note: '上一次还没做完，这次跳过' });
      void this.saveTasks();
      return;
    }
    const tid = task.mode === 'thread' ? task.threadId : null;
    if (tid) {
      const holder = this.threads.get(tid);
      const held = holder !== undefined && holder !== task.id;
      if (held || this.host.busy(tid)) {
        if (trigger === 'manual') this.host.toast(held ? '同一个会话里另一个定时任务正在跑，等它做完再试' : '那个会话正在忙，等它做完再试');
        else this.deferred.set(task.id, { due: due ?? now, trigger });
        this.changed();
        return;
      }
      this.threads.set(tid, task.id);
    }
    const run = this.addRun(task, { trigger, status: 'running', endedAt: null, note, threadId: tid });
    task.lastRunAt = now;
    this.firing.add(run.id);
    void this.saveTasks();
    this.updateAwake();
    this.changed();
    try {
      for (let attempt = 0; attempt < 2; attempt++) {
        try {
          await this.host.ensureReady();
          if (this.runOf(task.id, run.id)?.endedAt !== null) return;
          const current = this.task(task.id) ?? task;
          const firedThread = current.threadId;
          let awaited: string | null = null;
          const hooks: RunHooks = {
            ended: () => this.runOf(task.id, run.id)?.endedAt !== null,
            awaitTurn: (threadId) => {
              const live = this.runOf(task.id, run.id);
              if (!live) return;
              if (live.threadId && live.threadId !== threadId) this.release(live.threadId, task.id);
              live.threadId = threadId;
              this.threads.set(threadId, task.id);
              this.awaiting.set(threadId, { taskId: task.id, runId: run.id });
              awaited = threadId;
            },
            lostThread: () => {
              const live = this.runOf(task.id, run.id);
              if (!live?.threadId) return;
              this.release(live.threadId, task.id);
              live.threadId = null;
              live.note = '原来那个会话找不到了（可能删了或归档了），这次开了一个新的，以后接着它';
            },
          };
          let started: { threadId: string; turnId: string | null; opened: boolean; skill?: string | null };
          try {
            started = await this.host.startRun(current, this.runOf(task.id, run.id)!, hooks);
          } catch (e) {
            if (awaited) this.awaiting.delete(awaited);
            throw e;
          }
          // Without the turn's id yet, its end still finds the run through the conversation.
          if (awaited && started.turnId !== null) this.awaiting.delete(awaited);
          const live = this.runOf(task.id, run.id);
          if (!live) return;
          const now = this.task(task.id);
          if (now && now.mode === 'thread') {
            if (started.opened && now.threadId === firedThread) {
              now.threadId = started.threadId;
              now.skillSent = null;
            }
            if (started.skill) now.skillSent = `${started.threadId}|${started.skill}`;
          }
          if (live.endedAt !== null) {
            const turn = started.turnId ?? this.host.currentTurn(started.threadId);
            if (turn) void this.host.interrupt(started.threadId, turn).catch(() => {});
            void this.saveTasks();
            return;
          }
          if (started.turnId !== null) {
            this.turns.set(started.turnId, { taskId: task.id, runId: run.id });
            live.turnId = started.turnId;
          }
          void this.saveTasks();
          this.changed();
          return;
        } catch (e) {
          if (e instanceof RetryableStart && attempt === 0) continue;
          throw e;
        }
      }
    } catch (e) {
      this.finishRun(task.id, run.id, e instanceof SkipRun ? 'skipped' : 'failed', message(e));
    } finally {
      this.firing.delete(run.id);
      this.changed();
    }
  }

  /** At every turn/completed: the run of that turn ends with it. */
  taskTurnDone(threadId: string, turn: { id: string; status?: string | undefined; error?: string | null }, usage: { requests?: number; milli?: number } | null): void {
    this.turnEndedAt.set(threadId, this.now());
    let ref = this.turns.get(turn.id);
    if (ref) this.turns.delete(turn.id);
    else {
      ref = this.awaiting.get(threadId);
      if (ref) this.awaiting.delete(threadId);
    }
    if (!ref) return;
    const milli = usage && (usage.requests ?? 0) >= 1 ? (usage.milli ?? null) : null;
    const stop = this.stopping.get(ref.runId);
    if (stop) this.finishRun(ref.taskId, ref.runId, stop.status, stop.note, milli);
    else if (turn.status === 'failed') this.finishRun(ref.taskId, ref.runId, 'failed', turn.error || '出错了', milli);
    else if (turn.status === 'interrupted') this.finishRun(ref.taskId, ref.runId, 'stopped', '被停下了', milli);
    else this.finishRun(ref.taskId, ref.runId, 'done', null, milli);
  }

  finishRun(taskId: string, runId: string, status: RunStatus, note: string | null, milli: number | null = null, notify = true): void {
    const task = this.task(taskId);
    const run = task?.runs.find((r) => r.id === runId);
    if (!task || !run || run.endedAt !== null) return;
    run.status = status;
    if (note !== null) run.note = note;
    run.milli = milli;
    run.endedAt = this.now();
    const result = status === 'done' || status === 'failed' || status === 'timeout';
    const looking = run.threadId ? this.host.looking(run.threadId) : false;
    if (result && !looking) run.seen = false;
    if (run.seen === false && run.threadId) this.host.markUnread(run.threadId, true);
    if (run.threadId) this.release(run.threadId, taskId);
    for (const [k, v] of this.turns) if (v.runId === runId) this.turns.delete(k);
    for (const [k, v] of this.awaiting) if (v.runId === runId) this.awaiting.delete(k);
    this.askWaits.delete(runId);
    this.stopping.delete(runId);
    void this.saveTasks();
    this.updateAwake();
    void this.syncWake(false);
    this.changed();
    if (!notify || looking) return;
    if (status === 'done') {
      const reply = run.threadId ? this.host.replyText(run.threadId) : '';
      this.notify('定时任务做完了', `「${task.name}」${preview(reply)}`);
    } else if (status === 'failed') this.notify('定时任务没做成', `「${task.name}」：${run.note ?? '出错了'}`);
    else if (status === 'timeout') this.notify('定时任务停下了', `「${task.name}」${run.note ?? '停下了'}`);
  }

  taskAskArrived(threadId: string): void {
    const ref = this.holderRun(threadId);
    if (!ref) return;
    if (this.stopping.has(ref.run.id)) {
      this.host.declinePending(threadId);
      return;
    }
    if (ref.run.status !== 'waiting') {
      ref.run.status = 'waiting';
      if (!this.host.looking(threadId))
        this.notify('定时任务在等你确认', `「${ref.task.name}」需要你点一下允许或拒绝；${ASK_WAIT / 60_000} 分钟没人管就先停下`);
      this.changed();
    }
    if (!this.askWaits.has(ref.run.id)) this.askWaits.set(ref.run.id, { tid: threadId, since: this.now() });
    this.updateAwake();
  }

  taskAskAnswered(threadId: string): void {
    const ref = this.holderRun(threadId);
    if (!ref || this.host.asksOpen(threadId) > 0) return;
    this.askWaits.delete(ref.run.id);
    if (ref.run.status === 'waiting') {
      ref.run.status = 'running';
      this.changed();
    }
  }

  private taskAskTimeout(runId: string): void {
    const wait = this.askWaits.get(runId);
    if (!wait) return;
    const ref = this.holderRun(wait.tid);
    this.askWaits.delete(runId);
    if (!ref || ref.run.id !== runId) return;
    if (this.host.asksOpen(wait.tid) === 0) {
      if (ref.run.status === 'waiting') ref.run.status = 'running';
      return;
    }
    const n = ASK_WAIT / 60_000;
    this.stopRun(ref.task.id, ref.run, 'timeout', `${n} 分钟没人确认，已经拒绝并停下；回到会话里说一句就能接着做`);
  }

  stopRun(taskId: string, run: TaskRun, status: RunStatus, note: string | null): void {
    this.askWaits.delete(run.id);
    const tid = run.threadId;
    const turn = run.turnId ?? (tid ? this.host.currentTurn(tid) : null);
    if (!tid || !turn) {
      this.finishRun(taskId, run.id, status, note);
      return;
    }
    this.stopping.set(run.id, { status, note, at: this.now() });
    this.host.declinePending(tid);
    void this.host.interrupt(tid, turn).catch(() => {});
  }

  /** The agent exited, or the store stopped while runs were under way. */
  failActiveRuns(note: string): void {
    for (const task of this.tasks)
      for (const run of task.runs) {
        if (!unfinished(run) || this.firing.has(run.id)) continue;
        const stop = this.stopping.get(run.id);
        this.finishRun(task.id, run.id, stop?.status ?? 'failed', stop?.note ?? note);
      }
    this.awaiting.clear();
  }

  /** The run that holds a conversation, if any (approval mode, ask_user, the tools). */
  runIn(threadId: string): { task: Task; run: TaskRun } | null {
    return this.holderRun(threadId);
  }

  seeThread(threadId: string): void {
    let changed = false;
    for (const task of this.tasks)
      for (const run of task.runs)
        if (run.threadId === threadId && run.seen === false) {
          delete run.seen;
          changed = true;
        }
    if (changed) {
      void this.saveTasks();
      this.changed();
    }
  }

  // ---- Keep-awake and wake-ups ------------------------------------------------------------

  updateAwake(): void {
    const now = this.now();
    const active = this.tasks.some((t) => t.runs.some(unfinished));
    const soon =
      this.tasksOn &&
      this.tasks.some((t) => t.enabled && t.nextRunAt !== null && t.nextRunAt <= now + AWAKE_AHEAD && t.nextRunAt >= now - AWAKE_BEHIND);
    const want = this.loaded && (active || soon);
    if (want === this.awake) return;
    // Counted as sent only once it worked, so a failed start is tried again at the next tick.
    this.host.invoke('assistant_keep_awake', { on: want }).then(
      () => {
        this.awake = want;
      },
      () => {},
    );
  }

  syncWake(force: boolean): Promise<void> {
    const step = () => this.syncWakeOnce(force).catch(() => {});
    this.wakeChain = this.wakeChain.then(step, step);
    return this.wakeChain;
  }

  private async syncWakeOnce(force: boolean): Promise<void> {
    const nowMs = this.now();
    const hint = this.loaded && this.tasksOn && this.tasks.some((t) => t.enabled && t.nextRunAt !== null);
    if (hint !== this.activeHint) {
      try {
        await this.host.invoke('assistant_tasks_active', { on: hint });
        this.activeHint = hint;
      } catch {
        // an App Nap hold that failed is asked for again next time
      }
    }
    const now = Math.floor(nowMs / 1000);
    const candidates =
      this.loaded && this.tasksOn && this.tasksWake
        ? this.tasks
            .filter((t) => t.enabled && t.nextRunAt !== null)
            .map((t) => Math.floor((t.nextRunAt! - WAKE_LEAD) / 1000))
        : [];
    let target: number | null;
    const current = this.wakeTarget;
    if (this.wakeOk && typeof current === 'number' && candidates.includes(current) && current > now && current <= now + 30) {
      target = current;
    } else {
      const later = candidates.filter((c) => c > now + 30 && c <= now + WAKE_HORIZON / 1000).sort((a, b) => a - b);
      target = later[0] ?? null;
    }
    if (!force && target === current && (this.wakeOk || nowMs < this.wakeRetryAt)) return;
    this.wakeTarget = target;
    try {
      const r = (await this.host.invoke('assistant_wake_at', { at: target })) as { ok: boolean; how: string; reason: string | null };
      this.wake = { ok: r.ok, how: r.how, reason: r.reason ?? null, at: target };
      this.wakeOk = r.ok;
    } catch (e) {
      this.wake = { ok: false, how: 'none', reason: message(e), at: target };
      this.wakeOk = false;
    }
    if (!this.wakeOk) this.wakeRetryAt = nowMs + WAKE_RETRY;
    this.changed();
  }

  // ---- Saves ------------------------------------------------------------------------------

  saveTasks(): Promise<void> {
    if (!this.loaded) return this.saving;
    const data = taskFile(this.tasks, this.cardLog, this.tasksOn, this.tasksWake);
    const step = async () => {
      try {
        await this.host.invoke('assistant_tasks_save', { data });
      } catch (e) {
        this.host.toast(`定时任务没存上：${message(e)}`);
      }
    };
    this.saving = this.saving.then(step, step);
    return this.saving;
  }

  // ---- User actions -----------------------------------------------------------------------

  private guard(): boolean {
    if (this.loaded) return true;
    this.host.toast(NOT_LOADED);
    return false;
  }

  createTask(draft: TaskDraft, defaults: { model: string | null; effort: string | null } = { model: null, effort: null }): string | null {
    if (!this.guard()) return null;
    const now = this.now();
    const problem = draftProblem(draft, now);
    if (problem) {
      this.host.toast(problem);
      return null;
    }
    if (this.tasks.length >= MAX_TASKS) {
      this.host.toast(`最多 ${MAX_TASKS} 个定时任务，先删掉一些`);
      return null;
    }
    const schedule = normSchedule(draft.schedule);
    const task: Task = {
      id: makeId('task', now),
      name: draft.name.trim(),
      prompt: draft.prompt.trim(),
      schedule,
      mode: draft.mode,
      threadId: draft.mode === 'thread' ? draft.threadId : null,
      cwd: draft.cwd,
      expert: draft.expert,
      approval: draft.approval,
      model: draft.model ?? defaults.model ?? null,
      effort: draft.effort ?? defaults.effort ?? null,
      enabled: true,
      createdAt: now,
      updatedAt: now,
      nextRunAt: nextRun(schedule, now),
      lastRunAt: null,
      runs: [],
      source: draft.source,
      sourceCall: draft.sourceCall ?? null,
      skillSent: null,
    };
    this.tasks = [...this.tasks, task];
    if (task.sourceCall) this.logCard(task.sourceCall, { state: 'done', taskId: task.id, name: task.name });
    void this.saveTasks();
    void this.syncWake(false);
    this.changed();
    this.host.toast(task.nextRunAt !== null ? `已创建「${task.name}」，下次 ${relativeTime(task.nextRunAt, now)}` : `已创建「${task.name}」`);
    return task.id;
  }

  updateTask(id: string, draft: TaskDraft): boolean {
    if (!this.guard()) return false;
    const now = this.now();
    const problem = draftProblem(draft, now);
    const task = this.task(id);
    if (problem) this.host.toast(problem);
    if (problem || !task) return false;
    const schedule = normSchedule(draft.schedule);
    const changedSchedule = !sameSchedule(schedule, task.schedule);
    const next = changedSchedule || task.nextRunAt === null ? nextRun(schedule, now) : task.nextRunAt;
    const enabled = next !== null && (task.enabled || (task.nextRunAt === null && changedSchedule));
    Object.assign(task, {
      name: draft.name.trim(),
      prompt: draft.prompt.trim(),
      schedule,
      mode: draft.mode,
      threadId: draft.mode === 'thread' ? (task.threadId ?? draft.threadId) : null,
      cwd: draft.cwd,
      expert: draft.expert,
      approval: draft.approval,
      model: draft.model ?? task.model,
      effort: draft.effort ?? task.effort,
      updatedAt: now,
      nextRunAt: next,
      enabled,
    });
    if (changedSchedule) this.deferred.delete(id);
    if (draft.sourceCall) {
      task.sourceCall = draft.sourceCall;
      this.logCard(draft.sourceCall, { state: 'done', taskId: task.id, name: task.name });
    }
    this.tasks = [...this.tasks];
    void this.saveTasks();
    void this.syncWake(false);
    this.changed();
    this.host.toast('已保存');
    return true;
  }

  deleteTask(id: string): void {
    if (!this.guard()) return;
    const task = this.task(id);
    if (!task) return;
    for (const run of task.runs) {
      if (!unfinished(run)) continue;
      const holds = run.threadId !== null && this.threads.get(run.threadId) === id;
      if (holds) this.host.declinePending(run.threadId!);
      const turn = run.turnId ?? (holds ? this.host.currentTurn(run.threadId!) : null);
      if (turn && run.threadId) void this.host.interrupt(run.threadId, turn).catch(() => {});
      this.finishRun(id, run.id, 'stopped', '任务删了，这次也停下了', null, false);
    }
    this.deferred.delete(id);
    this.tasks = this.tasks.filter((t) => t.id !== id);
    void this.saveTasks();
    this.updateAwake();
    void this.syncWake(false);
    this.changed();
    this.host.toast(`已删除「${task.name}」`);
  }

  toggleTask(id: string, quiet = false): string | null {
    if (!this.loaded) return this.problem(NOT_LOADED, quiet);
    const task = this.task(id);
    if (!task) return quiet ? '这个定时任务已经不在了' : null;
    if (task.enabled) {
      task.enabled = false;
      this.deferred.delete(id);
    } else {
      const next = nextRun(task.schedule, this.now());
      if (next === null) return this.problem('按现在的设置不会再运行了，改一下时间', quiet);
      task.enabled = true;
      task.nextRunAt = next;
    }
    this.tasks = [...this.tasks];
    void this.saveTasks();
    void this.syncWake(false);
    this.changed();
    return null;
  }

  runTaskNow(id: string, quiet = false): string | null {
    if (!this.loaded) return this.problem(NOT_LOADED, quiet);
    const task = this.task(id);
    if (quiet) {
      if (!task) return '这个定时任务已经不在了';
      if (task.runs.some(unfinished)) return '上一次还没做完，等它做完再试';
      const tid = task.mode === 'thread' ? task.threadId : null;
      if (tid) {
        const holder = this.threads.get(tid);
        if (holder && holder !== id) return '同一个会话里另一个定时任务正在跑，等它做完再试';
        if (this.host.busy(tid)) return '那个会话正在忙，等它做完再试';
      }
    }
    if (task) void this.fireTask(id, 'manual', null, null);
    return null;
  }

  setTasksOn(on: boolean): void {
    if (!this.guard()) return;
    const now = this.now();
    if (on)
      for (const task of this.tasks) {
        if (!task.enabled || task.nextRunAt === null || task.nextRunAt > now) continue;
        const next = nextRun(task.schedule, now);
        if (next !== null) {
          task.nextRunAt = next;
          continue;
        }
        this.addRun(task, {
          trigger: 'schedule',
          status: 'skipped',
          endedAt: now,
          note: `${shortTime(task.nextRunAt)} 到点时定时任务总开关关着，没有运行`,
        });
        task.nextRunAt = null;
        task.enabled = false;
      }
    this.tasksOn = on;
    this.tasks = [...this.tasks];
    void this.saveTasks();
    this.updateAwake();
    void this.syncWake(true);
    this.changed();
  }

  setTasksWake(on: boolean): void {
    if (!this.guard()) return;
    this.tasksWake = on;
    void this.saveTasks();
    void this.syncWake(true);
    this.changed();
  }

  async installWakeHelper(): Promise<boolean> {
    try {
      await this.host.invoke('assistant_wake_install');
    } catch (e) {
      const text = message(e);
      // The whole chain comes back; a cancelled administrator prompt says so somewhere in it.
      if (!text.includes('取消')) this.host.toast(`没装上：${text}`);
      return false;
    }
    await this.syncWake(true);
    return true;
  }

  /** The newest ended result the user has not looked at. */
  unseenResult(task: Task): TaskRun | null {
    return task.runs.find((r) => ended(r) && r.seen === false && (r.status === 'done' || r.status === 'failed' || r.status === 'timeout')) ?? null;
  }

  /** Answers what the detail view should show: the task's detail, or the result's conversation. */
  openTaskResult(id: string): { detail: string } | { thread: string } | null {
    const task = this.task(id);
    if (!task) return null;
    const result = this.unseenResult(task);
    if (!result) return { detail: id };
    for (const run of task.runs) delete run.seen;
    const others = new Set<string>();
    for (const t of this.tasks) for (const r of t.runs) if (r.seen === false && r.threadId) others.add(r.threadId);
    for (const r of task.runs) if (r.threadId && r.threadId !== result.threadId && !others.has(r.threadId)) this.host.markUnread(r.threadId, false);
    void this.saveTasks();
    this.changed();
    if (!result.threadId) return { detail: id };
    this.host.openThread(result.threadId);
    return { thread: result.threadId };
  }

  // ---- Cards ------------------------------------------------------------------------------

  logCard(id: string, entry: CardLogEntry): void {
    const log = { ...this.cardLog };
    delete log[id];
    log[id] = entry;
    const keys = Object.keys(log);
    for (const k of keys.slice(0, Math.max(0, keys.length - 500))) delete log[k];
    this.cardLog = log;
  }

  /** The number of tasks that need the user: a waiting run, or an unseen result. */
  attention(): number {
    let n = 0;
    for (const t of this.tasks) {
      const open = t.runs.find(unfinished);
      if (open ? open.status === 'waiting' : this.unseenResult(t) !== null) n++;
    }
    return n;
  }

  // ---- Helpers ----------------------------------------------------------------------------

  task(id: string): Task | undefined {
    return this.tasks.find((t) => t.id === id);
  }
  get isLoaded(): boolean {
    return this.loaded;
  }
  deferredOf(taskId: string): Deferred | undefined {
    return this.deferred.get(taskId);
  }

  private runOf(taskId: string, runId: string): TaskRun | undefined {
    return this.task(taskId)?.runs.find((r) => r.id === runId);
  }

  private holderRun(threadId: string): { task: Task; run: TaskRun } | null {
    const taskId = this.threads.get(threadId);
    const task = taskId ? this.task(taskId) : undefined;
    const run = task?.runs.find((r) => unfinished(r) && r.threadId === threadId);
    return task && run ? { task, run } : null;
  }

  private release(threadId: string, taskId: string): void {
    if (this.threads.get(threadId) === taskId) this.threads.delete(threadId);
  }

  private addRun(task: Task, part: Pick<TaskRun, 'trigger' | 'status' | 'endedAt' | 'note'> & { threadId?: string | null }): TaskRun {
    const now = this.now();
    const run: TaskRun = {
      id: makeId('run', now),
      at: now,
      trigger: part.trigger,
      status: part.status,
      threadId: part.threadId ?? null,
      turnId: null,
      endedAt: part.endedAt,
      milli: null,
      note: part.note,
    };
    task.runs = [run, ...task.runs].slice(0, RUNS_KEPT);
    return run;
  }

  private notify(title: string, body: string): void {
    this.host.invoke('assistant_notify', { title, body }).catch(() => {});
  }

  private problem(text: string, quiet: boolean): string {
    if (!quiet) this.host.toast(text);
    return text;
  }

  private changed(): void {
    const n = this.attention();
    if (n !== this.badge) {
      this.badge = n;
      this.host.invoke('plugin:window|set_badge_count', { count: n > 0 ? n : null }).catch(() => {});
    }
    this.host.changed();
  }
}

/** The reply preview of a notification: "：" and the first 60 characters, or nothing. */
export function preview(text: string): string {
  const flat = text.replace(/[#*`>\n\r]+/g, ' ').trim();
  if (!flat) return '';
  const chars = [...flat];
  return `：${chars.length > 60 ? `${chars.slice(0, 60).join('')}…` : flat}`;
}

function message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
