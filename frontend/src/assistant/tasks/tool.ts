// The "schedule_task" tool the agent calls to propose tasks, and the confirmation cards its
// calls leave in the conversation. A call never changes a task itself: only the user's click
// on its card does, through the scheduler.
import {
  MAX_TASKS,
  TIMES_PER_DAY,
  WEEKDAYS,
  draftProblem,
  hourlyInterval,
  makeId,
  nextRun,
  normTime,
  scheduleText,
  type Schedule,
  type Task,
  type TaskDraft,
  type Weekday,
} from './schedule.ts';
import type { TaskScheduler } from './scheduler/index.ts';

export const SCHEDULE_TOOL = 'schedule_task';

/** The declaration that joins every conversation's dynamic tools. */
export const scheduleTaskTool = {
  type: 'function' as const,
  name: SCHEDULE_TOOL,
  description:
    '管理用户在 Virelo 里的定时任务（到点自动让你做一件事）。用户说「每天/每周/每隔几小时/明天几点帮我做某事」、或者要查看、修改、删除定时任务时用它。create / update / delete 不会立刻生效：界面上会给用户一张确认卡片，用户点了确认才算数——所以调用之后只说「请在卡片上确认」，不要说已经建好了。list 返回现有任务。prompt 写成到点时你要执行的完整指令，要能脱离当前对话单独看懂（写清楚做什么、结果放哪）。同一件事一天要做几次（比如每天 10:00 和 22:00），只建一个任务、在 schedule.times 里写几个时间，不要拆成几个任务。默认 mode=thread：以后每次都接着这个会话做，能接上之前的结果；用户明确要每次新开一个会话才用 new。',
  inputSchema: {
    type: 'object',
    required: ['action'],
    properties: {
      action: { type: 'string', enum: ['create', 'update', 'delete', 'list'] },
      task_id: { type: 'string', description: 'update / delete 时必填：list 返回的 id' },
      name: { type: 'string', description: '简短的中文名字，12 个字以内' },
      prompt: { type: 'string', description: '每次运行时你要做的事，完整、能单独看懂' },
      schedule: {
        type: 'object',
        description: '什么时候跑（本机时间）',
        required: ['type'],
        properties: {
          type: { type: 'string', enum: ['daily', 'weekdays', 'weekly', 'hourly', 'once'] },
          times: {
            type: 'array',
            items: { type: 'string' },
            description: `daily / weekdays / weekly：几点跑，24 小时制 HH:MM；一天跑几次就写几个，比如 ${JSON.stringify(['10:00', '22:00'])}（最多 ${TIMES_PER_DAY} 个，相隔至少 1 小时）`,
          },
          days: { type: 'array', items: { type: 'string', enum: [...WEEKDAYS] }, description: 'weekly 必填；hourly 可选（只在这几天跑）' },
          interval_hours: { type: 'integer', minimum: 1, maximum: 24, description: 'hourly：每隔几小时（整点）' },
          at: { type: 'string', description: 'once：本机时间 YYYY-MM-DD HH:MM' },
        },
      },
      mode: { type: 'string', enum: ['thread', 'new'], description: 'thread（默认）：以后接着这个会话跑；new：每次新开一个会话' },
      approval: { type: 'string', enum: ['ask', 'auto', 'full'], description: '默认 auto（帮我批准）；full 是完全访问，慎用' },
      expert: { type: 'string', description: '可选：用哪位专家的方法（专家的 slug）' },
    },
  },
};

export interface ToolAnswer {
  contentItems: { type: 'inputText'; text: string }[];
  success: boolean;
}
const answer = (text: string, success: boolean): ToolAnswer => ({ contentItems: [{ type: 'inputText', text }], success });

export type CardState = 'pending' | 'done' | 'dismissed';
export interface TaskCard {
  callId: string;
  threadId: string;
  action: 'create' | 'update' | 'delete';
  draft: TaskDraft | null;
  taskId: string | null;
  name: string;
  args: Record<string, unknown>;
  state: CardState;
}

/** What the cards need of the rest of the assistant. */
export interface CardContext {
  skillExists(slug: string): boolean;
  threadCwd(threadId: string): string | null;
  defaultFolder(): string;
  storeModel(): { model: string | null; effort: string | null };
  openEditor(draft: TaskDraft & { sourceCall: string }): void;
  toast(text: string): void;
  changed(): void;
}

