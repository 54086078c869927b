import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { FOREIGN, report, status } from '../../test/status.ts';
import { Modal } from '../lib/modal.tsx';
import { MainApp } from './MainApp.tsx';
import { workspaceModule } from './workspaceModule.ts';

// The page fetches the workspace's file at its start; here it is in before the first test.
beforeAll(() => workspaceModule.load());

beforeEach(() => {
  vi.useFakeTimers();
  fakeBridge().answer('probe_reach', report('direct', ['baidu']));
});
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const cmdK = (init: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', metaKey: true, bubbles: true, cancelable: true, ...init }));
  });
const palette = () => screen.queryByRole('dialog', { name: '搜索' });
const settingsWindow = () => document.querySelector('.settings-window');

async function mountWorkspace() {
  fakeBridge().answer('get_status', status());
  const r = render(<MainApp />);
  await advance(0);
  expect(document.querySelector('.workspace')).not.toBeNull();
  return r;
}

describe('texts that age between status changes', () => {
  it('the sync line and the expiry notice age while every reply stays the same', async () => {
    vi.setSystemTime(new Date('2026-03-01T08:00:00Z'));
    const now = Date.now();
    const fake = fakeBridge().answer(
      'get_status',
      status({ profile: { last_sync: Math.floor(now / 1000) - 30, expires_at: new Date(now + 2 * 86_400_000 + 20_000).toISOString() } }),
    );
    fake.answer('probe_reach', report('direct', ['baidu', ...FOREIGN]));
    render(<MainApp />);
    await advance(0);
    fireEvent.click(document.querySelector('.sb-pill-main')!);
    const syncText = () => document.querySelector('.net-sync')!.textContent;
    const subline = () => document.querySelector('.sb-pill-sub')!.textContent;
    expect(syncText()).toBe('更新于 刚刚');
    expect(subline()).toBe('线路 3 天后到期');
    await advance(30_000);
    expect(syncText()).toBe('更新于 1 分钟前');
    expect(subline()).toBe('线路 2 天后到期');
    await advance(2 * 3_600_000);
    expect(syncText()).toBe('更新于 2 小时前');
    // The poll went on all along, every reply the same.
    expect(fake.count('get_status')).toBeGreaterThan(7000);
  });
});

describe('main app view choice', () => {
  it('shows onboarding until the first reply, then the workspace for a cached profile', async () => {
    const fake = fakeBridge().hold('get_status');
    render(<MainApp />);
    expect(document.querySelector('.shell > .onboarding')).not.toBeNull();
    expect(document.querySelector('.workspace')).toBeNull();
    await act(async () => fake.take('get_status').resolve(status()));
    expect(document.querySelector('.onboarding')).toBeNull();
    expect(document.querySelector('.shell > .workspace')).not.toBeNull();
  });

  it('goes back to onboarding when the profile is gone (logout)', async () => {
    const fake = fakeBridge();
    await mountWorkspace();
    fake.answer('get_status', status({ has_profile: false, profile: null }));
    await advance(1000);
    expect(document.querySelector('.onboarding')).not.toBeNull();
    expect(document.querySelector('.workspace')).toBeNull();
  });

  it('stops polling when the window page goes away', async () => {
    const fake = fakeBridge();
    const r = await mountWorkspace();
    await advance(3000);
    const calls = fake.count('get_status');
    expect(calls).toBe(4);
    r.unmount();
    await advance(10_000);
    expect(fake.count('get_status')).toBe(calls);
  });

  it('runs the reachability probe on its schedule once a profile is there', async () => {
    const fake = fakeBridge();
    await mountWorkspace();
    expect(fake.count('probe_reach')).toBe(0);
    await advance(800);
    expect(fake.count('probe_reach')).toBe(1);
  });
});

