import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore } from '../../../test/viewStore.ts';
import { EngineGate } from './EngineGate.tsx';
import { gateView, type GateInput } from './gate.ts';
import { PermissionCard, RESTART_ARM_MS, RestartButton } from './PermissionCard.tsx';
import { missingPane } from './permissions.ts';

const MiB = 1024 * 1024;
const manifest = { version: '1' };

describe('the engine gate', () => {
  const base: GateInput = { status: null, hasKey: true, downloading: false, progress: null, error: null };
  it.each([
    ['no status', base, { kind: 'none' }],
    ['complete with a key', { ...base, status: { installed: true, complete: true, available: manifest } }, { kind: 'none' }],
    ['complete without a key', { ...base, hasKey: false, status: { installed: true, complete: true, available: manifest } }, { kind: 'setup' }],
    [
      'no manifest and no error',
      { ...base, status: { installed: false, complete: false, available: null } },
      { kind: 'unavailable', text: '联系管理员确认是否已为本平台发布引擎' },
    ],
    [
      'no manifest with its reason',
      { ...base, status: { installed: false, complete: false, available: null, error: '没有可用的服务器地址' } },
      { kind: 'unavailable', text: '没有可用的服务器地址' },
    ],
    [
      'installed with node missing',
      { ...base, status: { installed: true, complete: false, available: manifest, download_bytes: 40 * MiB, missing: ['node'] } },
      { kind: 'download', label: '还差一个组件', detail: '约 40 MB。浏览器操控、桌面操控、生成图片需要它。', percent: null, button: '下载', busy: false, error: null },
    ],
    [
      'nothing yet',
      { ...base, status: { installed: false, complete: false, available: manifest, download_bytes: 1.5 * 1024 * MiB } },
      { kind: 'download', label: '助手还没下载', detail: '约 1.5 GB，只需下载一次。下载完助手就能用。', percent: null, button: '下载', busy: false, error: null },
    ],
    [
      '5 of 12 files, 50 of 200 MiB',
      {
        ...base,
        downloading: true,
        progress: { name: 'codex', index: 5, total: 12, done_bytes: 50 * MiB, total_bytes: 200 * MiB },
        status: { installed: false, complete: false, available: manifest, download_bytes: 200 * MiB },
      },
      { kind: 'download', label: '正在下载…', detail: 'codex · 50 MB / 200 MB（第 6/12 个）', percent: 25, button: '25%', busy: true, error: null },
    ],
    [
      'a failed download',
      { ...base, error: '下载失败', status: { installed: false, complete: false, available: manifest, download_bytes: MiB } },
      { kind: 'download', label: '助手还没下载', detail: '约 1 MB，只需下载一次。下载完助手就能用。', percent: null, button: '重试', busy: false, error: '下载失败' },
    ],
  ] as [string, GateInput, unknown][])('%s', (_name, input, view) => {
    expect(gateView(input)).toEqual(view);
  });

  it('downloads with progress from the real component, then starts the assistant', async () => {
    const fake = fakeBridge()
      .answer('assistant_engine_status', { installed: false, complete: false, available: manifest, download_bytes: 200 * MiB })
      .hold('assistant_engine_install');
    const store = viewStore();
    render(<EngineGate store={store} hasKey />);
    await act(async () => {});
    expect(screen.getByText('助手还没下载')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '下载' }));
    await act(async () => {
      fake.emit('assistant://engine-progress', { name: 'node', index: 0, total: 2, done_bytes: 100 * MiB, total_bytes: 200 * MiB });
    });
    expect((screen.getByRole('button', { name: '50%' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('node · 100 MB / 200 MB（第 1/2 个）')).toBeTruthy();
    fake.answer('assistant_engine_status', { installed: true, complete: true, available: manifest });
    await act(async () => fake.take('assistant_engine_install').resolve(null));
    await act(async () => {});
    expect(store.calls('init')).toHaveLength(1);
    expect(screen.queryByText('正在下载…')).toBeNull();
  });

  it('without a key, 去设置 asks for the page 助手', async () => {
    fakeBridge().answer('assistant_engine_status', { installed: true, complete: true, available: manifest });
    const pages: string[] = [];
    const onOpen = (e: Event) => pages.push((e as CustomEvent<{ page: string }>).detail.page);
    window.addEventListener('virelo:open-settings', onOpen);
    render(<EngineGate store={viewStore()} hasKey={false} />);
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: '去设置' }));
    window.removeEventListener('virelo:open-settings', onOpen);
    expect(pages).toEqual(['assistant']);
  });
});

describe('the permission card', () => {
  it.each([
    ['Error: screen recording permission not granted', 'screen'],
    ['SCREEN_RECORDING: PERMISSION_DENIED', 'screen'],
    ['input_monitoring not authorized', 'input'],
    ['AXAPI call failed: not trusted', 'accessibility'],
    ['osascript: apple event requires permission', 'automation'],
    ['桌面操控未授权：accessibility', 'accessibility'],
    ['permission denied', null],
    ['screen recording failed', null],
  ])('%s → %s', (text, pane) => {
    expect(missingPane(text)?.id ?? null).toBe(pane);
  });

  it('shows the pane with its restart note and buttons', () => {
    const fake = fakeBridge().answer('assistant_open_privacy', null);
    const view = render(<PermissionCard error="Error: screen recording permission not granted" />);
    expect(view.container.textContent).toContain('需要你在系统设置里开一个开关：屏幕录制');
    expect(view.container.textContent).toContain('打开开关后要重启一次 Virelo 才生效，这是 macOS 的规定。');
    fireEvent.click(screen.getByRole('button', { name: '去开启「屏幕录制」' }));
    expect(fake.commands('assistant_open_privacy').map((c) => c.args)).toEqual([{ pane: 'screen' }]);
    expect(screen.getByRole('button', { name: '授权好了，重启应用' })).toBeTruthy();
    view.rerender(<PermissionCard error="permission denied" />);
    expect(view.container.textContent).toBe('');
  });
});

describe('the restart button', () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  it('arms on the first click, disarms after 5 seconds, restarts on a second click while armed', () => {
    vi.useFakeTimers();
    const fake = fakeBridge().answer('assistant_restart', null);
    render(<RestartButton />);
    const button = screen.getByRole('button');
    expect(button.getAttribute('title')).toBe('macOS 要求重启应用后，新授予的权限才生效');
    fireEvent.click(button);
    expect(button.textContent).toBe('再点一次就重启');
    expect(fake.count('assistant_restart')).toBe(0);
    act(() => vi.advanceTimersByTime(RESTART_ARM_MS));
    expect(button.textContent).toBe('重启应用');
    fireEvent.click(button);
    fireEvent.click(button);
    expect(fake.count('assistant_restart')).toBe(1);
    expect(button.textContent).toBe('重启应用');
  });
});
