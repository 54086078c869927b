import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { status } from '../../test/status.ts';
import type { ServiceStatus, Status } from '../connection/api.ts';
import type { Settings } from './api.ts';
import { NetworkPage, tunDescription } from './NetworkPage.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';

const settings: Settings = {
  autostart: false,
  auto_connect: true,
  mode: 'rule',
  mixed_port: 17890,
  tun: false,
  assistant: {},
  computer: {},
};

const service = (over: Partial<ServiceStatus> = {}): ServiceStatus => ({
  installed: false,
  running: false,
  version: null,
  core_running: false,
  needs_update: false,
  ...over,
});

function page(st: Status, over: Partial<SettingsPageContext> = {}) {
  const ctx: SettingsPageContext = {
    status: st,
    settings,
    update: vi.fn(() => Promise.resolve()),
    assistant: null,
    showToast: vi.fn(),
    refresh: vi.fn(() => Promise.resolve()),
    intent: null,
    goto: vi.fn(),
    ...over,
  };
  const r = render(<NetworkPage {...ctx} />);
  return { ...r, ctx, rerender: (next: Partial<SettingsPageContext>) => r.rerender(<NetworkPage {...ctx} {...next} />) };
}

const tunSwitch = () => screen.getByRole('switch', { name: 'TUN 模式' }) as HTMLInputElement;
const portField = () => screen.getByRole('spinbutton', { name: '本地端口' }) as HTMLInputElement;

describe('network page: TUN', () => {
  it.each<[string, Partial<ServiceStatus>, string]>([
    ['not installed', {}, '接管全部流量。首次开启需要一次管理员授权安装系统服务'],
    ['installed and running', { installed: true, running: true, version: '1.1.1' }, '接管全部流量。系统服务已安装 v1.1.1'],
    ['installed, stopped, no version', { installed: true }, '接管全部流量。系统服务已安装（未运行）'],
  ])('describes a service %s', (_name, s, text) => {
    expect(tunDescription(status({ service: service(s) }))).toBe(text);
  });

  it('installs first; a cancelled prompt leaves the switch off with the native text', async () => {
    const fake = fakeBridge().hold('install_service');
    const { ctx } = page(status({ service: service() }));
    fireEvent.click(tunSwitch());
    expect(ctx.showToast).toHaveBeenLastCalledWith('正在安装系统服务，请在弹出的窗口中输入密码授权…');
    expect(tunSwitch().disabled).toBe(true);
    await act(async () => fake.take('install_service').reject('已取消管理员授权'));
    expect(ctx.showToast).toHaveBeenLastCalledWith('已取消管理员授权');
    expect(ctx.update).not.toHaveBeenCalled();
    expect(tunSwitch().checked).toBe(false);
    expect(tunSwitch().disabled).toBe(false);
  });

  it.each<[string, Partial<ServiceStatus>, number]>([
    ['missing service', {}, 1],
    ['outdated service', { installed: true, running: true, needs_update: true }, 1],
    ['current service', { installed: true, running: true }, 0],
  ])('turning on with a %s installs %i time(s), then writes tun and refreshes', async (_name, s, installs) => {
    const fake = fakeBridge().answer('install_service', service({ installed: true, running: true }));
    const { ctx } = page(status({ service: service(s) }));
    await act(async () => {
      fireEvent.click(tunSwitch());
    });
    expect(fake.count('install_service')).toBe(installs);
    if (installs) expect(ctx.showToast).toHaveBeenCalledWith('系统服务已安装');
    expect(ctx.update).toHaveBeenCalledWith({ tun: true });
    expect(ctx.refresh).toHaveBeenCalled();
  });

  it('turning off only writes tun', async () => {
    const fake = fakeBridge();
    const { ctx } = page(status({ service: service({ installed: true, running: true }) }), { settings: { ...settings, tun: true } });
    await act(async () => {
      fireEvent.click(tunSwitch());
    });
    expect(ctx.update).toHaveBeenCalledWith({ tun: false });
    expect(fake.count('install_service')).toBe(0);
  });

  it('offers uninstalling only while the service is there and TUN is off', async () => {
    const fake = fakeBridge().answer('uninstall_service', null);
    const st = status({ service: service({ installed: true, running: true }) });
    const { ctx, rerender } = page(st);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '卸载' }));
    });
    expect(fake.count('uninstall_service')).toBe(1);
    expect(ctx.showToast).toHaveBeenLastCalledWith('系统服务已卸载');
    rerender({ settings: { ...settings, tun: true } });
    expect(screen.queryByRole('button', { name: '卸载' })).toBeNull();
  });
});

