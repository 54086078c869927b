import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { FOREIGN, profile, report, status } from '../../test/status.ts';
import type { Settings } from '../settings/api.ts';
import type { Status } from './api.ts';
import { NetworkPanel } from './NetworkPanel.tsx';
import { createReachStore, ReachContext, type ReachStore } from './reach.ts';

afterEach(() => vi.useRealTimers());

async function setup(s: Status, opts: { store?: ReachStore; reach?: ReturnType<typeof report> } = {}) {
  const fake = fakeBridge();
  if (opts.reach || !fake.knows('probe_reach')) fake.answer('probe_reach', opts.reach ?? report(s.phase === 'connected' ? 'line' : 'direct', ['baidu', ...FOREIGN]));
  const store = opts.store ?? createReachStore();
  const showToast = vi.fn();
  const refresh = vi.fn(() => Promise.resolve());
  const onBuy = vi.fn();
  const ui = (st: Status) => (
    <ReachContext.Provider value={store}>
      <NetworkPanel status={st} refresh={refresh} showToast={showToast} onBuy={onBuy} />
    </ReachContext.Provider>
  );
  let r!: ReturnType<typeof render>;
  await act(async () => {
    r = render(ui(s));
  });
  return { ...r, fake, store, showToast, refresh, onBuy, update: (st: Status) => r.rerender(ui(st)) };
}

const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

describe('network panel lines', () => {
  it('shows the last connect error while the phase is error', async () => {
    await setup(status({ phase: 'error', error: '内核启动失败：\nbad config' }));
    expect(text('.net-error')).toBe('内核启动失败：\nbad config');
  });

  it.each([
    ['no_nodes', '当前账号没有可用线路，请联系管理员。'],
    ['disabled', '账号已被停用，请联系管理员。'],
  ])('blocked %s: the blocked line, reachability and footer, no controls', async (reason, line) => {
    await setup(status({ profile: { blocked_reason: reason } }));
    expect(text('.net-blocked')).toBe(line);
    expect(document.querySelector('.reach')).not.toBeNull();
    expect(document.querySelector('.net-foot')).not.toBeNull();
    expect(screen.queryByText('模式')).toBeNull();
    expect(screen.queryByText('流量接管')).toBeNull();
    expect(screen.queryByRole('combobox')).toBeNull();
  });

  it('shows speeds and totals while connected', async () => {
    await setup(
      status({ phase: 'connected', up_speed: 1536, down_speed: 2 * 1024 * 1024, up_total: 2048, down_total: 5 * 1024 ** 3 }),
    );
    expect(screen.getByText('↑ 1.5 KB/s')).toBeTruthy();
    expect(screen.getByText('↓ 2.00 MB/s')).toBeTruthy();
    expect(text('.net-totals')).toBe('本次 ↑2.0 KB ↓5.00 GB');
  });

  it('leaves out the totals line while both are 0, and speeds while not connected', async () => {
    const { update } = await setup(status({ phase: 'connected' }));
    expect(document.querySelector('.net-speeds')).not.toBeNull();
    expect(document.querySelector('.net-totals')).toBeNull();
    update(status({ phase: 'idle' }));
    expect(document.querySelector('.net-speeds')).toBeNull();
  });

  it('warns when TUN is chosen but not in force', async () => {
    const { update } = await setup(status({ phase: 'connected', tun: true, tun_active: false }));
    expect(screen.getByText('TUN 已开启但尚未接管，稍候或重连一次')).toBeTruthy();
    update(status({ phase: 'connected', tun: true, tun_active: true }));
    expect(screen.queryByText('TUN 已开启但尚未接管，稍候或重连一次')).toBeNull();
  });
});

