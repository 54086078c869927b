// The files an answer links, as tiles under the agent's message: a thumbnail, a title and a line
// of kind, count or pages and size. A click opens the file.
import { useEffect, useMemo, useState } from 'react';
import { assistantFileInfo, openPath, type FileInfo } from '../api.ts';
import { markdownRenderer } from '../chat/markdownModule.ts';
import { useDeferred } from '../../lib/deferred.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { baseName, kindLabel, linkedPaths, mayLink, sizeText } from './model.ts';
import { ThumbView } from './ThumbView.tsx';
import './files.css';

export const TILES_MAX = 12;
export const TILES_DEBOUNCE_MS = 250;

const TILE_KINDS = new Set(['image', 'pdf', 'folder', 'file']);

/** The title: the link text, unless it is empty, the file name, or a path ending in it. */
export function tileTitle(text: string, path: string): string {
  const name = baseName(path);
  const t = text.trim();
  if (t === '' || t === name || (/[/\\]/.test(t) && baseName(t) === name)) return name;
  return t;
}

function FileTile({ info, text, showToast }: { info: FileInfo; text: string; showToast: ShowToast }) {
  const [pages, setPages] = useState<number | null>(null);
  const title = tileTitle(text, info.path);
  const byName = title === baseName(info.path);
  const parts = [byName ? kindLabel(info) : baseName(info.path)];
  if (info.kind === 'folder') {
    if (info.items !== undefined) parts.push(`${info.items}${info.more ? '+' : ''} 项`);
  } else {
    if (pages !== null) parts.push(`${pages} 页`);
    if (info.size !== undefined) parts.push(sizeText(info.size));
  }
  const open = () => void openPath(info.path, false, showToast);
  return (
    <div
      className={`file-card kind-${info.kind}`}
      tabIndex={0}
      role="button"
      title={`${info.path}\n点击打开`}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          open();
        }
      }}
    >
      <ThumbView info={info} onPages={setPages} />
      <div className="file-meta">
        <div className="file-title">{title}</div>
        <div className="file-sub">{parts.join(' · ')}</div>
      </div>
      {info.kind !== 'folder' && (
        <button
          type="button"
          className="file-reveal linkish"
          onClick={(e) => {
            e.stopPropagation();
            void openPath(info.path, true, showToast);
          }}
        >
          在文件夹中显示
        </button>
      )}
    </div>
  );
}

export interface FileTilesProps {
  text: string;
  folder: string | null;
  showToast: ShowToast;
}

export function FileTiles({ text, folder, showToast }: FileTilesProps) {
  const md = useDeferred(markdownRenderer);
  // Most answers link nothing: those are not lexed a second time.
  const links = useMemo(() => (md && mayLink(text) ? linkedPaths(md.markdownLinks(text), folder) : []), [md, text, folder]);
  const key = links.map((l) => l.path).join('\n');
  const [infos, setInfos] = useState<Map<string, FileInfo>>(new Map());
  useEffect(() => {
    if (key === '') return;
    let live = true;
    const timer = window.setTimeout(() => {
      assistantFileInfo(key.split('\n')).then(
        (list) => live && setInfos(new Map(list.map((i) => [i.path, i]))),
        () => {},
      );
    }, TILES_DEBOUNCE_MS);
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, [key]);
  const tiles = links
    .map((l) => ({ link: l, info: infos.get(l.path) }))
    .filter((t): t is { link: (typeof links)[number]; info: FileInfo } => t.info !== undefined && TILE_KINDS.has(t.info.kind))
    .slice(0, TILES_MAX);
  if (tiles.length === 0) return null;
  return (
    <div className="files">
      {tiles.map(({ link, info }) => (
        <FileTile key={link.path} info={info} text={link.text} showToast={showToast} />
      ))}
    </div>
  );
}
