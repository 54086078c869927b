import { describe, expect, it } from 'vitest';
import { profile } from '../../test/status.ts';
import {
  expiryNotice,
  expiryNoticeChangesIn,
  localDate,
  panelSpeed,
  pillSpeed,
  relativeTime,
  relativeTimeChangesIn,
  total,
  yuan,
} from './format.ts';

describe('speeds and totals', () => {
  it.each([
    [0, '0 B/s', '0 B/s'],
    [1023, '1023 B/s', '1023 B/s'],
    [1024, '1 KB/s', '1.0 KB/s'],
    [1536, '2 KB/s', '1.5 KB/s'],
    [1024 * 1024 - 1, '1024 KB/s', '1024.0 KB/s'],
    [1024 * 1024, '1.0 MB/s', '1.00 MB/s'],
    [5.25 * 1024 * 1024, '5.3 MB/s', '5.25 MB/s'],
  ])('%i B/s: pill %s, panel %s', (n, pill, panel) => {
    expect(pillSpeed(n)).toBe(pill);
    expect(panelSpeed(n)).toBe(panel);
  });

  it.each([
    [512, '512 B'],
    [2048, '2.0 KB'],
    [3.5 * 1024 * 1024, '3.5 MB'],
    [1.234 * 1024 ** 3, '1.23 GB'],
  ])('total %s -> %s', (n, text) => {
    expect(total(n)).toBe(text);
  });
});

describe('relativeTime', () => {
  const now = 1_700_000_000_000;
  const s = now / 1000;
  it.each([
    [s + 30, '刚刚'],
    [s - 59, '刚刚'],
    [s - 60, '1 分钟前'],
    [s - 3599, '59 分钟前'],
    [s - 3600, '1 小时前'],
    [s - 86399, '23 小时前'],
    [s - 86400 * 3, '3 天前'],
  ])('%s -> %s', (t, text) => {
    expect(relativeTime(t, now)).toBe(text);
  });
});

describe('expiryNotice', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const at = (days: number) => new Date(now + days * 86_400_000).toISOString();
  it.each([
    [{ blocked_reason: 'expired', expires_at: at(30) }, '线路已到期，点击续费'],
    [{ expires_at: at(-1) }, '线路已到期，点击续费'],
    [{ expires_at: at(0) }, '线路已到期，点击续费'],
    [{ expires_at: at(0.2) }, '线路 1 天后到期'],
    [{ expires_at: at(3) }, '线路 3 天后到期'],
    [{ expires_at: at(7) }, '线路 7 天后到期'],
    [{ expires_at: at(7.5) }, null],
    [{ expires_at: 'not a date' }, null],
    [{ expires_at: null }, null],
  ])('%o -> %s', (over, notice) => {
    expect(expiryNotice(profile(over), now)).toBe(notice);
  });

  it('has none without a profile', () => {
    expect(expiryNotice(null, now)).toBeNull();
  });
});

describe('when a time text next changes', () => {
  const base = 1_700_000_000_000;
  // Time since last_sync in ms, and the wait until the text changes.
  it.each([
    [0, 60_000],
    [-5_000, 65_000],
    [59_999, 1],
    [60_000, 60_000],
    [61_500, 58_500],
    [3_599_000, 1_000],
    [3_600_000, 3_600_000],
    [5_000_000, 2_200_000],
    [86_400_000, 86_400_000],
    [90_000_000, 82_800_000],
  ])('%i ms after the sync: changes in %i ms', (elapsed, wait) => {
    const last = base / 1000;
    const now = base + elapsed;
    expect(relativeTimeChangesIn(last, now)).toBe(wait);
    // The text holds until then and changes exactly then.
    expect(relativeTime(last, now + wait - 1)).toBe(relativeTime(last, now));
    expect(relativeTime(last, now + wait)).not.toBe(relativeTime(last, now));
  });

  const day = 86_400_000;
  it.each([
    ['3 days left', day * 3, day],
    ['2.5 days left', day * 2.5, day / 2],
    ['a minute left', 60_000, 60_000],
    ['30 days left', day * 30, day],
  ])('expiry notice with %s', (_name, left, wait) => {
    const p = profile({ expires_at: new Date(base + left).toISOString() });
    expect(expiryNoticeChangesIn(p, base)).toBe(wait);
    expect(expiryNotice(p, base + wait - 1)).toBe(expiryNotice(p, base));
    if (left <= day * 8) expect(expiryNotice(p, base + wait)).not.toBe(expiryNotice(p, base));
  });

  it.each([
    ['no profile', null],
    ['no expiry', profile()],
    ['expired by the backend', profile({ blocked_reason: 'expired', expires_at: '2099-01-01T00:00:00Z' })],
    ['already past', profile({ expires_at: '2000-01-01T00:00:00Z' })],
    ['not a date', profile({ expires_at: 'soon' })],
  ])('expiry notice that never changes: %s', (_name, p) => {
    expect(expiryNoticeChangesIn(p, base)).toBeNull();
  });
});

describe('yuan and dates', () => {
  it.each([
    [30, '30'],
    [12.5, '12.5'],
    [12.34, '12.34'],
    [9.999, '10'],
    [0.1, '0.1'],
  ])('¥%s -> %s', (v, text) => {
    expect(yuan(v)).toBe(text);
  });

  it('writes the local date, or the text itself when it is no date', () => {
    expect(localDate('2025-06-30T10:00:00')).toBe('2025-06-30');
    expect(localDate('下个月')).toBe('下个月');
  });
});
