import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { account, membership, order, pageContext, payOptions } from '../../test/accountFixtures.ts';
import { fakeBridge } from '../../test/fake-bridge.ts';
import type { LedgerEntry, LineState } from './api.ts';
import { AccountPage, QuotaBar } from './AccountPage.tsx';
import { lineHeader, lineStatus, modelInNote, quotaNumbers, shortDate } from './format.ts';
import { InvitePage } from './InvitePage.tsx';

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const EXP = '2026-04-01T00:00:00Z';

describe('line status and header', () => {
  it.each<[string, LineState, string, boolean, string, string]>([
    ['disabled', { enabled: false, active: false, expires_at: EXP }, '账号已停用', true, '（已到期）', '续费'],
    ['unlimited', { enabled: true, active: true, expires_at: null }, '不限期', false, '', '续费'],
    ['unlimited, not active', { enabled: true, active: false, expires_at: null }, '不限期', false, '', '续费'],
    ['active', { enabled: true, active: true, expires_at: EXP, days_left: 20 }, `有效至 ${shortDate(EXP)} · 剩 20 天`, false, '', '续费'],
    ['active, a week left', { enabled: true, active: true, expires_at: EXP, days_left: 7 }, `有效至 ${shortDate(EXP)} · 剩 7 天`, true, '', '续费'],
    ['never opened', { enabled: true, active: false, opened: false, expires_at: EXP }, '开通会员或者买一张线路卡就能连接', false, '（还没开通）', '开通'],
    ['expired', { enabled: true, active: false, opened: true, expires_at: EXP }, `已于 ${shortDate(EXP)} 到期`, true, '（已到期）', '开通'],
    ['expired, unreadable date', { enabled: true, active: false, opened: true, expires_at: 'soon' }, '已于 — 到期', true, '（已到期）', '开通'],
  ])('%s', (_name, line, text, red, suffix, button) => {
    expect(lineStatus(line)).toEqual({ text, red });
    expect(lineHeader(line, false)).toEqual({ suffix, button });
    expect(lineHeader(line, true).button).toBe('收起');
  });
});

describe('ledger model names', () => {
  it.each([
    ['对话（gpt-6.1-sol，缓存）', 'gpt-6.1-sol'],
    ['对话（gpt-6.1-sol）', 'gpt-6.1-sol'],
    ['生图（img_2）', 'img_2'],
    ['对话（x）', null],
    ['对话（中文模型）', null],
    ['对话(gpt-6.1-sol)', null],
    ['对话（gpt 6）', null],
    [`对话（${'a'.repeat(41)}）`, null],
    ['', null],
  ])('%j → %s', (note, name) => expect(modelInNote(note)).toBe(name));
});

describe('quota bar numbers', () => {
  it.each([
    [120, 1000, undefined, 12, '已使用 120/1,000 积分　剩余88%'],
    [999.5, 1000, undefined, 99.95, '已使用 999.5/1,000 积分　剩余<1%'],
    [1500, 1000, undefined, 100, '已使用 1,500/1,000 积分　剩余0%'],
    [1234.567, 0, undefined, null, '已使用 1,234.57 积分　不限额'],
    [0, 0, '剩 20 天', null, '剩 20 天'],
  ])('used %s of %s', (used, limit, note, share, line) => {
    expect(quotaNumbers(used, limit, '积分', note)).toEqual({ share, line });
  });

  it('draws the bar only with a limit', () => {
    const { rerender } = render(<QuotaBar title="助手月度额度" sub="s" used={250} limit={1000} />);
    expect((document.querySelector('.quota-fill') as HTMLElement).style.width).toBe('25%');
    rerender(<QuotaBar title="助手月度额度" sub="s" used={250} limit={0} />);
    expect(document.querySelector('.quota-fill')).toBeNull();
  });
});

