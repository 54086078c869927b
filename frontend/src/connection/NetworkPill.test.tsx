import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { report, status } from '../../test/status.ts';
import type { Status } from '../connection/api.ts';
import { NetworkPill } from './NetworkPill.tsx';
import { createReachStore, ReachContext, type ReachStore } from './reach.ts';

function setup(s: Status, opts: { open?: boolean; store?: ReachStore } = {}) {
  const store = opts.store ?? createReachStore();
  const showToast = vi.fn();
  const refresh = vi.fn(() => Promise.resolve());
  const onBuyLine = vi.fn();
  const onToggle = vi.fn();
  const ui = (st: Status) => (
    <ReachContext.Provider value={store}>
      <NetworkPill
        status={st}
        open={opts.open ?? false}
        onToggle={onToggle}
        refresh={refresh}
        showToast={showToast}
        onBuyLine={onBuyLine}
      />
    </ReachContext.Provider>
  );
  const r = render(ui(s));
  return { ...r, showToast, refresh, onBuyLine, onToggle, store, update: (st: Status) => r.rerender(ui(st)) };
}

const label = () => document.querySelector('.sb-pill-label')!.textContent;
const sub = () => document.querySelector('.sb-pill-sub')!.textContent;
const dot = () => document.querySelector('.sb-dot')!.className;
const action = () => document.querySelector('.sb-act') as HTMLButtonElement;

async function storeWith(r: ReturnType<typeof report>) {
  fakeBridge().answer('probe_reach', r);
  const store = createReachStore();
  await store.probe(r.via === 'line' ? 'connected' : 'idle');
  return store;
}

describe('network pill by phase', () => {
  it.each([
    ['idle', {}, '未连接', '点击展开设置', '连接', '连接', false, 'sb-act'],
    ['connecting', {}, '连接中…', '点击展开设置', '稍候…', '断开连接', true, 'sb-act on'],
    [
      'connected',
      { node: 'AUTO', auto_now: '香港 02', down_speed: 2048 },
      '已连接',
      '↓2 KB/s · 香港 02',
      '断开',
      '断开连接',
      false,
      'sb-act on',
    ],
    ['disconnecting', {}, '断开中…', '点击展开设置', '稍候…', '连接', true, 'sb-act'],
    ['error', { error: '启动内核失败' }, '连接失败', '点击展开设置', '连接', '连接', false, 'sb-act'],
  ] as const)('%s', (phase, over, text, subline, button, title, disabled, cls) => {
    setup(status({ phase, ...over }));
    expect(label()).toBe(text);
    expect(sub()).toBe(subline);
    expect(dot()).toBe(`sb-dot ${phase}`);
    expect(action().textContent).toBe(button);
    expect(action().title).toBe(title);
    expect(action().disabled).toBe(disabled);
    expect(action().className).toBe(cls);
  });

  it.each([
    [{ node: 'AUTO', auto_now: null }, '↓0 B/s · 自动'],
    [{ node: '日本 01', down_speed: 3 * 1024 * 1024 }, '↓3.0 MB/s · 日本 01'],
    [{ node: null }, '↓0 B/s · —'],
  ])('names the node while connected: %o', (over, subline) => {
    setup(status({ phase: 'connected', ...over }));
    expect(sub()).toBe(subline);
  });

  it('adds TUN to the label while TUN mode is in force', () => {
    setup(status({ phase: 'connected', tun: true, tun_active: true }));
    expect(label()).toBe('已连接 · TUN');
  });

  it('shows the expiry notice instead of the speed while connected', () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse('2025-03-01T00:00:00Z'));
    setup(status({ phase: 'connected', profile: { expires_at: '2025-03-03T12:00:00Z' } }));
    expect(sub()).toBe('线路 3 天后到期');
    vi.useRealTimers();
  });

  it('toggles the panel from the main button', () => {
    const { onToggle, update } = setup(status());
    const main = screen.getByTitle('展开网络设置');
    fireEvent.click(main);
    expect(onToggle).toHaveBeenCalled();
    expect(main.querySelector('.sb-caret')!.getAttribute('class')).toBe('ico sb-caret');
    update(status());
  });

  it('reads 点击收起 and titles the main button 收起 while open', () => {
    setup(status(), { open: true });
    expect(sub()).toBe('点击收起');
    expect(screen.getByTitle('收起').querySelector('.sb-caret')!.getAttribute('class')).toBe('ico sb-caret open');
  });
});

