import { afterEach, describe, expect, it } from 'vitest';

import { scheduledPrompt } from './schedule.ts';
import { addedTime, draftFromThread, switchType } from './ui.ts';

const original = process.env.TZ;
afterEach(() => {
  process.env.TZ = original;
});

describe('the editor rules', () => {
  it('an added time lies in the middle of the largest gap', () => {
    const cases: [string[], string][] = [
      [['08:00', '20:00'], '14:00'],
      [['09:00'], '21:00'],
      [[], '09:00'],
      [['09:00', '09:07'], '21:05'],
    ];
    for (const [times, want] of cases) expect(addedTime(times)).toBe(want);
  });

  it('switching daily 00:30 to once gives tomorrow 00:30, and weekly keeps its days into hourly', () => {
    process.env.TZ = 'Europe/Berlin';
    const now = new Date(2026, 2, 10, 15, 0).getTime();
    expect(switchType({ type: 'daily', times: ['00:30'] }, 'once', now)).toEqual({ type: 'once', at: new Date(2026, 2, 11, 0, 30).getTime() });
    expect(switchType({ type: 'weekly', days: ['MO'], times: ['09:00'] }, 'hourly', now)).toEqual({ type: 'hourly', intervalHours: 2, days: null });
    expect(switchType({ type: 'daily', times: ['10:00'] }, 'weekly', now)).toEqual({ type: 'weekly', times: ['10:00'], days: ['MO'] });
  });

  it('a draft from a conversation takes its first request, or a scheduled prompt\'s body', () => {
    process.env.TZ = 'Asia/Shanghai';
    const defaults = { cwd: '/default', model: 'gpt-6.1-sol', effort: 'medium' };
    const plain = draftFromThread(
      { id: 't1', title: '整理询盘…', preview: 'p', cwd: '', items: [{ type: 'userMessage', content: [{ type: 'text', text: ' 汇总询盘 ' }] }] },
      defaults,
    );
    expect(plain).toMatchObject({ name: '整理询盘', prompt: '汇总询盘', threadId: 't1', cwd: '/default', source: 'thread', mode: 'thread' });
    const text = scheduledPrompt('日报', new Date(2026, 2, 10, 9, 0).getTime(), '写日报');
    const fromRun = draftFromThread(
      { id: 't2', title: '日报', preview: '', cwd: '/w', items: [{ type: 'userMessage', content: [{ type: 'text', text }] }] },
      defaults,
    );
    expect(fromRun.prompt).toBe('写日报');
    expect(draftFromThread({ id: 't3', title: '空', preview: '只有预览', cwd: '/w', items: [] }, defaults).prompt).toBe('只有预览');
  });
});
