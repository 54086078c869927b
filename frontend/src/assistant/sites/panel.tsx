// Site publishing in the artifacts panel: the conversation's website card, the publish button of
// HTML files and the publish dialog it opens.
import { useEffect, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import { openUrl } from '../../lib/links.ts';
import { MenuButton, MenuItem } from '../../lib/menu.tsx';
import { Modal } from '../../lib/modal.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { siteDelete, sitePublish, threadSite, type PublishResult, type Site } from './api.ts';
import { siteChanged, useSiteVersion } from './state.ts';
import { shortUrl } from './tool.ts';
import { CheckLines, LinkTools, ProgressLine, SiteLink, SiteLine, WhatWillPublish, checkComplete, useProgress, useSiteCheck, type CheckSources } from './views.tsx';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const isHtmlPath = (path: string) => /\.html?$/i.test(path);

/**
 * The conversation's site while it has HTML artifacts; looked up again after each publish or
 * delete, and whenever `refresh` changes (the panel gives its marks, so a changed page looks
 * again).
 */
export function usePanelSite(
  threadId: string | null,
  hasHtml: boolean,
  refresh = '',
  lookup: (tid: string) => Promise<Site | null> = threadSite,
): Site | null {
  const version = useSiteVersion();
  const [site, setSite] = useState<{ tid: string; site: Site | null } | null>(null);
  useEffect(() => {
    if (!threadId || !hasHtml) return;
    let live = true;
    lookup(threadId).then(
      (s) => live && setSite({ tid: threadId, site: s }),
      // A failed lookup keeps what was known: the card is a convenience, not the truth.
      () => {},
    );
    return () => {
      live = false;
    };
  }, [threadId, hasHtml, version, refresh, lookup]);
  // Another conversation forgets the card.
  return hasHtml && site && site.tid === threadId ? site.site : null;
}

export function PublishButton({ name, hasSite, onOpen }: { name: string; hasSite: boolean; onOpen: () => void }) {
  return (
    <button
      type="button"
      className="btn small art-publish"
      title={hasSite ? '把改过的网页再发布一次（链接不变）' : '发布成网页：得到一个谁都能打开的链接'}
      aria-label={hasSite ? `用 ${name} 更新这个会话的网站` : `把 ${name} 发布成网页`}
      onClick={onOpen}
    >
      <Icon name="globe" size={13} />
      {hasSite ? '更新网站' : '发布'}
    </button>
  );
}

export function SiteCard({ site, showToast }: { site: Site; showToast: ShowToast }) {
  const [deleting, setDeleting] = useState(false);
  const [busy, setBusy] = useState(false);
  if (deleting)
    return (
      <div className="site-card art-site" role="group" aria-label="网站">
        <div className="site-card-title">删除这个网站？</div>
        <div className="selectable">{shortUrl(site.url)}</div>
        <div className="site-warning">网页和收到的数据都会删除，无法恢复。</div>
        <div className="ask-buttons">
          <button type="button" className="btn" autoFocus disabled={busy} onClick={() => setDeleting(false)}>
            取消
          </button>
          <button
            type="button"
            className="btn primary danger"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              siteDelete(site.id).then(
                () => {
                  showToast('网站删除了');
                  siteChanged();
                },
                (e: unknown) => {
                  setBusy(false);
                  showToast(`没删除成功：${message(e)}`);
                },
              );
            }}
          >
            {busy ? '正在删除…' : '删除网站'}
          </button>
        </div>
      </div>
    );
  return (
    <div className="site-card art-site" role="group" aria-label="网站">
      <div className="site-card-title">
        <Icon name="globe" size={14} />
        <span>网站</span>
        {site.disabled && <span className="site-tag">已下线</span>}
        <MenuButton icon="more" title="更多" bare align="right">
          {(close) => (
            <MenuItem
              label="删除网站…"
              danger
              onClick={() => {
                close();
                setDeleting(true);
              }}
            />
          )}
        </MenuButton>
      </div>
      <SiteLink url={site.url} showToast={showToast} />
      {site.disabled && <div className="quiet">管理员把这个网站下线了，链接暂时打不开。</div>}
      <LinkTools url={site.url} size={128} />
    </div>
  );
}

// What Tab stops at inside the dialog: its links, enabled buttons and inputs, fold summaries.
const TAB_STOPS = 'a[href], button:not([disabled]), input:not([disabled]), summary';

/**
 * While the publish dialog shows, the rest of the window is inert and Tab (with Shift, backwards)
 * cycles through the dialog's own stops; on close the window is live again and the focus goes
 * back where it was.
 */