type J = Record<string, unknown>;
const isObj = (v: unknown): v is J => typeof v === 'object' && v !== null && !Array.isArray(v);
const TIMES_PROBLEM = 'schedule.times 要是 24 小时制 HH:MM 的列表，比如 ["10:00","22:00"]';

/** The tool's schedule argument, or its problem. */
export function readToolSchedule(v: unknown, now: number, lenient: boolean): Schedule | string {
  const s = isObj(v) ? v : {};
  const pieces: string[] = [];
  if (Array.isArray(s.times)) for (const t of s.times) if (typeof t === 'string') pieces.push(...t.split(/[,，、;；\s和及]+/));
  if (typeof s.time === 'string') pieces.push(...s.time.split(/[,，、;；\s和及]+/));
  const parts = pieces.filter((p) => p !== '');
  const normal = parts.map(normTime);
  const times = normal.every((t) => t !== null) && normal.length > 0 ? [...new Set(normal as string[])].sort() : null;
  const days = Array.isArray(s.days) ? WEEKDAYS.filter((d) => (s.days as unknown[]).includes(d)) : [];
  switch (s.type) {
    case 'daily':
    case 'weekdays':
      return times ? { type: s.type, times } : TIMES_PROBLEM;
    case 'weekly':
      if (!times) return TIMES_PROBLEM;
      return days.length === 0 ? 'weekly 要给 schedule.days' : { type: 'weekly', days: days as Weekday[], times };
    case 'hourly': {
      const raw = typeof s.interval_hours === 'number' ? s.interval_hours : s.intervalHours;
      const n = typeof raw === 'number' ? Math.round(raw) : NaN;
      if (!(n >= 1 && n <= 24)) return 'hourly 要给 interval_hours（1 到 24）';
      return { type: 'hourly', intervalHours: hourlyInterval(n), days: days.length > 0 ? (days as Weekday[]) : null };
    }
    case 'once': {
      const m = typeof s.at === 'string' ? /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2})$/.exec(s.at.trim()) : null;
      if (!m) return 'once 要给 schedule.at，格式 YYYY-MM-DD HH:MM';
      const at = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0, 0).getTime();
      if (!Number.isFinite(at) || !(at > (lenient ? 0 : now))) return 'schedule.at 已经过去了';
      return { type: 'once', at };
    }
    default:
      return 'schedule.type 只能是 daily / weekdays / weekly / hourly / once';
  }
}

const cut30 = (text: string) => [...text.trim()].slice(0, 30).join('');

/** A draft from the tool's arguments over a task (or none), or its problem. */
export function draftFromTool(
  args: J,
  threadId: string,
  task: Task | null,
  lenient: boolean,
  ctx: CardContext,
  now: number,
): TaskDraft | string {
  let schedule: Schedule;
  if (args.schedule === undefined && task) schedule = task.schedule;
  else {
    const read = readToolSchedule(args.schedule, now, lenient);
    if (typeof read === 'string') return `参数有问题：${read}`;
    schedule = read;
  }
  const mode = args.mode === 'new' || args.mode === 'thread' ? args.mode : (task?.mode ?? 'thread');
  const expert = typeof args.expert === 'string' && ctx.skillExists(args.expert) ? args.expert : (task?.expert ?? null);
  const approval = args.approval === 'ask' || args.approval === 'auto' || args.approval === 'full' ? args.approval : (task?.approval ?? 'auto');
  const defaults = ctx.storeModel();
  const draft: TaskDraft = {
    name: cut30(typeof args.name === 'string' ? args.name : (task?.name ?? '')),
    prompt: (typeof args.prompt === 'string' ? args.prompt : (task?.prompt ?? '')).trim(),
    schedule,
    mode,
    threadId: mode === 'thread' ? (task?.threadId ?? threadId) : null,
    cwd: task?.cwd ?? ctx.threadCwd(threadId) ?? ctx.defaultFolder() ?? '',
    expert,
    approval,
    source: task?.source ?? 'chat',
    model: task ? task.model : defaults.model,
    effort: task ? task.effort : defaults.effort,
  };
  if (task) draft.id = task.id;
  if (!lenient) {
    const problem = draftProblem(draft, now);
    if (problem) return `参数有问题：${problem}`;
  }
  return draft;
}

