import { useState } from 'react';
import { useNow } from '../lib/clock.ts';
import { errorText } from '../lib/errors.ts';
import type { ShowToast } from '../lib/toast.tsx';
import { settingsWriter } from '../lib/settingsWriter.ts';
import * as api from './api.ts';
import type { Mode, Status } from './api.ts';
import { localDate, panelSpeed, relativeTime, relativeTimeChangesIn, total } from './format.ts';
import { ReachSection } from './ReachSection.tsx';

export interface NetworkPanelProps {
  status: Status;
  refresh: () => Promise<void>;
  showToast: ShowToast;
  onBuy: () => void;
}

const MODES: { value: Mode; label: string }[] = [
  { value: 'rule', label: '智能分流' },
  { value: 'global', label: '全局代理' },
];

function nodeTitle(status: Status): string {
  if (status.node === null) return '—';
  if (status.node === 'AUTO') return status.auto_now ? `自动选择 · ${status.auto_now}` : '自动选择';
  return status.node;
}

export function syncLine(status: Status, nowMs: number = Date.now()): string {
  if (status.syncing) return '正在同步…';
  const last = status.profile?.last_sync;
  if (typeof last === 'number') return `更新于 ${relativeTime(last, nowMs)}`;
  return '尚未同步';
}

/** The network panel that unfolds above the pill. */
export function NetworkPanel({ status, refresh, showToast, onBuy }: NetworkPanelProps) {
  const [switching, setSwitching] = useState(false);
  const [testing, setTesting] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const blocked = status.profile?.blocked_reason ?? null;
  const connected = status.phase === 'connected';
  const expiresAt = status.profile?.expires_at ?? null;
  const lastSync = status.syncing ? null : (status.profile?.last_sync ?? null);
  const now = useNow((n) => (typeof lastSync === 'number' ? relativeTimeChangesIn(lastSync, n) : null));

  const setMode = async (mode: Mode) => {
    try {
      await api.setMode(mode);
      await refresh();
    } catch (e) {
      showToast(`切换失败：${errorText(e)}`);
    }
  };

  const selectNode = async (name: string) => {
    try {
      await api.selectNode(name);
      await refresh();
    } catch (e) {
      showToast(`切换失败：${errorText(e)}`);
    }
  };

  const testLatency = async () => {
    setTesting(true);
    try {
      await api.testLatency();
      await refresh();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  const switchTakeover = async (tun: boolean) => {
    setSwitching(true);
    try {
      if (tun && !status.service.installed) {
        showToast('正在安装系统服务，请在弹出的窗口中输入密码授权…');
        await api.installService();
        showToast('系统服务已安装');
      }
      await settingsWriter.update({ tun });
      if (connected) showToast(tun ? '正在切换到 TUN 模式…' : '正在切换到系统代理模式…');
      await refresh();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setSwitching(false);
    }
  };

  const syncNow = async () => {
    setSyncing(true);
    try {
      const result = await api.syncNow();
      await refresh();
      showToast(result.changed ? `配置已更新 · ${result.meta.node_count} 条线路` : '配置已是最新');
    } catch (e) {
      showToast(`同步失败：${errorText(e)}`);
    } finally {
      setSyncing(false);
    }
  };

  return (
    <div className="net-panel">
      {status.phase === 'error' && status.error && <div className="net-error selectable">{status.error}</div>}
      {blocked !== null && blocked !== 'expired' && (
        <div className="net-blocked">
          {blocked === 'no_nodes' ? '当前账号没有可用线路，请联系管理员。' : '账号已被停用，请联系管理员。'}
        </div>
      )}

      <ReachSection status={status} onBuy={onBuy} />

      {blocked === null && (
        <>
          {connected && (
            <div className="net-speeds">
              <div className="net-speeds-line">
                <span>↑ {panelSpeed(status.up_speed)}</span>
                <span>↓ {panelSpeed(status.down_speed)}</span>
              </div>
              {status.up_total + status.down_total > 0 && (
                <div className="net-speeds-line net-totals">
                  本次 ↑{total(status.up_total)} ↓{total(status.down_total)}
                </div>
              )}
            </div>
          )}

          <div className="net-row">
            <span className="net-row-label">模式</span>
            <div className="seg">
              {MODES.map((m) => (
                <button
                  key={m.value}
                  type="button"
                  className={status.mode === m.value ? 'seg-item active' : 'seg-item'}
                  aria-pressed={status.mode === m.value}
                  onClick={() => void setMode(m.value)}
                >
                  {m.label}
                </button>
              ))}
            </div>
          </div>

          <div className="net-row">
            <span className="net-row-label">流量接管</span>
            <div className="seg">
              <button
                type="button"
                className={status.tun ? 'seg-item' : 'seg-item active'}
                aria-pressed={!status.tun}
                title="只接管支持系统代理的应用"
                disabled={switching}
                onClick={() => status.tun && void switchTakeover(false)}
              >
                系统代理
              </button>
              <button
                type="button"
                className={status.tun ? 'seg-item active' : 'seg-item'}
                aria-pressed={status.tun}
                title={
                  status.service.installed ? '接管全部应用的流量，含 UDP 与 DNS' : '接管全部流量；首次开启需要一次管理员授权'
                }
                disabled={switching}
                onClick={() => !status.tun && void switchTakeover(true)}
              >
                {switching ? '处理中…' : 'TUN'}
              </button>
            </div>
          </div>
          {status.tun && !status.tun_active && connected && (
            <div className="net-note">TUN 已开启但尚未接管，稍候或重连一次</div>
          )}

          <div className="net-nodes">
            <div className="net-nodes-head">
              <span className="net-row-label">线路</span>
              {connected && (
                <button type="button" className="link" disabled={testing} onClick={() => void testLatency()}>
                  {testing ? '测速中…' : '测速'}
                </button>
              )}
            </div>
            <select
              className="net-select"
              aria-label="线路"
              value={status.node ?? 'AUTO'}
              disabled={!connected}
              title={nodeTitle(status)}
              onChange={(e) => void selectNode(e.target.value)}
            >
              <option value="AUTO">自动选择（最快）</option>
              {status.nodes.map((n) => (
                <option key={n.name} value={n.name}>
                  {n.delay !== null ? `${n.name}  ${n.delay} ms` : n.name}
                </option>
              ))}
            </select>
          </div>
        </>
      )}

      <div className="net-foot">
        <span className="net-sync" title={expiresAt ? `到期 ${localDate(expiresAt)}` : undefined}>
          {syncLine(status, now)}
        </span>
        <button type="button" className="link" disabled={status.syncing || syncing} onClick={() => void syncNow()}>
          立即同步
        </button>
      </div>
    </div>
  );
}
