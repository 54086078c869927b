import { useEffect, useRef, useState, type FormEvent } from 'react';
import { AppMark } from '../lib/AppMark.tsx';
import type { Status } from '../connection/api.ts';
import { errorText } from '../lib/errors.ts';
import type { ShowToast } from '../lib/toast.tsx';
import { importCode } from '../account/api.ts';
import { emailLoginStart, emailLoginVerify } from './api.ts';
import { useEmailCodeFlow } from './emailFlow.ts';
import { useInviteField } from './invite.ts';
import { InviteFieldView } from './InviteField.tsx';
import './onboarding.css';

export interface OnboardingProps {
  /** Called when the login created a new account. */
  onCreated: () => void;
  refresh: () => Promise<void>;
  showToast: ShowToast;
}

interface InviteResult {
  ok?: boolean;
  message?: string | null;
  reward?: string[] | null;
}

interface VerifyReply {
  created?: boolean;
  invite?: InviteResult | null;
}

/** The toast after binding an inviter: with the rewards when there are any. */
export function boundToast(reward: unknown): string {
  const list = Array.isArray(reward) ? reward.filter((r) => typeof r === 'string' && r !== '') : [];
  return list.length > 0 ? `已绑定邀请人，送你 ${list.join('、')}` : '已绑定邀请人';
}

/** The screen for a user without a profile: e-mail login, and an enrolment code beneath it. */
export function Onboarding({ onCreated, refresh, showToast }: OnboardingProps) {
  return (
    <main className="onboarding">
      <div className="onboarding-bar" data-virelo-drag-region="" />
      <div className="onboarding-body">
        <AppMark size={56} />
        <h1 className="onboarding-title">Virelo</h1>
        <div className="onboarding-sub">你的全能 AI 搭档</div>
        <LoginForm onCreated={onCreated} refresh={refresh} showToast={showToast} />
      </div>
    </main>
  );
}

function LoginForm({ onCreated, refresh, showToast }: OnboardingProps) {
  const flow = useEmailCodeFlow(emailLoginStart);
  const invite = useInviteField();
  const emailRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    (flow.step === 'email' ? emailRef : codeRef).current?.focus();
  }, [flow.step]);

  const login = async (email: string, code: string) => {
    const choice = invite.value ? { code: invite.value, source: invite.source } : null;
    const reply = ((await emailLoginVerify(email, code, choice)) ?? {}) as VerifyReply;
    const created = reply.created === true;
    if (created) onCreated();
    const result = reply.invite;
    if (result && result.ok === true) showToast(boundToast(result.reward));
    else if (result) {
      const why = result.message ? result.message : '邀请码不对';
      showToast(`邀请码没绑上：${why}${created ? '。7 天内可以在「设置 › 邀请好友」里补填' : ''}`);
    }
    await refresh();
  };

  const submitEmail = (e: FormEvent) => {
    e.preventDefault();
    void flow.start();
  };
  const submitCode = (e: FormEvent) => {
    e.preventDefault();
    void flow.verify(login);
  };

  if (flow.step === 'code') {
    return (
      <form className="onboarding-form" noValidate onSubmit={submitCode}>
        <p className="onboarding-text">
          {flow.unconfirmed ? (
            <>
              网络不太稳，不确定验证码发到 <b>{flow.sentTo}</b> 没有。收到了就直接填（{flow.minutes} 分钟内有效）；没收到，等倒计时走完再点重发。
            </>
          ) : (
            <>
              验证码已发到 <b>{flow.sentTo}</b>，{flow.minutes} 分钟内有效。收不到的话，看看垃圾邮件。
            </>
          )}
        </p>
        <input
          ref={codeRef}
          className="ob-input code-input"
          placeholder="6 位验证码"
          aria-label="验证码"
          inputMode="numeric"
          autoComplete="one-time-code"
          readOnly={flow.busy}
          value={flow.code}
          onChange={(e) => {
            const done = flow.onCode(e.currentTarget.value);
            if (done) void flow.verify(login, done);
          }}
        />
        {flow.error && <div className="ob-error">{flow.error}</div>}
        {invite.code && <div className="onboarding-note">登录时会一起绑定邀请码 {invite.code}</div>}
        <button type="submit" className="btn primary wide" disabled={flow.busy || flow.code.length !== 6}>
          {flow.busy ? '正在登录…' : '登录'}
        </button>
        <div className="onboarding-links">
          {flow.wait > 0 ? (
            <span className="muted">{flow.wait} 秒后可以重发</span>
          ) : (
            <button type="button" className="link" disabled={flow.busy} onClick={() => void flow.resend()}>
              重新发送
            </button>
          )}
          <button type="button" className="link" disabled={flow.busy} onClick={flow.back}>
            换个邮箱
          </button>
        </div>
      </form>
    );
  }

  return (
    <>
      <form className="onboarding-form" noValidate onSubmit={submitEmail}>
        <p className="onboarding-text">输入邮箱，收一个 6 位验证码就能登录。</p>
        <input
          ref={emailRef}
          className="ob-input"
          type="email"
          placeholder="你的邮箱"
          aria-label="邮箱"
          autoComplete="email"
          autoCapitalize="none"
          spellCheck={false}
          readOnly={flow.busy}
          value={flow.email}
          onChange={(e) => flow.onEmail(e.currentTarget.value)}
        />
        <InviteFieldView field={invite} busy={flow.busy} />
        {flow.error && <div className="ob-error">{flow.error}</div>}
        <button type="submit" className="btn primary wide" disabled={flow.busy || flow.email.trim() === ''}>
          {flow.busy ? '正在发送…' : '发送验证码'}
        </button>
      </form>
      <EnrolmentEntry refresh={refresh} />
    </>
  );
}

