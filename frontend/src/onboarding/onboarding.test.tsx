import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { isEmailAddress } from './emailFlow.ts';
import { inviteLine, parseInviteCode } from './invite.ts';
import { AccountCreated, Onboarding } from './Onboarding.tsx';
import { status } from '../../test/status.ts';
import { MainApp } from '../app/MainApp.tsx';
import { workspaceModule } from '../app/workspaceModule.ts';

// The page fetches the workspace's file at its start; here it is in before the first test.
beforeAll(() => workspaceModule.load());

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('address check', () => {
  it.each([
    ['a@b.cn', true],
    ['  a@b.cn  ', true],
    ['a@b.c', false],
    ['a@b.co', true],
    ['first.last@mail.example.com', true],
    ['a@b.c.de', true],
    ['a b@c.cn', false],
    ['a@b@c.cn', false],
    ['@b.cn', false],
    ['a@.cn', false],
    ['a@bcn', false],
  ])('%j → %s', (text, ok) => expect(isEmailAddress(text)).toBe(ok));
});

describe('invite code parser', () => {
  it.each([
    ['234567', '234567'],
    ['234 567', '234567'],
    ['234-567', '234567'],
    ['https://virelo.example/i.html?c=345678', '345678'],
    ['https://virelo.example/I.HTML?C=345678', '345678'],
    ['https://virelo.example/i#456789', '456789'],
    ['我在用 Virelo。注册时填我的邀请码：567-890，或者点链接', '567890'],
    ['邀请码 567 890', '567890'],
    ['012345', null],
    ['https://virelo.example/i.html?c=3456789', null],
    ['23456', null],
    ['hello', null],
    ['', null],
  ])('%j → %s', (text, code) => expect(parseInviteCode(text)).toBe(code));

  it.each([
    ['12', null],
    ['12 3-', null],
    ['12a', '邀请码是 6 位数字，检查一下'],
    ['1234567', '邀请码是 6 位数字，检查一下'],
  ])('status line for %j', (text, line) => {
    expect(inviteLine({ note: null, check: 'idle', text, code: parseInviteCode(text) })?.text ?? null).toBe(line);
  });
});

