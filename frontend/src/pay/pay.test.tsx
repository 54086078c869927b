import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { membership, order, payOptions } from '../../test/accountFixtures.ts';
import type { MemberPlan, PayOrder } from '../account/api.ts';
import { qrMatrix } from '../lib/QrView.tsx';
import { bonusText, countdownText, customCredits, methodNames, newRequestId, planDiscount, tierSlogans, validAmount } from './model.ts';
import { useOrderPoller } from './poller.ts';
import { TopUpDialog } from './TopUpDialog.tsx';

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
// React applies the answers' updates when each act ends: long spans go in one-second steps.
async function pass(ms: number) {
  for (let t = 0; t < ms; t += 1000) await advance(Math.min(1000, ms - t));
}

describe('payment arithmetic', () => {
  it.each([
    ['10.5', 10.5],
    ['10', 10],
    [' 10.25 ', 10.25],
    ['10.555', null],
    ['.5', null],
    ['10.', null],
    ['0.5', null],
    ['5001', null],
    ['1e3', null],
    ['', null],
  ])('custom amount %j between 1 and 5000 → %s', (text, v) => expect(validAmount(text, 1, 5000)).toBe(v));

  it.each([
    [10, 100, 0.8, 1250],
    [10, 100, null, 1000],
    [10, 100, 1, 1000],
    [10.01, 100, null, 1001],
    [0.29, 100, null, 29],
    [10, 100, 0.9, 1111],
  ])('%s yuan at %s per yuan with discount %s → %s credits', (y, p, d, credits) => expect(customCredits(y, p, d)).toBe(credits));

  it.each([
    [0.8, '25%'],
    [0.9, '11.1%'],
    [0.5, '100%'],
    [0.95, '5.2%'],
    [1, null],
    [0, null],
    [null, null],
  ])('member bonus for %s → %s', (d, text) => expect(bonusText(d)).toBe(text));

  const plan = (over: Partial<MemberPlan>): MemberPlan => ({ id: 'x', period: 'quarter', months: 3, price: 255, monthly_price: 85, points: 300, ...over });
  it.each([
    ['against a direct price', plan({ direct_monthly: 100 }), '8.5折', 300],
    ['against a saving', plan({ monthly_price: 80, direct_monthly: 0, save_percent: 20 }), '8折', 300],
    ['at 0.96 no badge', plan({ monthly_price: 96, direct_monthly: 100 }), null, null],
    ['without a reference', plan({ direct_monthly: 0, save_percent: 0 }), null, null],
  ])('discount badge %s', (_name, p, badge, separate) => {
    const d = planDiscount(p);
    expect(d?.badge ?? null).toBe(badge);
    if (separate !== null) expect(Math.round(d!.reference * p.months)).toBe(separate);
  });

  it.each([
    [0, '0:00'],
    [245_000, '4:05'],
    [244_001, '4:05'],
    [-3000, '0:00'],
  ])('countdown of %s ms → %s', (ms, text) => expect(countdownText(ms)).toBe(text));

  it('method names fall back to alipay; request ids are desk- and 16 hex digits, fresh each time', () => {
    expect(methodNames('wechat')).toEqual({ name: '微信支付', app: '微信' });
    expect(methodNames('paypal')).toEqual({ name: '支付宝', app: '支付宝' });
    expect(methodNames(null).name).toBe('支付宝');
    const a = newRequestId();
    expect(a).toMatch(/^desk-[0-9a-f]{16}$/);
    expect(newRequestId()).not.toBe(a);
  });

  it('tier slogans follow the largest monthly credits', () => {
    const tiers = membership().tiers!;
    const three = [...tiers, { id: 'max', name: 'Max', plans: [{ ...tiers[1]!.plans[0]!, id: 'max-m', points: 5000 }] }];
    expect([...tierSlogans(three)]).toEqual([
      ['basic', '覆盖日常所需'],
      ['pro', '支持高频使用'],
      ['max', '重度使用更划算'],
    ]);
    expect([...tierSlogans([tiers[0]!])]).toEqual([['basic', '每月送积分，比单买划算']]);
  });

  it('the QR encoder gives a square of modules at level M', () => {
    const m = qrMatrix('wechat://pay/ord_1');
    expect(m.size).toBe(21 + 4 * (Math.round((m.size - 21) / 4)));
    // The three finder patterns' corners are dark, the module after the first finder is light.
    expect([m.dark(0, 0), m.dark(0, m.size - 1), m.dark(m.size - 1, 0), m.dark(7, 7)]).toEqual([true, true, true, false]);
  });
});

