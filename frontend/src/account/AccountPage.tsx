import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { errorText } from '../lib/errors.ts';
import { useEmailCodeFlow } from '../onboarding/emailFlow.ts';
import { TopUpDialog } from '../pay/TopUpDialog.tsx';
import { yuan2 } from '../pay/model.ts';
import { SetGroup, SetLoading, SetRow } from '../lib/blocks.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';
import {
  accountEmailStart,
  accountEmailVerify,
  getAccount,
  membershipStatus,
  payOptions,
  purchaseCard,
  type AccountReply,
  type LineCard,
  type MembershipStatus,
  type PayOptions,
} from './api.ts';
import { dateTime, entryType, KIND_LABELS, lineHeader, lineStatus, monthDay, num, quotaNumbers, shortDate, spendEntries } from './format.ts';
import './account.css';

export interface QuotaBarProps {
  title: string;
  sub: string;
  used: number;
  limit: number;
  unit?: string;
  note?: string;
}

export function QuotaBar({ title, sub, used, limit, unit, note }: QuotaBarProps) {
  const q = quotaNumbers(used, limit, unit, note);
  return (
    <div className="quota">
      <div className="quota-head">
        <span className="quota-title">{title}</span>
        <span className="quota-sub">{sub}</span>
      </div>
      {q.share !== null && (
        <div className="quota-track">
          <div className="quota-fill" style={{ width: `${q.share}%` }} />
        </div>
      )}
      <div className="quota-line">{q.line}</div>
    </div>
  );
}

const SPEND_SHOWN = 5;

