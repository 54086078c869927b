// The task scheduler's first section: its state, its lifecycle, saving the list and helpers.
import { readTaskFile, taskFile, type CardLog, type CardLogEntry } from '../file.ts';
import {
  ASK_WAIT,
  CATCH_UP_LIMIT,
  LATE_THRESHOLD,
  LOAD_RETRY,
  QUIET_PERIOD,
  RUN_LIMIT,
  RUNS_KEPT,
  SLEEP_DETECTION,
  START_WATCHDOG,
  STOP_GRACE,
  TICK_PERIOD,
  dueRuns,
  makeId,
  nextRun,
  shortTime,
  type RunStatus,
  type RunTrigger,
  type Task,
  type TaskRun,
} from '../schedule.ts';
import {
  type WakeReport,
  type TaskHost,
  type Deferred,
  type StopRequest,
  unfinished,
  message,
} from './shared.ts';

export abstract class SchedulerBase {
  tasks: Task[] = [];
  tasksReady = false;
  tasksOn = true;
  tasksWake = true;
  wake: WakeReport | null = null;
  cardLog: CardLog = {};

  protected timer: ReturnType<typeof setInterval> | null = null;
  protected wanted = false;
  protected loadRetry: ReturnType<typeof setTimeout> | null = null;
  protected loadFailed = false;
  protected loaded = false;
  protected lastTick = 0;
  protected ticking = false;
  protected firing = new Set<string>();
  protected awaiting = new Map<string, { taskId: string; runId: string }>();
  protected turns = new Map<string, { taskId: string; runId: string }>();
  protected deferred = new Map<string, Deferred>();
  protected turnEndedAt = new Map<string, number>();
  protected threads = new Map<string, string>();
  protected askWaits = new Map<string, { tid: string; since: number }>();
  protected stopping = new Map<string, StopRequest>();
  protected awake: boolean | undefined;
  protected activeHint: boolean | undefined;
  protected wakeTarget: number | null | undefined;
  protected wakeOk = false;
  protected wakeRetryAt = 0;
  protected wakeChain: Promise<void> = Promise.resolve();
  protected saving: Promise<void> = Promise.resolve();
  protected unlistens: (() => void)[] = [];
  protected badge = 0;

  constructor(
    protected host: TaskHost,
    protected now: () => number = () => Date.now(),
  ) {}


  // ---- Defined by the sections further down the chain ---------------------------------------

  abstract finishRun(taskId: string, runId: string, status: RunStatus, note: string | null, milli?: number | null, notify?: boolean): void;
  abstract fireTask(taskId: string, trigger: RunTrigger, note: string | null, due: number | null): Promise<void>;
  abstract stopRun(taskId: string, run: TaskRun, status: RunStatus, note: string | null): void;
  protected abstract taskAskTimeout(runId: string): void;
  abstract syncWake(force: boolean): Promise<void>;
  abstract updateAwake(): void;
  abstract attention(): number;
  abstract logCard(id: string, entry: CardLogEntry): void;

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

  protected runDeferred(now: number): void {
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

  protected checkRuns(now: number): void {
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

  protected runOf(taskId: string, runId: string): TaskRun | undefined {
    return this.task(taskId)?.runs.find((r) => r.id === runId);
  }

  protected holderRun(threadId: string): { task: Task; run: TaskRun } | null {
    const taskId = this.threads.get(threadId);
    const task = taskId ? this.task(taskId) : undefined;
    const run = task?.runs.find((r) => unfinished(r) && r.threadId === threadId);
    return task && run ? { task, run } : null;
  }

  protected release(threadId: string, taskId: string): void {
    if (this.threads.get(threadId) === taskId) this.threads.delete(threadId);
  }

  protected addRun(task: Task, part: Pick<TaskRun, 'trigger' | 'status' | 'endedAt' | 'note'> & { threadId?: string | null }): TaskRun {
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

  protected notify(title: string, body: string): void {
    this.host.invoke('assistant_notify', { title, body }).catch(() => {});
  }

  protected problem(text: string, quiet: boolean): string {
    if (!quiet) this.host.toast(text);
    return text;
  }

  protected changed(): void {
    const n = this.attention();
    if (n !== this.badge) {
      this.badge = n;
      this.host.invoke('plugin:window|set_badge_count', { count: n > 0 ? n : null }).catch(() => {});
    }
    this.host.changed();
  }
}
