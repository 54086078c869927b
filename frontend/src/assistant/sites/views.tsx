// The views of site publishing: the publish card of a publish_web ask, the result line of a
// finished call, and the pieces the panel's dialog and site card share with them.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from 'react';
import { copyText } from '../../lib/clipboard.ts';
import { Icon } from '../../lib/icons.tsx';
import { openUrl } from '../../lib/links.ts';
import { QrView } from '../../lib/QrView.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import type { AskRecord, AssistantStore } from '../types.ts';
import { onSiteProgress, sitePrepare, threadSite, type PreparedSite, type Progress, type Site } from './api.ts';
import { readPublishCall, type PublishOptions } from './runner.ts';
import { usePublisher, useSiteVersion, type AskPublisher } from './state.ts';
import { CANCELLED_TEXT, NOTHING_TO_DELETE_TEXT, publishLine, shortUrl, sizeText, toolResult } from './tool.ts';
import './sites.css';

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- Site check ------------------------------------------------------------------------------

export interface SiteCheck {
  prepared: PreparedSite | null;
  prepareError: string | null;
  /** undefined while looking. */
  site: Site | null | undefined;
  siteError: string | null;
  retry: () => void;
}

export interface CheckSources {
  prepare: (target: string) => Promise<PreparedSite>;
  site: (threadId: string) => Promise<Site | null>;
}

const nativeCheck: CheckSources = { prepare: sitePrepare, site: threadSite };

/** The prepared target (when files are needed) and the conversation's site, looked up together. */
export function useSiteCheck(target: string | null, threadId: string | null, needFiles: boolean, sources = nativeCheck): SiteCheck {
  const [round, setRound] = useState(0);
  const [state, setState] = useState<Omit<SiteCheck, 'retry'>>({ prepared: null, prepareError: null, site: undefined, siteError: null });
  useEffect(() => {
    let gone = false;
    setState({ prepared: null, prepareError: null, site: undefined, siteError: null });
    if (needFiles && target) {
      sources.prepare(target).then(
        (prepared) => !gone && setState((s) => ({ ...s, prepared })),
        (e: unknown) => !gone && setState((s) => ({ ...s, prepareError: message(e) })),
      );
    } else if (needFiles) {
      setState((s) => ({ ...s, prepareError: '网络共享上的文件夹不能发布' }));
    }
    if (target !== null || !needFiles) {
      if (!threadId) setState((s) => ({ ...s, site: null }));
      else
        sources.site(threadId).then(
          (site) => !gone && setState((s) => ({ ...s, site })),
          (e: unknown) => !gone && setState((s) => ({ ...s, site: null, siteError: message(e) })),
        );
    }
    return () => {
      gone = true;
    };
  }, [target, threadId, needFiles, round, sources]);
  return { ...state, retry: () => setRound((r) => r + 1) };
}

export function checkComplete(c: SiteCheck, needFiles: boolean): boolean {
  return c.site !== undefined && c.siteError === null && (!needFiles || (c.prepared !== null && c.prepareError === null));
}

export function CheckLines({ check, needFiles }: { check: SiteCheck; needFiles: boolean }) {
  if (check.prepareError !== null)
    return <Problem title="没能读取要发布的文件" text={check.prepareError} retry={check.retry} />;
  if (check.siteError !== null) return <Problem title="没能查到这个会话发布过的网站" text={check.siteError} retry={check.retry} />;
  if ((needFiles && check.prepared === null) || check.site === undefined)
    return (
      <div className="site-checking">
        <span className="spinner" />
        {needFiles ? '正在检查网站和文件…' : '正在查这个会话发布过的网站…'}
      </div>
    );
  return null;
}

function Problem({ title, text, retry }: { title: string; text: string; retry: () => void }) {
  return (
    <div className="site-problem" role="alert">
      <Icon name="warning" size={14} />
      <div>
        <div className="site-problem-title">{title}</div>
        <div className="selectable">{text}</div>
        <button type="button" className="link-btn" onClick={retry}>
          重新检查
        </button>
      </div>
    </div>
  );
}

const lastPart = (p: string) => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

