// The scheduler on fake timers against a host that records the native calls. Every test names
// its time zone: Berlin has daylight saving, Shanghai has none.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { Schedule, Task, TaskDraft, TaskRun } from './schedule.ts';
import { SkipRun, TaskScheduler, type RunHooks, type TaskHost } from './scheduler/index.ts';

const BERLIN = 'Europe/Berlin';
const SHANGHAI = 'Asia/Shanghai';
const original = process.env.TZ;

const local = (y: number, mo: number, d: number, h = 0, m = 0, s = 0) => new Date(y, mo - 1, d, h, m, s, 0).getTime();

interface Start {
  task: Task;
  run: TaskRun;
  hooks: RunHooks;
}

class FakeHost implements TaskHost {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  file: unknown = { version: 1, tasks: [] };
  toasts: string[] = [];
  busyThreads = new Set<string>();
  asks = new Map<string, number>();
  lookingAt: string | null = null;
  starts: Start[] = [];
  hang = false;
  fail: Record<string, string> = {};
  threads = 0;
  refreshArtifacts?: (threadId: string, by: string) => Promise<string[]>;

  async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const failure = this.fail[cmd];
    if (failure) throw new Error(failure);
    if (cmd === 'assistant_tasks_load') return structuredClone(this.file);
    if (cmd === 'assistant_wake_at') return { ok: true, how: 'service', reason: null };
    return null;
  }
  async listen(): Promise<() => void> {
    return () => {};
  }
  toast(text: string) {
    this.toasts.push(text);
  }
  looking(threadId: string) {
    return this.lookingAt === threadId;
  }
  busy(threadId: string) {
    return this.busyThreads.has(threadId);
  }
  asksOpen(threadId: string) {
    return this.asks.get(threadId) ?? 0;
  }
  declinePending(threadId: string) {
    this.asks.set(threadId, 0);
  }
  currentTurn() {
    return null;
  }
  async interrupt() {}
  markUnread() {}
  openThread() {}
  replyText() {
    return '## 好了\n汇总在「询盘.xlsx」';
  }
  async ensureReady() {}
  startRun(task: Task, run: TaskRun, hooks: RunHooks) {
    this.starts.push({ task, run, hooks });
    if (this.hang) return new Promise<never>(() => {});
    this.threads += 1;
    const threadId = run.threadId ?? `thread-${this.threads}`;
    hooks.awaitTurn(threadId);
    return Promise.resolve({ threadId, turnId: `turn-${this.threads}`, opened: run.threadId === null });
  }
  changed() {}

  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  lastSaved(): { tasks: Task[]; cards: unknown; settings: unknown } {
    const saves = this.named('assistant_tasks_save');
    return saves[saves.length - 1]?.args?.data as never;
  }
}

function stored(schedule: Schedule, over: Partial<Task> = {}): Partial<Task> {
  return { id: 'task-a', name: '日报', prompt: '汇总', schedule, cwd: '/work', mode: 'new', ...over };
}

let host: FakeHost;
let scheduler: TaskScheduler;

async function start(file: unknown): Promise<void> {
  host.file = file;
  await scheduler.startTasks();
  await vi.advanceTimersByTimeAsync(0);
}
/** The machine sleeps: no timer fires, the wall clock jumps, then a wake-up hint ticks. */
async function sleepUntil(t: number): Promise<void> {
  vi.setSystemTime(t);
  await scheduler.tick();
  await vi.advanceTimersByTimeAsync(0);
}
const runsOf = (id = 'task-a') => scheduler.task(id)!.runs;

beforeEach(() => {
  vi.useFakeTimers();
  host = new FakeHost();
  scheduler = new TaskScheduler(host);
});
afterEach(() => {
  scheduler.stopTasks();
  vi.useRealTimers();
  process.env.TZ = original;
});

