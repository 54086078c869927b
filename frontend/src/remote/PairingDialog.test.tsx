import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge, type FakeBridge } from '../../test/fake-bridge.ts';
import type { PhoneAsk, RemoteStatus } from './native/api.ts';
import { RemoteDialogs, openPairing } from './api.ts';

const nowS = () => Math.floor(Date.now() / 1000);
const status = (over: Partial<RemoteStatus> = {}): RemoteStatus => ({
  enabled: false, state: 'off', error: null, name: 'Mac', keep_awake: false, phones: [], pairing: null, asking: [], ...over,
});
const online = (over: Partial<RemoteStatus> = {}) => status({ enabled: true, state: 'online', ...over });
const ask = (over: Partial<PhoneAsk> = {}): PhoneAsk => ({ id: 'a1b2c3d4e5f60718', name: '小米 14', code: '042 917', expires: nowS() + 150, ...over });

// The dialogs in a window whose remote control starts as `first`.
async function show(first: RemoteStatus, { auto = true }: { auto?: boolean } = {}): Promise<FakeBridge> {
  const fake = fakeBridge().answer('remote_status', first).answer('remote_pair_cancel', null);
  render(<RemoteDialogs showToast={vi.fn()} />);
  await waitFor(() => expect(fake.isListening('remote://status')).toBe(true));
  await waitFor(() => expect(fake.count('remote_status')).toBe(1));
  act(() => openPairing(auto));
  return fake;
}

const push = (fake: FakeBridge, s: RemoteStatus) => act(() => void fake.emit('remote://status', s));
const close = () => fireEvent.click(screen.getByRole('button', { name: '关闭' }));