function localDateTime(t: number): string {
  return new Date(t).toLocaleString('zh-CN', { hour12: false });
}

export class TaskCards {
  cards: Record<string, TaskCard> = {};

  constructor(
    private scheduler: TaskScheduler,
    private ctx: CardContext,
    private now: () => number = () => Date.now(),
  ) {}

  /** Answers one schedule_task call at once. */
  onToolCall(call: { tool: string; callId?: string | null; threadId: string; arguments: unknown }): ToolAnswer {
    if (call.tool !== SCHEDULE_TOOL) return answer(`没有这个工具：${call.tool}`, false);
    if (!this.scheduler.isLoaded) return answer('定时任务清单还没读出来，请告诉用户稍后再试。', false);
    if (this.scheduler.runIn(call.threadId)) return answer('定时任务运行的时候不能再建或改定时任务。', false);
    const args = isObj(call.arguments) ? call.arguments : {};
    const callId = call.callId || makeId('call', this.now());
    const now = this.now();
    if (args.action === 'list') {
      const tasks = this.scheduler.tasks.map((t) => ({
        id: t.id,
        name: t.name,
        schedule: scheduleText(t.schedule),
        enabled: t.enabled,
        mode: t.mode,
        next_run: t.nextRunAt === null ? null : localDateTime(t.nextRunAt),
        prompt: t.prompt,
        folder: t.cwd,
        expert: t.expert,
      }));
      return answer(JSON.stringify({ tasks }), true);
    }
    if (args.action === 'update' || args.action === 'delete') {
      const task = typeof args.task_id === 'string' ? this.scheduler.task(args.task_id) : undefined;
      if (!task) return answer('task_id 不对，先用 action=list 查一下现有任务。', false);
      if (args.action === 'delete') {
        this.addCard({ callId, threadId: call.threadId, action: 'delete', draft: null, taskId: task.id, name: task.name, args, state: 'pending' });
        return answer(`已经给用户看了「删除定时任务『${task.name}』」的确认卡片，用户确认后才会删。请告诉用户在卡片上确认。`, true);
      }
      const draft = draftFromTool(args, call.threadId, task, false, this.ctx, now);
      if (typeof draft === 'string') return answer(draft, false);
      this.addCard({ callId, threadId: call.threadId, action: 'update', draft, taskId: task.id, name: draft.name, args, state: 'pending' });
      return answer(`已经给用户看了修改后的卡片（${scheduleText(draft.schedule)}），用户点「按这个改」后才生效。请告诉用户在卡片上确认，不要说已经改好了。`, true);
    }
    if (args.action !== 'create') return answer('action 只能是 create / update / delete / list。', false);
    if (this.scheduler.tasks.length >= MAX_TASKS)
      return answer(`用户已经有 ${MAX_TASKS} 个定时任务了（上限），请先让用户删掉一些。`, false);
    const draft = draftFromTool(args, call.threadId, null, false, this.ctx, now);
    if (typeof draft === 'string') return answer(draft, false);
    this.addCard({ callId, threadId: call.threadId, action: 'create', draft, taskId: null, name: draft.name, args, state: 'pending' });
    return answer(`已经给用户看了一张定时任务卡片：「${draft.name}」，${scheduleText(draft.schedule)}。用户点「创建」后才会生效——请告诉用户在卡片上确认，不要说已经建好了。`, true);
  }

  addCard(card: TaskCard): void {
    this.cards = { ...this.cards, [card.callId]: card };
    this.ctx.changed();
  }

  /** Files the card of `callId` under another key as well (a transcript item's own id). */
  alias(key: string, callId: string): void {
    const card = this.cards[callId];
    if (card) this.cards = { ...this.cards, [key]: card };
    this.ctx.changed();
  }

  /** The card of a transcript item: by its id, or the card of the call with that id. */
  cardFor(id: string): TaskCard | undefined {
    return this.cards[id] ?? Object.values(this.cards).find((c) => c.callId === id);
  }

  patchCards(callId: string, patch: Partial<TaskCard>): void {
    const next = { ...this.cards };
    for (const [key, card] of Object.entries(next))
      if (card.callId === callId) next[key] = { ...card, ...patch, taskId: card.taskId ?? patch.taskId ?? null };
    this.cards = next;
    this.ctx.changed();
  }