describe('order poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function poll(first: PayOrder) {
    const paid: string[] = [];
    const hook = renderHook(() => {
      const [o, setO] = useState<PayOrder | null>(first);
      const p = useOrderPoller(o, setO, (x) => paid.push(x.id));
      return { o, setO, p };
    });
    return { hook, paid };
  }

  it('asks 3 s after the order became current and 3 s after each answer; runs the paid handler once', async () => {
    let answer = order();
    const fake = fakeBridge().answer('pay_order', () => ({ order: answer }));
    const { hook, paid } = poll(order());
    await advance(2999);
    expect(fake.count('pay_order')).toBe(0);
    await advance(1);
    expect(fake.count('pay_order')).toBe(1);
    expect(fake.commands('pay_order')[0]!.args).toEqual({ id: 'ord_1' });
    await advance(3000);
    expect(fake.count('pay_order')).toBe(2);
    answer = order({ status: 'paid', balance: 5000 });
    await advance(3000);
    expect(hook.result.current.o!.status).toBe('paid');
    expect(paid).toEqual(['ord_1']);
    await advance(30_000);
    expect(fake.count('pay_order')).toBe(3);
    // The same paid order again (from the 我已付款 check) does not pay twice.
    await act(async () => void (await hook.result.current.p.checkNow()));
    expect(paid).toEqual(['ord_1']);
  });

  it('keeps polling through rejections until a minute past expiry, then shows the expired state', async () => {
    const fake = fakeBridge().fail('pay_order', '网络不通');
    const { hook } = poll(order({ expires_at: new Date(Date.now() + 10_000).toISOString() }));
    expect(hook.result.current.p.expired).toBe(false);
    await pass(10_000);
    expect(hook.result.current.p.expired).toBe(true);
    expect(hook.result.current.p.expiresIn).toBeLessThanOrEqual(0);
    await pass(60_000);
    const atGrace = fake.count('pay_order');
    // One every 3 s for the 70 s up to expiry plus a minute, and none after.
    expect(atGrace).toBe(23);
    await pass(30_000);
    expect(fake.count('pay_order')).toBe(atGrace);
    expect(hook.result.current.p.hint).toBeNull();
  });

  it.each([
    ['still pending', () => fakeBridge().answer('pay_order', { order: order() }), '还没收到微信支付的到账消息，稍等几秒。已经付过的话不用再付，到账后这里会自动显示。'],
    ['rejected', () => fakeBridge().fail('pay_order', '订单号不对'), '订单号不对'],
  ])('我已付款 %s sets the hint, cleared by a new order', async (_name, arrange, hint) => {
    arrange();
    const { hook } = poll(order());
    await act(async () => void (await hook.result.current.p.checkNow()));
    expect(hook.result.current.p.hint).toBe(hint);
    act(() => hook.result.current.setO(order({ id: 'ord_2' })));
    expect(hook.result.current.p.hint).toBeNull();
  });

  it('a closed order counts as expired; a new order id drops the old poll', async () => {
    const fake = fakeBridge().hold('pay_order');
    const { hook } = poll(order());
    await advance(3000);
    act(() => hook.result.current.setO(order({ id: 'ord_2', status: 'closed' })));
    fake.take('pay_order').resolve({ order: order({ status: 'paid' }) });
    await advance(0);
    expect(hook.result.current.o!.id).toBe('ord_2');
    expect(hook.result.current.p.expired).toBe(true);
  });
});

