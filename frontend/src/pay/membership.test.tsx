import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { membership, order, pageContext, payOptions } from '../../test/accountFixtures.ts';
import { fakeBridge } from '../../test/fake-bridge.ts';
import type { MembershipStatus } from '../account/api.ts';
import { chooseSelection, MembershipPage } from './MembershipPage.tsx';

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const ACTIVE_BASIC = { active: true, tier: 'basic', tier_name: '基础会员', period: 'month', expires_at: '2026-05-01T12:00:00', days_left: 30 };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function mount(m: MembershipStatus, fake = fakeBridge()) {
  fake.answer('pay_options', payOptions()).answer('membership_status', m);
  const ctx = pageContext();
  render(<MembershipPage {...ctx} />);
  await advance(0);
  return { ctx, fake };
}
const chosenPeriod = () => document.querySelector('.member-period.chosen')!.textContent;

describe('membership selection', () => {
  it.each([
    ['the active tier with its period', membership({ current: ACTIVE_BASIC }), null, { tier: 'basic', period: 'month' }],
    ['the recommended plan', membership(), null, { tier: 'basic', period: 'year' }],
    ['the first tier with plans', membership({ recommended: null }), null, { tier: 'basic', period: 'month' }],
    ['kept while offered', membership(), { tier: 'basic', period: 'quarter' as const }, { tier: 'basic', period: 'quarter' }],
    ['dropped when no longer offered', membership(), { tier: 'pro', period: 'year' as const }, { tier: 'basic', period: 'year' }],
  ])('%s', (_name, m, kept, sel) => expect(chooseSelection(m, kept)).toEqual(sel));
});

describe('membership page', () => {
  it('without a membership: strip, ribbon, slogans, benefits, the discount badge and the separate price', async () => {
    await mount(membership());
    expect(document.querySelector('.member-strip')!.textContent).toBe('开通会员每月送积分、含线路，比单买划算；按月、季、年一次付清。');
    const tiers = [...document.querySelectorAll('.member-tier')];
    expect(tiers[0]!.querySelector('.member-ribbon')!.textContent).toBe('推荐');
    expect(tiers[0]!.querySelector('.member-tier-sub')!.textContent).toBe('300 积分 / 月，覆盖日常所需');
    expect(tiers[1]!.querySelector('.member-tier-sub')!.textContent).toBe('800 积分 / 月，重度使用更划算');
    expect([...tiers[0]!.querySelectorAll('li')].map((l) => l.textContent)).toEqual([
      '每月 300 积分，当月有效',
      '含线路，会员期间一直能连',
      '充值积分多送 25%',
      '一次付清，到期不自动扣款',
    ]);
    expect(tiers[0]!.querySelector('.member-price')!.textContent).toBe('¥80/月起');
    expect(chosenPeriod()).toBe('8折年付 · 12 个月¥960/年≈ ¥80/月单买 ¥1200');
    fireEvent.click(screen.getByText('季付 · 3 个月'));
    expect(chosenPeriod()).toBe('8.5折季付 · 3 个月¥255/季≈ ¥85/月单买 ¥300');
    fireEvent.click(screen.getByText('月付 · 1 个月'));
    expect(chosenPeriod()).toBe('月付 · 1 个月¥100/月每月送 300 积分');
    expect(document.querySelector('.member-pay-desc')!.textContent).toBe(
      '基础会员 会员 · 月付（1 个月），从今天起算，马上发本月的 300 积分。一次付清，不会自动扣款。',
    );
  });

  it.each([
    ['renewing the active tier', 'basic', '已续费 基础会员 会员', '接在现在的到期日后面续上'],
    ['switching to another tier', 'pro', '已换成 高级会员 会员', '现在就换成 高级会员，原来剩下的时间按价值折成新等级的天数，本月积分按新等级重新发'],
  ])('%s: the order, its QR code and the finished note', async (_name, tierId, title, effect) => {
    const m = membership({ current: ACTIVE_BASIC, plan_points: { remaining: 120, expires_at: '2026-05-01T12:00:00' } });
    const planId = tierId === 'basic' ? 'basic-month' : 'pro-month';
    const fake = fakeBridge()
      .answer('pay_create_plan', { order: order({ plan: { id: planId, tier_name: tierId === 'basic' ? '基础会员' : '高级会员' } }) })
      .answer('pay_order', { order: order({ status: 'paid', plan: { id: planId } }) });
    const { ctx } = await mount(m, fake);
    expect(document.querySelector('.member-strip')!.textContent).toBe('基础会员 会员有效期到 2026-05-01（剩 30 天） · 本月套餐积分还剩 120');
    if (tierId === 'pro') fireEvent.click(screen.getByText('高级会员'));
    expect(document.querySelector('.member-pay-desc')!.textContent).toContain(effect);
    fireEvent.click(screen.getByRole('radio', { name: '支付宝' }));
    fireEvent.click(screen.getByRole('button', { name: '生成付款码' }));
    await advance(0);
    const args = fake.commands('pay_create_plan')[0]!.args as Record<string, unknown>;
    expect(args).toMatchObject({ plan: planId, method: 'alipay' });
    expect(args.requestId).toMatch(/^desk-[0-9a-f]{16}$/);
    expect(screen.getByRole('img', { name: '付款二维码' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '我已付款' })).toBeTruthy();
    await advance(3000);
    await advance(0);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText('付款完成')).toBeTruthy();
    expect(ctx.showToast).toHaveBeenCalledWith(`${title}，有效期到 2026-05-01`);
    expect(ctx.refresh).toHaveBeenCalled();
  });

  it.each([
    ['not enabled', membership({ enabled: false }), '会员套餐还没开放'],
    ['not purchasable', membership({ purchasable: false, message: '维护中' }), '维护中'],
    ['not purchasable, no message', membership({ purchasable: false, message: null }), '这里暂时不能购买'],
  ])('%s', async (_name, m, text) => {
    await mount(m);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('a failed load shows 读取失败 with 重试', async () => {
    const fake = fakeBridge().answer('pay_options', payOptions()).fail('membership_status', '服务器返回 502');
    render(<MembershipPage {...pageContext()} />);
    await advance(0);
    expect(screen.getByText('服务器返回 502')).toBeTruthy();
    fake.answer('membership_status', membership());
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await advance(0);
    expect(screen.getByText('开通会员')).toBeTruthy();
  });
});
