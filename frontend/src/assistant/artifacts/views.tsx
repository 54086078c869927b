// The artifacts toggle of the head bars and the panel beside the chat: the conversation's
// produced files with thumbnails, status lines and their kept versions.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { assistantFileInfo, openPath, type FileInfo } from '../api.ts';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { sizeText } from '../files/model.ts';
import { ThumbView } from '../files/ThumbView.tsx';
import type { AssistantStore } from '../types.ts';
import { useSnapshot } from '../useAssistant.ts';
import { artifactOpenVersion, artifactRestore, artifactVersions, type ArtifactVersion } from './api.ts';
import { statusLine, timeText, unseen, type Artifact, type Marks } from './model.ts';
import { isHtmlPath, PublishButton, PublishDialog, SiteCard, usePanelSite } from '../sites/panel.tsx';
import './artifacts.css';

export const SEEN_AFTER_MS = 2500;
export const FLASH_MS = 1600;

/** The pill "产出 {count}" of a head bar; shown only when the conversation has produced files. */
export function ArtifactsPill({ store }: { store: AssistantStore }) {
  const snap = useSnapshot(store)!;
  const tid = snap.activeId;
  const list = store.artifactsOf(tid);
  if (!tid || !Array.isArray(list) || list.length === 0) return null;
  const n = store.artifactsUnseen(tid);
  const open = snap.artifactsOpen === true;
  const title = `${open ? '收起' : '看看'}这个会话做出来的文件${n > 0 ? `（${n} 个更新了你还没看）` : ''}`;
  return (
    <button type="button" className={open ? 'mh-pill art-pill open' : 'mh-pill art-pill'} title={title} onClick={() => store.toggleArtifacts()}>
      <Icon name="file" size={14} />
      <span>产出 {list.length}</span>
      {n > 0 && <i className="art-dot" />}
    </button>
  );
}

