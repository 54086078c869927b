import { useCallback, useEffect, useRef, useState } from 'react';

/**
 * A guard for an action whose button must stay disabled from the click until its call settles:
 * the status shows `installing` only a poll later, and a second click meanwhile would start a
 * second installation. A call made while one runs is dropped.
 */
export function useSettling() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = useCallback(async (action: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await action();
    } finally {
      running.current = false;
      if (live.current) setBusy(false);
    }
  }, []);
  return { busy, run };
}
