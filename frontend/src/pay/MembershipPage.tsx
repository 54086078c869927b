import { useCallback, useEffect, useRef, useState } from 'react';
import {
  membershipStatus,
  payCreatePlan,
  payOptions,
  type MemberPlan,
  type MemberTier,
  type MembershipStatus,
  type PayMethod,
  type PayOrder,
  type Period,
} from '../account/api.ts';
import { errorText } from '../lib/errors.ts';
import { Icon, type IconName } from '../lib/icons.tsx';
import { QrView } from '../lib/QrView.tsx';
import { SetGroup, SetLoading, SetRow } from '../lib/blocks.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';
import { MethodChooser } from './methods.tsx';
import { bonusText, countdownText, isoDay, methodNames, newRequestId, PERIOD_ORDER, PERIODS, planDiscount, tierSlogans } from './model.ts';
import { useOrderPoller } from './poller.ts';
import './pay.css';

// Drawn blurred behind the cover until a real payment code exists; any fixed text of about the
// density of a payment code serves.
const PLACEHOLDER_QR = 'https://virelo.example/membership';

type Action = 'new' | 'renew' | 'switch';

interface Selection {
  tier: string;
  period: Period;
}

export function selectedPlan(tier: MemberTier | undefined, period: Period | undefined): MemberPlan | undefined {
  if (!tier) return undefined;
  return tier.plans.find((p) => p.period === period) ?? tier.plans[0];
}

/** The selection after a new status: kept when its tier still offers its period, else the default. */
export function chooseSelection(m: MembershipStatus, kept: Selection | null): Selection | null {
  const tiers = m.tiers ?? [];
  if (kept) {
    const t = tiers.find((x) => x.id === kept.tier);
    if (t && t.plans.some((p) => p.period === kept.period)) return kept;
  }
  const cur = m.current;
  if (cur?.active && cur.tier) {
    const t = tiers.find((x) => x.id === cur.tier);
    if (t && t.plans.length > 0) {
      const period = t.plans.some((p) => p.period === cur.period) ? (cur.period as Period) : t.plans[0]!.period;
      return { tier: t.id, period };
    }
  }
  for (const t of tiers) {
    const p = t.plans.find((x) => x.id === m.recommended);
    if (p) return { tier: t.id, period: p.period };
  }
  const first = tiers.find((t) => t.plans.length > 0);
  return first ? { tier: first.id, period: first.plans[0]!.period } : null;
}

/** What buying the plan does: the preview's action when it names one, else from the current membership. */
export function planAction(m: MembershipStatus | null, tier: MemberTier, plan: MemberPlan): Action {
  const given = plan.preview?.action;
  if (given === 'new' || given === 'renew' || given === 'switch') return given;
  const cur = m?.current;
  if (cur?.active) return cur.tier === tier.id ? 'renew' : 'switch';
  return 'new';
}

const FINISHED: Record<Action, string> = { new: '已开通', renew: '已续费', switch: '已换成' };

interface Finished {
  title: string;
  sub: string;
}