/** The folder, its entry, the fold of files and the site line. */
export function WhatWillPublish({ check }: { check: SiteCheck }) {
  const p = check.prepared;
  if (!p) return null;
  const skipped = p.skipped.length;
  return (
    <div className="site-what">
      <div className="site-folder">
        <Icon name="folder" size={14} />
        <span title={p.folder}>{lastPart(p.folder)}</span>
        {p.entry !== 'index.html' && <span className="quiet">首页 {p.entry}</span>}
      </div>
      <details className="ask-fold">
        <summary>
          {p.files.length} 个文件 · {sizeText(p.bytes)}
          {skipped > 0 && `，跳过 ${skipped} 个`}
        </summary>
        <div className="site-files">
          <div className="quiet">将上传</div>
          <ul>
            {p.files.map((f) => (
              <li key={f.path}>
                <span className="selectable">{f.path}</span> <span className="quiet">{sizeText(f.size)}</span>
              </li>
            ))}
          </ul>
          {skipped > 0 && (
            <>
              <div className="quiet">已跳过（类型不支持或文件太大）</div>
              <ul>
                {p.skipped.slice(0, 30).map((s) => (
                  <li key={s}>{s}</li>
                ))}
              </ul>
              {skipped > 30 && <div className="quiet">另有 {skipped - 30} 个没列出来</div>}
            </>
          )}
        </div>
      </details>
    </div>
  );
}

export function SiteLine({ check, showToast }: { check: SiteCheck; showToast: ShowToast }) {
  if (!checkComplete(check, true)) return null;
  if (check.site)
    return (
      <div className="site-line">
        将更新这个网页，原链接仍然能用：
        <SiteLink url={check.site.url} showToast={showToast} />
      </div>
    );
  return <div className="site-line quiet">拿到链接的人都能打开，不会被搜索引擎收录。</div>;
}

// ---- Progress --------------------------------------------------------------------------------

/** The last progress payload while `on`. */
export function useProgress(on: boolean): Progress | null {
  const [progress, setProgress] = useState<Progress | null>(null);
  useEffect(() => {
    if (!on) return;
    setProgress(null);
    let un: (() => void) | null = null;
    let gone = false;
    onSiteProgress(setProgress).then(
      (u) => (gone ? u() : (un = u)),
      () => {},
    );
    return () => {
      gone = true;
      un?.();
    };
  }, [on]);
  return progress;
}

export function ProgressLine({ progress, verb }: { progress: Progress | null; verb: string }) {
  let text: string;
  let value: number | undefined;
  if (!progress || progress.total <= 0) text = `正在${verb}网页…`;
  else if (progress.done < progress.total) {
    text = `已上传 ${progress.done} / ${progress.total} 个文件`;
    value = Math.round((progress.done / progress.total) * 100);
  } else {
    text = `文件已传完，正在完成${verb}…`;
    value = 100;
  }
  return (
    <div className="site-progress">
      <div>{text}</div>
      <progress aria-label="上传进度" max={100} value={value} />
    </div>
  );
}

// ---- Link, copy and QR -----------------------------------------------------------------------

export function SiteLink({ url, showToast, full = false }: { url: string; showToast: ShowToast; full?: boolean }) {
  return (
    <a
      className="site-link selectable"
      href={url}
      onClick={(e) => {
        e.preventDefault();
        openUrl(url).catch((err: unknown) => showToast(`没打开：${message(err)}`));
      }}
    >
      {full ? url : shortUrl(url)}
    </a>
  );
}

