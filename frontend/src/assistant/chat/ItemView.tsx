import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { RunChip, TaskCardView, scheduledMessage } from '../tasks/TaskViews.tsx';
import { ExpertCardView } from '../experts/views.tsx';
import { assistantExportImage, openPath } from '../api.ts';
import { imageCache } from '../files/imageCache.ts';
import { isFileTarget, resolveTarget } from '../files/resolve.ts';
import { LocalImage } from '../files/LocalImage.tsx';
import { copyText } from '../../lib/clipboard.ts';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import { openUrl } from '../../lib/links.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import { shortModelLabel } from '../composer/models.ts';
import { clockTime, duration, usageTooltip } from './format.ts';
import { cut, serverLabel, toolLabel } from './labels.ts';
import { plainBlocks, type RenderedBlock } from './markdown.ts';
import { markdownRenderer } from './markdownModule.ts';
import type { BlockRenderer } from './markdownRender.ts';
import { useDeferred } from '../../lib/deferred.tsx';
import { choiceResultLine } from '../asks.ts';
import { PublishResultLine } from '../sites/views.tsx';
import { inlinePictures, toolDigest } from './digest.ts';
import { LocalPicture } from './LocalPicture.tsx';
import { PermissionCard } from '../engine/PermissionCard.tsx';
import { missingPane } from '../engine/permissions.ts';
import type { DynamicToolCallItem } from '../types.ts';
import { FileTiles } from '../files/FileTiles.tsx';
import { commandStatus, reasoningText, type ViewItem } from './steps.ts';


const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

const ABSOLUTE = /^(\/|~\/|[A-Za-z]:[\\/]|\\\\)/;

export interface ItemViewProps {
  item: ViewItem;
  debug: boolean;
  fromPhone: boolean;
  showToast: ShowToast;
  /** The conversation the item belongs to (cards rebuilt after a restart need it). */
  threadId?: string | null;
  /** The conversation's folder, against which the agent's relative paths are read. */
  folder?: string | null;
}

/**
 * Links in agent text are never followed by the web view: a web address opens in the user's
 * browser, anything else does nothing.
 */
export function onMarkdownClick(e: MouseEvent<HTMLElement>, showToast: ShowToast, folder: string | null = null): void {
  const target = e.target as Element | null;
  const picture = target?.closest?.('img[data-open]');
  if (picture) {
    const path = picture.getAttribute('data-open') ?? '';
    void openPath(path, false, showToast);
    return;
  }
  const save = target?.closest?.('button[data-save]') as HTMLButtonElement | null;
  if (save) {
    const path = save.getAttribute('data-save') ?? '';
    save.textContent = '…';
    assistantExportImage(path).then(
      (copy) => {
        save.textContent = '✓';
        save.title = `已保存到 ${copy}`;
      },
      () => {
        save.textContent = '!';
        save.title = '保存失败';
      },
    );
    return;
  }
  const link = target?.closest?.('a');
  if (!link) return;
  e.preventDefault();
  const href = link.getAttribute('data-href') ?? '';
  if (link.getAttribute('data-web') === '1') {
    openUrl(href).catch((err: unknown) => showToast(errorText(err)));
    return;
  }
  if (!isFileTarget(href)) return;
  const path = resolveTarget(href, folder);
  if (path === null) {
    showToast('这是网络共享上的路径，为了安全不直接打开。需要的话请自己在文件管理器里打开');
    return;
  }
  void openPath(path, false, showToast);
}

interface ShownBlock {
  block: RenderedBlock;
  /** The nodes this block put in: its own, or its items inside the list element it shares. */
  nodes: Node[];
  /** The list element of a list item's group. */
  listEl: Element | null;
}

function sameBlock(a: RenderedBlock, b: RenderedBlock): boolean {
  if (a.html !== b.html) return false;
  if (!a.list || !b.list) return a.list === b.list;
  return a.list.group === b.list.group && a.list.open === b.list.open && a.list.after === b.list.after;
}

function fragment(html: string): DocumentFragment {
  const t = document.createElement('template');
  t.innerHTML = html;
  return t.content;
}

/**
 * Brings the bubble's content up to the given blocks, keeping the nodes of blocks that did not
 * change: a growing answer then lays out only its last block again, and a picture or text
 * selection in a finished block stays as it is. The items of one list go into one list element,
 * as rendering the whole text would make them.
 */
