// The schedule_task tool and its cards against a recording host: the answers, drafts read from
// the arguments, confirmation, and the cards rebuilt after a restart from the saved card log.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { Task, TaskDraft } from './schedule.ts';
import { TaskScheduler, type TaskHost } from './scheduler/index.ts';
import { TaskCards, draftFromTool, type CardContext } from './tool.ts';

const original = process.env.TZ;
const local = (y: number, mo: number, d: number, h = 0, m = 0) => new Date(y, mo - 1, d, h, m, 0, 0).getTime();

function host(file: { current: unknown }, toasts: string[]): TaskHost {
  return {
    async invoke(cmd, args) {
      if (cmd === 'assistant_tasks_load') return structuredClone(file.current);
      if (cmd === 'assistant_tasks_save') file.current = structuredClone(args?.data);
      if (cmd === 'assistant_wake_at') return { ok: true, how: 'service', reason: null };
      return null;
    },
    async listen() {
      return () => {};
    },
    toast: (t) => toasts.push(t),
    looking: () => false,
    busy: () => false,
    asksOpen: () => 0,
    declinePending() {},
    currentTurn: () => null,
    async interrupt() {},
    markUnread() {},
    openThread() {},
    replyText: () => '',
    async ensureReady() {},
    startRun: () => new Promise<never>(() => {}),
    changed() {},
  };
}

let file: { current: unknown };
let toasts: string[];
let edited: TaskDraft[];
let scheduler: TaskScheduler;
let cards: TaskCards;
const ctx = (): CardContext => ({
  skillExists: (slug) => slug === 'inbox-expert',
  threadCwd: (tid) => (tid === 'chat' ? '/work/chat' : null),
  defaultFolder: () => '/work/default',
  storeModel: () => ({ model: 'gpt-6.1-sol', effort: 'medium' }),
  openEditor: (d) => edited.push(d),
  toast: (t) => toasts.push(t),
  changed() {},
});

async function boot(): Promise<void> {
  scheduler = new TaskScheduler(host(file, toasts));
  cards = new TaskCards(scheduler, ctx());
  await scheduler.startTasks();
  await vi.advanceTimersByTimeAsync(0);
}
const call = (args: unknown, callId = 'c1') => cards.onToolCall({ tool: 'schedule_task', callId, threadId: 'chat', arguments: args });
const text = (a: { contentItems: { text: string }[] }) => a.contentItems[0]!.text;

beforeEach(async () => {
  process.env.TZ = 'Asia/Shanghai';
  vi.useFakeTimers();
  vi.setSystemTime(local(2026, 3, 10, 10, 0));
  file = { current: { version: 1, tasks: [] } };
  toasts = [];
  edited = [];
  await boot();
});
afterEach(() => {
  scheduler.stopTasks();
  vi.useRealTimers();
  process.env.TZ = original;
});