describe('workspace layout', () => {
  it('has the sidebar, the head bar with drag regions and the main row', async () => {
    await mountWorkspace();
    const aside = document.querySelector('aside.sidebar')!;
    expect(aside.querySelector('.sb-top')!.hasAttribute('data-virelo-drag-region')).toBe(true);
    expect(screen.getByText('Virelo')).toBeTruthy();
    expect(screen.getByText('你的全能 AI 搭档')).toBeTruthy();
    expect(screen.getByText('新聊天', { selector: '.sb-new span' }).parentElement!.className).toBe('sb-new active');
    const head = document.querySelector('.workspace-main > .main-head')!;
    for (const el of [head, head.querySelector('.mh-title')!, head.querySelector('.mh-actions')!, head.querySelector('.mh-name')!]) {
      expect(el.hasAttribute('data-virelo-drag-region')).toBe(true);
    }
    expect(head.querySelector('.mh-name')!.textContent).toBe('新聊天');
    expect(document.querySelector('.workspace-main > .main-row')).not.toBeNull();
    expect(document.querySelector('.sb-net .sb-pill')).not.toBeNull();
  });

  it('hides and shows the sidebar', async () => {
    await mountWorkspace();
    fireEvent.click(screen.getByTitle('隐藏侧栏'));
    expect(document.querySelector('.workspace')!.className).toBe('workspace collapsed');
    expect(document.querySelector('.sidebar')).toBeNull();
    fireEvent.click(screen.getByTitle(/^搜索聊天、专家、工作区（/));
    expect(palette()).not.toBeNull();
    fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Escape' });
    fireEvent.click(screen.getByTitle('显示侧栏'));
    expect(document.querySelector('.workspace')!.className).toBe('workspace');
  });

  it('names the shortcut after the platform', async () => {
    const platform = vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel');
    await mountWorkspace();
    expect(screen.getByTitle('搜索聊天、专家、工作区（⌘K）')).toBeTruthy();
    platform.mockReturnValue('Linux x86_64');
    const r2 = render(<MainApp />);
    await advance(0);
    expect(r2.container.querySelector('[title="搜索聊天、专家、工作区（Ctrl+K）"]')).not.toBeNull();
    platform.mockRestore();
  });

  it('unfolds the network panel with a dimming backdrop; a click on it or Escape folds it', async () => {
    await mountWorkspace();
    fireEvent.click(screen.getByTitle('展开网络设置'));
    expect(document.querySelector('.sidebar')!.className).toBe('sidebar net-open');
    expect(document.querySelector('.net-panel')).not.toBeNull();
    fireEvent.mouseDown(document.querySelector('.net-backdrop')!);
    expect(document.querySelector('.net-panel')).toBeNull();
    fireEvent.click(screen.getByTitle('展开网络设置'));
    fireEvent.keyDown(window, { key: 'Escape', isComposing: true });
    expect(document.querySelector('.net-panel')).toBeNull();
    expect(document.querySelector('.sidebar')!.className).toBe('sidebar');
  });
});

