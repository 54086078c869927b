// The e-mail code flow: an address, a 6-digit code sent to it, and the code typed back. The
// onboarding login and the account page's e-mail binding share it, each with its own start
// command.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../lib/errors.ts';

/** What the start commands (`email_login_start`, `account_email_start`) resolve with. */
export interface CodeSentReply {
  resend_after?: number;
  expires_in?: number;
  unconfirmed?: boolean;
}

export interface SentRecord {
  to: string;
  /** Time in ms before which no resend is allowed. */
  resendAt: number;
  minutes: number;
  unconfirmed: boolean;
}

export type FlowStep = 'email' | 'code';

/**
 * Whether the trimmed address is: characters that are neither white space nor "@", one "@",
 * then such characters with a dot that has at least one before it and two after it.
 */
export function isEmailAddress(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(text.trim());
}

/** The seconds left before a resend, rounded up, never below 0. */
export function resendWait(sent: SentRecord | null, now: number): number {
  if (!sent) return 0;
  return Math.max(0, Math.ceil((sent.resendAt - now) / 1000));
}

/** The record of a sending answered at `now`. */
export function sentRecord(to: string, reply: CodeSentReply | null | undefined, now: number): SentRecord {
  const after = Number(reply?.resend_after);
  const expires = Number(reply?.expires_in);
  return {
    to,
    resendAt: now + Math.max(1, Number.isFinite(after) ? after : 0) * 1000,
    minutes: Math.max(1, Math.round((Number.isFinite(expires) ? expires : 0) / 60)),
    unconfirmed: reply?.unconfirmed === true,
  };
}

export interface EmailCodeFlow {
  step: FlowStep;
  email: string;
  code: string;
  busy: boolean;
  error: string | null;
  sent: SentRecord | null;
  wait: number;
  sentTo: string;
  minutes: number;
  unconfirmed: boolean;
  onEmail: (text: string) => void;
  /** Returns the code when this change completed its 6 digits; the caller then submits. */
  onCode: (text: string) => string | undefined;
  start: () => Promise<void>;
  resend: () => Promise<void>;
  back: () => void;
  verify: (action: (email: string, code: string) => Promise<unknown>, code?: string) => Promise<void>;
}

export function useEmailCodeFlow(startFn: (email: string) => Promise<unknown>): EmailCodeFlow {
  const [step, setStep] = useState<FlowStep>('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<SentRecord | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // The lock is a ref as well as state: two presses in one frame see the first one's lock.
  const running = useRef(false);
  const codeRef = useRef('');
  const startRef = useRef(startFn);
  startRef.current = startFn;

  const singleFlight = useCallback(async (run: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await run();
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);

  const send = useCallback(
    (to: string) =>
      singleFlight(async () => {
        const reply = (await startRef.current(to)) as CodeSentReply | null;
        const at = Date.now();
        setNow(at);
        setSent(sentRecord(to, reply, at));
        codeRef.current = '';
        setCode('');
        setStep('code');
      }),
    [singleFlight],
  );

  // The countdown ticks only while a resend is still held back, and stops itself after.
  const resendAt = sent?.resendAt ?? 0;
  const counting = sent !== null && resendAt > now;
  useEffect(() => {
    if (!counting) return;
    const timer = window.setInterval(() => {
      const t = Date.now();
      setNow(t);
      if (t >= resendAt) window.clearInterval(timer);
    }, 1000);
    return () => window.clearInterval(timer);
  }, [counting, resendAt]);

  const wait = resendWait(sent, now);
  const sentTo = sent?.to ?? '';

  const start = useCallback(async () => {
    const to = email.trim();
    if (running.current || to === '') return;
    if (!isEmailAddress(to)) {
      setError('邮箱格式不对');
      return;
    }
    const t = Date.now();
    if (sent && sent.to.toLowerCase() === to.toLowerCase() && sent.resendAt > t) {
      setError(null);
      setStep('code');
      return;
    }
    await send(to);
  }, [email, sent, send]);

  const resend = useCallback(async () => {
    if (running.current || !sent || resendWait(sent, Date.now()) > 0) return;
    await send(sent.to);
  }, [sent, send]);

  const onEmail = useCallback((text: string) => {
    setEmail(text);
    setError(null);
  }, []);

  const onCode = useCallback((text: string) => {
    const digits = text.replace(/\D/g, '').slice(0, 6);
    const before = codeRef.current;
    codeRef.current = digits;
    setCode(digits);
    setError(null);
    return digits.length === 6 && before.length < 6 ? digits : undefined;
  }, []);

  const back = useCallback(() => {
    setStep('email');
    codeRef.current = '';
    setCode('');
    setError(null);
  }, []);

  const verify = useCallback(
    async (action: (email: string, code: string) => Promise<unknown>, given?: string) => {
      const c = given ?? codeRef.current;
      if (!sent || !/^\d{6}$/.test(c)) return;
      const to = sent.to;
      await singleFlight(async () => {
        await action(to, c);
      });
    },
    [sent, singleFlight],
  );

  return {
    step,
    email,
    code,
    busy,
    error,
    sent,
    wait,
    sentTo,
    minutes: sent?.minutes ?? 10,
    unconfirmed: sent?.unconfirmed ?? false,
    onEmail,
    onCode,
    start,
    resend,
    back,
    verify,
  };
}