  settleCard(callId: string, state: 'done' | 'dismissed', taskId: string | null): void {
    this.patchCards(callId, { state, taskId });
    const card = this.cards[callId];
    const keys = Object.entries(this.cards)
      .filter(([, c]) => c.callId === callId)
      .map(([k]) => k);
    if (!keys.includes(callId)) keys.unshift(callId);
    for (const key of keys) this.scheduler.logCard(key, { state, taskId: card?.taskId ?? taskId, name: card?.name ?? null });
    void this.scheduler.saveTasks();
  }

  /** The draft a pending card would apply now: its arguments read again over the task as it is. */
  cardDraft(card: TaskCard): TaskDraft | null {
    if (card.action !== 'update' || !card.taskId) return card.draft;
    const task = this.scheduler.task(card.taskId);
    if (!task) return card.draft;
    const again = draftFromTool(card.args, card.threadId, task, true, this.ctx, this.now());
    return typeof again === 'string' ? card.draft : again;
  }

  confirmCard(callId: string): void {
    const card = this.cards[callId];
    if (!card || card.state !== 'pending') return;
    if (card.action === 'create' && card.draft) {
      const id = this.scheduler.createTask({ ...card.draft, sourceCall: callId }, this.ctx.storeModel());
      if (id) this.settleCard(callId, 'done', id);
      return;
    }
    if (card.action === 'update' && card.taskId) {
      if (!this.scheduler.task(card.taskId)) {
        this.ctx.toast('这个定时任务已经删了');
        return;
      }
      const draft = this.cardDraft(card);
      if (!draft) return;
      const problem = draftProblem(draft, this.now());
      if (problem) {
        this.ctx.toast(problem);
        return;
      }
      this.patchCards(callId, { draft });
      if (this.scheduler.updateTask(card.taskId, { ...draft, sourceCall: callId })) this.settleCard(callId, 'done', card.taskId);
      return;
    }
    if (card.action === 'delete' && card.taskId && this.scheduler.isLoaded) {
      this.scheduler.deleteTask(card.taskId);
      this.settleCard(callId, 'done', card.taskId);
    }
  }

  dismissCard(callId: string): void {
    if (this.cards[callId]) this.settleCard(callId, 'dismissed', this.cards[callId]!.taskId);
  }

  editCard(callId: string): void {
    const card = this.cards[callId];
    const draft = card ? this.cardDraft(card) : null;
    if (!card || !draft) return;
    this.ctx.openEditor({ ...draft, ...(card.action === 'update' && card.taskId ? { id: card.taskId } : {}), sourceCall: callId });
  }

  /** Rebuilds the card of a finished call after a restart, from the card log and the tasks. */
  restoreCard(callId: string, threadId: string, rawArgs: unknown): void {
    if (!this.scheduler.isLoaded || this.cards[callId]) return;
    const args = isObj(rawArgs) ? rawArgs : {};
    const action = args.action;
    if (action !== 'create' && action !== 'update' && action !== 'delete') return;
    const logged = this.scheduler.cardLog[callId];
    const byCall = this.scheduler.tasks.find((t) => t.sourceCall === callId);
    const history = logged ?? (byCall ? { state: 'done' as const, taskId: byCall.id, name: byCall.name } : null);
    const taskId = action === 'create' ? (history?.taskId ?? null) : typeof args.task_id === 'string' ? args.task_id : null;
    const task = taskId ? (this.scheduler.task(taskId) ?? null) : null;
    let draft: TaskDraft | null = null;
    if (action === 'create' || (action === 'update' && task)) {
      const read = draftFromTool(args, threadId, action === 'update' ? task : null, true, this.ctx, this.now());
      if (typeof read === 'string') return;
      draft = read;
    }
    const name = task?.name ?? history?.name ?? draft?.name ?? '';
    let state: CardState;
    if (history) state = history.state;
    else if (action === 'delete') state = task ? 'pending' : 'dismissed';
    else state = draft && draftProblem(draft, this.now()) === null && (action === 'create' || task) ? 'pending' : 'dismissed';
    this.addCard({ callId, threadId, action, draft, taskId: history?.taskId ?? taskId, name, args, state });
  }

  /** The next run a pending card's draft would have, from now. */
  nextOf(card: TaskCard): number | null {
    const draft = this.cardDraft(card);
    return draft ? nextRun(draft.schedule, this.now()) : null;
  }
}