function useDialogFocus(): void {
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const box = document.querySelector<HTMLElement>('.site-dialog');
    const backdrop = box?.closest('.xs-backdrop') ?? null;
    const quieted = [...document.body.children].filter((e) => e !== backdrop && !e.hasAttribute('inert'));
    for (const e of quieted) e.setAttribute('inert', '');
    const onKey = (e: KeyboardEvent) => {
      const dialog = document.querySelector<HTMLElement>('.site-dialog');
      if (e.key !== 'Tab' || !dialog) return;
      const stops = [...dialog.querySelectorAll<HTMLElement>(TAB_STOPS)];
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === -1 || at === stops.length - 1 ? 0 : at + 1;
      e.preventDefault();
      stops[next]!.focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      for (const e of quieted) e.removeAttribute('inert');
      before?.focus();
    };
  }, []);
}

export interface PublishDialogProps {
  target: string;
  threadId: string;
  showToast: ShowToast;
  onClose: () => void;
  /** For tests: where the check reads from. */
  sources?: CheckSources;
}

export function PublishDialog({ target, threadId, showToast, onClose, sources }: PublishDialogProps) {
  const check = useSiteCheck(target, threadId, true, sources);
  const [chosen, setChosen] = useState<string[] | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<PublishResult | null>(null);
  const [updated, setUpdated] = useState(false);
  const progress = useProgress(running);
  const complete = checkComplete(check, true);
  const verb = check.site ? '更新' : '发布';
  const sets = check.prepared?.sets ?? [];
  const publicSets = chosen ?? check.site?.public_sets.filter((s) => sets.includes(s)) ?? [];
  const close = () => {
    if (!running) onClose();
  };
  // The focus starts at the title and goes back where it was when the dialog closes.
  useDialogFocus();
  useEffect(() => {
    const title = document.querySelector<HTMLElement>('.site-dialog .xs-title');
    if (!title) return;
    title.tabIndex = -1;
    title.focus();
  }, [done]);

  const publish = () => {
    if (!check.prepared) return;
    setRunning(true);
    setError(null);
    const wasSite = check.site != null;
    sitePublish({ thread: threadId, target, public: publicSets, title: null, files: check.prepared.files }).then(
      (r) => {
        setRunning(false);
        setUpdated(wasSite);
        setDone(r);
        siteChanged();
      },
      (e: unknown) => {
        setRunning(false);
        setError(message(e));
      },
    );
  };

  if (done) {
    const madeSets = sets.length > 0 ? sets : [];
    return (
      <Modal title={updated ? '网页已更新' : '网页已发布'} onClose={onClose} className="site-dialog">
        <div className="site-dialog-body">
          <div className="site-result-head">
            <Icon name="check" size={14} />
            <SiteLink url={done.url} showToast={showToast} full />
          </div>
          <LinkTools url={done.url} size={144} />
          {madeSets.length > 0 && <div className="quiet">网页收到的{madeSets.join('、')}，在对话里说「看看收到的数据」就能查看。</div>}
        </div>
        <div className="ask-buttons">
          <button type="button" className="btn" onClick={onClose}>
            完成
          </button>
          <button
            type="button"
            className="btn primary"
            onClick={() => openUrl(done.url).catch((e: unknown) => showToast(`没打开：${message(e)}`))}
          >
            打开网页
          </button>
        </div>
      </Modal>
    );
  }

  return (
    <Modal
      title={
        <>
          <Icon name="globe" size={15} /> {verb}网页
        </>
      }
      onClose={close}
      className="site-dialog"
    >
      <div className="site-dialog-body">
        <WhatWillPublish check={check} />
        <CheckLines check={check} needFiles />
        <SiteLine check={check} showToast={showToast} />
        {complete && sets.length > 0 && (
          <fieldset className="site-sets">
            <legend>哪些数据可以让访客看？</legend>
            {sets.map((s) => (
              <label key={s}>
                <input
                  type="checkbox"
                  checked={publicSets.includes(s)}
                  disabled={running}
                  onChange={(e) => setChosen(e.target.checked ? [...publicSets, s] : publicSets.filter((x) => x !== s))}
                />
                {s}
              </label>
            ))}
            <div className="quiet">勾上的访客也能看到（比如留言墙、点赞数）；报名、问卷建议只留给自己看。</div>
          </fieldset>
        )}
        {error !== null && (
          <div className="site-problem" role="alert">
            <Icon name="warning" size={14} />
            <div>
              <div className="site-problem-title">网页没{verb}成功</div>
              <div className="selectable">{error}</div>
            </div>
          </div>
        )}
        {running && <ProgressLine progress={progress} verb={verb} />}
      </div>
      <div className="ask-buttons">
        <button type="button" className="btn" disabled={running} onClick={close}>
          取消
        </button>
        <button type="button" className="btn primary" disabled={!complete || running} onClick={publish}>
          {running ? `正在${verb}…` : error !== null ? `重试${verb}` : `${verb}网页`}
        </button>
      </div>
    </Modal>
  );
}
