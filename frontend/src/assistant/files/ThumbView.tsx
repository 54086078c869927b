// The thumbnail of one file, as the tiles and the artifacts panel show it. Nothing loads before
// the element comes within 300 pixels of the visible area.
import { useEffect, useRef, useState } from 'react';
import type { FileInfo } from '../api.ts';
import { Icon } from '../../lib/icons.tsx';
import { imageCache } from './imageCache.ts';
import { extLabel, isTextType } from './model.ts';
import { thumbSource, type Thumb } from './thumbs.ts';
import './files.css';

/** Whether the element has come within 300 pixels of the visible area (at once where nobody can tell). */
export function useNearView(ref: React.RefObject<Element | null>): boolean {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (seen || !ref.current || typeof IntersectionObserver === 'undefined') return;
    const watcher = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setSeen(true);
          watcher.disconnect();
        }
      },
      { rootMargin: '300px' },
    );
    watcher.observe(ref.current);
    return () => watcher.disconnect();
  }, [seen, ref]);
  return seen;
}

/** A data URL read through the image cache, or null while it comes (and after a failure). */
function usePicture(path: string | null, mtime?: number): string | null | 'failed' {
  const [url, setUrl] = useState<{ key: string; url: string | 'failed' } | null>(null);
  const key = path === null ? '' : `${path}\n${mtime ?? ''}`;
  useEffect(() => {
    if (path === null) return;
    let live = true;
    imageCache.read(path, mtime).then(
      (u) => live && setUrl({ key, url: u }),
      () => live && setUrl({ key, url: 'failed' }),
    );
    return () => {
      live = false;
    };
  }, [path, mtime, key]);
  return url && url.key === key ? url.url : null;
}

function Badge({ info }: { info: FileInfo }) {
  const label = info.kind === 'pdf' ? 'PDF' : extLabel(info.path);
  return (
    <div className="file-badge">
      <Icon name="file" size={22} />
      {label && <span>{label}</span>}
    </div>
  );
}

function Cover({ info }: { info: FileInfo }) {
  const url = usePicture(info.path, info.mtime);
  if (url === 'failed') return <Badge info={info} />;
  return url ? <img className="file-cover" src={url} alt="" /> : <div className="file-wait" />;
}

function MosaicTile({ path }: { path: string }) {
  const url = usePicture(path);
  return url && url !== 'failed' ? <img src={url} alt="" /> : <div className="file-tile-wait" />;
}

function Page({ info, small, onPages }: { info: FileInfo; small: boolean; onPages: ((n: number) => void) | undefined }) {
  const skip = small && isTextType(info.path);
  const [thumb, setThumb] = useState<{ key: string; thumb: Thumb | null } | null>(null);
  const key = `${info.path}\n${info.size ?? 0}\n${info.mtime ?? 0}`;
  useEffect(() => {
    if (skip) return;
    let live = true;
    thumbSource.get(info).then((t) => {
      if (!live) return;
      setThumb({ key, thumb: t });
      if (t?.pages !== undefined) onPages?.(t.pages);
    });
    return () => {
      live = false;
    };
    // The key stands for the file information.
  }, [key, skip]);
  if (skip) return <Badge info={info} />;
  if (!thumb || thumb.key !== key) return <div className="file-wait" />;
  return thumb.thumb ? <img className="file-page" src={thumb.thumb.url} alt="" /> : <Badge info={info} />;
}

export interface ThumbViewProps {
  info: FileInfo;
  /** The small form of the artifacts panel: text files get no thumbnail. */
  small?: boolean;
  /** Hears the page count when the thumbnail source gives one. */
  onPages?: (pages: number) => void;
}

export function ThumbView({ info, small = false, onPages }: ThumbViewProps) {
  const ref = useRef<HTMLDivElement>(null);
  const seen = useNearView(ref);
  let body;
  if (info.kind === 'image') body = seen ? <Cover info={info} /> : <div className="file-wait" />;
  else if (info.kind === 'folder') {
    const images = info.images ?? [];
    body =
      images.length === 0 ? (
        <div className="file-badge">
          <Icon name="folder" size={22} />
        </div>
      ) : seen ? (
        <div className={`file-mosaic n${images.length}`}>
          {images.map((p) => (
            <MosaicTile key={p} path={p} />
          ))}
        </div>
      ) : (
        <div className="file-wait" />
      );
  } else if (info.kind === 'pdf' || info.kind === 'file') body = seen ? <Page info={info} small={small} onPages={onPages} /> : <div className="file-wait" />;
  else body = <Badge info={info} />;
  return (
    <div ref={ref} className={small ? 'file-thumb small' : 'file-thumb'}>
      {body}
    </div>
  );
}