describe('settings openers', () => {
  it('opens the account page from the gear and closes on Escape or the backdrop', async () => {
    await mountWorkspace();
    fireEvent.click(screen.getByTitle('设置'));
    expect(settingsWindow()!.getAttribute('data-page')).toBe('account');
    expect(document.querySelector('.settings-heading')!.textContent).toBe('账户');
    fireEvent.keyDown(window, { key: 'Escape', isComposing: true });
    expect(settingsWindow()).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(settingsWindow()).toBeNull();
    fireEvent.click(screen.getByTitle('设置'));
    fireEvent.mouseDown(settingsWindow()!);
    expect(settingsWindow()).not.toBeNull();
    fireEvent.mouseDown(document.querySelector('.settings-backdrop')!);
    expect(settingsWindow()).toBeNull();
  });

  it('opens the account page to renew from the pill of an expired line, folding the panel', async () => {
    const fake = fakeBridge();
    fake.answer('get_status', status({ profile: { blocked_reason: 'expired' } })).answer('get_account', {});
    render(<MainApp />);
    await advance(0);
    fireEvent.click(screen.getByTitle('展开网络设置'));
    await act(async () => fireEvent.click(screen.getByText('开通线路')));
    expect(settingsWindow()!.getAttribute('data-page')).toBe('account');
    expect(settingsWindow()!.getAttribute('data-intent')).toBe('renew');
    expect(document.querySelector('.net-panel')).toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.click(screen.getByTitle('开通或续费线路'));
    expect(settingsWindow()!.getAttribute('data-intent')).toBe('renew');
  });

  it('opens pages from the palette rows', async () => {
    await mountWorkspace();
    cmdK();
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'tun' } });
    expect([...document.querySelectorAll('.cm-row-title')].map((e) => e.textContent)).toEqual(['设置 · 线路']);
    fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Enter' });
    expect(palette()).toBeNull();
    expect(settingsWindow()!.getAttribute('data-page')).toBe('network');
    expect(settingsWindow()!.hasAttribute('data-intent')).toBe(false);
  });

  it('opens the account page to top up from 充值积分', async () => {
    await mountWorkspace();
    cmdK();
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '充值' } });
    fireEvent.keyDown(screen.getByRole('textbox'), { key: 'Enter' });
    expect(settingsWindow()!.getAttribute('data-page')).toBe('account');
    expect(settingsWindow()!.getAttribute('data-intent')).toBe('topup');
  });
});

describe('palette shortcut', () => {
  it('toggles the palette with Cmd+K or Ctrl+K, any case', async () => {
    await mountWorkspace();
    cmdK();
    expect(palette()).not.toBeNull();
    cmdK({ key: 'K', metaKey: false, ctrlKey: true });
    expect(palette()).toBeNull();
  });

  it.each([
    ['while composing', { isComposing: true }],
    ['with Shift', { shiftKey: true }],
    ['with Alt', { altKey: true }],
    ['without Cmd or Ctrl', { metaKey: false }],
  ])('does nothing %s', async (_n, init) => {
    await mountWorkspace();
    cmdK(init);
    expect(palette()).toBeNull();
  });

  it('does nothing while the settings window is open', async () => {
    await mountWorkspace();
    fireEvent.click(screen.getByTitle('设置'));
    cmdK();
    expect(palette()).toBeNull();
  });

  it('does nothing while a modal dialog is open, but closes an open palette', async () => {
    await mountWorkspace();
    cmdK();
    const r = render(<Modal title="分享" onClose={() => {}} />);
    cmdK();
    expect(palette()).toBeNull();
    cmdK();
    expect(palette()).toBeNull();
    r.unmount();
    cmdK();
    expect(palette()).not.toBeNull();
  });
});

describe('the main app\'s update banner and embedded pages', () => {
  it('shows the banner under the head and keeps a dismissal across status replies', async () => {
    const offered = status({ update: { available: true, version: '1.2.0', notes: null, date: null, installing: false, error: null } });
    fakeBridge().answer('get_status', offered);
    render(<MainApp />);
    await advance(0);
    const banner = () => document.querySelector('.workspace-main > .update-banner');
    expect(banner()?.textContent).toContain('新版本 1.2.0 可用');
    fireEvent.click(screen.getByTitle('稍后再说'));
    await advance(3000);
    expect(banner()).toBeNull();
  });

  it('embeds the diagnosis and logs pages in the settings window', async () => {
    fakeBridge().hold('run_diagnostics').answer('get_logs', ['第一行']).answer('get_account', {});
    await mountWorkspace();
    fireEvent.click(screen.getByTitle('设置'));
    fireEvent.click(screen.getByRole('button', { name: /网络体检/ }));
    expect(document.querySelector('.settings-embed')?.textContent).toContain('正在检测，约需 20 秒…');
    fireEvent.click(screen.getByRole('button', { name: /运行日志/ }));
    await advance(0);
    expect(document.querySelector('.settings-embed .logs')?.textContent).toBe('第一行');
  });
});
