// Answers of the account, payment and membership commands, and a page context, for the account
// and payment screens' tests.
import { vi } from 'vitest';
import type { AccountReply, MembershipStatus, PayOptions, PayOrder } from '../src/account/api.ts';
import type { SettingsPageContext } from '../src/lib/pageContext.ts';
import { status } from './status.ts';

export function pageContext(over: Partial<SettingsPageContext> = {}): SettingsPageContext {
  return {
    status: status({ profile: { user_id: 'u-42', node_count: 3, endpoints: ['https://api.virelo.test'] } }),
    settings: null,
    update: async () => {},
    assistant: null,
    showToast: vi.fn(),
    refresh: vi.fn(async () => {}),
    intent: null,
    goto: vi.fn(),
    ...over,
  };
}

export function account(over: Partial<AccountReply> = {}): AccountReply {
  return {
    line: { enabled: true, active: true, opened: true, expires_at: '2026-04-01T00:00:00Z', days_left: 20 },
    assistant: { enabled: true, used: 120, limit: 1000, resets_at: '2026-04-01T00:00:00Z' },
    cards: [
      { id: 'month', name: '月卡', days: 30, points: 1500 },
      { id: 'year', name: '年卡', days: 365, points: 15000 },
    ],
    ledger: [],
    available: 2000,
    balance: 2000,
    plan_points: { remaining: 0, expires_at: null },
    max_devices: 3,
    points_per_yuan: 100,
    ...over,
  };
}

export function payOptions(over: Partial<PayOptions> = {}): PayOptions {
  return {
    enabled: true,
    message: null,
    methods: [
      { id: 'wechat', name: '微信支付' },
      { id: 'alipay', name: '支付宝' },
    ],
    packages: [
      { id: 'p30', yuan: 30, points: 3000, bonus: 0 },
      { id: 'p100', yuan: 100, points: 10000, bonus: 500 },
    ],
    custom: { min: 1, max: 5000, points_per_yuan: 100 },
    points_per_yuan: 100,
    member_discount: null,
    ...over,
  };
}

export function order(over: Partial<PayOrder> = {}): PayOrder {
  return {
    id: 'ord_1',
    status: 'pending',
    expires_at: new Date(Date.now() + 5 * 60_000).toISOString(),
    amount: 30,
    qr: 'wechat://pay/ord_1',
    method: 'wechat',
    points: 3000,
    balance: 2000,
    ...over,
  };
}

export function membership(over: Partial<MembershipStatus> = {}): MembershipStatus {
  return {
    enabled: true,
    purchasable: true,
    message: null,
    recommended: 'basic-year',
    tiers: [
      {
        id: 'basic',
        name: '基础会员',
        includes_line: true,
        topup_discount: 0.8,
        plans: [
          { id: 'basic-month', period: 'month', months: 1, price: 100, monthly_price: 100, direct_monthly: 100, save_percent: 0, points: 300, preview: null },
          { id: 'basic-quarter', period: 'quarter', months: 3, price: 255, monthly_price: 85, direct_monthly: 100, save_percent: 0, points: 300, preview: null },
          { id: 'basic-year', period: 'year', months: 12, price: 960, monthly_price: 80, direct_monthly: 100, save_percent: 0, points: 300, preview: null },
        ],
      },
      {
        id: 'pro',
        name: '高级会员',
        includes_line: true,
        topup_discount: 0.9,
        plans: [{ id: 'pro-month', period: 'month', months: 1, price: 200, monthly_price: 200, direct_monthly: 0, save_percent: 0, points: 800, preview: null }],
      },
    ],
    current: { active: false, tier: null, tier_name: null, period: null, expires_at: null, days_left: 0 },
    plan_points: { remaining: 0, expires_at: null },
    ...over,
  };
}
