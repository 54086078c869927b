// Texts drawn from the current time ("更新于 3 分钟前", "线路 2 天后到期") age on their own. The
// status poll renders nothing for an unchanged reply, so a screen showing such a text asks to
// render again exactly when the text next changes, and not on every tick of a clock.
import { useEffect, useState } from 'react';

/**
 * The current time in ms, for this render. `untilChange(now)` tells how many ms later a text
 * drawn from `now` changes (null: never); the calling component renders again at that moment.
 */
export function useNow(untilChange: (nowMs: number) => number | null): number {
  const [, setRenewals] = useState(0);
  const now = Date.now();
  const delay = untilChange(now);
  // The moment itself, not the delay: renders in between keep the one timer.
  const at = delay === null ? null : now + Math.max(0, delay);
  useEffect(() => {
    if (at === null) return;
    const timer = setTimeout(() => setRenewals((n) => n + 1), Math.max(0, at - Date.now()));
    return () => clearTimeout(timer);
  }, [at]);
  return now;
}