describe('catching up', () => {
  const daily: Schedule = { type: 'daily', times: ['09:00'] };
  const cases: {
    name: string;
    tz: string;
    from: () => number;
    nextRunAt?: () => number;
    to: () => number;
    runs: { trigger: string; status: string; note: string | null }[];
    next: () => number;
  }[] = [
    {
      name: 'asleep 08:00 to 10:30: one catch-up run',
      tz: BERLIN,
      from: () => local(2026, 3, 10, 8, 0),
      to: () => local(2026, 3, 10, 10, 30),
      runs: [{ trigger: 'catchup', status: 'running', note: '补跑 3/10 09:00 那次' }],
      next: () => local(2026, 3, 11, 9, 0),
    },
    {
      name: 'asleep until 21:30: skipped, next at 09:00',
      tz: SHANGHAI,
      from: () => local(2026, 3, 10, 8, 0),
      to: () => local(2026, 3, 10, 21, 30),
      runs: [{ trigger: 'catchup', status: 'skipped', note: '3/10 09:00 那次错过太久了（电脑关着或睡着），没有补' }],
      next: () => local(2026, 3, 11, 9, 0),
    },
    {
      name: 'missed twice: one run only',
      tz: BERLIN,
      from: () => local(2026, 3, 10, 10, 0),
      nextRunAt: () => local(2026, 3, 9, 9, 0),
      to: () => local(2026, 3, 10, 10, 0),
      runs: [{ trigger: 'catchup', status: 'running', note: '补跑 3/10 09:00 那次' }],
      next: () => local(2026, 3, 11, 9, 0),
    },
    {
      name: 'asleep across spring forward: the 09:00 run is caught up',
      tz: BERLIN,
      from: () => local(2026, 3, 29, 1, 0),
      to: () => local(2026, 3, 29, 10, 0),
      runs: [{ trigger: 'catchup', status: 'running', note: '补跑 3/29 09:00 那次' }],
      next: () => local(2026, 3, 30, 9, 0),
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      process.env.TZ = c.tz;
      vi.setSystemTime(c.from());
      host.hang = true;
      await start({ version: 1, tasks: [stored(daily, { nextRunAt: c.nextRunAt?.() ?? local(2026, 3, c.name.includes('spring') ? 29 : 10, 9, 0) })] });
      if (c.to() !== c.from()) await sleepUntil(c.to());
      expect(runsOf().map((r) => ({ trigger: r.trigger, status: r.status, note: r.note }))).toEqual(c.runs);
      expect(scheduler.task('task-a')!.nextRunAt).toBe(c.next());
    });

  it('the clock set back fires nothing until the stored instant; set forward past a due time catches up', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 50));
    await start({ version: 1, tasks: [stored(daily, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await sleepUntil(local(2026, 3, 10, 7, 50));
    expect(runsOf()).toEqual([]);
    await vi.advanceTimersByTimeAsync(70 * 60_000);
    expect(runsOf().map((r) => [r.trigger, r.note])).toEqual([['schedule', null]]);

    // The next day: 08:50, then the clock jumps to 09:10.
    scheduler.taskTurnDone('thread-1', { id: 'turn-1', status: 'completed' }, null);
    vi.setSystemTime(local(2026, 3, 11, 8, 50));
    await scheduler.tick();
    await sleepUntil(local(2026, 3, 11, 9, 10));
    expect(runsOf()[0]).toMatchObject({ trigger: 'catchup', note: '补跑 3/11 09:00 那次' });
  });

  it('a weekly task without days is dropped on load; the others load', async () => {
    process.env.TZ = BERLIN;
    vi.setSystemTime(local(2026, 3, 10, 8, 0));
    await start({
      version: 1,
      tasks: [stored({ type: 'weekly', days: [], times: ['09:00'] }), stored(daily, { id: 'task-b' })],
    });
    expect(scheduler.tasks.map((t) => t.id)).toEqual(['task-b']);
  });
});

describe('runs', () => {
  it('a once task in the past when the switch comes back is skipped and disabled', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 0));
    await start({
      version: 1,
      settings: { enabled: false, wake: true },
      tasks: [stored({ type: 'once', at: local(2026, 3, 10, 9, 0) }, { nextRunAt: local(2026, 3, 10, 9, 0) })],
    });
    await sleepUntil(local(2026, 3, 10, 12, 0));
    expect(runsOf()).toEqual([]);
    scheduler.setTasksOn(true);
    expect(runsOf().map((r) => [r.status, r.note])).toEqual([['skipped', '3/10 09:00 到点时定时任务总开关关着，没有运行']]);
    expect(scheduler.task('task-a')).toMatchObject({ enabled: false, nextRunAt: null });
  });

  it('a due time while the last run is unfinished is skipped', async () => {
    process.env.TZ = BERLIN;
    vi.setSystemTime(local(2026, 3, 10, 8, 59));
    await start({ version: 1, tasks: [stored({ type: 'hourly', intervalHours: 1, days: null }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runsOf().map((r) => r.status)).toEqual(['running']);
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(runsOf().map((r) => [r.status, r.note])).toEqual([
      ['skipped', '上一次还没做完，这次跳过'],
      ['running', null],
    ]);
    expect(scheduler.runTaskNow('task-a', true)).toBe('上一次还没做完，等它做完再试');
  });

  it('a deferred run waits for a busy conversation, starts 2 minutes after its turn, and is skipped after 12 hours', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 59));
    await start({
      version: 1,
      tasks: [
        stored({ type: 'daily', times: ['09:00'] }, { mode: 'thread', threadId: 'chat', nextRunAt: local(2026, 3, 10, 9, 0) }),
        stored({ type: 'daily', times: ['10:00'] }, { id: 'task-b', mode: 'thread', threadId: 'chat2', nextRunAt: local(2026, 3, 10, 10, 0) }),
      ],
    });
    host.busyThreads.add('chat').add('chat2');
    await vi.advanceTimersByTimeAsync(2 * 60_000);
    expect(runsOf()).toEqual([]);
    expect(scheduler.deferredOf('task-a')).toEqual({ due: local(2026, 3, 10, 9, 0), trigger: 'schedule' });

    // The user's turn ends at 09:30; the run waits out the quiet period.
    vi.setSystemTime(local(2026, 3, 10, 9, 30));
    host.busyThreads.delete('chat');
    scheduler.taskTurnDone('chat', { id: 'user-turn', status: 'completed' }, null);
    await vi.advanceTimersByTimeAsync(100_000);
    expect(runsOf()).toEqual([]);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(runsOf().map((r) => [r.status, r.note, r.threadId])).toEqual([
      ['running', '原定 3/10 09:00，等那个会话空下来才开始', 'chat'],
    ]);

    // The other conversation stays busy past its task's due time, and then for 12 hours more.
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    expect(scheduler.deferredOf('task-b')).toEqual({ due: local(2026, 3, 10, 10, 0), trigger: 'schedule' });
    await sleepUntil(local(2026, 3, 10, 22, 1));
    expect(runsOf('task-b').map((r) => [r.status, r.note])).toEqual([
      ['skipped', '原定 3/10 10:00 的这次，那个会话一直在忙，没有运行'],
    ]);
  });

  it('a run ends with its turn, notifies, and marks its result unseen', async () => {
    process.env.TZ = BERLIN;
    vi.setSystemTime(local(2026, 3, 10, 8, 59, 50));
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(runsOf()[0]).toMatchObject({ status: 'running', threadId: 'thread-1', turnId: 'turn-1' });
    scheduler.taskTurnDone('thread-1', { id: 'turn-1', status: 'completed' }, { requests: 2, milli: 1234 });
    expect(runsOf()[0]).toMatchObject({ status: 'done', milli: 1234, seen: false });
    expect(host.named('assistant_notify').at(-1)?.args).toEqual({
      title: '定时任务做完了',
      body: '「日报」：好了 汇总在「询盘.xlsx」',
    });
    expect(scheduler.attention()).toBe(1);
    expect(host.named('plugin:window|set_badge_count').at(-1)?.args).toEqual({ count: 1 });
    scheduler.seeThread('thread-1');
    expect(scheduler.attention()).toBe(0);
    expect(host.named('plugin:window|set_badge_count').at(-1)?.args).toEqual({ count: null });
  });
});