function VersionList({
  path,
  versions,
  showToast,
  onRestored,
}: {
  path: string;
  versions: ArtifactVersion[];
  showToast: ShowToast;
  onRestored: () => void;
}) {
  const [asking, setAsking] = useState<string | null>(null);
  const [restoring, setRestoring] = useState(false);
  const restore = async (v: ArtifactVersion) => {
    setRestoring(true);
    try {
      await artifactRestore(path, v.id);
      showToast(`已恢复成 ${timeText(v.at)} 的版本（恢复前的那份也存下来了）`);
      onRestored();
    } catch (e) {
      showToast(`没恢复成：${errorText(e)}`);
    } finally {
      setRestoring(false);
      setAsking(null);
    }
  };
  return (
    <div className="art-versions">
      <div className="art-versions-title">历史版本 · 定时任务每次运行前存一份，留最近 5 份</div>
      {versions.map((v) => {
        const line = `${v.label} · ${sizeText(v.size)}`;
        return (
          <div key={v.id} className="art-version">
            <span className="art-version-time">{timeText(v.at)}</span>
            <span className="art-version-label" title={line}>
              {line}
            </span>
            <button
              type="button"
              className="linkish"
              disabled={restoring}
              onClick={() => artifactOpenVersion(path, v.id).catch((e: unknown) => showToast(`打不开：${errorText(e)}`))}
            >
              打开
            </button>
            {asking === v.id ? (
              <>
                <button type="button" className="linkish danger" disabled={restoring} onClick={() => void restore(v)}>
                  {restoring ? '恢复中…' : '确定恢复'}
                </button>
                <button type="button" className="linkish" disabled={restoring} onClick={() => setAsking(null)}>
                  取消
                </button>
              </>
            ) : (
              <button type="button" className="linkish" title="恢复前，现在这份会先存一份" disabled={restoring} onClick={() => setAsking(v.id)}>
                恢复
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

function jumpTo(itemId: string, showToast: ShowToast): void {
  const el = [...document.querySelectorAll<HTMLElement>('[data-item-ids]')].find((e) =>
    (e.dataset.itemIds ?? '').split(' ').includes(itemId),
  );
  if (!el) {
    showToast('那条消息不在现在显示的范围里');
    return;
  }
  el.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
  el.classList.add('art-flash');
  window.setTimeout(() => el.classList.remove('art-flash'), FLASH_MS);
}

function ArtifactRow({
  a,
  info,
  marks,
  versions,
  showToast,
  onRestored,
  hasSite,
  onPublish,
}: {
  a: Artifact;
  info: FileInfo | undefined;
  marks: Marks;
  versions: ArtifactVersion[];
  showToast: ShowToast;
  onRestored: () => void;
  hasSite: boolean;
  onPublish: (path: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const mark = marks[a.path];
  const fresh = !a.deleted && unseen(mark);
  const gone = a.deleted || info?.kind === 'missing';
  const cls = ['art-row', fresh && 'new', gone && 'gone', open && 'open'].filter(Boolean).join(' ');
  const status = statusLine(a, info, mark);
  return (
    <div className={cls}>
      <div className="art-main">
        <button
          type="button"
          className="art-open"
          disabled={gone}
          title={gone ? a.path : `${a.path}\n点一下打开`}
          onClick={() => void openPath(a.path, false, showToast)}
        >
          {!gone && info ? (
            <ThumbView info={info} small />
          ) : (
            <span className="file-thumb small">
              <Icon name="file" size={20} />
            </span>
          )}
          <span className="art-text">
            <span className="art-name">
              {a.name}
              {fresh && <i className="art-dot" title="有更新，你还没看" />}
            </span>
            {status && <span className={fresh ? 'art-status accent' : 'art-status'}>{status}</span>}
          </span>
        </button>
        <div className="art-actions">
          {!gone && (
            <button type="button" className="icon-btn" title="在访达中显示" aria-label="在访达中显示" onClick={() => void openPath(a.path, true, showToast)}>
              <Icon name="folder" size={14} />
            </button>
          )}
          <button type="button" className="icon-btn" title="跳到产出它的那条消息" aria-label="跳到产出它的那条消息" onClick={() => jumpTo(a.lastItem, showToast)}>
            <Icon name="chat" size={14} />
          </button>
          {versions.length > 0 && (
            <button
              type="button"
              className="icon-btn"
              title={`历史版本（${versions.length} 份）`}
              aria-label={`历史版本（${versions.length} 份）`}
              onClick={() => setOpen((o) => !o)}
            >
              <Icon name="clock" size={14} />
            </button>
          )}
          {!gone && isHtmlPath(a.path) && <PublishButton name={a.name} hasSite={hasSite} onOpen={() => onPublish(a.path)} />}
        </div>
      </div>
      {open && versions.length > 0 && <VersionList path={a.path} versions={versions} showToast={showToast} onRestored={onRestored} />}
    </div>
  );
}

interface PanelData {
  infos: Map<string, FileInfo>;
  versions: Record<string, ArtifactVersion[]>;
}

/** The panel of the open conversation's produced files, while it is open. */
export function ArtifactsPanel({ store, showToast }: { store: AssistantStore; showToast: ShowToast }) {
  const snap = useSnapshot(store)!;
  const tid = snap.activeId;
  const list = store.artifactsOf(tid);
  const shown = tid !== null && snap.artifactsOpen === true && list.length > 0;
  const marks = (tid && snap.artifactMarks?.[tid]) || {};
  const paths = shown ? store.artifactPaths(tid) : [];
  const pathKey = paths.join('\n');
  const marksKey = JSON.stringify(marks);
  const [data, setData] = useState<PanelData>({ infos: new Map(), versions: {} });
  const [restores, setRestores] = useState(0);
  const [expanded, setExpanded] = useState(false);
  const [publishing, setPublishing] = useState<string | null>(null);
  const site = usePanelSite(shown ? tid : null, list.some((a) => isHtmlPath(a.path)), marksKey);

  useEffect(() => {
    if (pathKey === '') return;
    let live = true;
    const list = pathKey.split('\n');
    Promise.allSettled([assistantFileInfo(list), artifactVersions(list)]).then(([infos, versions]) => {
      if (!live) return;
      // A failed half keeps what was known before.
      setData((d) => ({
        infos: infos.status === 'fulfilled' ? new Map(infos.value.map((i) => [i.path, i])) : d.infos,
        versions: versions.status === 'fulfilled' ? versions.value : d.versions,
      }));
    });
    return () => {
      live = false;
    };
  }, [pathKey, marksKey, restores]);

  const anyUnseen = Object.values(marks).some(unseen);
  useEffect(() => {
    if (!shown || !tid || !anyUnseen) return;
    const timer = window.setTimeout(() => {
      if (document.visibilityState === 'visible' && document.hasFocus()) store.markArtifactsSeen(tid);
    }, SEEN_AFTER_MS);
    return () => window.clearTimeout(timer);
  }, [shown, tid, anyUnseen, marksKey, store]);

  const onRestored = useCallback(() => {
    if (tid) void store.refreshArtifacts(tid);
    setRestores((n) => n + 1);
  }, [store, tid]);

  const delivered = useMemo(() => list.filter((a) => a.kind === 'delivered'), [list]);
  const edited = useMemo(() => list.filter((a) => a.kind === 'edited'), [list]);
  if (!shown) return null;
  const open = expanded || delivered.length === 0 || edited.some((a) => !a.deleted && unseen(marks[a.path]));
  const row = (a: Artifact) => (
    <ArtifactRow
      key={a.path}
      a={a}
      info={data.infos.get(a.path)}
      marks={marks}
      versions={data.versions[a.path] ?? []}
      showToast={showToast}
      onRestored={onRestored}
      hasSite={site !== null}
      onPublish={setPublishing}
    />
  );
  return (
    <aside className="art-panel" role="dialog" aria-label="这个会话的产出">
      <div className="art-head">
        <span>产出 {list.length}</span>
        <button type="button" className="icon-btn" title="收起" aria-label="收起" onClick={() => store.toggleArtifacts(false)}>
          <Icon name="close" size={14} />
        </button>
      </div>
      <div className="art-body">
        {site && <SiteCard site={site} showToast={showToast} />}
        {delivered.map(row)}
        {edited.length > 0 && (
          <>
            <button type="button" className={open ? 'art-group open' : 'art-group'} title="助手写过、改过，但没在回复里交给你的" onClick={() => setExpanded((e) => !e)}>
              <span>过程中改过的 · {edited.length}</span>
              <Icon name="chevron" size={12} />
            </button>
            {open && edited.map(row)}
          </>
        )}
      </div>
      {publishing !== null && tid && <PublishDialog target={publishing} threadId={tid} showToast={showToast} onClose={() => setPublishing(null)} />}
    </aside>
  );
}