describe('account page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function arrange(acct = account(), opts: unknown = payOptions(), member: unknown = membership()) {
    return fakeBridge().answer('get_account', acct).answer('pay_options', opts).answer('membership_status', member);
  }
  async function mount(over: Parameters<typeof pageContext>[0] = {}) {
    const ctx = pageContext(over);
    render(<AccountPage {...ctx} />);
    await advance(0);
    return ctx;
  }

  it('a load failure offers 重试', async () => {
    const fake = fakeBridge().fail('get_account', '网络不通').fail('pay_options', 'x').fail('membership_status', 'x');
    await mount();
    expect(screen.getByText('读取失败')).toBeTruthy();
    expect(screen.getByText('网络不通')).toBeTruthy();
    fake.answer('get_account', account());
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await advance(0);
    expect(screen.getByText('总剩余积分')).toBeTruthy();
    // Without pay options no top-up entry shows.
    expect(screen.queryByRole('button', { name: '充值积分' })).toBeNull();
  });

  it('an unlimited line shows 不限期 in the header and the overview, and 续费', async () => {
    arrange(account({ line: { enabled: true, active: true, opened: true, expires_at: null, days_left: 0 } }));
    await mount();
    expect(document.querySelector('.acct-plan-status')!.textContent).toBe('不限期　·　可同时使用 3 台设备');
    expect(screen.getByRole('button', { name: '续费' })).toBeTruthy();
    const lineBar = [...document.querySelectorAll('.quota')].find((q) => q.textContent!.startsWith('线路有效期'))!;
    expect(lineBar.querySelector('.quota-sub')!.textContent).toBe('不限期');
    expect(lineBar.querySelector('.quota-line')!.textContent).toBe('不限期');
  });

  it('seven spending entries show five, then all; the type column names the model', async () => {
    const ledger: LedgerEntry[] = [
      { id: 'top', delta: 500, kind: 'recharge', note: '充值', ts: EXP },
      { id: 'plan', delta: -10, kind: 'plan', note: '会员积分过期', ts: EXP },
      ...Array.from({ length: 7 }, (_, i) => ({ id: `s${i}`, delta: -(i + 1), kind: i === 0 ? 'image' : 'ai', note: i === 0 ? '' : `对话（gpt-6.1-sol，缓存）${i}`, ts: EXP })),
    ];
    arrange(account({ ledger }));
    await mount();
    fireEvent.click(screen.getByRole('tab', { name: '消耗明细' }));
    const rows = () => [...document.querySelectorAll('.acct-spend tbody tr')].map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent));
    expect(rows()).toHaveLength(5);
    expect(rows()[0]!.slice(1)).toEqual(['1', '图片']);
    expect(rows()[1]!.slice(1)).toEqual(['2', 'gpt-6.1-sol']);
    expect(screen.getByText('仅展示最近的 5 条')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '查看更多' }));
    expect(rows()).toHaveLength(7);
    expect(screen.getByText('共 7 条')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '查看更多' })).toBeNull();
  });

  it('zero credits: the red note; a card beyond the balance is disabled and the shortage row tops up the difference', async () => {
    arrange(account({ available: 0, balance: 0 }));
    await mount();
    expect(document.querySelector('.acct-note .red')!.textContent).toBe('　当前余额不足，点「充值积分」就能充。');
    fireEvent.click(screen.getByRole('button', { name: '续费' }));
    const buy = screen.getAllByRole('button', { name: '购买' })[0] as HTMLButtonElement;
    expect(buy.disabled).toBe(true);
    expect(buy.title).toBe('余额不足');
    expect(screen.getByText('开通会员（含线路）')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '先充值' }));
    expect(screen.getByRole('dialog', { name: '充值积分' })).toBeTruthy();
    expect(document.querySelector('.topup-rate')!.textContent).toContain('还差 1500 积分。');
  });

  it('without pay options the shortage row names the administrator', async () => {
    arrange(account({ available: 100, balance: 100 }), { enabled: false, message: '充值暂停' }, null);
    await mount();
    fireEvent.click(screen.getByRole('button', { name: '续费' }));
    expect(screen.getByText('充值暂停；充值后在这里点刷新即可看到。')).toBeTruthy();
  });

  it.each([
    ['success', null, '已购买，线路有效期已延长'],
    ['lack of credits', '余额不足，还差 100 积分', '余额不足，还差 100 积分'],
  ])('buying a card: %s', async (_name, failure, toast) => {
    const fake = arrange();
    if (failure) fake.fail('purchase_card', failure);
    else fake.answer('purchase_card', account({ available: 500 }));
    const ctx = await mount({ intent: 'renew' });
    fireEvent.click(screen.getAllByRole('button', { name: '购买' })[0]!);
    expect(screen.getByText('确认购买月卡？')).toBeTruthy();
    expect(screen.getByText('将扣除 1,500 积分，有效期延长 30 天')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '确认' }));
    await advance(0);
    expect(fake.commands('purchase_card')[0]!.args).toEqual({ cardId: 'month' });
    expect(ctx.showToast).toHaveBeenCalledWith(toast);
    if (failure) {
      expect(screen.getByText('先充值积分，到账后回来就能买。')).toBeTruthy();
      expect(ctx.refresh).not.toHaveBeenCalled();
    } else {
      expect(screen.queryByText('选择时长')).toBeNull();
      expect(document.querySelector('.acct-points')!.textContent).toBe('500');
      expect(ctx.refresh).toHaveBeenCalled();
    }
  });

  it('opened for a top-up, the dialog opens once the pay options arrive, and not again after closing', async () => {
    const fake = arrange().hold('pay_options');
    await mount({ intent: 'topup' });
    expect(screen.queryByRole('dialog', { name: '充值积分' })).toBeNull();
    fake.take('pay_options').resolve(payOptions());
    await advance(0);
    expect(screen.getByRole('dialog', { name: '充值积分' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    fake.answer('pay_options', payOptions());
    fireEvent.click(screen.getByRole('button', { name: '刷新' }));
    await advance(0);
    expect(screen.queryByRole('dialog', { name: '充值积分' })).toBeNull();
  });

  it('a paid top-up toasts the credits and loads the page again', async () => {
    const fake = arrange().answer('pay_create', { order: order() }).answer('pay_order', { order: order({ status: 'paid', points: 3000, balance: 5000 }) });
    const ctx = await mount({ intent: 'topup' });
    fireEvent.click(screen.getByRole('button', { name: '用微信支付付款' }));
    await advance(0);
    const loads = fake.count('get_account');
    await advance(3000);
    expect(screen.getByText('已到账 3000 积分')).toBeTruthy();
    expect(ctx.showToast).toHaveBeenCalledWith('已到账 3,000 积分');
    expect(fake.count('get_account')).toBe(loads + 1);
  });

  it.each([
    ['absent', {}, null],
    ['bound', { email: 'me@virelo.cn' }, 'me@virelo.cn'],
    ['empty', { email: '' }, '绑定邮箱'],
    ['null', { email: null }, '绑定邮箱'],
  ])('the e-mail row, %s', async (_name, over, shown) => {
    const acct = account(over);
    arrange(acct);
    await mount();
    const row = screen.queryByText('登录邮箱');
    if (shown === null) expect(row).toBeNull();
    else expect(screen.getByText(shown)).toBeTruthy();
  });

  it('binding an e-mail: code sent, six digits bind at once, the reply replaces the account', async () => {
    const fake = arrange(account({ email: '' }))
      .answer('account_email_start', { resend_after: 60, expires_in: 600 })
      .answer('account_email_verify', { account: account({ email: 'me@virelo.cn' }) });
    const ctx = await mount();
    fireEvent.click(screen.getByRole('button', { name: '绑定邮箱' }));
    fireEvent.change(screen.getByLabelText('邮箱'), { target: { value: 'me@virelo.cn' } });
    fireEvent.click(screen.getByRole('button', { name: '发送验证码' }));
    await advance(0);
    expect(screen.getByText('验证码已发到 me@virelo.cn，10 分钟内有效。')).toBeTruthy();
    expect(screen.getByText('60 秒后可以重发')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('验证码'), { target: { value: '654321' } });
    await advance(0);
    expect(fake.commands('account_email_verify')[0]!.args).toEqual({ email: 'me@virelo.cn', code: '654321' });
    expect(ctx.showToast).toHaveBeenCalledWith('已绑定，换电脑时可以用这个邮箱登录');
    expect(screen.getByText('me@virelo.cn')).toBeTruthy();
  });

  it('the account rows come from the status', async () => {
    arrange();
    await mount();
    expect(screen.getByText('u-42')).toBeTruthy();
    expect(screen.getByText('3 条')).toBeTruthy();
    expect(screen.getByText('https://api.virelo.test')).toBeTruthy();
  });
});

describe('invite page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const info = (over = {}) => ({ code: '234567', link: 'https://virelo.example/i#234567', invited: 2, bound: null, can_bind: true, bind_deadline: null, ...over });

  it('copies the invitation text and the code', async () => {
    fakeBridge().answer('invite_info', info());
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
    const ctx = pageContext();
    render(<InvitePage {...ctx} />);
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: '复制邀请链接' }));
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: '复制邀请码' }));
    await advance(0);
    expect(writes).toEqual([
      '我在用 Virelo：维洛通线路，还有能替你干活的 AI 助手。注册时填我的邀请码 234567，或者点这个链接下载：https://virelo.example/i#234567',
      '234567',
    ]);
    expect(ctx.showToast).toHaveBeenCalledWith('邀请的话和链接已复制，发给朋友就行');
    expect(ctx.showToast).toHaveBeenCalledWith('邀请码已复制');
    expect(screen.getByText('2 人')).toBeTruthy();
    expect(screen.getByText('注册时忘了填？注册 7 天内还可以补填一次，绑定后不能更改。')).toBeTruthy();
  });

  it('binds an inviter later; a refused check keeps the button off', async () => {
    const fake = fakeBridge()
      .answer('invite_info', info())
      .answer('invite_check', (a: unknown) => (a as { code: string }).code === '345678')
      .answer('invite_bind', { ...info({ bound: { at: '2026-03-05T08:00:00' }, can_bind: false }), reward: ['100 积分'] });
    const ctx = pageContext();
    render(<InvitePage {...ctx} />);
    await advance(0);
    const field = screen.getByPlaceholderText('6 位邀请码');
    const bind = () => screen.getByRole('button', { name: '绑定' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '234 568' } });
    await advance(0);
    expect(bind().disabled).toBe(true);
    fireEvent.change(field, { target: { value: '345-678' } });
    await advance(0);
    expect(bind().disabled).toBe(false);
    fireEvent.click(bind());
    await advance(0);
    expect(fake.commands('invite_bind')[0]!.args).toEqual({ code: '345678', source: 'manual' });
    expect(ctx.showToast).toHaveBeenCalledWith('已绑定邀请人，送你 100 积分');
    expect(screen.getByText('3月5日绑定，绑定后不能更改')).toBeTruthy();
  });

  it('a failed load offers 重试', async () => {
    fakeBridge().fail('invite_info', '服务器返回 500');
    render(<InvitePage {...pageContext()} />);
    await advance(0);
    expect(screen.getByText('邀请信息没读出来')).toBeTruthy();
    expect(screen.getByText('服务器返回 500')).toBeTruthy();
  });
});