describe('a run\'s outputs', () => {
  it('are the files the refresh marked, by the task\'s name, at most 20; a skipped run refreshes nothing', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 59, 50));
    const refreshes: [string, string][] = [];
    const marked = Array.from({ length: 23 }, (_, i) => `/work/out-${i}.md`);
    host.refreshArtifacts = async (tid, by) => {
      refreshes.push([tid, by]);
      return marked;
    };
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(20_000);
    scheduler.taskTurnDone('thread-1', { id: 'turn-1', status: 'completed' }, null);
    await vi.advanceTimersByTimeAsync(0);
    expect(refreshes).toEqual([['thread-1', '日报']]);
    expect(runsOf()[0]!.outputs).toEqual(marked.slice(0, 20));
    expect(host.lastSaved().tasks[0]!.runs[0]!.outputs).toEqual(marked.slice(0, 20));

    host.startRun = () => Promise.reject(new SkipRun('那个会话正在忙（可能你正在里面聊），这次跳过'));
    await scheduler.runTaskNow('task-a');
    await vi.advanceTimersByTimeAsync(0);
    expect(runsOf()[0]!.status).toBe('skipped');
    expect(refreshes).toHaveLength(1);
  });
});

describe('a conversation busy at the start', () => {
  it('the run is skipped with the busy text, and not notified', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 59, 50));
    host.startRun = () => Promise.reject(new SkipRun('那个会话正在忙（可能你正在里面聊），这次跳过'));
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(runsOf()[0]).toMatchObject({ status: 'skipped', note: '那个会话正在忙（可能你正在里面聊），这次跳过' });
    expect(host.named('assistant_notify')).toEqual([]);
  });
});

