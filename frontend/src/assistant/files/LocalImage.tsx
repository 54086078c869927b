// A picture named by its path (tool results, steps, user messages): read through the image
// cache, opened on click, exported to Downloads.
import { useEffect, useState } from 'react';
import { assistantExportImage, openPath } from '../api.ts';
import { errorText } from '../../lib/errors.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import { imageCache } from './imageCache.ts';
import './files.css';

export interface LocalImageProps {
  path: string;
  /** An inline copy of the picture from the tool result, shown when the file cannot be read. */
  inline?: string | null;
  small?: boolean;
  showToast: ShowToast;
}

export function LocalImage({ path, inline, small, showToast }: LocalImageProps) {
  const [src, setSrc] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [usedInline, setUsedInline] = useState(false);
  const name = path.split(/[/\\]/).pop() || path;

  useEffect(() => {
    let gone = false;
    setSrc(null);
    setError(null);
    setUsedInline(false);
    imageCache.read(path).then(
      (url) => !gone && setSrc(url),
      (e: unknown) => {
        if (gone) return;
        if (inline) {
          setSrc(inline);
          setUsedInline(true);
        } else setError(errorText(e));
      },
    );
    return () => {
      gone = true;
    };
  }, [path, inline]);

  const reveal = (p: string) => openPath(p, true, showToast);
  const open = () => openPath(path, false, showToast);
  const exportIt = () => {
    setSaving(true);
    assistantExportImage(path)
      .then((copy) => {
        setSaved(copy);
        showToast('已保存到「下载」');
      })
      .catch((e: unknown) => showToast(`保存失败：${errorText(e)}`))
      .finally(() => setSaving(false));
  };

  const cls = `local-img${small ? ' small' : ''}`;
  if (error) {
    return (
      <div className={`${cls} failed`} title={error}>
        🖼 {name}（无法读取）
      </div>
    );
  }
  return (
    <figure className={cls}>
      {src ? (
        <img
          src={src}
          alt={name}
          title="点击打开"
          onClick={open}
          onError={() => {
            if (inline && !usedInline) {
              setSrc(inline);
              setUsedInline(true);
            } else setError('图片数据不完整');
          }}
        />
      ) : (
        <div className="local-img-wait">加载图片…</div>
      )}
      <figcaption>
        <span className="local-img-name" title={path}>
          {name}
        </span>
        {saved ? (
          <button type="button" className="linkish" onClick={() => void reveal(saved)}>
            已保存到「下载」· 显示位置
          </button>
        ) : (
          <button type="button" className="linkish" onClick={() => void reveal(path)}>
            显示文件位置
          </button>
        )}
        <button type="button" className="local-img-save" title="保存到「下载」文件夹" disabled={saving} onClick={exportIt}>
          {saving ? '…' : '⤓'}
        </button>
      </figcaption>
    </figure>
  );
}
