import {
  MAX_TASKS,
  draftProblem,
  makeId,
  nextRun,
  normSchedule,
  relativeTime,
  sameSchedule,
  shortTime,
  type Task,
  type TaskDraft,
  type TaskRun,
} from '../schedule.ts';
import { NOT_LOADED, unfinished, ended, message } from './shared.ts';
import { WakeupsScheduler } from './wakeups.ts';

export abstract class ActionsScheduler extends WakeupsScheduler {
  // ---- User actions -----------------------------------------------------------------------

  protected guard(): boolean {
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
}
