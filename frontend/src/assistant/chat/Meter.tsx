import { useEffect, useState } from 'react';
import type { TurnUsage } from '../types.ts';
import { duration, meterTooltip } from './format.ts';

/** " · 已用时 …" since the turn's usage started, renewed every second. */
export function WorkingMeter({ usage }: { usage: TurnUsage | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  if (!usage) return null;
  return (
    <span className="meter" title={meterTooltip(usage) || undefined}>
      {` · 已用时 ${duration(now - usage.startedAt)}`}
    </span>
  );
}

export function Dots() {
  return (
    <span className="dots" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}
