import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import type { RemotePhone, RemoteStatus } from './native/api.ts';
import { RemoteButton, RemoteDialogs, RemotePage, RemotePill, useRemoteAction } from './api.ts';

const nowS = () => Math.floor(Date.now() / 1000);
const phone = (over: Partial<RemotePhone> = {}): RemotePhone => ({ id: 'p1', name: '小米', paired_at: nowS() - 86400, last_seen: nowS() - 120, online: false, connected: false, ...over });
const status = (over: Partial<RemoteStatus> = {}): RemoteStatus => ({
  enabled: true, state: 'online', error: null, name: 'Mac', keep_awake: false, phones: [], pairing: null, asking: [], ...over,
});

describe('the settings page 手机远程', () => {
  it('reads, then binds the switches, renames and removes a phone after asking again', async () => {
    const fake = fakeBridge().hold('remote_status');
    const toast = vi.fn();
    render(<RemotePage showToast={toast} />);
    expect(screen.getByText('读取中…')).toBeTruthy();
    fake.take('remote_status').resolve(status({ phones: [phone(), phone({ id: 'p2', name: 'iPad', connected: true })] }));
    await screen.findByText('已就绪 · 1 台手机正连着');
    expect(screen.getByText('已配对的手机（2）')).toBeTruthy();
    expect(screen.getByText('正连着这台电脑')).toBeTruthy();
    expect(screen.getByText(/^上次连接：2 分钟前 · .+ 配对$/)).toBeTruthy();

    fake.answer('remote_set_keep_awake', status({ keep_awake: true, phones: [phone()] }));
    fireEvent.click(screen.getByRole('switch', { name: '接着电源时不让电脑睡' }));
    await waitFor(() => expect(screen.getByText('已配对的手机（1）')).toBeTruthy());
    expect(fake.commands('remote_set_keep_awake')[0]!.args).toEqual({ on: true });

    fireEvent.click(screen.getByRole('button', { name: '改名' }));
    const field = screen.getByLabelText('这台电脑的名字') as HTMLInputElement;
    expect(field.maxLength).toBe(40);
    fireEvent.change(field, { target: { value: '书房的 Mac' } });
    fake.fail('remote_set_name', '写不进去');
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith('写不进去'));
    expect(screen.getByLabelText('这台电脑的名字')).toBeTruthy();
    fake.answer('remote_set_name', status({ name: '书房的 Mac', phones: [phone()] }));
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    await screen.findByText('手机上显示为「书房的 Mac」');

    fireEvent.click(screen.getByRole('button', { name: '移除' }));
    fake.answer('remote_revoke', status({ name: '书房的 Mac' }));
    fireEvent.click(screen.getByRole('button', { name: '确认移除' }));
    await screen.findByText('已配对的手机（0）');
    expect(fake.commands('remote_revoke')[0]!.args).toEqual({ phone: 'p1' });
    // Many steps, each waiting on a render: room for a loaded machine.
  }, 20000);

  it('pairing waits for remote control and the relay', async () => {
    const cases: [RemoteStatus, string, boolean][] = [
      [status({ enabled: false, state: 'off' }), '先打开上面的「允许手机远程操作」', true],
      [status({ state: 'connecting' }), '连上中继以后才能配对', true],
      [status(), '在电脑上显示一个二维码，用手机上的 Virelo 扫一下', false],
    ];
    for (const [s, desc, disabled] of cases) {
      fakeBridge().answer('remote_status', s);
      const view = render(<RemotePage showToast={vi.fn()} />);
      await within(view.container).findByText(desc);
      expect((within(view.container).getByRole('button', { name: '配对' }) as HTMLButtonElement).disabled).toBe(disabled);
      view.unmount();
    }
  });
});

describe('the remote button and pill', () => {
  it('opens a menu of the paired phones; the pill names the connected one', async () => {
    fakeBridge().answer('remote_status', status({ phones: [phone({ connected: true }), phone({ id: 'p2', name: 'iPad', online: true })] }));
    render(
      <>
        <RemoteButton showToast={vi.fn()} />
        <RemotePill />
      </>,
    );
    const pill = await screen.findByRole('button', { name: '小米 已连接' });
    expect(pill.title).toBe('小米 正连着这台电脑（手机远程）');
    const button = screen.getByRole('button', { name: '小米 正连着这台电脑（手机远程）' });
    expect(button.className).toContain('live has-dot');
    fireEvent.click(button);
    expect(screen.getByText('手机远程 · 1 台手机连着')).toBeTruthy();
    expect(screen.getByText('在线，正在建立加密连接…')).toBeTruthy();
    expect(screen.getByRole('menuitem', { name: /配对新手机/ })).toBeTruthy();
    expect(screen.queryByRole('menuitem', { name: /打开手机远程/ })).toBeNull();
  });
});

describe('the palette entry', () => {
  it('pairs while no phone is paired, else opens the settings page', async () => {
    const fake = fakeBridge().answer('remote_status', status({ enabled: false, state: 'off' })).hold('remote_set_enabled');
    const { result } = renderHook(() => useRemoteAction());
    render(<RemoteDialogs showToast={vi.fn()} />);
    await waitFor(() => expect(result.current.label).toBe('连接手机（扫码配对）'));
    expect(result.current.aside).toBeUndefined();
    act(() => result.current.run());
    await screen.findByRole('heading', { name: '连接手机' });
    await waitFor(() => expect(fake.count('remote_set_enabled')).toBe(1));
    act(() => void fake.emit('remote://status', status({ phones: [phone({ connected: true })] })));
    await waitFor(() => expect(result.current).toMatchObject({ label: '手机远程', aside: '小米 已连接' }));
    const opened = vi.fn();
    window.addEventListener('virelo:open-settings', opened);
    act(() => result.current.run());
    window.removeEventListener('virelo:open-settings', opened);
    expect((opened.mock.calls[0]![0] as CustomEvent).detail).toEqual({ page: 'remote' });
  });
});
