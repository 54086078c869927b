// Watches the current payment order until it settles: a poll 3 s after it became current and
// 3 s after each answer, until it is no longer pending or its QR code is a minute past expiry.
import { useCallback, useEffect, useRef, useState } from 'react';
import { payOrder, type PayOrder } from '../account/api.ts';
import { errorText } from '../lib/errors.ts';
import { methodNames } from './model.ts';

export const POLL_MS = 3000;
export const GRACE_MS = 60_000;

export interface OrderPoller {
  checking: boolean;
  hint: string | null;
  /** ms until the QR code stops working (NaN for an unreadable expiry). */
  expiresIn: number;
  expired: boolean;
  checkNow: () => Promise<void>;
}

const expiryOf = (order: PayOrder | null) => (order?.expires_at ? Date.parse(order.expires_at) : NaN);

export function useOrderPoller(
  order: PayOrder | null,
  setOrder: (order: PayOrder) => void,
  onPaid: (order: PayOrder) => void,
): OrderPoller {
  const [checking, setChecking] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // Bumped by every poll answer, so that the next poll is timed from it.
  const [answers, setAnswers] = useState(0);
  const currentId = useRef<string | null>(null);
  const paidIds = useRef(new Set<string>());
  const setRef = useRef(setOrder);
  setRef.current = setOrder;
  const paidRef = useRef(onPaid);
  paidRef.current = onPaid;

  const id = order?.id ?? null;
  const status = order?.status ?? null;
  const expiry = expiryOf(order);
  currentId.current = id;

  useEffect(() => {
    setHint(null);
  }, [id]);

  useEffect(() => {
    if (id === null || status !== 'pending') return;
    if (Date.now() > expiry + GRACE_MS) return;
    let live = true;
    const timer = window.setTimeout(() => {
      if (Date.now() > expiry + GRACE_MS) {
        setNow(Date.now());
        return;
      }
      payOrder(id).then(
        (reply) => {
          if (!live || currentId.current !== id) return;
          if (reply?.order) setRef.current(reply.order);
          setAnswers((n) => n + 1);
        },
        () => {
          if (live && currentId.current === id) setAnswers((n) => n + 1);
        },
      );
    }, POLL_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [id, status, expiry, answers]);

  useEffect(() => {
    if (status !== 'pending') return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [id, status]);

  useEffect(() => {
    if (order && order.status === 'paid' && !paidIds.current.has(order.id)) {
      paidIds.current.add(order.id);
      paidRef.current(order);
    }
  }, [order]);

  const checkNow = useCallback(async () => {
    const mine = currentId.current;
    if (mine === null) return;
    setChecking(true);
    try {
      const reply = await payOrder(mine);
      if (currentId.current !== mine) return;
      if (reply?.order) setRef.current(reply.order);
      if (reply?.order?.status === 'pending') {
        setHint(`还没收到${methodNames(reply.order.method).name}的到账消息，稍等几秒。已经付过的话不用再付，到账后这里会自动显示。`);
      }
    } catch (e) {
      if (currentId.current === mine) setHint(errorText(e));
    } finally {
      setChecking(false);
    }
  }, []);

  const expiresIn = expiry - now;
  const expired = status === 'closed' || (status === 'pending' && expiresIn <= 0);
  return { checking, hint, expiresIn, expired, checkNow };
}
