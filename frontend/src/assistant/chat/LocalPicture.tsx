// A picture from a file on this computer, read through the shell as a data address, so the page
// never loads anything by a path or from elsewhere. Until it arrives, or when it cannot be read,
// its placeholder shows instead.
import { useEffect, useState, type ReactNode } from 'react';
import { imageCache } from '../files/imageCache.ts';

export function useLocalPicture(path: string | null): string | null | 'failed' {
  const [src, setSrc] = useState<string | null | 'failed'>(null);
  useEffect(() => {
    setSrc(null);
    if (!path) return;
    let gone = false;
    imageCache
      .read(path)
      .then((url) => {
        if (!gone) setSrc(typeof url === 'string' && url.startsWith('data:image/') ? url : 'failed');
      })
      .catch(() => {
        if (!gone) setSrc('failed');
      });
    return () => {
      gone = true;
    };
  }, [path]);
  return src;
}

export function LocalPicture({ path, alt, className, fallback }: { path: string | null; alt: string; className?: string; fallback?: ReactNode }) {
  const src = useLocalPicture(path);
  if (!src || src === 'failed') return <>{fallback ?? <div className="img-ph">🖼 {alt}</div>}</>;
  return <img className={className ?? 'ask-picture'} src={src} alt={alt} />;
}