describe('watchdogs', () => {
  async function running(hang: boolean): Promise<void> {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 59, 50));
    host.hang = hang;
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(runsOf()[0]?.status).toBe('running');
  }

  it('10 minutes to start, while later ticks go on', async () => {
    await running(true);
    await vi.advanceTimersByTimeAsync(9 * 60_000);
    expect(runsOf()[0]?.status).toBe('running');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runsOf()[0]).toMatchObject({ status: 'failed', note: '助手一直没反应，这次没做成' });
  });

  it('2 hours to run, then the 2-minute stop grace', async () => {
    await running(false);
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    expect(runsOf()[0]?.status).toBe('running'); // the stop was asked for; the turn has not ended
    await vi.advanceTimersByTimeAsync(2 * 60_000 + 20_000);
    expect(runsOf()[0]).toMatchObject({
      status: 'timeout',
      note: '跑了 2 小时还没做完，已经停下；回到会话里说一句就能接着做',
    });
  });

  it('30 minutes for an ask', async () => {
    await running(false);
    host.asks.set('thread-1', 1);
    scheduler.taskAskArrived('thread-1');
    expect(runsOf()[0]?.status).toBe('waiting');
    expect(host.named('assistant_notify').at(-1)?.args?.title).toBe('定时任务在等你确认');
    await vi.advanceTimersByTimeAsync(30 * 60_000);
    // Stopped: the ask is declined and the turn's end (or the grace) finishes it.
    expect(host.asksOpen('thread-1')).toBe(0);
    scheduler.taskTurnDone('thread-1', { id: 'turn-1', status: 'interrupted' }, null);
    expect(runsOf()[0]).toMatchObject({
      status: 'timeout',
      note: '30 分钟没人确认，已经拒绝并停下；回到会话里说一句就能接着做',
    });
  });
});