describe('onboarding login', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function mount(over: { onCreated?: () => void; refresh?: () => Promise<void> } = {}) {
    const toasts: string[] = [];
    const props = {
      onCreated: over.onCreated ?? vi.fn(),
      refresh: over.refresh ?? vi.fn(async () => {}),
      showToast: (t: string) => void toasts.push(t),
    };
    render(<Onboarding {...props} />);
    return { props, toasts };
  }
  const typeEmail = (text: string) => fireEvent.change(screen.getByLabelText('邮箱'), { target: { value: text } });
  const send = async () => {
    fireEvent.click(screen.getByRole('button', { name: '发送验证码' }));
    await advance(0);
  };
  const codeText = () => document.querySelector('.onboarding-form .onboarding-text')!.textContent;

  it('refuses a malformed address without a request', async () => {
    const fake = fakeBridge().answer('email_login_start', { resend_after: 60, expires_in: 600 });
    mount();
    typeEmail('a@b.c');
    await send();
    expect(screen.getByText('邮箱格式不对')).toBeTruthy();
    expect(fake.count('email_login_start')).toBe(0);
  });

  it.each([
    [
      'confirmed',
      { resend_after: 60, expires_in: 600, unconfirmed: false },
      '验证码已发到 me@virelo.cn，10 分钟内有效。收不到的话，看看垃圾邮件。',
    ],
    [
      'unconfirmed',
      { resend_after: 60, expires_in: 30, unconfirmed: true },
      '网络不太稳，不确定验证码发到 me@virelo.cn 没有。收到了就直接填（1 分钟内有效）；没收到，等倒计时走完再点重发。',
    ],
    [
      'unconfirmed only when exactly true',
      { resend_after: 60, expires_in: 300, unconfirmed: 'yes' },
      '验证码已发到 me@virelo.cn，5 分钟内有效。收不到的话，看看垃圾邮件。',
    ],
  ])('code step text, %s', async (_name, reply, text) => {
    const fake = fakeBridge().answer('email_login_start', reply);
    mount();
    typeEmail(' me@virelo.cn ');
    await send();
    expect(fake.commands('email_login_start')[0]!.args).toEqual({ email: 'me@virelo.cn' });
    expect(codeText()).toBe(text);
    expect(screen.getByText('60 秒后可以重发')).toBeTruthy();
  });

  it.each([
    [60, 60, 59],
    [0.2, 1, 0],
    [-5, 1, 0],
  ])('resend_after %s holds a resend back %s s', async (after, holds, afterOneTick) => {
    const fake = fakeBridge().answer('email_login_start', { resend_after: after, expires_in: 600 });
    mount();
    typeEmail('me@virelo.cn');
    await send();
    expect(screen.getByText(`${holds} 秒后可以重发`)).toBeTruthy();
    await advance(1000);
    if (afterOneTick > 0) expect(screen.getByText(`${afterOneTick} 秒后可以重发`)).toBeTruthy();
    await advance((holds - 1) * 1000);
    fireEvent.click(screen.getByRole('button', { name: '重新发送' }));
    await advance(0);
    expect(fake.count('email_login_start')).toBe(2);
    // Back to the same address before the time is up: the code step again, no new request.
    fireEvent.click(screen.getByRole('button', { name: '换个邮箱' }));
    await send();
    expect(fake.count('email_login_start')).toBe(2);
    expect(screen.getByLabelText('验证码')).toBeTruthy();
  });

  it('a pasted dashed code is cut to six digits and logs in at once, with the parsed invitation', async () => {
    const fake = fakeBridge()
      .answer('email_login_start', { resend_after: 60, expires_in: 600 })
      .answer('invite_check', true)
      .answer('email_login_verify', { created: true, invite: { ok: true, message: '', reward: ['100 积分', '7 天线路'] } });
    const onCreated = vi.fn();
    const { toasts, props } = mount({ onCreated });
    typeEmail('me@virelo.cn');
    fireEvent.change(screen.getByLabelText('邀请码'), { target: { value: 'https://virelo.example/i#456789' } });
    await advance(0);
    expect(screen.getByText('✓ 邀请码有效')).toBeTruthy();
    await send();
    expect(screen.getByText('登录时会一起绑定邀请码 456789')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '123-456' } });
    await advance(0);
    expect(fake.commands('email_login_verify')[0]!.args).toEqual({
      email: 'me@virelo.cn',
      code: '123456',
      invite: '456789',
      inviteSource: 'manual',
    });
    expect(onCreated).toHaveBeenCalledTimes(1);
    expect(props.refresh).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual(['已绑定邀请人，送你 100 积分、7 天线路']);
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '1234567' } });
    expect((screen.getByLabelText('验证码') as HTMLInputElement).value).toBe('123456');
  });

  it.each([
    ['refused for a new account', { created: true, invite: { ok: false, message: '邀请码已停用' } }, '邀请码没绑上：邀请码已停用。7 天内可以在「设置 › 邀请好友」里补填'],
    ['refused for an old account, no message', { created: false, invite: { ok: false, message: '' } }, '邀请码没绑上：邀请码不对'],
  ])('invitation %s', async (_name, reply, toast) => {
    fakeBridge()
      .answer('email_login_start', { resend_after: 60, expires_in: 600 })
      .answer('invite_check', false)
      .answer('email_login_verify', reply);
    const { toasts } = mount();
    typeEmail('me@virelo.cn');
    fireEvent.change(screen.getByLabelText('邀请码'), { target: { value: '234567' } });
    await advance(0);
    expect(screen.getByText('这个邀请码不对，或者已经停用了。检查一下，或者清空')).toBeTruthy();
    await send();
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '123456' } });
    await advance(0);
    expect(toasts).toEqual([toast]);
  });

  it('a rejected code stays on the code step with its text', async () => {
    fakeBridge().answer('email_login_start', { resend_after: 60, expires_in: 600 }).fail('email_login_verify', '验证码不对');
    const { props } = mount();
    typeEmail('me@virelo.cn');
    await send();
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '123456' } });
    await advance(0);
    expect(screen.getByText('验证码不对')).toBeTruthy();
    expect(screen.getByRole('button', { name: '登录' })).toBeTruthy();
    expect(props.refresh).not.toHaveBeenCalled();
  });

  it('an invitation answer for an older code is dropped', async () => {
    const fake = fakeBridge().hold('invite_check');
    mount();
    const field = screen.getByLabelText('邀请码');
    fireEvent.change(field, { target: { value: '234567' } });
    await advance(0);
    fireEvent.change(field, { target: { value: '345678' } });
    await advance(0);
    fake.take('invite_check').resolve(false);
    await advance(0);
    expect(screen.queryByText('这个邀请码不对，或者已经停用了。检查一下，或者清空')).toBeNull();
    fake.take('invite_check').resolve(true);
    await advance(0);
    expect(screen.getByText('✓ 邀请码有效')).toBeTruthy();
  });

  it.each([
    ['rejected', () => fakeBridge().fail('import_code', '无法识别的激活码格式'), '无法识别的激活码格式', 0],
    ['accepted', () => fakeBridge().answer('import_code', {}), null, 1],
  ])('enrolment code entry, %s', async (_name, arrange, error, refreshes) => {
    const fake = arrange();
    const { props } = mount();
    fireEvent.click(screen.getByRole('button', { name: '有激活码？用激活码登录' }));
    fireEvent.change(screen.getByLabelText('激活码'), { target: { value: '  virelo://import?c=abc  ' } });
    fireEvent.click(screen.getByRole('button', { name: '导入' }));
    await advance(0);
    expect(fake.commands('import_code')[0]!.args).toEqual({ code: 'virelo://import?c=abc' });
    if (error) expect(screen.getByText(error)).toBeTruthy();
    expect(props.refresh).toHaveBeenCalledTimes(refreshes);
  });
});

