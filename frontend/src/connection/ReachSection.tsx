import { useEffect, useState } from 'react';
import { getAccount, type AccountReply } from '../account/api.ts';
import type { Status } from './api.ts';
import { yuan } from './format.ts';
import { DOMESTIC_SITE, FOREIGN_SITES, relevantReport, summarize, useReach, useReachStore, type ReachSummary } from './reach.ts';

export const STALE_AFTER_SECONDS = 60;

/** "{card name} ¥{price} 起" for the cheapest line card, or null. */
export function cheapestCardLine(account: AccountReply): string | null {
  const perYuan = account.points_per_yuan;
  const cards = account.cards ?? [];
  if (!perYuan || perYuan <= 0 || cards.length === 0) return null;
  let cheapest = cards[0]!;
  for (const card of cards) if (card.points < cheapest.points) cheapest = card;
  return `${cheapest.name} ¥${yuan(cheapest.points / perYuan)} 起`;
}

function average(summary: ReachSummary): number | null {
  const times = summary.foreign.filter((i) => i.ok && typeof i.ms === 'number').map((i) => i.ms as number);
  if (times.length === 0) return null;
  return Math.round(times.reduce((a, b) => a + b, 0) / times.length);
}

export function reachTitle(summary: ReachSummary | null, connected: boolean, checking: boolean): string {
  if (!summary) return checking ? '正在检测…' : '还没检测';
  if (summary.offline) return '这台电脑现在连不上网';
  const { total, ok, blocked } = summary;
  if (connected) {
    if (ok === total) {
      const avg = average(summary);
      return avg === null ? '外网畅通' : `外网畅通 · 平均 ${avg} ms`;
    }
    return `${blocked.join('、')} 打不开，换条线路试试`;
  }
  if (ok === 0) return `${total} 个常用境外网站，一个都打不开`;
  if (ok < total) return `${total} 个常用境外网站，${total - ok} 个打不开`;
  return '这些网站现在都能打开';
}

export interface ReachSectionProps {
  status: Status;
  onBuy: () => void;
}

/** The reachability of well-known sites, inside the network panel. */
export function ReachSection({ status, onBuy }: ReachSectionProps) {
  const store = useReachStore();
  const { report, checking } = useReach();
  const [price, setPrice] = useState<string | null>(null);
  const blocked = status.profile?.blocked_reason ?? null;
  const expired = blocked === 'expired';
  const connected = status.phase === 'connected';

  // Once when shown, in the phase of that moment; the schedule handles later changes.
  const shownPhase = status.phase;
  useEffect(() => {
    void store.probeIfStale(STALE_AFTER_SECONDS, shownPhase);
  }, [store]);

  useEffect(() => {
    if (!expired) return;
    let live = true;
    getAccount()
      .then((account) => {
        if (live) setPrice(cheapestCardLine(account));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [expired]);

  const relevant = relevantReport(report, status.phase);
  const summary = relevant ? summarize(relevant) : null;
  const items = new Map((relevant?.items ?? []).map((i) => [i.id, i]));
  const bad = summary !== null && (summary.offline || (!connected && summary.ok < summary.total));
  const good = summary !== null && !summary.offline && connected && summary.ok === summary.total;
  const domestic = summary?.domesticItem;

  return (
    <section className={['reach', bad ? 'bad' : '', good ? 'good' : ''].filter(Boolean).join(' ')}>
      <div className="reach-head">
        <span className="reach-label">外网可达性</span>
        <button type="button" className="link" disabled={checking} onClick={() => void store.probe(status.phase)}>
          {checking ? '检测中…' : '重新检测'}
        </button>
      </div>
      <div className="reach-title">{reachTitle(summary, connected, checking)}</div>
      <div className="reach-grid">
        {FOREIGN_SITES.map((site) => {
          const item = items.get(site.id);
          const state = !item ? 'unknown' : item.ok ? 'ok' : 'bad';
          const title = !item
            ? '还没测'
            : item.ok
              ? typeof item.ms === 'number'
                ? `${item.ms} ms`
                : '能打开'
              : item.error || '打不开';
          return (
            <span key={site.id} className={`reach-chip ${state}`} title={title}>
              {site.name}
              {state === 'bad' && <span className="reach-x">✕</span>}
            </span>
          );
        })}
      </div>
      {domestic && (
        <div className="reach-domestic">
          {domestic.ok
            ? `国内网站正常（${DOMESTIC_SITE.name} ${domestic.ms ?? '—'} ms）${summary?.walled ? '，打不开的只是境外网站' : ''}`
            : `国内网站（${DOMESTIC_SITE.name}）也打不开：先检查这台电脑的网络`}
        </div>
      )}
      {expired ? (
        <div className="reach-buy">
          <p>开通线路后点「连接」，上面这些网站就都能打开；国内网站照常直连，速度不受影响。</p>
          <button type="button" className="btn primary" onClick={onBuy}>
            开通线路
          </button>
          {price && <div className="reach-price">{price} · 用账户积分购买</div>}
        </div>
      ) : (
        blocked === null &&
        !connected &&
        summary?.walled && <p className="reach-hint">点下面的「连接」，这些网站就能打开。</p>
      )}
    </section>
  );
}