describe('mode', () => {
  it('marks the current mode and switches on a click, then refreshes', async () => {
    const { fake, refresh } = await setup(status({ mode: 'rule' }));
    fake.answer('set_mode', null);
    expect(screen.getByText('智能分流').className).toBe('seg-item active');
    expect(screen.getByText('全局代理').className).toBe('seg-item');
    await act(async () => fireEvent.click(screen.getByText('全局代理')));
    expect(fake.commands('set_mode')).toEqual([{ cmd: 'set_mode', args: { mode: 'global' } }]);
    expect(refresh).toHaveBeenCalled();
  });

  it('toasts a refused switch with its prefix', async () => {
    const { fake, showToast } = await setup(status());
    fake.fail('set_mode', '内核 API 超时');
    await act(async () => fireEvent.click(screen.getByText('全局代理')));
    expect(showToast).toHaveBeenCalledWith('切换失败：内核 API 超时');
  });
});

describe('traffic takeover', () => {
  const stored: Settings = { autostart: true, auto_connect: true, mode: 'global', mixed_port: 18000, tun: false, assistant: {}, computer: {} };

  it('installs the service first when it is missing, then writes only tun over fresh settings', async () => {
    const { fake, showToast, refresh } = await setup(status({ phase: 'connected' }));
    fake.hold('install_service').answer('get_settings', stored).answer('set_settings', null);
    const tun = screen.getByText('TUN');
    expect(tun.title).toBe('接管全部流量；首次开启需要一次管理员授权');
    fireEvent.click(tun);
    expect(showToast).toHaveBeenLastCalledWith('正在安装系统服务，请在弹出的窗口中输入密码授权…');
    expect(screen.getByText('处理中…')).toBeTruthy();
    expect((screen.getByText('系统代理') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.take('install_service').resolve({ installed: true }));
    expect(fake.commands().map((c) => c.cmd)).toEqual(['probe_reach', 'install_service', 'get_settings', 'set_settings']);
    expect(fake.commands('set_settings')[0]!.args).toEqual({ settings: { ...stored, tun: true } });
    expect(showToast.mock.calls.map((c) => c[0])).toEqual([
      '正在安装系统服务，请在弹出的窗口中输入密码授权…',
      '系统服务已安装',
      '正在切换到 TUN 模式…',
    ]);
    expect(refresh).toHaveBeenCalled();
    expect(screen.getByText('TUN')).toBeTruthy();
  });

  it('does not install when the service is there, and says nothing of switching while not connected', async () => {
    const s = status({ service: { installed: true, running: true, version: '2', core_running: false, needs_update: false } });
    const { fake, showToast } = await setup(s);
    fake.answer('get_settings', stored).answer('set_settings', null);
    expect(screen.getByText('TUN').title).toBe('接管全部应用的流量，含 UDP 与 DNS');
    await act(async () => fireEvent.click(screen.getByText('TUN')));
    expect(fake.count('install_service')).toBe(0);
    expect(fake.count('set_settings')).toBe(1);
    expect(showToast).not.toHaveBeenCalled();
  });

  it('switches back to the system proxy', async () => {
    const { fake, showToast } = await setup(status({ phase: 'connected', tun: true, tun_active: true }));
    fake.answer('get_settings', { ...stored, tun: true }).answer('set_settings', null);
    expect(screen.getByText('TUN').className).toBe('seg-item active');
    await act(async () => fireEvent.click(screen.getByText('系统代理')));
    expect(fake.commands('set_settings')[0]!.args).toEqual({ settings: { ...stored, tun: false } });
    expect(showToast).toHaveBeenCalledWith('正在切换到系统代理模式…');
  });

  it('does nothing on a click of the active segment', async () => {
    const { fake } = await setup(status());
    await act(async () => fireEvent.click(screen.getByText('系统代理')));
    expect(fake.commands().map((c) => c.cmd)).toEqual(['probe_reach']);
  });

  it('ends the switch on a cancelled authorisation, leaving the settings alone', async () => {
    const { fake, showToast } = await setup(status());
    fake.fail('install_service', '已取消授权');
    await act(async () => fireEvent.click(screen.getByText('TUN')));
    expect(showToast).toHaveBeenLastCalledWith('已取消授权');
    expect(fake.count('get_settings')).toBe(0);
    expect(fake.count('set_settings')).toBe(0);
    expect((screen.getByText('TUN') as HTMLButtonElement).disabled).toBe(false);
  });

  it('toasts a refused settings write', async () => {
    const s = status({ service: { installed: true, running: true, version: null, core_running: false, needs_update: false } });
    const { fake, showToast } = await setup(s);
    fake.answer('get_settings', stored).fail('set_settings', 'TUN 模式需要先安装系统服务');
    await act(async () => fireEvent.click(screen.getByText('TUN')));
    expect(showToast).toHaveBeenCalledWith('TUN 模式需要先安装系统服务');
  });
});

describe('nodes', () => {
  const nodes = [
    { name: '香港 01', delay: 80 },
    { name: '日本 02', delay: null },
  ];

  it('offers the automatic choice and every node with its delay, enabled only while connected', async () => {
    const { update } = await setup(status({ phase: 'connected', node: 'AUTO', auto_now: '香港 01', nodes }));
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['AUTO', '自动选择（最快）'],
      ['香港 01', '香港 01  80 ms'],
      ['日本 02', '日本 02'],
    ]);
    expect(select.value).toBe('AUTO');
    expect(select.title).toBe('自动选择 · 香港 01');
    expect(select.disabled).toBe(false);
    update(status({ phase: 'idle', node: null, nodes }));
    expect(select.disabled).toBe(true);
    expect(select.value).toBe('AUTO');
    expect(select.title).toBe('—');
    update(status({ phase: 'connected', node: '日本 02', nodes }));
    expect(select.title).toBe('日本 02');
    update(status({ phase: 'connected', node: 'AUTO', auto_now: null, nodes }));
    expect(select.title).toBe('自动选择');
  });

  it('selects a node, then refreshes; a refusal is a prefixed toast', async () => {
    const { fake, refresh, showToast } = await setup(status({ phase: 'connected', node: 'AUTO', nodes }));
    fake.answer('select_node', null);
    await act(async () => fireEvent.change(screen.getByRole('combobox'), { target: { value: '日本 02' } }));
    expect(fake.commands('select_node')[0]!.args).toEqual({ name: '日本 02' });
    expect(refresh).toHaveBeenCalled();
    fake.fail('select_node', '尚未连接');
    await act(async () => fireEvent.change(screen.getByRole('combobox'), { target: { value: '香港 01' } }));
    expect(showToast).toHaveBeenCalledWith('切换失败：尚未连接');
  });

  it('tests latency while connected, then refreshes', async () => {
    const { fake, refresh, showToast, update } = await setup(status({ phase: 'connected' }));
    fake.hold('test_latency');
    fireEvent.click(screen.getByText('测速'));
    expect((screen.getByText('测速中…') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.take('test_latency').resolve({ '香港 01': 80 }));
    expect(refresh).toHaveBeenCalled();
    fake.fail('test_latency', '内核 API 未就绪');
    await act(async () => fireEvent.click(screen.getByText('测速')));
    expect(showToast).toHaveBeenCalledWith('内核 API 未就绪');
    update(status({ phase: 'idle' }));
    expect(screen.queryByText('测速')).toBeNull();
  });
});