describe('answers', () => {
  it('a table of calls', () => {
    const cases: [unknown, string, boolean][] = [
      [{ action: 'list' }, '{"tasks":[]}', true],
      [{ action: 'update', task_id: 'nope' }, 'task_id 不对，先用 action=list 查一下现有任务。', false],
      [{ action: 'delete' }, 'task_id 不对，先用 action=list 查一下现有任务。', false],
      [{ action: 'rename' }, 'action 只能是 create / update / delete / list。', false],
      [
        { action: 'create', name: '日报', prompt: '汇总', schedule: { type: 'daily', times: ['9点'] } },
        '参数有问题：schedule.times 要是 24 小时制 HH:MM 的列表，比如 ["10:00","22:00"]',
        false,
      ],
      [{ action: 'create', name: '周报', prompt: '汇总', schedule: { type: 'weekly', times: ['09:00'] } }, '参数有问题：weekly 要给 schedule.days', false],
      [{ action: 'create', name: '巡检', prompt: '看看', schedule: { type: 'hourly' } }, '参数有问题：hourly 要给 interval_hours（1 到 24）', false],
      [{ action: 'create', name: '提醒', prompt: '提醒', schedule: { type: 'once', at: '2026-03-09 09:00' } }, '参数有问题：schedule.at 已经过去了', false],
      [{ action: 'create', name: '提醒', prompt: '提醒', schedule: { type: 'once', at: '明天' } }, '参数有问题：once 要给 schedule.at，格式 YYYY-MM-DD HH:MM', false],
      [{ action: 'create', name: '提醒', prompt: '提醒', schedule: { type: 'monthly' } }, '参数有问题：schedule.type 只能是 daily / weekdays / weekly / hourly / once', false],
      [{ action: 'create', name: '', prompt: '汇总', schedule: { type: 'daily', times: ['09:00'] } }, '参数有问题：给它起个名字', false],
      [
        { action: 'create', name: '日报', prompt: '汇总', schedule: { type: 'daily', times: ['09:00'] } },
        '已经给用户看了一张定时任务卡片：「日报」，每天 09:00。用户点「创建」后才会生效——请告诉用户在卡片上确认，不要说已经建好了。',
        true,
      ],
    ];
    for (const [args, want, ok] of cases) {
      const a = call(args);
      expect([text(a), a.success]).toEqual([want, ok]);
    }
    expect(cards.onToolCall({ tool: 'other', threadId: 'chat', arguments: {} })).toMatchObject({ success: false });
    expect(text(cards.onToolCall({ tool: 'other', threadId: 'chat', arguments: {} }))).toBe('没有这个工具：other');
  });

  it('two times joined by 和 read as two times', () => {
    const d = draftFromTool(
      { name: '日报', prompt: '汇总', schedule: { type: 'daily', time: '10:00和22:00' } },
      'chat',
      null,
      false,
      ctx(),
      Date.now(),
    ) as TaskDraft;
    expect(d.schedule).toEqual({ type: 'daily', times: ['10:00', '22:00'] });
    expect(d).toMatchObject({ cwd: '/work/chat', threadId: 'chat', mode: 'thread', source: 'chat', model: 'gpt-6.1-sol' });
  });

  it('an update without schedule or mode keeps the task\'s', () => {
    const id = scheduler.createTask({
      name: '周报',
      prompt: '写周报',
      schedule: { type: 'weekly', days: ['FR'], times: ['17:00'] },
      mode: 'new',
      threadId: null,
      cwd: '/work',
      expert: null,
      approval: 'ask',
      source: 'manual',
      model: null,
      effort: null,
    })!;
    const a = call({ action: 'update', task_id: id, prompt: '写周报，附上数字' }, 'c2');
    expect(text(a)).toBe('已经给用户看了修改后的卡片（每周五 17:00），用户点「按这个改」后才生效。请告诉用户在卡片上确认，不要说已经改好了。');
    expect(cards.cards['c2']!.draft).toMatchObject({
      schedule: { type: 'weekly', days: ['FR'], times: ['17:00'] },
      mode: 'new',
      approval: 'ask',
      prompt: '写周报，附上数字',
    });
    cards.confirmCard('c2');
    expect(scheduler.task(id)).toMatchObject({ prompt: '写周报，附上数字', mode: 'new', sourceCall: 'c2' });
    expect(cards.cards['c2']!.state).toBe('done');
  });

  it('inside a scheduled run and at the limit the tool refuses', async () => {
    const draft = (i: number): TaskDraft => ({
      name: `任务 ${i}`,
      prompt: '做',
      schedule: { type: 'daily', times: ['09:00'] },
      mode: 'new',
      threadId: null,
      cwd: '/w',
      expert: null,
      approval: 'auto',
      source: 'manual',
      model: null,
      effort: null,
    });
    for (let i = 0; i < 20; i++) scheduler.createTask(draft(i));
    const a = call({ action: 'create', name: '多', prompt: '做', schedule: { type: 'daily', times: ['09:00'] } });
    expect(text(a)).toBe('用户已经有 20 个定时任务了（上限），请先让用户删掉一些。');
    expect(cards.cards['c1']).toBeUndefined();
  });
});

describe('cards', () => {
  it('a once card confirmed after its time stays pending, and 改一下 opens the editor', async () => {
    call({ action: 'create', name: '提醒', prompt: '提醒我开会', schedule: { type: 'once', at: '2026-03-10 10:30' } });
    vi.setSystemTime(local(2026, 3, 10, 10, 31));
    cards.confirmCard('c1');
    expect(toasts.at(-1)).toBe('这个时间已经过了');
    expect(cards.cards['c1']!.state).toBe('pending');
    expect(scheduler.tasks).toEqual([]);
    cards.editCard('c1');
    expect(edited[0]).toMatchObject({ name: '提醒', sourceCall: 'c1', schedule: { type: 'once', at: local(2026, 3, 10, 10, 30) } });
  });

  it('after a restart: a past pending once card is dismissed, a confirmed one done from the log', async () => {
    const onceArgs = { action: 'create', name: '提醒', prompt: '提醒', schedule: { type: 'once', at: '2026-03-10 10:30' } };
    const dailyArgs = { action: 'create', name: '日报', prompt: '汇总', schedule: { type: 'daily', times: ['09:00'] } };
    call(onceArgs, 'c-once');
    call(dailyArgs, 'c-daily');
    cards.confirmCard('c-daily');
    const created = scheduler.tasks[0] as Task;
    await vi.advanceTimersByTimeAsync(0);
    scheduler.stopTasks();

    vi.setSystemTime(local(2026, 3, 10, 11, 0));
    await boot();
    cards.restoreCard('c-once', 'chat', onceArgs);
    cards.restoreCard('c-daily', 'chat', dailyArgs);
    expect(cards.cards['c-once']).toMatchObject({ state: 'dismissed', action: 'create' });
    expect(cards.cards['c-daily']).toMatchObject({ state: 'done', taskId: created.id, name: '日报' });
  });

  it('a card of a task deleted later stays done and the log keeps it', async () => {
    call({ action: 'create', name: '日报', prompt: '汇总', schedule: { type: 'daily', times: ['09:00'] } });
    cards.confirmCard('c1');
    const id = scheduler.tasks[0]!.id;
    call({ action: 'delete', task_id: id }, 'c2');
    cards.confirmCard('c2');
    expect(scheduler.tasks).toEqual([]);
    expect(cards.cards['c2']!.state).toBe('done');
    await vi.advanceTimersByTimeAsync(0);
    expect((file.current as { cards: Record<string, unknown> }).cards).toMatchObject({
      c1: { state: 'done', taskId: id },
      c2: { state: 'done', taskId: id },
    });
  });
});
