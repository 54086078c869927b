// The arithmetic and names of payments: methods, request ids, credits for packages and custom
// amounts, member bonuses and discounts, and the QR code's countdown.
import type { MemberPlan, MemberTier, PayPackage, Period } from '../account/api.ts';

export type MethodId = 'wechat' | 'alipay';

export const METHODS: Record<MethodId, { name: string; app: string }> = {
  wechat: { name: '微信支付', app: '微信' },
  alipay: { name: '支付宝', app: '支付宝' },
};

/** The names of a method id; an unknown or missing one shows the names of "alipay". */
export function methodNames(id: string | null | undefined): { name: string; app: string } {
  return id === 'wechat' || id === 'alipay' ? METHODS[id] : METHODS.alipay;
}

/** "desk-" and 16 lowercase hex digits from the web view's cryptographic random source. */
export function newRequestId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'desk-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export const packageCredits = (p: PayPackage): number => (typeof p.member_points === 'number' ? p.member_points : p.points);

/** Whether the typed amount is a valid custom amount: digits, up to two decimals, in range. */
export function validAmount(text: string, min: number, max: number): number | null {
  const t = text.trim();
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  const v = Number(t);
  return v >= min && v <= max ? v : null;
}

/** Credits for y yuan at p credits per yuan, raised by a member discount factor. */
export function customCredits(yuan: number, perYuan: number, discount?: number | null): number {
  const base = Math.floor((Math.round(yuan * 100) * perYuan) / 100);
  if (typeof discount === 'number') {
    const s = Math.round(discount * 1000);
    if (s > 0 && s < 1000) return Math.floor((base * 1000) / s);
  }
  return base;
}

/** "25%" for a price factor of 0.8: how many more credits a member gets; null without a bonus. */
export function bonusText(discount: number | null | undefined = 1): string | null {
  const d = typeof discount === 'number' ? discount : 1;
  if (!(d > 0 && d < 1)) return null;
  const s = Math.floor((1 / d - 1) * 1000 + 1e-9);
  return s % 10 === 0 ? `${s / 10}%` : `${(s / 10).toFixed(1)}%`;
}

/** "4:05": the seconds left rounded up, never below 0. */
export function countdownText(ms: number): string {
  // An unreadable expiry gives no time rather than "NaN:NaN".
  if (Number.isNaN(ms)) return '—';
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const yuan2 = (v: number): string => (Number.isFinite(v) ? v.toFixed(2) : '0.00');

export const PERIODS: Record<Period, { label: string; unit: string; span: string }> = {
  month: { label: '月付', unit: '月', span: '1 个月' },
  quarter: { label: '季付', unit: '季', span: '3 个月' },
  year: { label: '年付', unit: '年', span: '12 个月' },
};
export const PERIOD_ORDER: Period[] = ['month', 'quarter', 'year'];

/** The monthly price a plan is compared with, or null. */
export function referenceMonthly(plan: MemberPlan): number | null {
  if (typeof plan.direct_monthly === 'number' && plan.direct_monthly > 0) return plan.direct_monthly;
  const save = plan.save_percent;
  if (typeof save === 'number' && save > 0 && save < 100) return plan.monthly_price / (1 - save / 100);
  return null;
}

/** The discount of a plan against buying separately: the ratio and its badge, or null. */
export function planDiscount(plan: MemberPlan): { ratio: number; badge: string; reference: number } | null {
  const reference = referenceMonthly(plan);
  if (reference === null) return null;
  const ratio = plan.monthly_price / reference;
  if (!(ratio <= 0.95)) return null;
  return { ratio, badge: `${Math.round(ratio * 100) / 10}折`, reference };
}

/** The slogan of each tier, by its place among the tiers ordered by their largest monthly credits. */
export function tierSlogans(tiers: MemberTier[]): Map<string, string> {
  const out = new Map<string, string>();
  if (tiers.length <= 1) {
    for (const t of tiers) out.set(t.id, '每月送积分，比单买划算');
    return out;
  }
  const most = (t: MemberTier) => Math.max(0, ...t.plans.map((p) => p.points));
  const sorted = [...tiers].sort((a, b) => most(a) - most(b));
  sorted.forEach((t, i) => out.set(t.id, i === 0 ? '覆盖日常所需' : i === sorted.length - 1 ? '重度使用更划算' : '支持高频使用'));
  return out;
}

/** "YYYY-MM-DD" in local time, or "—" for a missing or unreadable date. */
export function isoDay(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '—';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