/**
 * Signing in with an enrolment code from an administrator. Without it such a user, and anyone
 * who logged out, could not get past this screen.
 */
function EnrolmentEntry({ refresh }: { refresh: () => Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (!open) {
    return (
      <button type="button" className="link onboarding-enrol-link" onClick={() => setOpen(true)}>
        有激活码？用激活码登录
      </button>
    );
  }
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const code = text.trim();
    if (busy || code === '') return;
    setBusy(true);
    setError(null);
    try {
      await importCode(code);
      await refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="onboarding-enrol" noValidate onSubmit={(e) => void submit(e)}>
      <input
        className="ob-input"
        aria-label="激活码"
        placeholder="粘贴激活码"
        autoComplete="off"
        spellCheck={false}
        autoFocus
        readOnly={busy}
        value={text}
        onChange={(e) => {
          setText(e.currentTarget.value);
          setError(null);
        }}
      />
      <button type="submit" className="btn" disabled={busy || text.trim() === ''}>
        {busy ? '正在导入…' : '导入'}
      </button>
      {error && <div className="ob-error">{error}</div>}
    </form>
  );
}

export interface AccountCreatedProps {
  status: Status;
  onStart: () => void;
}

/** The screen after a login that created an account; it leads on to the workspace. */
export function AccountCreated({ status, onStart }: AccountCreatedProps) {
  const profile = status.profile;
  return (
    <main className="account-created">
      <div className="onboarding-bar" data-virelo-drag-region="" />
      <div className="onboarding-body">
        <AppMark size={56} />
        <h1 className="onboarding-title">账号已创建</h1>
        {profile && (
          <p className="onboarding-text">
            {profile.blocked_reason === 'expired'
              ? '线路还没开通：开通会员或者买一张线路卡以后就能连接（进去以后点「开通」）。助手、充值和会员现在就能用。'
              : '线路已经开通，现在就能用。'}
          </p>
        )}
        <button type="button" className="btn primary wide" autoFocus onClick={onStart}>
          开始使用
        </button>
      </div>
    </main>
  );
}