describe('network pill blocked', () => {
  it.each([
    ['no_nodes', '暂无可用线路'],
    ['disabled', '账号已停用'],
  ])('%s: the action is disabled and titled 账号不可用', (reason, subline) => {
    setup(status({ profile: { blocked_reason: reason } }));
    expect(sub()).toBe(subline);
    expect(action().disabled).toBe(true);
    expect(action().title).toBe('账号不可用');
    expect(action().textContent).toBe('连接');
  });

  it('expired: the action reads 开通 and opens the purchase', () => {
    const { onBuyLine } = setup(status({ profile: { blocked_reason: 'expired' } }));
    expect(sub()).toBe('线路已到期，点「开通」');
    const buy = screen.getByTitle('开通或续费线路');
    expect(buy.textContent).toBe('开通');
    expect(buy.className).toBe('sb-act');
    fireEvent.click(buy);
    expect(onBuyLine).toHaveBeenCalled();
    expect(fakeBridge().commands()).toEqual([]);
  });
});

describe('network pill reachability flags', () => {
  it('walled: 外网打不开 in red with 点「连接」就能打开', async () => {
    setup(status(), { store: await storeWith(report('direct', ['baidu'])) });
    expect(label()).toBe('外网打不开');
    expect(document.querySelector('.sb-pill-label')!.className).toBe('sb-pill-label danger');
    expect(sub()).toBe('点「连接」就能打开');
    expect(dot()).toBe('sb-dot idle walled');
  });

  it('offline: 网络不通 with 检查这台电脑的网络', async () => {
    setup(status({ phase: 'error' }), { store: await storeWith(report('direct', [])) });
    expect(label()).toBe('网络不通');
    expect(sub()).toBe('检查这台电脑的网络');
    expect(dot()).toBe('sb-dot error walled');
  });

  it('expired and walled: 开通线路就能打开', async () => {
    setup(status({ profile: { blocked_reason: 'expired' } }), { store: await storeWith(report('direct', ['baidu'])) });
    expect(sub()).toBe('开通线路就能打开');
  });

  it('ignores a direct report once connected', async () => {
    setup(status({ phase: 'connected', node: 'a' }), { store: await storeWith(report('direct', ['baidu'])) });
    expect(label()).toBe('已连接');
    expect(dot()).toBe('sb-dot connected');
  });
});

describe('network pill action', () => {
  it('connects, stays busy until the call and the refresh are done, then frees the button', async () => {
    const fake = fakeBridge().hold('connect');
    const { refresh } = setup(status());
    fireEvent.click(action());
    expect(fake.commands()).toEqual([{ cmd: 'connect', args: undefined }]);
    expect(action().textContent).toBe('稍候…');
    expect(action().disabled).toBe(true);
    fireEvent.click(action());
    expect(fake.count('connect')).toBe(1);
    await act(async () => fake.take('connect').resolve(null));
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(action().disabled).toBe(false);
  });

  it('disconnects while connected', async () => {
    const fake = fakeBridge().answer('disconnect', null);
    setup(status({ phase: 'connected' }));
    await act(async () => fireEvent.click(action()));
    expect(fake.commands().map((c) => c.cmd)).toEqual(['disconnect']);
  });

  it('shows a rejected connect as a toast and frees the button', async () => {
    fakeBridge().fail('connect', 'TUN 模式需要先安装系统服务（设置 → TUN 模式）');
    const { showToast } = setup(status());
    await act(async () => fireEvent.click(action()));
    expect(showToast).toHaveBeenCalledWith('TUN 模式需要先安装系统服务（设置 → TUN 模式）');
    expect(action().disabled).toBe(false);
    expect(action().textContent).toBe('连接');
  });
});
