import { useRef, useState } from 'react';
import { payCreate, type MembershipStatus, type PayOptions, type PayOrder, type PayPackage } from '../account/api.ts';
import { errorText } from '../lib/errors.ts';
import { Modal } from '../lib/modal.tsx';
import { QrView } from '../lib/QrView.tsx';
import { useOrderPoller } from './poller.ts';
import { bonusText, countdownText, customCredits, methodNames, newRequestId, packageCredits, validAmount, yuan2 } from './model.ts';
import { MethodChooser } from './methods.tsx';
import './pay.css';

export interface TopUpDialogProps {
  options: PayOptions;
  /** Credits still missing for what the user wanted to buy. */
  need?: number | undefined;
  membership?: MembershipStatus | null;
  openMembership?: () => void;
  onClose: () => void;
  onPaid: (order: PayOrder) => void;
}

type Choice = { kind: 'package'; id: string } | { kind: 'custom' } | null;

export function initialChoice(options: PayOptions, need?: number): Choice {
  const packages = options.packages ?? [];
  if (packages.length > 0) {
    if (need !== undefined && need > 0) {
      const enough = packages.find((p) => packageCredits(p) >= need) ?? packages[packages.length - 1]!;
      return { kind: 'package', id: enough.id };
    }
    return { kind: 'package', id: packages[0]!.id };
  }
  return options.custom ? { kind: 'custom' } : null;
}

/** The promotion line's tier and plan: the recommended plan, else the most monthly credits. */
export function promotion(m: MembershipStatus | null | undefined): string | null {
  if (!m || m.enabled !== true || m.current?.active === true) return null;
  const tiers = m.tiers ?? [];
  let best: { tier: (typeof tiers)[number]; points: number } | null = null;
  for (const tier of tiers) {
    for (const plan of tier.plans) {
      if (plan.id === m.recommended) return line(tier.name, plan.points, tier.includes_line === true);
      if (!best || plan.points > best.points) best = { tier, points: plan.points };
    }
  }
  return best ? line(best.tier.name, best.points, best.tier.includes_line === true) : null;
}
const line = (name: string, points: number, withLine: boolean) => `开通会员更划算：${name} 每月送 ${points} 积分${withLine ? '，含线路' : ''}`;

export function TopUpDialog({ options, need, membership, openMembership, onClose, onPaid }: TopUpDialogProps) {
  const packages = options.packages ?? [];
  const methods = options.methods ?? [];
  const custom = options.custom ?? null;
  const perYuan = options.points_per_yuan ?? custom?.points_per_yuan ?? 100;
  const discount = options.member_discount ?? null;
  const [choice, setChoice] = useState<Choice>(() => initialChoice(options, need));
  const [amountText, setAmountText] = useState('');
  const [method, setMethod] = useState<string>(methods[0]?.id ?? 'alipay');
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [order, setOrder] = useState<PayOrder | null>(null);
  const requestId = useRef<string | null>(null);
  const poller = useOrderPoller(order, setOrder, onPaid);
  const names = methodNames(method);

  const chosenPackage: PayPackage | null = choice?.kind === 'package' ? packages.find((p) => p.id === choice.id) ?? null : null;
  const amount = choice?.kind === 'custom' && custom ? validAmount(amountText, custom.min, custom.max) : null;
  const total: { yuan: number; credits: number } | null = chosenPackage
    ? { yuan: chosenPackage.yuan, credits: packageCredits(chosenPackage) }
    : amount !== null && custom
      ? { yuan: amount, credits: customCredits(amount, custom.points_per_yuan, discount) }
      : null;

  // A new choice is a new request; retries of the same choice keep theirs.
  const choose = (c: Choice) => {
    requestId.current = null;
    setChoice(c);
    setError(null);
  };

  const create = async () => {
    if (creating || !total) return;
    requestId.current ??= newRequestId();
    setCreating(true);
    setError(null);
    try {
      const reply = await payCreate({
        package: chosenPackage ? chosenPackage.id : null,
        yuan: chosenPackage ? null : amount,
        requestId: requestId.current,
        method,
      });
      requestId.current = null;
      setOrder(reply.order);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCreating(false);
    }
  };

  const promo = promotion(membership);
  const bonus = bonusText(discount);

  let body;
  if (order) body = <OrderView order={order} poller={poller} creating={creating} error={error} onClose={onClose} onRetry={() => void create()} onBack={() => setOrder(null)} />;
  else {
    body = (
      <div className="topup-form">
        {promo && (
          <div className="topup-promo">
            {promo}
            {openMembership && (
              <button type="button" className="link" onClick={openMembership}>
                看看会员
              </button>
            )}
          </div>
        )}
        <p className="topup-rate">
          1 元 = {perYuan} 积分。用手机{names.app}扫码付款，付完自动到账。
          {bonus && `　你是会员，充值多送 ${bonus}。`}
          {need !== undefined && need > 0 && `　还差 ${need} 积分。`}
        </p>
        <div className="topup-grid">
          {packages.map((p) => {
            const credits = packageCredits(p);
            const chosen = choice?.kind === 'package' && choice.id === p.id;
            return (
              <button key={p.id} type="button" className={chosen ? 'topup-tile chosen' : 'topup-tile'} aria-pressed={chosen} onClick={() => choose({ kind: 'package', id: p.id })}>
                <span className="topup-yuan">¥{p.yuan}</span>
                <span className="topup-points">{credits} 积分</span>
                {credits > p.points ? (
                  <span className="topup-badge member">会员多送 {credits - p.points}</span>
                ) : (p.bonus ?? 0) > 0 ? (
                  <span className="topup-badge">多送 {p.bonus}</span>
                ) : null}
              </button>
            );
          })}
          {custom && (
            <button type="button" className={choice?.kind === 'custom' ? 'topup-tile chosen' : 'topup-tile'} aria-pressed={choice?.kind === 'custom'} onClick={() => choose({ kind: 'custom' })}>
              <span className="topup-yuan">其他金额</span>
              <span className="topup-points">
                {custom.min}–{custom.max} 元
              </span>
            </button>
          )}
        </div>
        {choice?.kind === 'custom' && custom && (
          <div className="topup-custom">
            <label>
              金额
              <input
                className="pay-input"
                inputMode="decimal"
                placeholder={`${custom.min}–${custom.max}`}
                autoFocus
                value={amountText}
                onChange={(e) => {
                  requestId.current = null;
                  setAmountText(e.currentTarget.value);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.nativeEvent.isComposing && amount !== null) void create();
                }}
              />
              元
            </label>
            {amount !== null ? (
              <span className="topup-hint">可得 {customCredits(amount, custom.points_per_yuan, discount)} 积分</span>
            ) : amountText.trim() !== '' ? (
              <span className="topup-hint bad">
                请填 {custom.min} 到 {custom.max} 之间的金额，最多两位小数
              </span>
            ) : null}
          </div>
        )}
        <MethodChooser
          methods={methods}
          value={method}
          onChange={(m) => {
            requestId.current = null;
            setMethod(m);
          }}
        />
        {error && <div className="pay-error">{error}</div>}
        <div className="topup-total">
          {total ? (
            <>
              <span className="topup-total-yuan">¥{yuan2(total.yuan)}</span>
              <span>到账 {total.credits} 积分</span>
            </>
          ) : (
            <>
              <span className="topup-total-yuan">—</span>
              <span>先选一个金额</span>
            </>
          )}
        </div>
        <button type="button" className="btn primary wide" disabled={!total || creating} onClick={() => void create()}>
          {creating ? '正在下单…' : `用${names.name}付款`}
        </button>
      </div>
    );
  }
  return (
    <Modal title="充值积分" onClose={onClose} className="topup-dialog">
      {body}
    </Modal>
  );
}

