import { afterEach, describe, expect, it } from 'vitest';

import {
  draftProblem,
  dueRuns,
  nextRun,
  readScheduledPrompt,
  relativeTime,
  scheduledPrompt,
  scheduleText,
  shortTime,
  smallestGap,
  type Schedule,
  type TaskDraft,
} from './schedule.ts';

// Each case names its zone: Berlin has daylight saving, Shanghai has none.
const BERLIN = 'Europe/Berlin';
const SHANGHAI = 'Asia/Shanghai';
const original = process.env.TZ;
afterEach(() => {
  process.env.TZ = original;
});
function inZone(tz: string): void {
  process.env.TZ = tz;
}
const local = (y: number, mo: number, d: number, h = 0, m = 0) => new Date(y, mo - 1, d, h, m, 0, 0).getTime();
const iso = (t: number | null) => (t === null ? null : new Date(t).toISOString());

function draft(schedule: Schedule, over: Partial<TaskDraft> = {}): TaskDraft {
  return {
    name: '日报',
    prompt: '汇总一下',
    schedule,
    mode: 'thread',
    threadId: null,
    cwd: '/work',
    expert: null,
    approval: 'auto',
    source: 'manual',
    model: null,
    effort: null,
    ...over,
  };
}

describe('the next-run rule', () => {
  const cases: { name: string; tz: string; schedule: Schedule; after: () => number; want: () => (number | string)[] }[] = [
    {
      name: 'daily, later the same day',
      tz: SHANGHAI,
      schedule: { type: 'daily', times: ['09:00', '21:00'] },
      after: () => local(2026, 3, 10, 10, 0),
      want: () => [local(2026, 3, 10, 21, 0), local(2026, 3, 11, 9, 0)],
    },
    {
      name: 'weekdays skip the weekend',
      tz: SHANGHAI,
      schedule: { type: 'weekdays', times: ['09:00'] },
      after: () => local(2026, 3, 13, 10, 0), // a Friday
      want: () => [local(2026, 3, 16, 9, 0)],
    },
    {
      name: 'weekly on Monday and Wednesday',
      tz: BERLIN,
      schedule: { type: 'weekly', days: ['MO', 'WE'], times: ['09:00'] },
      after: () => local(2026, 3, 10, 10, 0), // a Tuesday
      want: () => [local(2026, 3, 11, 9, 0), local(2026, 3, 16, 9, 0)],
    },
    {
      name: 'hourly every 5: the last gap is 4 hours',
      tz: SHANGHAI,
      schedule: { type: 'hourly', intervalHours: 5, days: null },
      after: () => local(2026, 3, 10, 0, 0) - 1,
      want: () => [0, 5, 10, 15, 20, 24].map((h) => local(2026, 3, 10, h, 0)),
    },
    {
      name: 'hourly every 24: midnight only',
      tz: BERLIN,
      schedule: { type: 'hourly', intervalHours: 24, days: null },
      after: () => local(2026, 3, 10, 0, 0),
      want: () => [local(2026, 3, 11, 0, 0), local(2026, 3, 12, 0, 0)],
    },
    {
      name: 'spring forward: 02:30 does not exist and moves on by the gap',
      tz: BERLIN,
      schedule: { type: 'daily', times: ['02:30'] },
      after: () => local(2026, 3, 28, 12, 0),
      want: () => ['2026-03-29T01:30:00.000Z', '2026-03-30T00:30:00.000Z'],
    },
    {
      name: 'fall back: 02:30 happens twice and the earlier counts',
      tz: BERLIN,
      schedule: { type: 'daily', times: ['02:30'] },
      after: () => local(2026, 10, 24, 12, 0),
      want: () => ['2026-10-25T00:30:00.000Z', '2026-10-26T01:30:00.000Z'],
    },
    {
      name: 'hourly across fall back keeps wall-clock hours',
      tz: BERLIN,
      schedule: { type: 'hourly', intervalHours: 3, days: null },
      after: () => local(2026, 10, 25, 0, 0),
      want: () => ['2026-10-25T02:00:00.000Z', '2026-10-25T05:00:00.000Z'],
    },
    {
      name: 'once in the future, then none',
      tz: SHANGHAI,
      schedule: { type: 'once', at: Date.parse('2026-03-12T00:00:00.000Z') },
      after: () => local(2026, 3, 10, 8, 0),
      want: () => ['2026-03-12T00:00:00.000Z'],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      inZone(c.tz);
      let t = c.after();
      const got: (string | null)[] = [];
      for (let i = 0; i < c.want().length; i++) {
        const n = nextRun(c.schedule, t);
        got.push(iso(n));
        if (n === null) break;
        t = n;
      }
      expect(got).toEqual(c.want().map((w) => (typeof w === 'string' ? w : iso(w))));
      if (c.schedule.type === 'once') expect(nextRun(c.schedule, c.schedule.at)).toBeNull();
    });

  it('a change of time zone: due times after the stored one follow the new wall clock', () => {
    inZone(SHANGHAI);
    const stored = local(2026, 3, 10, 9, 0); // 01:00Z
    inZone(BERLIN);
    // 09:00 in Berlin that day is 08:00Z, still after the stored instant.
    expect(iso(nextRun({ type: 'daily', times: ['09:00'] }, stored))).toBe('2026-03-10T08:00:00.000Z');
    expect(iso(nextRun({ type: 'daily', times: ['09:00'] }, Date.parse('2026-03-10T08:00:00.000Z')))).toBe(
      '2026-03-11T08:00:00.000Z',
    );
  });

  it('empty day sets and missing times give no run', () => {
    inZone(SHANGHAI);
    expect(nextRun({ type: 'weekly', days: [], times: ['09:00'] }, 0)).toBeNull();
    expect(nextRun({ type: 'daily', times: ['25:00'] }, 0)).toBeNull();
  });
});