export function CopyLink({ url }: { url: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const copy = async () => {
    const ok = await copyText(url);
    setState(ok ? 'copied' : 'failed');
    if (ok) window.setTimeout(() => setState('idle'), 1500);
  };
  return (
    <>
      <button type="button" className="btn small" onClick={() => void copy()}>
        <Icon name={state === 'copied' ? 'check' : 'copy'} size={13} />
        {state === 'copied' ? '已复制' : '复制链接'}
      </button>
      <span className="sr-only" role="status">
        {state === 'copied' ? '链接已复制' : ''}
      </span>
      {state === 'failed' && <span className="quiet">没复制成功，可以选中网址自己复制</span>}
    </>
  );
}

/** The copy and QR buttons; the figure opens below them. */
export function LinkTools({ url, size, caption }: { url: string; size: number; caption?: string }) {
  const [qr, setQr] = useState(false);
  return (
    <div className="site-tools">
      <div className="site-tool-buttons">
        <CopyLink url={url} />
        <button type="button" className="btn small" aria-expanded={qr} onClick={() => setQr(!qr)}>
          <Icon name="qr" size={13} />
          {qr ? '收起二维码' : '二维码'}
        </button>
      </div>
      {qr && (
        <figure className="site-qr">
          <QrView text={url} size={size} label="网页二维码" />
          {caption && <figcaption>{caption}</figcaption>}
        </figure>
      )}
    </div>
  );
}

// ---- Result line -----------------------------------------------------------------------------

export function PublishResultLine({ text, showToast, itemId }: { text: string; showToast: ShowToast; itemId?: string }) {
  const line = publishLine(text);
  if (!line) return null;
  let body: ReactNode;
  switch (line.kind) {
    case 'published':
      body = (
        <>
          <div className="site-result-head">
            <Icon name="check" size={14} />
            <span>已发布</span>
            <SiteLink url={line.url} showToast={showToast} />
          </div>
          <LinkTools url={line.url} size={128} caption="用手机扫码打开网页" />
        </>
      );
      break;
    case 'failed':
      body = (
        <div className="site-result-head">
          <Icon name="warning" size={14} />
          <span className="selectable">没发布成功：{line.text}</span>
        </div>
      );
      break;
    case 'deleted':
      body = <div className="site-result-head">{line.short ? `网站已删除 · ${line.short}` : '网站已删除'}</div>;
      break;
    case 'note':
      body = <div className="site-result-head quiet">{line.text}</div>;
      break;
  }
  return (
    <div className="site-result" data-item-ids={itemId}>
      {body}
    </div>
  );
}

// ---- Publish card ----------------------------------------------------------------------------

function useRunning(publisher: AskPublisher | null, ask: AskRecord): boolean {
  return useSyncExternalStore(
    (fn) => publisher?.subscribe(fn) ?? (() => {}),
    () => publisher?.isRunning(ask) ?? false,
  );
}

export interface PublishCardProps {
  ask: AskRecord;
  store: AssistantStore;
  showToast: ShowToast;
  /** For tests: where the check reads from. */
  sources?: CheckSources;
  publisher?: AskPublisher | null;
}

export function PublishCard({ ask, store, showToast, sources, publisher: given }: PublishCardProps) {
  const current = usePublisher();
  const publisher = given === undefined ? current : given;
  useSiteVersion();
  const running = useRunning(publisher, ask);
  const folder = store.threadCwd(ask.threadId) || store.get().draftCwd;
  const read = readPublishCall(ask.params.arguments, folder);
  const call = read.ok ? read.value : null;
  const unpublish = call?.action === 'unpublish';
  const needFiles = !unpublish;
  const check = useSiteCheck(call ? (unpublish ? null : call.target) : null, ask.threadId, needFiles, sources);
  const progress = useProgress(running);
  const complete = checkComplete(check, needFiles);
  const cancel = () => store.answer(ask, toolResult(CANCELLED_TEXT, true));
  const run = (options: PublishOptions) => {
    if (publisher) void publisher.publishAsk(ask, options);
    else showToast('发布还没准备好，稍后再试');
  };

  if (unpublish) {
    const site = check.site;
    return (
      <div className="ask-card site-card-ask" role="group">
        <div className="ask-title">
          <Icon name="globe" size={15} />
          <span>助手想删除这个会话的网站</span>
        </div>
        <div className="ask-body">
          <CheckLines check={check} needFiles={false} />
          {site && <SiteLink url={site.url} showToast={showToast} />}
          {site === null && check.siteError === null && <div>这个会话还没有发布过网站，不用删除。</div>}
          {site && <div className="site-warning">网页和收到的数据（报名、留言）都会删除，无法恢复。</div>}
          {running && <div className="quiet">正在删除网站…</div>}
        </div>
        <div className="ask-buttons">
          <button type="button" className="btn" disabled={running} onClick={cancel}>
            取消
          </button>
          {site ? (
            <button type="button" className="btn primary danger" disabled={running} onClick={() => run({ siteId: site.id })}>
              {running ? '正在删除…' : '删除网站'}
            </button>
          ) : (
            <button
              type="button"
              className="btn primary"
              disabled={running || site === undefined}
              onClick={() => store.answer(ask, toolResult(NOTHING_TO_DELETE_TEXT, true))}
            >
              知道了
            </button>
          )}
        </div>
      </div>
    );
  }

  const verb = check.site ? '更新' : '发布';
  const publicSets = call?.publicData ?? check.site?.public_sets ?? [];
  const privateSets = (check.prepared?.sets ?? []).filter((s) => !publicSets.includes(s));
  return (
    <div className="ask-card site-card-ask" role="group">
      <div className="ask-title">
        <Icon name="globe" size={15} />
        <span>助手想{verb}网页</span>
      </div>
      <div className="ask-body">
        <WhatWillPublish check={check} />
        <CheckLines check={check} needFiles />
        <SiteLine check={check} showToast={showToast} />
        {complete && publicSets.length > 0 && <div>访客也能看：{publicSets.join('、')}</div>}
        {complete && privateSets.length > 0 && <div>只有你能看：{privateSets.join('、')}</div>}
        {running && <ProgressLine progress={progress} verb={verb} />}
      </div>
      <div className="ask-buttons">
        <button type="button" className="btn" disabled={running} onClick={cancel}>
          取消
        </button>
        <button
          type="button"
          className="btn primary"
          disabled={!complete || running}
          onClick={() => run({ files: check.prepared?.files ?? null, publicData: publicSets })}
        >
          {running ? `正在${verb}…` : `${verb}网页`}
        </button>
      </div>
    </div>
  );
}