describe('footer', () => {
  it.each([
    [{ syncing: true }, '正在同步…'],
    [{ profile: { last_sync: 1_700_000_000 - 7200 } }, '更新于 2 小时前'],
    [{ profile: { last_sync: null } }, '尚未同步'],
  ])('sync line %o -> %s', async (over, line) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_700_000_000_000);
    await setup(status(over));
    expect(text('.net-sync')).toBe(line);
  });

  it('titles the sync line with the expiry date, or the raw text', async () => {
    const { update } = await setup(status({ profile: { expires_at: '2025-06-30T08:00:00' } }));
    expect(document.querySelector('.net-sync')!.getAttribute('title')).toBe('到期 2025-06-30');
    update(status({ profile: { expires_at: '长期' } }));
    expect(document.querySelector('.net-sync')!.getAttribute('title')).toBe('到期 长期');
    update(status({ profile: { expires_at: null } }));
    expect(document.querySelector('.net-sync')!.hasAttribute('title')).toBe(false);
  });

  it.each([
    [true, '配置已更新 · 12 条线路'],
    [false, '配置已是最新'],
  ])('syncs now (changed %s)', async (changed, toast) => {
    const { fake, refresh, showToast } = await setup(status());
    fake.answer('sync_now', { meta: profile({ node_count: 12 }), changed });
    await act(async () => fireEvent.click(screen.getByText('立即同步')));
    expect(refresh).toHaveBeenCalled();
    expect(showToast).toHaveBeenCalledWith(toast);
  });

  it('toasts a failed sync and is disabled while syncing', async () => {
    const { fake, showToast, update } = await setup(status());
    fake.fail('sync_now', '请求过于频繁，请稍后再试');
    await act(async () => fireEvent.click(screen.getByText('立即同步')));
    expect(showToast).toHaveBeenCalledWith('同步失败：请求过于频繁，请稍后再试');
    update(status({ syncing: true }));
    expect((screen.getByText('立即同步') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('reachability section', () => {
  const title = () => text('.reach-title');
  const cls = () => document.querySelector('.reach')!.className;

  it.each([
    ['connected, all open', 'connected', report('line', ['baidu', ...FOREIGN]), '外网畅通 · 平均 135 ms', 'reach good'],
    [
      'connected with failures',
      'connected',
      report('line', ['baidu', 'google', 'youtube', 'chatgpt', 'whatsapp']),
      'Instagram、TikTok 打不开，换条线路试试',
      'reach',
    ],
    ['not connected, none open', 'idle', report('direct', ['baidu']), '6 个常用境外网站，一个都打不开', 'reach bad'],
    ['not connected, some fail', 'idle', report('direct', ['baidu', 'google']), '6 个常用境外网站，5 个打不开', 'reach bad'],
    ['not connected, all open', 'idle', report('direct', ['baidu', ...FOREIGN]), '这些网站现在都能打开', 'reach'],
    ['offline', 'idle', report('direct', []), '这台电脑现在连不上网', 'reach bad'],
  ] as const)('%s', async (_n, phase, r, t, c) => {
    await setup(status({ phase }), { reach: r });
    expect(title()).toBe(t);
    expect(cls()).toBe(c);
  });

  it('averages only the open sites that report a time, or leaves the average out', async () => {
    const r = report('line', ['baidu', ...FOREIGN]);
    for (const item of r.items) item.ms = item.id === 'google' ? 101 : item.id === 'tiktok' ? 102 : null;
    await setup(status({ phase: 'connected' }), { reach: r });
    expect(title()).toBe('外网畅通 · 平均 102 ms');
  });

  it('draws one chip per foreign site with its state and title', async () => {
    await setup(status(), { reach: report('direct', ['baidu', 'google']) });
    const chips = [...document.querySelectorAll('.reach-chip')];
    expect(chips.map((c) => c.className)).toEqual([
      'reach-chip ok',
      'reach-chip bad',
      'reach-chip bad',
      'reach-chip bad',
      'reach-chip bad',
      'reach-chip bad',
    ]);
    expect(chips[0]!.getAttribute('title')).toBe('110 ms');
    expect(chips[1]!.getAttribute('title')).toBe('连接超时');
    expect(within(chips[1] as HTMLElement).getByText('✕')).toBeTruthy();
    expect(text('.reach-domestic')).toBe('国内网站正常（百度 100 ms）');
  });

  it('walled: adds the domestic remark and the connect hint', async () => {
    await setup(status(), { reach: report('direct', ['baidu']) });
    expect(text('.reach-domestic')).toBe('国内网站正常（百度 100 ms），打不开的只是境外网站');
    expect(text('.reach-hint')).toBe('点下面的「连接」，这些网站就能打开。');
  });

  it('offline: the domestic site failed too', async () => {
    await setup(status(), { reach: report('direct', []) });
    expect(text('.reach-domestic')).toBe('国内网站（百度）也打不开：先检查这台电脑的网络');
    expect(document.querySelector('.reach-hint')).toBeNull();
  });

  it('ignores a report made before connecting until the line probe replaces it', async () => {
    const fake = fakeBridge().answer('probe_reach', report('direct', ['baidu']));
    const store = createReachStore();
    await store.probe('idle');
    await setup(status({ phase: 'connected' }), { store });
    expect(title()).toBe('还没检测');
    expect(fake.count('probe_reach')).toBe(1); // the direct report is fresh, so no new probe
    expect([...document.querySelectorAll('.reach-chip')].every((c) => c.className === 'reach-chip unknown')).toBe(true);
    expect(document.querySelector('.reach-chip')!.getAttribute('title')).toBe('还没测');
  });

  it('probes when shown with a stale record, and shows 正在检测… while it runs', async () => {
    const fake = fakeBridge().hold('probe_reach');
    await setup(status({ phase: 'connected' }));
    expect(fake.count('probe_reach')).toBe(1);
    expect(title()).toBe('正在检测…');
    const again = screen.getByText('检测中…') as HTMLButtonElement;
    expect(again.disabled).toBe(true);
    await act(async () => fake.take('probe_reach').resolve(report('line', ['baidu', ...FOREIGN])));
    expect(screen.getByText('重新检测')).toBeTruthy();
  });

  it('starts one probe for two clicks on 重新检测', async () => {
    const { fake } = await setup(status());
    fake.hold('probe_reach');
    const link = screen.getByText('重新检测');
    fireEvent.click(link);
    fireEvent.click(link);
    expect(fake.count('probe_reach')).toBe(2); // one when shown, one for the clicks
    await act(async () => fake.take('probe_reach').resolve(report('direct', [])));
  });

  it('keeps the previous report when a probe fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fake } = await setup(status(), { reach: report('direct', ['baidu']) });
    fake.fail('probe_reach', '初始化 HTTP 客户端失败：x');
    await act(async () => fireEvent.click(screen.getByText('重新检测')));
    expect(title()).toBe('6 个常用境外网站，一个都打不开');
    warn.mockRestore();
  });

  it('expired: offers the line with the cheapest card price', async () => {
    fakeBridge().answer('get_account', {
      points_per_yuan: 10,
      cards: [
        { id: 'q', name: '季卡', points: 800 },
        { id: 'm', name: '月卡', points: 299 },
      ],
    });
    const { onBuy } = await setup(status({ profile: { blocked_reason: 'expired' } }));
    expect(screen.getByText('开通线路后点「连接」，上面这些网站就都能打开；国内网站照常直连，速度不受影响。')).toBeTruthy();
    expect(text('.reach-price')).toBe('月卡 ¥29.9 起 · 用账户积分购买');
    fireEvent.click(screen.getByText('开通线路'));
    expect(onBuy).toHaveBeenCalled();
    expect(screen.queryByText('模式')).toBeNull();
    expect(document.querySelector('.net-blocked')).toBeNull();
    expect(fakeBridge().count('get_account')).toBe(1);
  });

  it('expired: a failed account call only leaves the price out', async () => {
    fakeBridge().fail('get_account', '服务器返回 500');
    await setup(status({ profile: { blocked_reason: 'expired' } }));
    expect(screen.getByText('开通线路')).toBeTruthy();
    expect(document.querySelector('.reach-price')).toBeNull();
  });
});