function patchBlocks(root: HTMLElement, shown: ShownBlock[], blocks: RenderedBlock[]): ShownBlock[] {
  let same = 0;
  while (same < shown.length && same < blocks.length && sameBlock(shown[same]!.block, blocks[same]!)) same++;
  for (const old of shown.slice(same)) for (const node of old.nodes) node.parentNode?.removeChild(node);
  const next = shown.slice(0, same);
  for (const block of blocks.slice(same)) {
    const prev = next[next.length - 1];
    if (block.list && prev?.listEl && prev.block.list?.group === block.list.group) {
      const items = fragment(block.html);
      const nodes = [...items.childNodes];
      prev.listEl.append(items);
      const after = fragment(block.list.after);
      nodes.push(...after.childNodes);
      root.append(after);
      next.push({ block, nodes, listEl: prev.listEl });
      continue;
    }
    const html = block.list ? block.list.open + block.html + block.list.close + block.list.after : block.html;
    const content = fragment(html);
    const nodes = [...content.childNodes];
    const listEl = block.list ? content.firstElementChild : null;
    root.append(content);
    next.push({ block, nodes, listEl });
  }
  return next;
}

/** Replaces each local picture's placeholder with the picture and its save button. */
export function showLocalPictures(root: HTMLElement, folder: string | null): () => void {
  let gone = false;
  for (const ph of root.querySelectorAll<HTMLElement>('span.md-img-ph[data-path]')) {
    const path = resolveTarget(ph.getAttribute('data-path') ?? '', folder);
    if (path === null) {
      ph.classList.add('missing');
      continue;
    }
    imageCache.read(path).then(
      (url) => {
        if (gone || !ph.isConnected) return;
        const img = document.createElement('img');
        img.className = 'md-img';
        img.src = url;
        img.alt = ph.textContent?.replace(/^🖼 /, '') ?? '';
        img.title = '点击打开';
        img.setAttribute('data-open', path);
        const save = document.createElement('button');
        save.type = 'button';
        save.className = 'md-save';
        save.textContent = '⤓';
        save.title = '保存到「下载」文件夹';
        save.setAttribute('data-save', path);
        ph.replaceWith(img, save);
      },
      () => {
        if (!gone) ph.classList.add('missing');
      },
    );
  }
  return () => {
    gone = true;
  };
}

function AgentBubble({ item, showToast, folder }: { item: ViewItem; showToast: ShowToast; folder: string | null }) {
  // The store tells the views of streamed text at most every 100 ms, so each text renders as it comes.
  const text = str(item.text);
  const shownText = text;
  const md = useDeferred(markdownRenderer);
  const renderer = useRef<BlockRenderer | null>(null);
  if (md) renderer.current ??= new md.BlockRenderer();
  const blocks = useMemo(() => (md ? renderer.current!.render(shownText) : plainBlocks(shownText)), [shownText, md]);
  const bubble = useRef<HTMLDivElement>(null);
  const shownBlocks = useRef<ShownBlock[]>([]);
  useLayoutEffect(() => {
    if (bubble.current) shownBlocks.current = patchBlocks(bubble.current, shownBlocks.current, blocks);
  }, [blocks]);
  useEffect(() => (bubble.current ? showLocalPictures(bubble.current, folder) : undefined), [blocks, folder]);
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async () => {
    const ok = await copyText(text);
    setCopied(ok ? '已复制' : '复制失败');
    window.setTimeout(() => setCopied(null), 1500);
  };
  return (
    <div className="msg agent" data-item-ids={item.id}>
      <div ref={bubble} className="bubble md selectable" onClick={(e) => onMarkdownClick(e, showToast, folder)} />
      {text && (
        <button type="button" className="copy-btn" title="复制" aria-label="复制" onClick={() => void copy()}>
          <Icon name={copied === '已复制' ? 'check' : 'copy'} size={13} />
          {copied && <span>{copied}</span>}
        </button>
      )}
      {text && <FileTiles text={text} folder={folder} showToast={showToast} />}
    </div>
  );
}

function UserBubble({ item, fromPhone }: { item: ViewItem; fromPhone: boolean }) {
  const content = list(item.content).map(obj);
  const firstText = content.find((c) => c.type === 'text');
  const scheduled = firstText ? scheduledMessage(str(firstText.text)) : null;
  return (
    <div className="msg user">
      {scheduled && <RunChip name={scheduled.name} stamp={scheduled.stamp} />}
      {fromPhone && (
        <div className="from-phone" title="这条是在手机上发的（手机远程）">
          <Icon name="phone" size={12} />
          来自手机
        </div>
      )}
      <div className="bubble selectable">
        {content.map((c, i) => {
          if (c.type === 'text')
            return (
              <div key={i} className="user-text">
                {scheduled && c === firstText ? scheduled.body : str(c.text)}
              </div>
            );
          if (c.type === 'localImage') {
            const name = str(c.path).split(/[/\\]/).pop() ?? '';
            return <LocalPicture key={i} path={str(c.path)} alt={name} className="user-picture" />;
          }
          if (c.type === 'mention' && ABSOLUTE.test(str(c.path))) return <div key={i} className="mention">{str(c.path)}</div>;
          return null;
        })}
      </div>
    </div>
  );
}