describe('keep-awake and wake-ups', () => {
  it('the wake target is 07:58:30 and a target within 30 s moves on to the next task', async () => {
    process.env.TZ = BERLIN;
    vi.setSystemTime(local(2026, 3, 10, 20, 0));
    await start({
      version: 1,
      tasks: [
        stored({ type: 'daily', times: ['08:00'] }, { nextRunAt: local(2026, 3, 11, 8, 0) }),
        stored({ type: 'daily', times: ['09:00'] }, { id: 'task-b', nextRunAt: local(2026, 3, 11, 9, 0) }),
      ],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(host.named('assistant_wake_at').at(-1)?.args).toEqual({ at: local(2026, 3, 11, 7, 58, 30) / 1000 });
    expect(host.named('assistant_tasks_active').at(-1)?.args).toEqual({ on: true });

    // Within 30 s of the confirmed target: it is kept until it passes.
    await sleepUntil(local(2026, 3, 11, 7, 58, 10));
    expect(host.named('assistant_wake_at').at(-1)?.args).toEqual({ at: local(2026, 3, 11, 7, 58, 30) / 1000 });
    // Once it has passed, the next task's wake-up is asked for.
    await sleepUntil(local(2026, 3, 11, 7, 58, 40));
    expect(host.named('assistant_wake_at').at(-1)?.args).toEqual({ at: local(2026, 3, 11, 8, 58, 30) / 1000 });
  });

  it('a failed keep-awake call is tried again at the next tick', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 58));
    host.fail['assistant_keep_awake'] = 'caffeinate：No such file';
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    const tries = host.named('assistant_keep_awake').length;
    expect(tries).toBeGreaterThan(0);
    delete host.fail['assistant_keep_awake'];
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.named('assistant_keep_awake').length).toBe(tries + 1);
    expect(host.named('assistant_keep_awake').at(-1)?.args).toEqual({ on: true });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(host.named('assistant_keep_awake').length).toBe(tries + 1); // sent once it worked
  });

  it('log-out stops runs and cancels the wake-up', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 8, 59, 50));
    await start({ version: 1, tasks: [stored({ type: 'daily', times: ['09:00'] }, { nextRunAt: local(2026, 3, 10, 9, 0) })] });
    await vi.advanceTimersByTimeAsync(20_000);
    scheduler.stopTasks();
    await vi.advanceTimersByTimeAsync(0);
    expect(runsOf()[0]).toMatchObject({ status: 'stopped', note: '退出登录了，这次没做完' });
    expect(host.named('assistant_wake_at').at(-1)?.args).toEqual({ at: null });
    expect(host.named('assistant_keep_awake').at(-1)?.args).toEqual({ on: false });
  });
});

describe('user actions', () => {
  const draft = (over: Partial<TaskDraft> = {}): TaskDraft => ({
    name: '日报',
    prompt: '汇总',
    schedule: { type: 'daily', times: ['09:00'] },
    mode: 'new',
    threadId: null,
    cwd: '/work',
    expert: null,
    approval: 'auto',
    source: 'manual',
    model: null,
    effort: null,
    ...over,
  });

  it('the 21st task is refused', async () => {
    process.env.TZ = BERLIN;
    vi.setSystemTime(local(2026, 3, 10, 10, 0));
    await start({ version: 1, tasks: [] });
    for (let i = 0; i < 20; i++) expect(scheduler.createTask(draft({ name: `任务 ${i}` }))).not.toBeNull();
    expect(host.toasts.at(-1)).toBe('已创建「任务 19」，下次 明天 09:00');
    expect(scheduler.createTask(draft({ name: '第 21 个' }))).toBeNull();
    expect(host.toasts.at(-1)).toBe('最多 20 个定时任务，先删掉一些');
    expect(scheduler.tasks.length).toBe(20);
  });

  it('actions before the list is loaded are refused', () => {
    expect(scheduler.createTask(draft())).toBeNull();
    expect(host.toasts).toEqual(['定时任务清单还没读出来，过一会儿再试']);
    expect(scheduler.runTaskNow('x', true)).toBe('定时任务清单还没读出来，过一会儿再试');
    expect(host.toasts.length).toBe(1);
  });

  it('saves land in order and the file carries the first time beside the times', async () => {
    process.env.TZ = SHANGHAI;
    vi.setSystemTime(local(2026, 3, 10, 10, 0));
    await start({ version: 1, tasks: [] });
    const id = scheduler.createTask(draft({ schedule: { type: 'daily', times: ['21:00', '9:00'] } }))!;
    scheduler.toggleTask(id);
    await vi.advanceTimersByTimeAsync(0);
    const saved = host.lastSaved();
    expect(saved.tasks[0]).toMatchObject({ enabled: false, schedule: { type: 'daily', times: ['09:00', '21:00'], time: '09:00' } });
  });

  it('a failed helper installation toasts unless the prompt was cancelled', async () => {
    host.fail['assistant_wake_install'] = '已取消授权';
    expect(await scheduler.installWakeHelper()).toBe(false);
    host.fail['assistant_wake_install'] = '缺少文件 /x/sing-box（请重新安装应用）';
    expect(await scheduler.installWakeHelper()).toBe(false);
    expect(host.toasts).toEqual(['没装上：缺少文件 /x/sing-box（请重新安装应用）']);
  });
});
