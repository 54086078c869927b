import { describe, expect, it } from 'vitest';
import type { RemotePhone, RemoteStatus } from './native/api.ts';
import { readRemoteStatus } from './native/api.ts';
import { buttonState, buttonTitle, countdown, enabledDesc, lastSeenText, menuHeading, paletteEntry, pillText } from './text.ts';

const NOW = 1_767_225_600_000;
const phone = (over: Partial<RemotePhone> = {}): RemotePhone => ({ id: 'p1', name: '小米', paired_at: 1_767_000_000, last_seen: 0, online: false, connected: false, ...over });
const status = (over: Partial<RemoteStatus> = {}): RemoteStatus => ({
  enabled: true, state: 'online', error: null, name: 'Mac', keep_awake: false, phones: [], pairing: null, asking: [], ...over,
});

describe('remote texts', () => {
  it('ages and countdowns', () => {
    const t = NOW / 1000;
    const ages: [number, string][] = [[0, '从没连过'], [t - 59, '刚刚'], [t - 60, '1 分钟前'], [t - 3599, '59 分钟前'], [t - 3600, '1 小时前'], [t - 86400 * 3, '3 天前']];
    for (const [seen, text] of ages) expect(lastSeenText(seen, NOW)).toBe(text);
    expect([countdown(t + 300, NOW), countdown(t + 65, NOW + 999), countdown(t - 5, NOW)]).toEqual(['5:00', '1:05', '0:00']);
  });

  it('the sidebar button by state, first match wins', () => {
    const two = [phone({ connected: true }), phone({ id: 'p2', name: 'iPad', online: true })];
    const cases: [RemoteStatus | null, string, string][] = [
      [null, 'off', '连接手机：显示二维码，用 iPhone 上的 Virelo 扫一下，就能在手机上用这台电脑的助手'],
      [status({ enabled: false, phones: two }), 'off', '手机远程关着（点开看看）'],
      [status({ phones: two, asking: [{ id: 'x', name: 'n', code: '123 456', expires: 0 }] }), 'live', '小米 正连着这台电脑（手机远程）'],
      [status({ state: 'error', asking: [{ id: 'x', name: 'n', code: '123 456', expires: 0 }] }), 'ask', '有手机扫了码，在等你同意配对'],
      [status({ state: 'error', error: '中继拒绝了连接（HTTP 401）' }), 'error', '手机远程连不上：中继拒绝了连接（HTTP 401）'],
      [status({ state: 'error' }), 'error', '手机远程连不上：中继连不上'],
      [status({ phones: [phone(), phone({ id: 'p2', name: 'iPad' })] }), 'idle', '手机远程已打开，小米、iPad 现在没连着'],
    ];
    for (const [s, state, title] of cases) {
      expect([buttonState(s), buttonTitle(s)]).toEqual([state, title]);
    }
  });

  it('heading, switch description, pill and palette entry', () => {
    const on = phone({ connected: true });
    const cases: [RemoteStatus, string, string, { label: string; aside?: string }][] = [
      [status({ enabled: false, phones: [on] }), '手机远程 · 关着', '关着：手机连不上这台电脑', { label: '手机远程' }],
      [status({ phones: [on] }), '手机远程 · 1 台手机连着', '已就绪 · 1 台手机正连着', { label: '手机远程', aside: '小米 已连接' }],
      [status({ phones: [phone()] }), '手机远程 · 已就绪', '已就绪，手机打开 Virelo 就能连上', { label: '手机远程', aside: '已打开' }],
      [status(), '手机远程 · 已就绪', '已就绪，可以配对手机了', { label: '连接手机（扫码配对）', aside: '已打开' }],
      [status({ state: 'error' }), '手机远程 · 暂时连不上中继', '暂时连不上中继，会自动重试（未知原因）', { label: '连接手机（扫码配对）', aside: '已打开' }],
      [status({ state: 'connecting' }), '手机远程 · 正在连接…', '正在连接中继…', { label: '连接手机（扫码配对）', aside: '已打开' }],
    ];
    for (const [s, heading, desc, entry] of cases) expect([menuHeading(s), enabledDesc(s), paletteEntry(s)]).toEqual([heading, desc, entry]);
    expect([pillText([on]), pillText([on, phone({ id: 'p2' })])]).toEqual(['小米 已连接', '2 台手机已连接']);
  });

  it('reads a status field by field and refuses what is not one', () => {
    const s = readRemoteStatus({ enabled: true, state: 'weird', error: '', name: 'M', keep_awake: 1, phones: [{ id: 'a', online: true }, { name: 'no id' }], pairing: { qr: '', expires: 1 }, asking: 'x' });
    expect(s).toEqual({ enabled: true, state: 'off', error: null, name: 'M', keep_awake: false, phones: [{ id: 'a', name: '手机', paired_at: 0, last_seen: 0, online: true, connected: false }], pairing: null, asking: [] });
    for (const bad of [null, [], { enabled: 'yes', phones: [] }, { enabled: true }]) expect(() => readRemoteStatus(bad)).toThrow('手机远程的状态看不懂');
  });
});
