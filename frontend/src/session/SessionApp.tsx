import { useEffect, useState, useSyncExternalStore } from 'react';
import { invoke } from '../lib/bridge.ts';
import { RenderBoundary } from '../lib/boundary.tsx';
import { Icon } from '../lib/icons.tsx';
import { mark } from '../lib/marks.ts';
import { ToastSlot, useToast } from '../lib/toast.tsx';
import { ArtifactsPanel, ArtifactsPill } from '../assistant/artifacts/views.tsx';
import { ChatView } from '../assistant/chat/ChatView.tsx';
import { useSnapshot } from '../assistant/useAssistant.ts';
import { drawSessionIcon, pinToDesktop, sessionNames } from './identity.ts';
import { forwardPublishing } from './publish.ts';
import type { ReplicaStore } from './replica.ts';

export interface SessionAppProps {
  sessionId: string;
  store: ReplicaStore;
}

/** The root view of a session window, which shows one conversation of the main window. */
export function SessionApp({ sessionId, store }: SessionAppProps) {
  const [toast, showToast] = useToast();
  const snap = useSnapshot(store)!;
  const link = useSyncExternalStore(store.onLink, store.link);
  const names = sessionNames(snap, sessionId);
  const ready = link.state === 'ready';
  const avatar = names.lead?.avatar ?? null;
  const avatarTime = names.lead?.avatar_mtime ?? 0;

  useEffect(() => {
    store.setToast(showToast);
    return () => store.setToast(null);
  }, [store, showToast]);

  // Publish cards here hand their confirmed asks to the main window's runner.
  useEffect(() => forwardPublishing(store), [store]);

  useEffect(() => {
    const look = () => store.onLook();
    window.addEventListener('focus', look);
    document.addEventListener('visibilitychange', look);
    look();
    return () => {
      window.removeEventListener('focus', look);
      document.removeEventListener('visibilitychange', look);
    };
  }, [store]);

  // The first frame painted with the conversation in it, for the opening's benchmark.
  useEffect(() => {
    if (ready) requestAnimationFrame(() => setTimeout(() => mark('session:painted'), 0));
  }, [ready]);

  // The window's title and Dock icon follow the name and the lead expert's avatar.
  useEffect(() => {
    if (!ready) return;
    let stale = false;
    const title = names.windowName;
    drawSessionIcon(names)
      .then((png) => (stale ? undefined : invoke('session_identity', { title, png })))
      .catch(() => (stale ? undefined : invoke('session_identity', { title, png: null })))
      .catch(() => {});
    return () => {
      stale = true;
    };
    // The names object is rebuilt each render; its parts decide.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, names.windowName, avatar, avatarTime]);

  const hasArtifacts = store.artifactsOf(sessionId).length > 0;
  const letter = [...(names.title.trim() || '✦')][0];
  return (
    <div className="shell session-shell" data-session={sessionId}>
      <header className="session-head" data-virelo-drag-region="">
        {avatar ? <AvatarBadge store={store} path={avatar} /> : <span className="session-badge">{letter}</span>}
        <span className="session-name" data-virelo-drag-region="">
          {names.windowName}
        </span>
        <span className="session-actions">
          {hasArtifacts && <ArtifactsPill store={store} />}
          <button
            type="button"
            className="icon-btn"
            aria-label="钉到桌面"
            title="钉到桌面：以后双击桌面上的图标直接打开这个会话"
            disabled={!ready}
            onClick={() => void pinToDesktop(store.get(), sessionId, showToast)}
          >
            <Icon name="pin" size={14} />
          </button>
          <button type="button" className="btn" title="打开主界面，切到这个会话" onClick={() => store.openMain()}>
            主界面
          </button>
        </span>
      </header>
      {ready ? (
        <div className="main-row">
          <RenderBoundary>
            <ChatView store={store} showToast={showToast} />
          </RenderBoundary>
          {hasArtifacts && (
            <RenderBoundary>
              <ArtifactsPanel store={store} showToast={showToast} />
            </RenderBoundary>
          )}
        </div>
      ) : (
        <div className="session-link" role="status">
          <p>{link.state === 'connecting' ? '正在连接主界面…' : link.message}</p>
          {link.state !== 'connecting' && (
            <p>
              {link.state === 'missing' && (
                <button type="button" className="btn" onClick={() => store.retry()}>
                  再试一次
                </button>
              )}
              <button type="button" className="btn primary" onClick={() => store.openMain()}>
                打开主界面
              </button>
            </p>
          )}
        </div>
      )}
      <ToastSlot toast={toast} />
    </div>
  );
}

function AvatarBadge({ store, path }: { store: ReplicaStore; path: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    import('../assistant/api.ts')
      .then((api) => api.assistantReadImage(path))
      .then((url) => !gone && setSrc(url), () => !gone && setSrc(null));
    return () => {
      gone = true;
    };
  }, [store, path]);
  return src ? <img className="session-avatar" src={src} width={20} height={20} alt="" /> : <span className="session-badge">✦</span>;
}