describe('the pairing dialog', () => {
  it('switches remote control on, waits for the relay, shows the code, and switches it off again on closing', async () => {
    const offer = { qr: 'virelo://pair?d=eyJ2IjoxfQ', expires: nowS() + 300 };
    fakeBridge().hold('remote_set_enabled').answer('remote_pair_begin', offer);
    const fake = await show(status());
    await screen.findByText('正在打开手机远程…');
    expect(screen.getByRole('heading', { name: '连接手机' })).toBeTruthy();
    fake.take('remote_set_enabled').resolve(status({ enabled: true, state: 'connecting' }));
    await screen.findByText('正在连接中继…');
    expect(screen.getByText('正在连接…')).toBeTruthy();
    expect(fake.count('remote_pair_begin')).toBe(0);
    push(fake, online({ pairing: offer }));
    expect(await screen.findByRole('img', { name: '配对二维码' })).toBeTruthy();
    expect(screen.getByRole('img', { name: '配对二维码' }).getAttribute('width')).toBe('232');
    expect(screen.getByText(/^[45]:[0-5]\d 后失效$/)).toBeTruthy();
    // Further statuses while online ask for no second code.
    push(fake, online({ pairing: offer, name: 'Mac mini' }));
    expect(fake.count('remote_pair_begin')).toBe(1);
    fake.answer('remote_set_enabled', status());
    close();
    await waitFor(() => expect(fake.commands('remote_set_enabled').map((c) => c.args)).toEqual([{ on: true }, { on: false }]));
    expect(fake.count('remote_pair_cancel')).toBe(1);
  }, 20000);

  it('an expired code offers a new one', async () => {
    fakeBridge().answer('remote_pair_begin', { qr: 'virelo://pair?d=old', expires: nowS() - 1 });
    const fake = await show(online(), { auto: false });
    await screen.findByText('二维码已经过期了');
    expect(screen.getByText('已过期')).toBeTruthy();
    fake.answer('remote_pair_begin', { qr: 'virelo://pair?d=new', expires: nowS() + 300 });
    fireEvent.click(screen.getByRole('button', { name: '重新生成' }));
    expect(await screen.findByRole('img', { name: '配对二维码' })).toBeTruthy();
    expect(fake.count('remote_pair_begin')).toBe(2);
    // Opened without enabling: closing leaves remote control as it was.
    close();
    await waitFor(() => expect(fake.count('remote_pair_cancel')).toBe(1));
    expect(fake.count('remote_set_enabled')).toBe(0);
  });

  it('confirms a phone with its code and counts down; allowing shows it connected and keeps remote control on', async () => {
    const offer = { qr: 'virelo://pair?d=x', expires: nowS() + 300 };
    fakeBridge().answer('remote_set_enabled', online({ pairing: offer })).answer('remote_pair_begin', offer);
    const fake = await show(status());
    await screen.findByRole('img', { name: '配对二维码' });
    push(fake, online({ asking: [ask()] }));
    await screen.findByText('「小米 14」想连接这台电脑');
    expect(screen.getByLabelText('核对数字 042 917').textContent).toBe('042 917');
    // The ask expires 150 s after the test made it; a loaded machine may take a few of them.
    expect(screen.getByText(/^2:[0-3]\d 内不确认就自动作废$/)).toBeTruthy();
    // The decision's own status no longer lists the phone as waiting.
    const paired = online({ phones: [{ id: ask().id, name: '小米 14', paired_at: nowS(), last_seen: nowS(), online: true, connected: false }] });
    fake.hold('remote_pair_decide');
    fireEvent.click(screen.getByRole('button', { name: '数字一样，允许' }));
    expect((screen.getByRole('button', { name: '拒绝' }) as HTMLButtonElement).disabled).toBe(true);
    push(fake, paired);
    fake.take('remote_pair_decide').resolve(paired);
    await screen.findByText('已经连上「小米 14」');
    expect(fake.commands('remote_pair_decide')[0]!.args).toEqual({ phone: ask().id, allow: true });
    fireEvent.click(screen.getByRole('button', { name: '完成' }));
    await waitFor(() => expect(fake.count('remote_pair_cancel')).toBe(1));
    expect(fake.commands('remote_set_enabled').map((c) => c.args)).toEqual([{ on: true }]);
  }, 20000);

  it('a refused phone leaves 这次配对没有通过, a code taken without an ask 这张二维码已经用过了', async () => {
    const offer = { qr: 'virelo://pair?d=y', expires: nowS() + 300 };
    fakeBridge().answer('remote_pair_begin', offer).answer('remote_pair_decide', online());
    const fake = await show(online({ pairing: offer }), { auto: false });
    await screen.findByRole('img', { name: '配对二维码' });
    push(fake, online({ asking: [ask()] }));
    fireEvent.click(await screen.findByRole('button', { name: '拒绝' }));
    await screen.findByText('这次配对没有通过');
    expect(screen.getByText('要配手机，重新生成一个二维码再扫。')).toBeTruthy();
    const second = { qr: 'virelo://pair?d=z', expires: nowS() + 300 };
    fake.answer('remote_pair_begin', second);
    fireEvent.click(screen.getByRole('button', { name: '重新生成二维码' }));
    await screen.findByRole('img', { name: '配对二维码' });
    push(fake, online({ pairing: second }));
    push(fake, online());
    await screen.findByText('这张二维码已经用过了');
  });

  it('remote control that cannot start shows why instead of waiting', async () => {
    fakeBridge().answer('remote_set_enabled', status({ error: '手机远程用不了：读不了身份钥匙' }));
    await show(status());
    await screen.findByText('手机远程用不了：读不了身份钥匙');
    expect(screen.getByText('生成失败')).toBeTruthy();
  });

  it('a failed relay shows its reason and keeps waiting', async () => {
    await show(status({ enabled: true, state: 'error', error: '中继拒绝了连接（HTTP 401）' }));
    await screen.findByText('暂时连不上中继（中继拒绝了连接（HTTP 401）），会自动重试');
    expect(screen.getByText('连不上中继')).toBeTruthy();
  });
});

describe('the phone ask dialog', () => {
  it('shows a waiting phone while no pairing dialog is open; closing it refuses the phone', async () => {
    const fake = fakeBridge().answer('remote_status', online({ asking: [ask()] })).answer('remote_pair_decide', online());
    render(<RemoteDialogs showToast={vi.fn()} />);
    await screen.findByRole('heading', { name: '手机想连接这台电脑' });
    expect(screen.getByLabelText('核对数字 042 917')).toBeTruthy();
    close();
    await waitFor(() => expect(fake.commands('remote_pair_decide').map((c) => c.args)).toEqual([{ phone: ask().id, allow: false }]));
    push(fake, online());
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('a failed decision is a toast', async () => {
    const toast = vi.fn();
    fakeBridge().answer('remote_status', online({ asking: [ask()] })).fail('remote_pair_decide', '这台手机已经不在等了');
    render(<RemoteDialogs showToast={toast} />);
    fireEvent.click(await screen.findByRole('button', { name: '数字一样，允许' }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith('这台手机已经不在等了'));
  });
});
