import { describe, expect, it } from 'vitest';
import { folderDisplayName, folderGroups, normalizePath, rowTime } from './groups.ts';

describe('folder groups', () => {
  const threads = [
    { id: 't1', cwd: '/work/b/' },
    { id: 't2', cwd: '/elsewhere' },
    { id: 't3', cwd: '/bad\uFFFD' },
    { id: 't4', cwd: '/work/a' },
  ];

  it('lists projects first, even empty, then other folders as they appear', () => {
    const groups = folderGroups(threads, ['/home/me', '/work/a', '/work/b', '/work/empty'], '/home/me');
    expect(groups.map((g) => [g.path, g.threads.map((t) => t.id)])).toEqual([
      ['/home/me', ['t3']],
      ['/work/a', ['t4']],
      ['/work/b', ['t1']],
      ['/work/empty', []],
      ['/elsewhere', ['t2']],
    ]);
  });

  it('keeps a conversation whose folder did not decode listed when no default folder is known', () => {
    const groups = folderGroups(threads, ['/work/a'], null);
    expect(groups.map((g) => [g.path, g.threads.map((t) => t.id)])).toEqual([
      ['/work/a', ['t4']],
      ['/work/b', ['t1']],
      ['/elsewhere', ['t2']],
      ['/bad\uFFFD', ['t3']],
    ]);
  });

  it.each([
    ['/a/b//', '/a/b'],
    ['C:', 'C:\\'],
    ['C:\\', 'C:\\'],
    ['/', '/'],
  ])('normalises %s to %s', (p, n) => {
    expect(normalizePath(p)).toBe(n);
  });

  it('names the default folder', () => {
    expect(folderDisplayName('/home/me/', '/home/me')).toBe('默认工作区');
    expect(folderDisplayName('/work/报表/', '/home/me')).toBe('报表');
  });
});

describe('row times', () => {
  const now = new Date(2026, 5, 20, 12, 0, 0).getTime();
  const ago = (s: number) => now / 1000 - s;
  it.each([
    [30, '刚刚'],
    [90, '1分钟'],
    [3599, '59分钟'],
    [7200, '2小时'],
    [3 * 86400, '3天'],
    [20 * 86400, '2周'],
    [40 * 86400, '5/11'],
  ])('%d seconds ago read %s', (s, text) => {
    expect(rowTime(ago(s), now)).toBe(text);
  });
});