describe('network page: local port', () => {
  it('sends only a whole port in range, when the field is left, never per keystroke', async () => {
    const { ctx } = page(status());
    for (const partial of ['1', '18', '180', '1808', '18080']) fireEvent.change(portField(), { target: { value: partial } });
    expect(ctx.update).not.toHaveBeenCalled();
    fireEvent.blur(portField());
    expect(ctx.update).toHaveBeenCalledTimes(1);
    expect(ctx.update).toHaveBeenCalledWith({ mixed_port: 18080 });
  });

  it.each([
    ['below the range', '80', true],
    ['above the range', '70000', true],
    ['empty', '', false],
    ['unchanged', '17890', false],
  ])('writes nothing for a port %s', (_name, value, flagged) => {
    const { ctx } = page(status());
    fireEvent.change(portField(), { target: { value } });
    fireEvent.keyDown(portField(), { key: 'Enter' });
    expect(ctx.update).not.toHaveBeenCalled();
    expect(screen.queryByText('端口要在 1024 到 65535 之间') !== null).toBe(flagged);
    if (!flagged) expect(portField().value).toBe('17890');
  });

  it.each<[string, (field: HTMLInputElement) => void, string, number[], string | null]>([
    ['typed, then closed', () => {}, '18080', [18080], null],
    ['typed and left, then closed', (f) => fireEvent.blur(f), '18080', [18080], null],
    ['out of range, then closed', () => {}, '80', [], '端口要在 1024 到 65535 之间，没有改'],
    ['cleared, then closed', () => {}, '', [], null],
  ])('a port %s is written once, or told', (_name, before, value, written, told) => {
    const { ctx, unmount } = page(status());
    fireEvent.change(portField(), { target: { value } });
    before(portField());
    unmount();
    expect((ctx.update as ReturnType<typeof vi.fn>).mock.calls).toEqual(written.map((p) => [{ mixed_port: p }]));
    if (told) expect(ctx.showToast).toHaveBeenCalledWith(told);
    else expect(ctx.showToast).not.toHaveBeenCalled();
  });

  it('follows the copy, so a refused write shows the old port again', () => {
    const { rerender } = page(status());
    fireEvent.change(portField(), { target: { value: '18080' } });
    rerender({ settings: { ...settings, mixed_port: 18080 } });
    rerender({ settings: { ...settings, mixed_port: 17890 } });
    expect(portField().value).toBe('17890');
  });

  it('is locked while a connection is up', () => {
    page(status({ phase: 'connected', tun: true, tun_active: true }));
    expect(portField().disabled).toBe(true);
    expect(screen.getByText('断开连接后才能修改')).toBeTruthy();
  });
});

describe('network page: account rows', () => {
  it('imports a trimmed enrolment code and clears the field', async () => {
    const fake = fakeBridge().answer('import_code', {});
    const { ctx } = page(status());
    const field = screen.getByPlaceholderText('粘贴新的激活码') as HTMLInputElement;
    const button = () => screen.getByRole('button', { name: '更新' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect(button().disabled).toBe(true);
    fireEvent.change(field, { target: { value: '  virelo://abc  ' } });
    await act(async () => {
      fireEvent.click(button());
    });
    expect(fake.commands('import_code')).toEqual([{ cmd: 'import_code', args: { code: 'virelo://abc' } }]);
    expect(field.value).toBe('');
    expect(ctx.showToast).toHaveBeenCalledWith('激活码已更新');
    expect(ctx.refresh).toHaveBeenCalled();
  });

  it('asks before logging out, and shows a refusal', async () => {
    const fake = fakeBridge().fail('logout', '退出失败');
    const { ctx } = page(status());
    fireEvent.click(screen.getByRole('button', { name: '退出' }));
    expect(screen.getByText('确认退出登录？')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(fake.count('logout')).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: '退出' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '确认退出' }));
    });
    expect(fake.count('logout')).toBe(1);
    expect(ctx.showToast).toHaveBeenCalledWith('退出失败');
  });

  it('switches to the diagnosis and logs pages', () => {
    const { ctx } = page(status());
    fireEvent.click(screen.getByRole('button', { name: /网络体检/ }));
    fireEvent.click(screen.getByRole('button', { name: /运行日志/ }));
    expect(ctx.goto).toHaveBeenNthCalledWith(1, 'diagnose');
    expect(ctx.goto).toHaveBeenNthCalledWith(2, 'logs');
  });
});
