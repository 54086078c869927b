// Scheduled tasks joined to the assistant store of the main window: the scheduler's host over
// the store, the schedule_task tool and its cards, and the snapshot members the views read.
import { invoke, listen } from '../../lib/bridge.ts';
import { declareTool } from '../catalogue.ts';
import type { AssistantStore, Item, ScheduledTaskHooks } from '../types.ts';
import { scheduledPrompt, shortTime, type Task, type TaskDraft, type TaskRun } from './schedule.ts';
import { RetryableStart, SkipRun, TaskScheduler, type TaskHost } from './scheduler/index.ts';
import { SCHEDULE_TOOL, TaskCards, scheduleTaskTool } from './tool.ts';
import { openTaskEditor, updateTasksUi } from './ui.ts';
import { experts } from '../experts/ui.ts';

type Json = Record<string, unknown>;

declareTool(scheduleTaskTool);

const GONE = /no rollout found|is archived|invalid session id|thread not found|session not found/i;

function agentText(items: readonly Item[]): string {
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i]!;
    if (item.type === 'userMessage') break;
    if (item.type === 'agentMessage' && typeof item.text === 'string' && item.text.trim()) return item.text;
  }
  return '';
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function joinTasks(store: AssistantStore): { scheduler: TaskScheduler; cards: TaskCards; stop: () => void } {
  const toast = (text: string) => store.taskToast(text);
  const costs = new Map<string, number>();
  // The model each run's conversation was sent with: its turn is priced with that one.
  const runModels = new Map<string, string>();

  const host: TaskHost = {
    invoke: (cmd, args) => invoke(cmd, args),
    listen: (event, handler) => listen(event, () => handler()),
    toast: (text) => toast(text),
    looking: (tid) => store.looking(tid),
    busy: (tid) => store.thread(tid).busy,
    asksOpen: (tid) => store.thread(tid).asks.length,
    declinePending: (tid) => store.declinePending(tid),
    currentTurn: (tid) => store.thread(tid).turnId,
    interrupt: (tid) => store.interruptThread(tid),
    markUnread: (tid, unread) => store.setUnread(tid, unread),
    openThread: (tid) => void store.openThread(tid),
    replyText: (tid) => agentText(store.thread(tid).items),
    async ensureReady() {
      const until = Date.now() + 120_000;
      let started = false;
      while (Date.now() < until) {
        const phase = store.get().phase;
        if (phase === 'ready') return;
        if (phase === 'setup') throw new Error('助手还没设置好：打开 Virelo 看看提示');
        if (phase === 'stopped' && !started) {
          started = true;
          await store.init();
          if (store.get().phase === 'stopped') throw new Error(store.get().error ?? '助手没能启动');
          continue;
        }
        await sleep(1000);
      }
      throw new Error('助手一直没准备好');
    },
    async startRun(task: Task, run: TaskRun, hooks) {
      const snap = store.get();
      let threadId = run.threadId;
      if (threadId) {
        try {
          await store.ensureLive(threadId);
        } catch (e) {
          if (!GONE.test(message(e))) throw e;
          hooks.lostThread();
          threadId = null;
        }
      }
      if (hooks.ended()) throw new Error('这次已经停下了');
      // A turn under way (the user chatting in it) is never steered by a scheduled run.
      if (threadId && store.thread(threadId).busy) throw new SkipRun('那个会话正在忙（可能你正在里面聊），这次跳过');
      const model = task.model && (snap.models.length === 0 || snap.models.includes(task.model)) ? task.model : snap.model;
      const efforts = store.effortsFor(model);
      const effort =
        task.effort && (efforts.length === 0 || efforts.includes(task.effort))
          ? task.effort
          : efforts.length === 0 || efforts.includes(snap.effort)
            ? snap.effort
            : efforts.includes('medium')
              ? 'medium'
              : (efforts[0] ?? snap.effort);
      const opened = threadId === null;
      const text = scheduledPrompt(task.name, run.at, task.prompt);
      // The expert's method goes with the first message of a conversation, and again whenever
      // this conversation has not had it from this task yet.
      const expert = experts()?.skill(task.expert) ?? null;
      const skill =
        expert && (task.mode === 'new' || threadId === null || task.skillSent !== `${threadId}|${expert.slug}`)
          ? { slug: expert.slug, path: expert.path }
          : null;
      // The conversation's produced files are kept as they are before the run changes them.
      if (threadId) await store.snapshotArtifacts(threadId, `定时任务「${task.name}」运行前`);
      if (hooks.ended()) throw new Error('这次已经停下了');
      let sentIn: string | null = null;
      try {
        const id = await store.sendTo({
          threadId,
          text,
          attachments: [],
          skill,
          cwd: task.cwd,
          model,
          effort,
          mode: task.approval,
          onThread: (tid) => {
            runModels.set(tid, model);
            hooks.awaitTurn(tid);
            void store.rename(tid, task.mode === 'thread' ? task.name : `${task.name} · ${shortTime(run.at)}`).catch(() => {});
          },
          onSent: (tid) => {
            runModels.set(tid, model);
            sentIn = tid;
            hooks.awaitTurn(tid);
          },
        });
        return { threadId: id, turnId: store.thread(id).turnId, opened, skill: skill?.slug ?? null };
      } catch (e) {
        if (!opened && sentIn === null && /thread not found/i.test(message(e))) throw new RetryableStart(message(e));
        throw e;
      }
    },
    changed: () => publish(),
    refreshArtifacts: (tid, by) => store.refreshArtifacts(tid, by),
  };

  const scheduler = new TaskScheduler(host);
  const cards = new TaskCards(scheduler, {
    skillExists: (slug) => experts()?.skill(slug) != null,
    threadCwd: (tid) => store.threadCwd(tid) || null,
    defaultFolder: () => store.get().draftCwd || store.get().status?.cwd || '',
    storeModel: () => ({ model: store.get().model, effort: store.get().effort }),
    openEditor: (draft: TaskDraft) => openTaskEditor(draft),
    toast: (text) => toast(text),
    changed: () => publish(),
  });

  function publish(): void {
    updateTasksUi({});
    store.setTaskState({
      tasks: [...scheduler.tasks],
      tasksReady: scheduler.tasksReady,
      tasksOn: scheduler.tasksOn,
      tasksWake: scheduler.tasksWake,
      wake: scheduler.wake,
      taskCards: Object.values(cards.cards),
    });
  }

  store.registerTool(SCHEDULE_TOOL, (threadId: string, params: Json) => {
    const callId = typeof params.callId === 'string' ? params.callId : null;
    const before = new Set(Object.keys(cards.cards));
    const answer = cards.onToolCall({ tool: SCHEDULE_TOOL, callId, threadId, arguments: params.arguments });
    // The transcript's item may carry an id of its own: the card is found under it too.
    const added = Object.keys(cards.cards).find((k) => !before.has(k));
    const item = [...store.thread(threadId).items]
      .reverse()
      .find((i) => i.type === 'dynamicToolCall' && i.tool === SCHEDULE_TOOL && i.status === 'inProgress');
    if (added && item && item.id !== added && !cards.cards[item.id]) cards.alias(item.id, added);
    return answer;
  });

  const hooks: ScheduledTaskHooks = {
    failActiveRuns: (note) => scheduler.failActiveRuns(note),
    holdsAny: () => scheduler.tasks.some((t) => t.runs.some((r) => (r.status === 'running' || r.status === 'waiting') && r.threadId)),
    holds: (tid) => scheduler.runIn(tid) !== null,
    mode: (tid) => scheduler.runIn(tid)?.task.approval ?? null,
    model: (tid) => (scheduler.runIn(tid) ? (runModels.get(tid) ?? null) : null),
    cost: (_tid, turnId, milli) => void costs.set(turnId, milli),
    turnEnded: (tid, turn) => {
      const id = typeof turn.id === 'string' ? turn.id : '';
      const milli = costs.get(id);
      costs.delete(id);
      runModels.delete(tid);
      const error = turn.error && typeof turn.error === 'object' ? (turn.error as Json).message : null;
      scheduler.taskTurnDone(
        tid,
        { id, status: typeof turn.status === 'string' ? turn.status : undefined, error: typeof error === 'string' ? error : null },
        milli === undefined ? null : { requests: 1, milli },
      );
    },
    askArrived: (tid) => scheduler.taskAskArrived(tid),
    askAnswered: (tid) => {
      if (tid !== null) scheduler.taskAskAnswered(tid);
      else for (const t of scheduler.tasks) for (const r of t.runs) if (r.threadId) scheduler.taskAskAnswered(r.threadId);
    },
    seen: (tid) => scheduler.seeThread(tid),
  };

  store.attachTasks(hooks);
  updateTasksUi({ scheduler, cards });
  void scheduler.startTasks();
  return {
    scheduler,
    cards,
    stop: () => {
      scheduler.stopTasks();
      store.attachTasks(null);
      updateTasksUi({ scheduler: null, cards: null, editor: null, detail: null });
    },
  };
}