function PublishLineView({ item, showToast }: { item: ViewItem; showToast: ShowToast }) {
  if (item.status === 'inProgress') return null;
  const text = (item as unknown as DynamicToolCallItem).contentItems?.find((c) => typeof c.text === 'string')?.text ?? '';
  return <PublishResultLine text={text} showToast={showToast} itemId={str(item.id)} />;
}

function ChoiceLine({ item }: { item: ViewItem }) {
  if (item.status === 'inProgress') return null;
  const line = choiceResultLine(item as unknown as DynamicToolCallItem);
  if (!line) return null;
  const body =
    line.kind === 'choice' ? (
      <>
        <span className="quiet">{line.lead} </span>
        <span className="choice-text">{line.text}</span>
      </>
    ) : (
      <span>{line.text}</span>
    );
  return (
    <div className="choice-line" data-item-ids={item.id}>
      <Icon name="check" size={14} />
      {body}
    </div>
  );
}

function Badge({ text, tone }: { text: string; tone?: string | undefined }) {
  return <span className={tone ? `badge ${tone}` : 'badge'}>{text}</span>;
}

function CommandCard({ item }: { item: ViewItem }) {
  const status = commandStatus(item);
  const command = str(item.command);
  const code = typeof item.exitCode === 'number' ? item.exitCode : null;
  const badge =
    status === 'running' ? '运行中' : status === 'declined' ? '已拒绝' : code !== null && code !== 0 ? `退出码 ${code}` : status === 'done' ? '完成' : '失败';
  const output = str(item.aggregatedOutput);
  const shown = output.length > 4000 ? `…${output.slice(-4000)}` : output;
  return (
    <div className="tool-card">
      <div className="tool-head">
        <span className="tool-kind">命令</span>
        <code className="tool-line" title={command}>
          {command}
        </code>
        <Badge text={badge} tone={status} />
      </div>
      {shown && <pre className="tool-output selectable">{shown}</pre>}
    </div>
  );
}

const KIND_LABELS: Record<string, string> = { add: '新增', delete: '删除', update: '修改' };

function FileCard({ item }: { item: ViewItem }) {
  const changes = list(item.changes).map(obj);
  const kind = (k: unknown) => (typeof k === 'string' ? KIND_LABELS[k] ?? k : KIND_LABELS[str(obj(k).type)] ?? str(obj(k).type));
  const status = item.status === 'inProgress' ? '运行中' : item.status === 'failed' ? '失败' : item.status === 'declined' ? '已拒绝' : '完成';
  return (
    <div className="tool-card">
      <div className="tool-head">
        <span className="tool-kind">文件</span>
        <span className="tool-line">
          {changes.map((c) => `${kind(c.kind)} ${str(c.path).split(/[/\\]/).pop()}`).join('，')}
        </span>
        <Badge text={status} />
      </div>
      <details className="tool-fold">
        <summary>查看改动</summary>
        <pre className="tool-output selectable">{changes.map((c) => str(c.diff)).join('\n')}</pre>
      </details>
    </div>
  );
}

const SUMMARY_ARGS = ['url', 'prompt', 'text', 'query', 'element', 'key', 'keys', 'app', 'bundle_id', 'name', 'path', 'output_path', 'filename', 'selector', 'ref', 'time'];

