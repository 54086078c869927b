import { ASK_WAIT, OUTPUTS_KEPT, type RunStatus, type RunTrigger, type Task, type TaskRun } from '../schedule.ts';
import { RetryableStart, SkipRun, type RunHooks, unfinished, preview, message } from './shared.ts';
import { SchedulerBase } from './base.ts';

export abstract class RunsScheduler extends SchedulerBase {
  // ---- Runs -------------------------------------------------------------------------------

  override async fireTask(taskId: string, trigger: RunTrigger, note: string | null, due: number | null): Promise<void> {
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

  override finishRun(taskId: string, runId: string, status: RunStatus, note: string | null, milli: number | null = null, notify = true): void {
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
    if (run.threadId && status !== 'skipped' && this.host.refreshArtifacts) {
      // The files this run produced or changed become its outputs once the refresh has seen them.
      void this.host.refreshArtifacts(run.threadId, task.name).then(
        (paths) => {
          if (paths.length === 0) return;
          run.outputs = paths.slice(0, OUTPUTS_KEPT);
          void this.saveTasks();
          this.changed();
        },
        () => {},
      );
    }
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

  protected override taskAskTimeout(runId: string): void {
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

  override stopRun(taskId: string, run: TaskRun, status: RunStatus, note: string | null): void {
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
}
