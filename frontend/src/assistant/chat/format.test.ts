import { describe, expect, it } from 'vitest';
import { clockTime, dayLine, duration, meterTooltip, usageTooltip } from './format.ts';

describe('transcript times', () => {
  it.each([
    [400, '不到 1 秒'],
    [3240, '3.2 秒'],
    [42400, '42 秒'],
    [59600, '1 分 00 秒'],
    [125000, '2 分 05 秒'],
  ])('%d ms reads %s', (ms, text) => {
    expect(duration(ms)).toBe(text);
  });

  const now = new Date(2026, 2, 10, 15, 30).getTime();
  it.each([
    [new Date(2026, 2, 10, 9, 5).getTime(), '09:05'],
    [new Date(2026, 2, 9, 21, 0).getTime(), '3月9日 21:00'],
  ])('the clock time of %d reads %s', (ms, text) => {
    expect(clockTime(ms, now)).toBe(text);
  });

  it.each([
    [new Date(2026, 2, 10, 8, 0), '今天 08:00'],
    [new Date(2026, 2, 9, 23, 59), '昨天 23:59'],
    [new Date(2026, 1, 28, 7, 3), '2月28日 07:03'],
  ])('the day line of %s reads %s', (d, text) => {
    expect(dayLine(d.getTime() / 1000, now)).toBe(text);
  });

  it('writes the usage and meter tooltips', () => {
    expect(usageTooltip({ milli: 3940, requests: 2, tokens: 3000 })).toBe('本轮消耗 3.94 积分（约 ¥0.0394）\n2 次模型请求，合计 3,000 tokens');
    expect(usageTooltip({ milli: 0, requests: 1, tokens: 12 })).toBe('1 次模型请求，合计 12 tokens');
    expect(meterTooltip({ milli: 0, requests: 3, tokens: 1500 })).toBe('已用 1,500 tokens\n3 次模型请求');
    expect(meterTooltip({ milli: 20, requests: 0, tokens: 9 })).toBe('已消耗 0.02 积分');
  });
});