interface OrderViewProps {
  order: PayOrder;
  poller: ReturnType<typeof useOrderPoller>;
  creating: boolean;
  error: string | null;
  onClose: () => void;
  onRetry: () => void;
  onBack: () => void;
}

function OrderView({ order, poller, creating, error, onClose, onRetry, onBack }: OrderViewProps) {
  const names = methodNames(order.method);
  if (order.status === 'paid') {
    return (
      <div className="pay-order paid">
        <div className="pay-check" aria-hidden="true">
          ✓
        </div>
        <div className="pay-title">已到账 {order.points ?? 0} 积分</div>
        <div className="pay-sub">现在余额 {order.balance ?? 0} 积分</div>
        <button type="button" className="btn primary wide" autoFocus onClick={onClose}>
          完成
        </button>
      </div>
    );
  }
  if (order.status === 'failed' || poller.expired) {
    const failed = order.status === 'failed';
    return (
      <div className="pay-order">
        <div className="pay-title">{failed ? '这笔没有付成功' : '二维码过期了'}</div>
        <div className="pay-sub">
          {failed
            ? `没有扣钱的话可以重新付一次；扣了钱却没到账，请联系管理员，带上订单号 ${order.id}。`
            : '没付款就不会扣钱。要付的话重新生成一个二维码。'}
        </div>
        {error && <div className="pay-error">{error}</div>}
        <button type="button" className="btn primary wide" disabled={creating} onClick={onRetry}>
          {failed ? (creating ? '正在下单…' : '重新付款') : creating ? '正在生成…' : '重新生成'}
        </button>
        <button type="button" className="link" onClick={onBack}>
          换个金额
        </button>
      </div>
    );
  }
  return (
    <div className="pay-order">
      <div className="pay-amount">
        <span className="pay-yuan">¥{order.amount ?? 0}</span>
        <span>到账 {order.points ?? 0} 积分</span>
      </div>
      <div className="pay-qr">{order.qr ? <QrView text={order.qr} size={220} label="付款二维码" /> : <span className="pay-waiting">正在确认…</span>}</div>
      <div className="pay-sub">打开手机{names.app}，扫一扫</div>
      <div className="pay-sub">付好以后这里会自动显示，一般几秒钟。{countdownText(poller.expiresIn)} 后二维码失效。</div>
      {poller.hint && <div className="pay-hint">{poller.hint}</div>}
      <div className="pay-buttons">
        <button type="button" className="btn primary" disabled={poller.checking} onClick={() => void poller.checkNow()}>
          {poller.checking ? '正在确认…' : '我已付款'}
        </button>
        <button type="button" className="btn" onClick={onBack}>
          换个金额
        </button>
      </div>
    </div>
  );
}