describe('top-up dialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function open(props: Partial<Parameters<typeof TopUpDialog>[0]> = {}) {
    const onPaid = vi.fn();
    const onClose = vi.fn();
    render(<TopUpDialog options={payOptions()} onClose={onClose} onPaid={onPaid} {...props} />);
    return { onPaid, onClose };
  }
  const chosen = () => document.querySelector('.topup-tile.chosen')!.textContent;

  it.each([
    ['no shortfall', undefined, '¥303000 积分'],
    ['a shortfall the first covers', 2500, '¥303000 积分'],
    ['a shortfall only the second covers', 5000, '¥10010000 积分多送 500'],
    ['a shortfall larger than every package', 99_999, '¥10010000 积分多送 500'],
  ])('initial package with %s', (_name, need, text) => {
    open({ need });
    expect(chosen()).toBe(text);
  });

  it('member texts: bonus line, member badge, the promotion and the shortfall', () => {
    open({
      options: payOptions({ member_discount: 0.8, packages: [{ id: 'p30', yuan: 30, points: 3000, member_points: 3300, bonus: 0 }] }),
      need: 200,
      membership: membership(),
      openMembership: vi.fn(),
    });
    expect(document.querySelector('.topup-rate')!.textContent).toBe(
      '1 元 = 100 积分。用手机微信扫码付款，付完自动到账。　你是会员，充值多送 25%。　还差 200 积分。',
    );
    expect(screen.getByText('会员多送 300')).toBeTruthy();
    expect(document.querySelector('.topup-promo')!.textContent).toBe('开通会员更划算：基础会员 每月送 300 积分，含线路看看会员');
  });

  it('the custom amount: hint, credits with the member discount, Enter submits', async () => {
    const fake = fakeBridge().answer('pay_create', { order: order({ amount: 10, points: 1250 }) });
    open({ options: payOptions({ member_discount: 0.8 }) });
    fireEvent.click(screen.getByText('其他金额'));
    const input = screen.getByPlaceholderText('1–5000');
    fireEvent.change(input, { target: { value: '10.555' } });
    expect(screen.getByText('请填 1 到 5000 之间的金额，最多两位小数')).toBeTruthy();
    expect((screen.getByRole('button', { name: '用微信支付付款' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: '10' } });
    expect(screen.getByText('可得 1250 积分')).toBeTruthy();
    expect(document.querySelector('.topup-total')!.textContent).toBe('¥10.00到账 1250 积分');
    fireEvent.keyDown(input, { key: 'Enter' });
    await advance(0);
    const args = fake.commands('pay_create')[0]!.args as Record<string, unknown>;
    expect(args).toMatchObject({ package: null, yuan: 10, method: 'wechat' });
    expect(args.requestId).toMatch(/^desk-[0-9a-f]{16}$/);
  });

  it('one method: no chooser, the button names it; an empty qr shows 正在确认… until a poll brings it, then paid', async () => {
    let answer = order({ qr: '', method: 'alipay' });
    const fake = fakeBridge().answer('pay_create', () => ({ order: answer })).answer('pay_order', () => ({ order: answer }));
    const { onPaid, onClose } = open({ options: payOptions({ methods: [{ id: 'alipay', name: '支付宝' }] }) });
    expect(document.querySelector('[role="radiogroup"]')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '用支付宝付款' }));
    await advance(0);
    expect(fake.commands('pay_create')[0]!.args).toMatchObject({ package: 'p30', yuan: null, method: 'alipay' });
    expect(screen.getByText('正在确认…')).toBeTruthy();
    expect(screen.getByText('打开手机支付宝，扫一扫')).toBeTruthy();
    answer = order({ qr: 'alipay://pay/ord_1', method: 'alipay' });
    await advance(3000);
    expect(screen.getByRole('img', { name: '付款二维码' })).toBeTruthy();
    answer = order({ status: 'paid', points: 3000, balance: 5000 });
    await advance(3000);
    expect(screen.getByText('已到账 3000 积分')).toBeTruthy();
    expect(screen.getByText('现在余额 5000 积分')).toBeTruthy();
    expect(onPaid).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: '完成' }));
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed creation keeps the choice and its request id; a new method drops it', async () => {
    const fake = fakeBridge().fail('pay_create', '付款方式不对');
    open();
    const pay = () => fireEvent.click(screen.getByRole('button', { name: /^用.*付款$/ }));
    pay();
    await advance(0);
    expect(screen.getByText('付款方式不对')).toBeTruthy();
    pay();
    await advance(0);
    fireEvent.click(screen.getByRole('radio', { name: '支付宝' }));
    pay();
    await advance(0);
    const ids = fake.commands('pay_create').map((c) => (c.args as { requestId: string }).requestId);
    expect(ids[0]).toBe(ids[1]);
    expect(ids[2]).not.toBe(ids[1]);
  });

  it('a failed order offers a new payment with a new request id', async () => {
    const fake = fakeBridge().answer('pay_create', { order: order({ status: 'failed' }) });
    open();
    fireEvent.click(screen.getByRole('button', { name: '用微信支付付款' }));
    await advance(0);
    expect(screen.getByText('这笔没有付成功')).toBeTruthy();
    expect(screen.getByText('没有扣钱的话可以重新付一次；扣了钱却没到账，请联系管理员，带上订单号 ord_1。')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '重新付款' }));
    await advance(0);
    const ids = fake.commands('pay_create').map((c) => (c.args as { requestId: string }).requestId);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
  });
});