describe('counting due runs and the gap', () => {
  it('missed twice counts two with the latest as last', () => {
    inZone(SHANGHAI);
    const s: Schedule = { type: 'daily', times: ['09:00'] };
    const r = dueRuns(s, local(2026, 3, 10, 9, 0), local(2026, 3, 11, 10, 0));
    expect(r).toEqual({ last: local(2026, 3, 11, 9, 0), count: 2 });
  });
  it('hourly every 5 has a 4-hour smallest gap; one once time has none', () => {
    inZone(BERLIN);
    expect(smallestGap({ type: 'hourly', intervalHours: 5, days: null }, local(2026, 3, 10))).toBe(4 * 3_600_000);
    expect(smallestGap({ type: 'once', at: local(2026, 3, 11) }, local(2026, 3, 10))).toBe(Infinity);
  });
});

describe('the draft check', () => {
  const now = () => local(2026, 3, 10, 10, 0);
  const cases: [string, () => TaskDraft, string | null][] = [
    ['a sound draft', () => draft({ type: 'daily', times: ['09:00'] }), null],
    ['no name', () => draft({ type: 'daily', times: ['09:00'] }, { name: '  ' }), '给它起个名字'],
    ['a long name', () => draft({ type: 'daily', times: ['09:00'] }, { name: '名'.repeat(31) }), '名字太长了，30 个字以内'],
    ['no prompt', () => draft({ type: 'daily', times: ['09:00'] }, { prompt: '' }), '写一下每次要它做什么'],
    ['no folder', () => draft({ type: 'daily', times: ['09:00'] }, { cwd: ' ' }), '选一个文件夹'],
    ['weekly without days', () => draft({ type: 'weekly', days: [], times: ['09:00'] }), '至少选一天'],
    ['no times', () => draft({ type: 'daily', times: [] }), '至少要一个时间'],
    ['a bad time', () => draft({ type: 'daily', times: ['9点'] }), '时间要写成 09:00 这样'],
    ['two equal times', () => draft({ type: 'daily', times: ['9:00', '09:00'] }), '有两个时间一样'],
    [
      'nine times',
      () => draft({ type: 'daily', times: ['00:00', '02:00', '04:00', '06:00', '08:00', '10:00', '12:00', '14:00', '16:00'] }),
      '一天最多 8 个时间，更密的用「每隔几小时」',
    ],
    ['an interval of 0', () => draft({ type: 'hourly', intervalHours: 0, days: null }), '间隔要在 1 到 24 小时之间'],
    ['once in the past', () => draft({ type: 'once', at: now() - 1 }), '这个时间已经过了'],
    ['09:00 with 09:30', () => draft({ type: 'daily', times: ['09:00', '09:30'] }), '两次之间至少隔 1 小时'],
  ];
  for (const [name, make, want] of cases)
    it(name, () => {
      inZone(SHANGHAI);
      expect(draftProblem(make(), now())).toBe(want);
    });
});

describe('texts', () => {
  it('schedule texts', () => {
    inZone(SHANGHAI);
    expect(scheduleText({ type: 'weekly', days: ['MO', 'WE'], times: ['09:00'] })).toBe('每周一、三 09:00');
    expect(scheduleText({ type: 'hourly', intervalHours: 2, days: ['SA', 'SU'] })).toBe('每 2 小时（周末）');
    expect(scheduleText({ type: 'daily', times: ['09:00', '21:00'] })).toBe('每天 09:00、21:00');
    expect(scheduleText({ type: 'weekly', days: ['MO', 'TU', 'WE', 'TH', 'FR'], times: ['08:00'] })).toBe('每个工作日 08:00');
    expect(scheduleText({ type: 'hourly', intervalHours: 2, days: ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'] })).toBe('每 2 小时');
    expect(scheduleText({ type: 'once', at: local(2026, 3, 15, 8, 5) })).toBe('3 月 15 日 08:05（一次）');
  });
  it('short and relative times count local days', () => {
    inZone(BERLIN);
    const now = local(2026, 3, 10, 23, 0); // a Tuesday
    expect(shortTime(local(2026, 3, 5, 9, 0))).toBe('3/5 09:00');
    expect(relativeTime(local(2026, 3, 10, 23, 30), now)).toBe('今天 23:30');
    expect(relativeTime(local(2026, 3, 11, 0, 30), now)).toBe('明天 00:30');
    expect(relativeTime(local(2026, 3, 13, 9, 0), now)).toBe('周五 09:00');
    expect(relativeTime(local(2026, 3, 20, 9, 0), now)).toBe('3/20 09:00');
  });
  it('the scheduled prompt reads back', () => {
    inZone(SHANGHAI);
    const text = scheduledPrompt('日报', local(2026, 3, 10, 9, 0), '  汇总邮件\n第二行 ');
    expect(text.startsWith('⏰ 定时任务「日报」3/10 09:00\n（这是定时自动运行')).toBe(true);
    expect(readScheduledPrompt(text)).toEqual({ name: '日报', stamp: '3/10 09:00', body: '汇总邮件\n第二行' });
    expect(readScheduledPrompt('⏰ 定时任务 随便说说')).toBeNull();
  });
});