export function MembershipPage({ showToast, refresh }: SettingsPageContext) {
  const [methods, setMethods] = useState<PayMethod[]>([]);
  const [method, setMethod] = useState<string | null>(null);
  const [status, setStatus] = useState<MembershipStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [sel, setSel] = useState<Selection | null>(null);
  const [order, setOrder] = useState<PayOrder | null>(null);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [finished, setFinished] = useState<Finished | null>(null);
  const requestId = useRef<string | null>(null);
  const statusRef = useRef(status);
  statusRef.current = status;

  const load = useCallback(async () => {
    setLoadError(null);
    payOptions().then(
      (o) => {
        const offered = o?.enabled === true ? o.methods ?? [] : [];
        setMethods(offered);
        setMethod((m) => (offered.some((x) => x.id === m) ? m : offered[0]?.id ?? null));
      },
      () => {
        setMethods([]);
        setMethod(null);
      },
    );
    try {
      const m = await membershipStatus();
      setStatus(m);
      setSel((kept) => chooseSelection(m, kept));
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const tiers = status?.tiers ?? [];
  const tier = tiers.find((t) => t.id === sel?.tier);
  const plan = selectedPlan(tier, sel?.period);
  const planId = plan?.id ?? null;

  // A new plan starts afresh: another plan's order, the error, the note and the request go.
  useEffect(() => {
    setOrder((o) => (o && o.plan?.id !== planId ? null : o));
    setError(null);
    setFinished(null);
    requestId.current = null;
  }, [planId]);

  const tierRef = useRef(tier);
  tierRef.current = tier;
  const planRef = useRef(plan);
  planRef.current = plan;
  const onPaid = useCallback(
    async (paid: PayOrder) => {
      const t = tierRef.current;
      const p = planRef.current;
      if (!t || !p) return;
      const action = planAction(statusRef.current, t, p);
      let fresh: MembershipStatus | null = null;
      try {
        fresh = await membershipStatus();
        setStatus(fresh);
      } catch {
        // The old status stays; the preview's expiry stands in.
      }
      const expiry = (fresh?.current?.active ? fresh.current.expires_at : null) ?? p.preview?.expires_at ?? null;
      const date = expiry ? isoDay(expiry) : null;
      const title = `${FINISHED[action]} ${paid.plan?.tier_name || t.name} 会员`;
      setFinished({ title, sub: date ? `有效期到 ${date}` : '' });
      showToast(date ? `${title}，有效期到 ${date}` : title);
      await refresh();
    },
    [showToast, refresh],
  );
  const poller = useOrderPoller(order, setOrder, (o) => void onPaid(o));

  const create = async () => {
    if (!plan || creating) return;
    requestId.current ??= newRequestId();
    setCreating(true);
    setError(null);
    try {
      const reply = await payCreatePlan({ plan: plan.id, requestId: requestId.current, method });
      requestId.current = null;
      setOrder(reply.order);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCreating(false);
    }
  };

  if (!status) {
    return <SetLoading title="会员" error={loadError} retry={() => void load()} />;
  }
  if (status.enabled !== true || !tier || !plan || !sel) {
    return (
      <SetGroup title="会员">
        <SetRow title="会员套餐还没开放" desc="开放以后在这里开通，每月送积分、含线路。" />
      </SetGroup>
    );
  }

  const cur = status.current?.active ? status.current : null;
  const pp = status.plan_points;
  const ppNote = (pp?.remaining ?? 0) > 0 && pp?.expires_at ? ` · 本月套餐积分还剩 ${pp.remaining}` : '';
  const anyLine = tiers.some((t) => t.includes_line);
  const slogans = tierSlogans(tiers);
  const periods = PERIOD_ORDER.filter((p) => tier.plans.some((x) => x.period === p));
  const action = planAction(status, tier, plan);
  const paid = order?.status === 'paid' || finished !== null;
  const pending = order?.status === 'pending' && !poller.expired;
  const effect =
    action === 'renew'
      ? '接在现在的到期日后面续上'
      : action === 'switch'
        ? `现在就换成 ${tier.name}，原来剩下的时间按价值折成新等级的天数，本月积分按新等级重新发`
        : `从今天起算，马上发本月的 ${plan.points} 积分`;
  const period = PERIODS[plan.period];

  return (
    <div className="membership">
      <div className="member-strip">
        {cur ? (
          <>
            <div className="member-strip-title">{cur.tier_name} 会员</div>
            <div className="member-strip-sub">
              有效期到 {isoDay(cur.expires_at)}（剩 {cur.days_left ?? 0} 天）{ppNote}
            </div>
          </>
        ) : (
          <>
            <div className="member-strip-title">开通会员</div>
            <div className="member-strip-sub">每月送积分{anyLine ? '、含线路' : ''}，比单买划算；按月、季、年一次付清。</div>
          </>
        )}
      </div>

      <div className="member-tiers">
        {tiers.map((t) => {
          const shown = selectedPlan(t, sel.period);
          const lowest = Math.min(...t.plans.map((p) => p.monthly_price));
          const bonus = bonusText(t.topup_discount ?? 1);
          const benefits: { icon: IconName; text: string }[] = [
            { icon: 'sparkle', text: `每月 ${shown?.points ?? 0} 积分，当月有效` },
            ...(t.includes_line ? [{ icon: 'route' as IconName, text: '含线路，会员期间一直能连' }] : []),
            ...(bonus ? [{ icon: 'gift' as IconName, text: `充值积分多送 ${bonus}` }] : []),
            { icon: 'check', text: '一次付清，到期不自动扣款' },
          ];
          return (
            <button
              key={t.id}
              type="button"
              className={t.id === tier.id ? 'member-tier chosen' : 'member-tier'}
              aria-pressed={t.id === tier.id}
              onClick={() => setSel({ tier: t.id, period: t.plans.some((p) => p.period === sel.period) ? sel.period : t.plans[0]!.period })}
            >
              {t.plans.some((p) => p.id === status.recommended) && <span className="member-ribbon">推荐</span>}
              <span className="member-tier-name">
                {t.name}
                {cur?.tier === t.id && <span className="member-chip">当前</span>}
              </span>
              <span className="member-tier-sub">
                {shown?.points ?? 0} 积分 / 月，{slogans.get(t.id)}
              </span>
              <ul className="member-benefits">
                {benefits.map((b) => (
                  <li key={b.text}>
                    <Icon name={b.icon} size={14} />
                    {b.text}
                  </li>
                ))}
              </ul>
              <span className="member-price">
                ¥{Number.isFinite(lowest) ? lowest : 0}
                <small>/月起</small>
              </span>
            </button>
          );
        })}
      </div>

      <div className="member-periods">
        {periods.map((p) => {
          const pl = tier.plans.find((x) => x.period === p)!;
          const d = planDiscount(pl);
          return (
            <button
              key={p}
              type="button"
              className={pl.id === plan.id ? 'member-period chosen' : 'member-period'}
              aria-pressed={pl.id === plan.id}
              onClick={() => setSel({ tier: tier.id, period: p })}
            >
              {d && <span className="member-off">{d.badge}</span>}
              <span className="member-period-label">
                {PERIODS[p].label} · {PERIODS[p].span}
              </span>
              <span className="member-period-price">
                ¥{pl.price}
                <small>/{PERIODS[p].unit}</small>
              </span>
              {pl.months > 1 && <span className="member-period-note">≈ ¥{pl.monthly_price}/月</span>}
              {d ? (
                <s className="member-period-note" title="同样的线路和积分分开买要花的钱">
                  单买 ¥{Math.round(d.reference * pl.months)}
                </s>
              ) : pl.months === 1 ? (
                <span className="member-period-note">每月送 {pl.points} 积分</span>
              ) : null}
            </button>
          );
        })}
      </div>

      {status.purchasable === true ? (
        <div className="member-pay">
          <div className="member-qr">
            {paid ? (
              <div className="pay-check big" aria-hidden="true">
                ✓
              </div>
            ) : pending && order?.qr ? (
              <QrView text={order.qr} size={156} label="付款二维码" />
            ) : (
              <div className="member-qr-cover">
                <QrView text={PLACEHOLDER_QR} size={156} className="blurred" label="示例二维码" />
                <div className="member-qr-over">
                  <span>
                    {order?.status === 'failed' ? '这笔没有付成功' : order && poller.expired ? '二维码过期了' : `${tier.name} · ${period.label}`}
                  </span>
                  <button type="button" className="btn primary" disabled={creating} onClick={() => void create()}>
                    {creating ? '正在生成…' : order ? '重新生成付款码' : '生成付款码'}
                  </button>
                </div>
              </div>
            )}
          </div>
          <div className="member-pay-side">
            <div className="member-way">{paid ? '付款完成' : `用手机${methodNames(order?.method ?? method).app}扫码付款`}</div>
            {!paid && !pending && methods.length > 0 && (
              <MethodChooser
                methods={methods}
                value={method ?? ''}
                onChange={(m) => {
                  requestId.current = null;
                  setMethod(m);
                }}
              />
            )}
            <div className="member-pay-price">
              ¥{plan.price}
              <small>/{period.unit}</small>
            </div>
            <div className="member-pay-desc">
              {tier.name} 会员 · {period.label}（{period.span}），{effect}
              {plan.preview?.expires_at ? `，买完有效期到 ${isoDay(plan.preview.expires_at)}` : ''}。一次付清，不会自动扣款。
            </div>
            {finished ? (
              <div className="member-finished">
                <div className="pay-title">{finished.title}</div>
                {finished.sub && <div className="pay-sub">{finished.sub}</div>}
              </div>
            ) : pending ? (
              <div className="member-pending">
                <button type="button" className="btn" disabled={poller.checking} onClick={() => void poller.checkNow()}>
                  {poller.checking ? '正在确认…' : '我已付款'}
                </button>
                <span className="pay-sub">付好以后这里会自动显示，一般几秒钟；{countdownText(poller.expiresIn)} 后二维码失效。</span>
              </div>
            ) : null}
            {poller.hint && <div className="pay-hint">{poller.hint}</div>}
            {error && <div className="pay-error">{error}</div>}
          </div>
        </div>
      ) : (
        <SetGroup title="付款">
          <SetRow title={status.message || '这里暂时不能购买'} />
        </SetGroup>
      )}

      <p className="member-foot">
        按月、季、年一次付清，不会自动扣款；快到期时这里会提醒，续费接在现在的到期日后面。套餐积分每月发一次、当月有效，花的时候先用套餐积分、再用自己充的积分（自己充的永久有效）。
      </p>
    </div>
  );
}