export function AccountPage({ status, showToast, refresh, intent, goto }: SettingsPageContext) {
  const [account, setAccount] = useState<AccountReply | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [options, setOptions] = useState<PayOptions | null>(null);
  const [membership, setMembership] = useState<MembershipStatus | null>(null);
  const [confirm, setConfirm] = useState<LineCard | null>(null);
  const [buying, setBuying] = useState(false);
  const [shortage, setShortage] = useState(false);
  const [renewOpen, setRenewOpen] = useState(intent === 'renew');
  const [tab, setTab] = useState<'overview' | 'spend'>('overview');
  const [allSpend, setAllSpend] = useState(false);
  const [topUp, setTopUp] = useState<{ need?: number } | null>(null);
  const topUpOpened = useRef(false);

  const load = useCallback(async () => {
    setLoadError(null);
    payOptions().then(setOptions, () => setOptions(null));
    membershipStatus().then(setMembership, () => setMembership(null));
    try {
      setAccount(await getAccount());
      setLoadError(null);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  // Opened for a top-up: the dialog once, as soon as payments are known to be open.
  useEffect(() => {
    if (intent === 'topup' && options?.enabled === true && !topUpOpened.current) {
      topUpOpened.current = true;
      setTopUp({});
    }
  }, [intent, options]);

  if (!account) {
    return <SetLoading title="账户" error={loadError} retry={() => void load()} />;
  }

  const payOpen = options?.enabled === true;
  const line = account.line ?? {};
  const perYuan = account.points_per_yuan || 100;
  const spendable = typeof account.available === 'number' ? account.available : account.balance ?? 0;
  const cards = account.cards ?? [];
  const cheapest = cards.length > 0 ? Math.min(...cards.map((c) => c.points)) : null;
  const st = lineStatus(line);
  const head = lineHeader(line, renewOpen);
  const pp = account.plan_points;
  const planLeft = (pp?.remaining ?? 0) > 0;
  const cur = membership?.enabled === true && membership.current?.active ? membership.current : null;
  const lineTier = (membership?.tiers ?? []).some((t) => t.includes_line);
  const adminText = options?.message || '请联系管理员充值';

  const buy = async (card: LineCard) => {
    setBuying(true);
    try {
      const reply = await purchaseCard(card.id);
      setAccount(reply);
      setConfirm(null);
      setShortage(false);
      setRenewOpen(false);
      showToast('已购买，线路有效期已延长');
      void refresh();
    } catch (e) {
      const text = errorText(e);
      showToast(text);
      if (text.includes('余额不足')) {
        setConfirm(null);
        setShortage(true);
      }
    } finally {
      setBuying(false);
    }
  };

  const spend = spendEntries(account.ledger);
  const shownSpend = allSpend ? spend : spend.slice(0, SPEND_SHOWN);
  const assistant = account.assistant ?? {};
  const profile = status.profile;

  return (
    <div className="account-page">
      <div className="acct-plan">
        <div className="acct-plan-text">
          <div className="acct-plan-title">
            线路{head.suffix}
          </div>
          <div className="acct-plan-status">
            <span className={st.red ? 'red' : undefined}>{st.text}</span>
            {`　·　可同时使用 ${account.max_devices ?? 0} 台设备`}
          </div>
        </div>
        <button type="button" className="btn" onClick={() => setRenewOpen((o) => !o)}>
          {head.button}
        </button>
      </div>

      {cur && (
        <div className="acct-member">
          <span className="acct-member-name">{cur.tier_name} 会员</span>
          <span>
            有效期至 {shortDate(cur.expires_at)}
            {(pp?.remaining ?? 0) > 0 && pp?.expires_at ? ` · 本月套餐积分还剩 ${num(pp.remaining)}` : ''}
          </span>
          <button type="button" className="link" onClick={() => goto('membership')}>
            查看会员
          </button>
        </div>
      )}

      {renewOpen && (
        <SetGroup title="选择时长">
          {membership?.enabled === true && !membership.current?.active && lineTier && (
            <SetRow title="开通会员（含线路）" desc="会员期间线路一直有效，每月还送积分，比单买划算。">
              <button type="button" className="btn" onClick={() => goto('membership')}>
                看看会员
              </button>
            </SetRow>
          )}
          {cards.map((card) =>
            confirm?.id === card.id ? (
              <SetRow key={card.id} title={`确认购买${card.name}？`} desc={`将扣除 ${num(card.points)} 积分，有效期延长 ${card.days ?? 0} 天`}>
                <button type="button" className="btn primary" disabled={buying} onClick={() => void buy(card)}>
                  {buying ? '购买中…' : '确认'}
                </button>
                <button type="button" className="btn" disabled={buying} onClick={() => setConfirm(null)}>
                  取消
                </button>
              </SetRow>
            ) : (
              <SetRow key={card.id} title={card.name} desc={`${card.days ?? 0} 天 · ${num(card.points)} 积分（¥${yuan2(card.points / perYuan)}）`}>
                <button
                  type="button"
                  className="btn"
                  disabled={spendable < card.points || line.enabled === false}
                  title={spendable < card.points ? '余额不足' : undefined}
                  onClick={() => setConfirm(card)}
                >
                  购买
                </button>
              </SetRow>
            ),
          )}
          {cheapest !== null &&
            (shortage || spendable < cheapest) &&
            (payOpen ? (
              <SetRow title="余额不足" desc="先充值积分，到账后回来就能买。">
                <button type="button" className="btn primary" onClick={() => setTopUp({ need: Math.max(0, cheapest - spendable) })}>
                  先充值
                </button>
              </SetRow>
            ) : (
              <SetRow title="余额不足" desc={`${adminText}；充值后在这里点刷新即可看到。`} />
            ))}
        </SetGroup>
      )}

      <div className="acct-balance">
        <div className="acct-balance-main">
          <span className={spendable < 0 ? 'acct-points red' : 'acct-points'}>{num(spendable)}</span>
          <span className="acct-label">总剩余积分</span>
          <button type="button" className="link" onClick={() => void load()}>
            刷新
          </button>
          {payOpen && (
            <button type="button" className="link" onClick={() => setTopUp({})}>
              充值积分
            </button>
          )}
        </div>
        {planLeft && (
          <div className="acct-sub">
            套餐积分 {num(pp?.remaining)}（{monthDay(pp?.expires_at)}清零）· 充值积分 {num(account.balance)}
          </div>
        )}
        <div className="acct-figures">
          <span>
            约合人民币 <b>¥{yuan2(spendable / perYuan)}</b>
          </span>
          <span>
            本月助手已用 <b>{num(assistant.used)}</b>
          </span>
        </div>
        <div className="acct-note">
          1 积分 = 1 分钱。{planLeft && '先用套餐积分，再用充值积分。'}余额为负时助手会暂停，线路已购时长不受影响。
          {spendable <= 0 && <span className="red">{`　当前余额不足，${payOpen ? '点「充值积分」就能充。' : `${adminText}。`}`}</span>}
        </div>
      </div>

      <SetGroup title="积分明细">
        <div className="acct-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'overview'} className={tab === 'overview' ? 'acct-tab on' : 'acct-tab'} onClick={() => setTab('overview')}>
            积分概览
          </button>
          <button type="button" role="tab" aria-selected={tab === 'spend'} className={tab === 'spend' ? 'acct-tab on' : 'acct-tab'} onClick={() => setTab('spend')}>
            消耗明细
          </button>
        </div>
        {tab === 'overview' ? (
          <div className="acct-overview">
            <QuotaBar
              title="助手月度额度"
              sub={assistant.enabled === false ? '管理员还没有开启助手服务' : `下次刷新 ${shortDate(assistant.resets_at)}`}
              used={assistant.used ?? 0}
              limit={assistant.limit ?? 0}
            />
            <QuotaBar
              title="线路有效期"
              sub={line.expires_at === null || line.expires_at === undefined ? '不限期' : `到期 ${shortDate(line.expires_at)}`}
              used={0}
              limit={0}
              note={line.expires_at === null || line.expires_at === undefined ? '不限期' : line.active ? `剩 ${line.days_left ?? 0} 天` : '已到期'}
            />
            <p className="acct-note">线路按时长预付，助手按用量从余额里扣；两者互不影响。</p>
          </div>
        ) : spend.length === 0 ? (
          <p className="acct-note">还没有消耗记录。</p>
        ) : (
          <div className="acct-spend">
            <table>
              <thead>
                <tr>
                  <th>请求与时间</th>
                  <th>积分消耗</th>
                  <th>类型</th>
                </tr>
              </thead>
              <tbody>
                {shownSpend.map((e, i) => (
                  <tr key={String(e.id ?? i)}>
                    <td>
                      <div>{e.note || KIND_LABELS[e.kind ?? ''] || e.kind}</div>
                      <div className="acct-time">{dateTime(e.ts)}</div>
                    </td>
                    <td>{num(-e.delta)}</td>
                    <td>{entryType(e)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <div className="acct-spend-foot">
              <span>{allSpend || spend.length <= SPEND_SHOWN ? `共 ${spend.length} 条` : `仅展示最近的 ${shownSpend.length} 条`}</span>
              {!allSpend && spend.length > SPEND_SHOWN && (
                <button type="button" className="link" onClick={() => setAllSpend(true)}>
                  查看更多
                </button>
              )}
            </div>
          </div>
        )}
      </SetGroup>

      <SetGroup title="账号">
        <SetRow title="账号">{profile?.user_id || '—'}</SetRow>
        <EmailRow account={account} setAccount={setAccount} reload={load} showToast={showToast} />
        <SetRow title="可用线路">{`${profile?.node_count ?? 0} 条`}</SetRow>
        <SetRow title="服务器">{profile?.endpoints?.[0] || '—'}</SetRow>
      </SetGroup>

      {topUp && payOpen && options && (
        <TopUpDialog
          options={options}
          need={topUp.need}
          membership={membership}
          openMembership={() => {
            setTopUp(null);
            goto('membership');
          }}
          onClose={() => setTopUp(null)}
          onPaid={(order) => {
            setShortage(false);
            showToast(`已到账 ${num(order.points)} 积分`);
            void load();
          }}
        />
      )}
    </div>
  );
}

interface EmailRowProps {
  account: AccountReply;
  setAccount: (a: AccountReply) => void;
  reload: () => Promise<void>;
  showToast: (t: string) => void;
}

function EmailRow({ account, setAccount, reload, showToast }: EmailRowProps) {
  const [binding, setBinding] = useState(false);
  const flow = useEmailCodeFlow(accountEmailStart);
  if (!('email' in account) || account.email === undefined) return null;
  const email = account.email;
  if (email) {
    return (
      <SetRow title="登录邮箱" desc="换电脑时可以用它收验证码登录">
        <span className="selectable">{email}</span>
      </SetRow>
    );
  }
  if (!binding) {
    return (
      <SetRow title="登录邮箱" desc="还没有绑定。绑定以后，换电脑时可以用邮箱收验证码登录。">
        <button type="button" className="btn" onClick={() => setBinding(true)}>
          绑定邮箱
        </button>
      </SetRow>
    );
  }
  const cancel = () => {
    flow.back();
    setBinding(false);
  };
  const bind = async (to: string, code: string) => {
    const reply = await accountEmailVerify(to, code);
    setBinding(false);
    if (reply && reply.account) setAccount(reply.account);
    else void reload();
    showToast('已绑定，换电脑时可以用这个邮箱登录');
  };
  if (flow.step === 'email') {
    const submit = (e: FormEvent) => {
      e.preventDefault();
      void flow.start();
    };
    return (
      <div className="set-row acct-email">
        <div className="set-row-text">
          <div className="set-row-title">登录邮箱</div>
          <div className="set-row-desc">填一个常用的邮箱，我们发一个 6 位验证码过去。</div>
          {flow.error && <div className="acct-error">{flow.error}</div>}
          <form className="acct-email-form" noValidate onSubmit={submit}>
            <input
              className="acct-input"
              type="email"
              placeholder="你的邮箱"
              aria-label="邮箱"
              autoComplete="email"
              spellCheck={false}
              autoFocus
              readOnly={flow.busy}
              value={flow.email}
              onChange={(e) => flow.onEmail(e.currentTarget.value)}
            />
            <button type="submit" className="btn primary" disabled={flow.busy || flow.email.trim() === ''}>
              {flow.busy ? '发送中…' : '发送验证码'}
            </button>
            <button type="button" className="btn" onClick={cancel}>
              取消
            </button>
          </form>
        </div>
      </div>
    );
  }
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void flow.verify(bind);
  };
  return (
    <div className="set-row acct-email">
      <div className="set-row-text">
        <div className="set-row-title">登录邮箱</div>
        <div className="set-row-desc">
          {flow.unconfirmed
            ? `网络不太稳，不确定验证码发到 ${flow.sentTo} 没有：收到了就直接填（${flow.minutes} 分钟内有效），没收到等倒计时走完再重发。`
            : `验证码已发到 ${flow.sentTo}，${flow.minutes} 分钟内有效。`}
        </div>
        <div className="acct-email-links">
          {flow.wait > 0 ? (
            <span>{flow.wait} 秒后可以重发</span>
          ) : (
            <button type="button" className="link" disabled={flow.busy} onClick={() => void flow.resend()}>
              重新发送
            </button>
          )}
          <button type="button" className="link" disabled={flow.busy} onClick={flow.back}>
            换个邮箱
          </button>
        </div>
        {flow.error && <div className="acct-error">{flow.error}</div>}
        <form className="acct-email-form" noValidate onSubmit={submit}>
          <input
            className="acct-input code"
            placeholder="6 位验证码"
            aria-label="验证码"
            inputMode="numeric"
            autoComplete="one-time-code"
            autoFocus
            readOnly={flow.busy}
            value={flow.code}
            onChange={(e) => {
              const done = flow.onCode(e.currentTarget.value);
              if (done) void flow.verify(bind, done);
            }}
          />
          <button type="submit" className="btn primary" disabled={flow.busy || flow.code.length !== 6}>
            {flow.busy ? '绑定中…' : '绑定'}
          </button>
          <button type="button" className="btn" onClick={cancel}>
            取消
          </button>
        </form>
      </div>
    </div>
  );
}
