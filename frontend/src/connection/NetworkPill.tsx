import { useState } from 'react';
import { useNow } from '../lib/clock.ts';
import { errorText } from '../lib/errors.ts';
import { Icon } from '../lib/icons.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { connect, disconnect, type Status } from './api.ts';
import { expiryNotice, expiryNoticeChangesIn, pillSpeed } from './format.ts';
import { pillFlags, useReach } from './reach.ts';

export interface NetworkPillProps {
  status: Status;
  open: boolean;
  onToggle: () => void;
  refresh: () => Promise<void>;
  showToast: ShowToast;
  onBuyLine: () => void;
}

const PHASE_LABEL: Record<Status['phase'], string> = {
  idle: '未连接',
  connecting: '连接中…',
  connected: '已连接',
  disconnecting: '断开中…',
  error: '连接失败',
};

/** The node the connection uses, as the pill names it. */
function nodeText(status: Status): string {
  if (status.node === 'AUTO') return status.auto_now ?? '自动';
  return status.node ?? '—';
}

export function pillLabel(status: Status, flags: { offline: boolean; walled: boolean }): string {
  if (flags.offline) return '网络不通';
  if (flags.walled) return '外网打不开';
  if (status.phase === 'connected' && status.tun_active) return '已连接 · TUN';
  return PHASE_LABEL[status.phase];
}

export function pillSubline(
  status: Status,
  flags: { offline: boolean; walled: boolean },
  open: boolean,
  nowMs: number = Date.now(),
): string {
  const notice = expiryNotice(status.profile, nowMs);
  const blocked = status.profile?.blocked_reason ?? null;
  if (status.phase === 'connected') return notice ?? `↓${pillSpeed(status.down_speed)} · ${nodeText(status)}`;
  if (flags.offline) return '检查这台电脑的网络';
  if (blocked === 'expired') return flags.walled ? '开通线路就能打开' : '线路已到期，点「开通」';
  if (blocked === 'no_nodes') return '暂无可用线路';
  if (blocked) return '账号已停用';
  if (flags.walled) return '点「连接」就能打开';
  return notice ?? (open ? '点击收起' : '点击展开设置');
}

/** The network pill at the bottom of the sidebar: state at a glance, and connect/disconnect. */
export function NetworkPill({ status, open, onToggle, refresh, showToast, onBuyLine }: NetworkPillProps) {
  const { report } = useReach();
  const [busy, setBusy] = useState(false);
  const now = useNow((n) => expiryNoticeChangesIn(status.profile, n));
  const flags = pillFlags(report, status.phase);
  const flagged = flags.offline || flags.walled;
  const blocked = status.profile?.blocked_reason ?? null;
  const active = status.phase === 'connected' || status.phase === 'connecting';
  const moving = status.phase === 'connecting' || status.phase === 'disconnecting';

  const act = async () => {
    setBusy(true);
    try {
      await (active ? disconnect() : connect());
    } catch (e) {
      showToast(errorText(e));
    } finally {
      // Show the new phase before the button is released, so it does not flash its old label.
      await refresh().catch(() => {});
      setBusy(false);
    }
  };

  return (
    <div className="sb-pill">
      <button
        type="button"
        className="sb-pill-main"
        title={open ? '收起' : '展开网络设置'}
        aria-expanded={open}
        onClick={onToggle}
      >
        <span className={flagged ? `sb-dot ${status.phase} walled` : `sb-dot ${status.phase}`} />
        <span className="sb-pill-text">
          <span className={flagged ? 'sb-pill-label danger' : 'sb-pill-label'}>{pillLabel(status, flags)}</span>
          <span className="sb-pill-sub">{pillSubline(status, flags, open, now)}</span>
        </span>
        <Icon name="chevron" size={14} className={open ? 'sb-caret open' : 'sb-caret'} />
      </button>
      <span className="sb-pill-sep" />
      {blocked === 'expired' ? (
        <button type="button" className="sb-act" title="开通或续费线路" onClick={onBuyLine}>
          开通
        </button>
      ) : (
        <button
          type="button"
          className={active ? 'sb-act on' : 'sb-act'}
          title={blocked ? '账号不可用' : active ? '断开连接' : '连接'}
          disabled={busy || moving || blocked !== null}
          onClick={() => void act()}
        >
          {busy || moving ? '稍候…' : active ? '断开' : '连接'}
        </button>
      )}
    </div>
  );
}