/** The argument summary of a tool card. */
export function argumentSummary(args: Record<string, unknown>): string {
  for (const k of SUMMARY_ARGS) {
    const v = args[k];
    if ((typeof v === 'string' && v.trim()) || typeof v === 'number') return cut(String(v), 90);
  }
  const plain = Object.entries(args)
    .filter(([, v]) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean')
    .map(([k, v]) => `${k}=${String(v)}`)
    .join('  ');
  return cut(plain, 90);
}

function McpCard({ item, showToast }: { item: ViewItem; showToast: ShowToast }) {
  const result = obj(item.result);
  const texts = list(result.content).map(obj).filter((c) => c.type === 'text').map((c) => str(c.text));
  const failed = item.status === 'failed' || result.isError === true;
  const badge = item.status === 'inProgress' ? str(item.progress) || '执行中' : failed ? '失败' : '完成';
  const error = str(obj(item.error).message);
  const raw = texts.join('\n');
  // A desktop tool fails with isError and a text result, not only with an error message.
  const failure = failed ? [error, ...texts].filter((t) => t !== '').join('\n') : '';
  const pane = failure !== '' ? missingPane(failure) : null;
  const fold = pane ? failure : raw;
  const digest = toolDigest(item.result);
  const inline = inlinePictures(digest);
  return (
    <div className="tool-card">
      <div className="tool-head">
        <span className="tool-kind">{serverLabel(str(item.server))}</span>
        <span className="tool-name" title={str(item.tool)}>
          {toolLabel(str(item.tool))}
        </span>
        <span className="tool-line">{argumentSummary(obj(item.arguments))}</span>
        <Badge text={badge} tone={failed ? 'failed' : undefined} />
      </div>
      {pane ? <PermissionCard error={failure} /> : error && <div className="tool-error">{error}</div>}
      {(digest.paths.length > 0 || inline.length > 0) && (
        <div className="tool-figures">
          {digest.paths.length > 0
            ? digest.paths.map((p, i) => (
                <LocalImage
                  key={p}
                  path={p}
                  inline={inline[i] ? `data:${inline[i]!.mimeType};base64,${inline[i]!.data}` : null}
                  showToast={showToast}
                />
              ))
            : inline.map((im, i) => <img key={i} className="tool-picture" src={`data:${im.mimeType};base64,${im.data}`} alt="" />)}
        </div>
      )}
      {fold && (
        <details className="tool-fold">
          <summary>{pane ? '原始报错' : '结果'}</summary>
          <pre className="tool-output selectable">{fold.length > 2000 ? fold.slice(-2000) : fold}</pre>
        </details>
      )}
    </div>
  );
}

function UsageLine({ item }: { item: ViewItem }) {
  const u = { milli: Number(item.milli) || 0, requests: Number(item.requests) || 0, tokens: Number(item.tokens) || 0 };
  const model = str(item.model);
  return (
    <div className="usage-line">
      <span title={model}>{shortModelLabel(model)}</span>
      <span title={usageTooltip(u)}>
        {' · 用时 '}
        {duration(Number(item.durationMs) || 0)}
        {' · '}
        {clockTime(Number(item.at) || 0)}
      </span>
    </div>
  );
}

/**
 * One transcript entry of kind "item". Kept from rendering again unless its own item changed,
 * so that a streaming answer redraws one bubble, not the whole conversation.
 */
export const ItemView = memo(function ItemView({ item, debug, fromPhone, showToast, threadId, folder = null }: ItemViewProps) {
  switch (item.type) {
    case 'userMessage':
      return <UserBubble item={item} fromPhone={fromPhone} />;
    case 'agentMessage':
      return <AgentBubble item={item} showToast={showToast} folder={folder} />;
    case 'dynamicToolCall':
      if (item.tool === 'ask_user') return <ChoiceLine item={item} />;
      if (item.tool === 'schedule_task')
        return <TaskCardView item={item as unknown as DynamicToolCallItem} threadId={threadId ?? null} />;
      if (item.tool === 'save_expert') return <ExpertCardView item={item as unknown as DynamicToolCallItem} threadId={threadId ?? null} />;
      if (item.tool === 'publish_web') return <PublishLineView item={item} showToast={showToast} />;
      return null;
    case '_usage':
      return <UsageLine item={item} />;
    case '_error':
      return <div className="msg-error selectable">{str(item.message)}</div>;
    case '_info':
      return <div className="msg-info selectable">{str(item.message)}</div>;
    case '_note':
      return <div className="quiet-line">{str(item.message)}</div>;
    case '_review':
      return <div className="quiet-line">🛡 {str(item.message)}</div>;
    default:
      break;
  }
  if (!debug) return null;
  switch (item.type) {
    case 'reasoning': {
      const text = reasoningText(item);
      if (!text) return null;
      return (
        <details className="thinking">
          <summary>思考过程</summary>
          <div className="selectable">{text}</div>
        </details>
      );
    }
    case 'commandExecution':
      return <CommandCard item={item} />;
    case 'fileChange':
      return <FileCard item={item} />;
    case 'mcpToolCall':
      return <McpCard item={item} showToast={showToast} />;
    case 'webSearch':
      return <div className="quiet-line">🔎 搜索网页…</div>;
    default:
      return null;
  }
});
