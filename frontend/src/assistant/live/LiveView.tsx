// The small live picture of what the browser or desktop tool shows, over the chat while a turn
// works, and the full-size viewer that follows the newest frame of its kind.
import { useEffect, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import { useLocalPicture } from '../chat/LocalPicture.tsx';
import type { LiveFrame } from '../types.ts';
import { frameLabel, frameOfKind, newestFrame, type LiveKind } from './frames.ts';
import './live.css';

const kindIcon = (kind: string | undefined) => (kind === 'desktop' ? 'monitor' : 'globe');

function FrameImage({ path, className }: { path: string | undefined; className: string }) {
  const src = useLocalPicture(path ?? null);
  if (!src || src === 'failed') return <div className={`${className} live-empty`} />;
  return <img className={className} src={src} alt="" />;
}

export function LiveView({ frames, live }: { frames: LiveFrame[]; live: boolean }) {
  const [collapsed, setCollapsed] = useState(false);
  const [viewing, setViewing] = useState<LiveKind | null>(null);
  const newest = newestFrame(frames);
  const viewed = viewing ? frameOfKind(frames, viewing) : null;
  // The viewer closes by itself once its kind has no frame any more.
  useEffect(() => {
    if (viewing && !viewed) setViewing(null);
  }, [viewing, viewed]);

  return (
    <>
      {live && newest && (
        <div className="pips" aria-label="助手正在操作的画面">
          {collapsed ? (
            <button type="button" className="pip-pill" title="展开画面" onClick={() => setCollapsed(false)}>
              <span className="live-dot" />
              看画面
            </button>
          ) : (
            <div className="pip">
              <button type="button" className="pip-image" aria-label="放大看" onClick={() => setViewing(newest.kind === 'desktop' ? 'desktop' : 'browser')}>
                <FrameImage path={newest.path} className="pip-img" />
              </button>
              <div className="pip-bar" title={newest.url || frameLabel(newest)}>
                <span className="live-dot" />
                <Icon name={kindIcon(newest.kind)} size={12} />
                <span className="pip-label">{frameLabel(newest)}</span>
                <button type="button" className="pip-btn" onClick={() => setViewing(newest.kind === 'desktop' ? 'desktop' : 'browser')}>
                  放大看
                </button>
                <button type="button" className="pip-btn" onClick={() => setCollapsed(true)}>
                  收起画面
                </button>
              </div>
            </div>
          )}
        </div>
      )}
      {viewed && <LiveViewer frame={viewed} live={live} onClose={() => setViewing(null)} />}
    </>
  );
}

function LiveViewer({ frame, live, onClose }: { frame: LiveFrame; live: boolean; onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div className="live-viewer" role="dialog" aria-label={frameLabel(frame)} onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="live-viewer-card">
        <div className="live-viewer-head">
          {live && <span className="live-dot" />}
          <Icon name={kindIcon(frame.kind)} size={14} />
          <span className="live-viewer-label">{frameLabel(frame)}</span>
          {frame.url && (
            <span className="live-viewer-url" title={frame.url}>
              {frame.url}
            </span>
          )}
          <button type="button" className="live-viewer-close" aria-label="关闭" title="关闭" onClick={onClose}>
            <Icon name="close" size={13} />
          </button>
        </div>
        <FrameImage path={frame.path} className="live-viewer-img" />
        <div className="live-viewer-foot">{live ? '助手每做完一步，这里换成最新的样子' : '这是做完时的样子'}</div>
      </div>
    </div>
  );
}