describe('account created screen', () => {
  it.each([
    ['expired', '线路还没开通：开通会员或者买一张线路卡以后就能连接（进去以后点「开通」）。助手、充值和会员现在就能用。'],
    [null, '线路已经开通，现在就能用。'],
  ])('blocked_reason %s', (reason, text) => {
    const onStart = vi.fn();
    render(<AccountCreated status={status({ profile: { blocked_reason: reason } })} onStart={onStart} />);
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '开始使用' }));
    expect(onStart).toHaveBeenCalled();
  });
});

describe('main app after a login', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a login that created an account shows the account created screen although the profile is there, then the workspace', async () => {
    let current = status({ has_profile: false, profile: null });
    const fake = fakeBridge()
      .answer('get_status', () => current)
      .answer('probe_reach', { via: 'direct', at: 0, items: [] })
      .answer('email_login_start', { resend_after: 60, expires_in: 600 })
      .answer('email_login_verify', () => {
        current = status({ profile: { blocked_reason: 'expired' } });
        return { created: true, invite: null };
      });
    render(<MainApp />);
    await advance(0);
    fireEvent.change(screen.getByLabelText('邮箱'), { target: { value: 'me@virelo.cn' } });
    fireEvent.click(screen.getByRole('button', { name: '发送验证码' }));
    await advance(0);
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '123456' } });
    await advance(0);
    expect(fake.count('email_login_verify')).toBe(1);
    expect(screen.getByText('账号已创建')).toBeTruthy();
    expect(screen.getByText(/^线路还没开通：/)).toBeTruthy();
    await advance(3000);
    expect(document.querySelector('.workspace')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '开始使用' }));
    expect(document.querySelector('.workspace')).not.toBeNull();
  });
});
