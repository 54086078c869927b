// The gates above the composer: the engine download (or the way to the settings when no key
// is set) and the desktop-stop gate of a conversation whose desktop control was stopped.
import { useCallback, useEffect, useState } from 'react';
import { assistantEngineInstall, assistantEngineStatus, onEngineProgress } from '../api.ts';
import { errorText } from '../../lib/errors.ts';
import { isMacUserAgent } from '../../lib/platform.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import type { AssistantStore } from '../types.ts';
import { gateView, type EngineProgress, type EngineStatus } from './gate.ts';
import './engine.css';

/** Asks the workspace to open the settings window on a page. */
export function requestSettings(page: string): void {
  window.dispatchEvent(new CustomEvent('virelo:open-settings', { detail: { page } }));
}

export function EngineGate({ store, hasKey }: { store: AssistantStore; hasKey: boolean }) {
  const [status, setStatus] = useState<EngineStatus | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<EngineProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(() => {
    assistantEngineStatus()
      .then((s) => setStatus(s && typeof s === 'object' ? s : null))
      .catch(() => setStatus(null));
  }, []);
  useEffect(() => {
    refresh();
    let gone = false;
    let unlisten: (() => void) | null = null;
    onEngineProgress((e) => setProgress(e.payload))
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [refresh]);

  const download = () => {
    setDownloading(true);
    setError(null);
    assistantEngineInstall()
      .then(() => {
        setProgress(null);
        refresh();
        return store.init();
      })
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => setDownloading(false));
  };

  const view = gateView({ status, hasKey, downloading, progress, error });
  if (view.kind === 'none') return null;
  if (view.kind === 'setup')
    return (
      <div className="gate">
        <div className="gate-text">
          <div className="gate-label">助手还没配好</div>
          <div className="gate-detail">导入激活码后会自动配置；也可以自己填一个 API Key。</div>
        </div>
        <button type="button" className="gate-btn" onClick={() => requestSettings('assistant')}>
          去设置
        </button>
      </div>
    );
  if (view.kind === 'unavailable')
    return (
      <div className="gate gate-red">
        <div className="gate-text">
          <div className="gate-label">助手组件暂时下载不了</div>
          <div className="gate-detail">{view.text}</div>
        </div>
        <button type="button" className="gate-btn" onClick={refresh}>
          重试
        </button>
      </div>
    );
  return (
    <div className="gate">
      <div className="gate-text">
        <div className="gate-label">{view.label}</div>
        <div className="gate-detail">{view.detail}</div>
        {view.busy && view.percent !== null && (
          <div className="gate-bar" role="progressbar" aria-valuenow={view.percent}>
            <div style={{ width: `${view.percent}%` }} />
          </div>
        )}
        {view.error && <div className="gate-error">{view.error}</div>}
      </div>
      <button type="button" className="gate-btn" disabled={view.busy} onClick={download}>
        {view.button}
      </button>
    </div>
  );
}

export function DesktopStopGate({ store, threadId, showToast }: { store: AssistantStore; threadId: string; showToast: ShowToast }) {
  const [restoring, setRestoring] = useState(false);
  const [asking, setAsking] = useState<number | null>(null);
  const keys = isMacUserAgent() ? '⌃⌥⎋（Control + Option + Esc）' : 'Ctrl + Alt + Esc';
  const others = () => Object.entries(store.get().threadStates).filter(([id, s]) => id !== threadId && s.busy).length;
  const restore = () => {
    const busy = others();
    if (busy > 0 && asking === null) {
      setAsking(busy);
      return;
    }
    setRestoring(true);
    setAsking(null);
    store
      .restoreDesktop()
      .catch((e: unknown) => showToast(errorText(e)))
      .finally(() => setRestoring(false));
  };
  return (
    <div className="gate">
      <div className="gate-text">
        <div className="gate-label">{restoring ? '正在恢复桌面操控…' : '桌面操控在这个会话里停了'}</div>
        <div className="gate-detail">
          你在屏幕上的状态卡片点了「停止」，或者按了 {keys}。为了安全，这个会话里助手不会再动你的电脑。要让它接着操作，点「恢复桌面操控」：助手会重新启动一下，聊天记录都在。
        </div>
        {asking !== null && <div className="gate-error">另外 {asking} 个会话正在做事，恢复会打断它们。</div>}
      </div>
      <button type="button" className="gate-btn" disabled={restoring} onClick={restore}>
        {restoring ? '恢复中…' : asking !== null ? '仍然恢复' : '恢复桌面操控'}
      </button>
      {!restoring && (
        <button
          type="button"
          className="gate-btn gate-quiet"
          onClick={() => {
            setAsking(null);
            store.dismissDesktopStop(threadId);
          }}
        >
          先不用
        </button>
      )}
    </div>
  );
}
