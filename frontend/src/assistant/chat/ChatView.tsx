import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { LiveView } from '../live/LiveView.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { AppMark } from '../../lib/AppMark.tsx';
import { AskCards } from '../asks/AskCards.tsx';
import { Composer } from '../composer/Composer.tsx';
import type { AssistantStore } from '../types.ts';
import { threadOf, useSnapshot } from '../useAssistant.ts';
import { dayLine } from './format.ts';
import { ItemView } from './ItemView.tsx';
import { Dots, WorkingMeter } from './Meter.tsx';
import { groupItems, type ViewItem } from './steps.ts';
import { StepsBlock } from './StepsBlock.tsx';
import { ExpertGrid, hintName } from '../experts/views.tsx';
import './chat.css';

// Within this distance of the bottom the transcript follows new content; further up, the
// reader's position is theirs.
const STICK_PX = 40;

// A long conversation opens with its last entries (more than a tall window shows: 24 one-line
// answers fill 1,200 pixels) and gains the earlier ones a slice a frame, so that its end shows at
// once instead of after every entry's Markdown is rendered, and no frame renders more than a
// short slice. Each entry of the first slice is on the way to a reopened conversation's first
// paint.
const FIRST_ENTRIES = 24;
const MORE_ENTRIES = 80;

/** How many of the last `total` entries to render; grows to all of them after the first paint. */
function useShownCount(total: number, key: string | null): number {
  const [state, setState] = useState({ key, count: FIRST_ENTRIES });
  const count = state.key === key ? state.count : FIRST_ENTRIES;
  if (state.key !== key) setState({ key, count: FIRST_ENTRIES });
  useEffect(() => {
    if (count >= total || typeof requestAnimationFrame !== 'function') return;
    const frame = requestAnimationFrame(() => setState((s) => (s.key === key ? { key, count: s.count + MORE_ENTRIES } : s)));
    return () => cancelAnimationFrame(frame);
  }, [count, total, key]);
  return typeof requestAnimationFrame === 'function' ? count : total;
}

export interface ChatViewProps {
  store: AssistantStore;
  showToast: ShowToast;
}

export function ChatView({ store, showToast }: ChatViewProps) {
  const snap = useSnapshot(store)!;
  const id = snap.activeId;
  const thread = threadOf(snap, id);
  const items = thread.items as unknown as ViewItem[];
  const allEntries = useMemo(() => groupItems(items, snap.debug), [items, snap.debug]);
  const shownCount = useShownCount(allEntries.length, id);
  const skipped = Math.max(0, allEntries.length - shownCount);
  const entries = skipped > 0 ? allEntries.slice(skipped) : allEntries;
  const asksWaiting = thread.asks.length > 0;

  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
  };
  // A newly opened conversation starts at its end.
  useLayoutEffect(() => {
    stick.current = true;
  }, [id]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [thread.items, thread.asks, id, skipped]);

  const last = entries[entries.length - 1];
  const liveBlockLast = thread.busy && last?.kind === 'steps';
  const empty = items.length === 0 && !asksWaiting;

  let emptyTitle = '我们要做什么？';
  if (id !== null) emptyTitle = '这个会话还没有内容';
  else if (hintName(snap) !== null) emptyTitle = `交给「${hintName(snap)}」——要做什么？`;

  return (
    <div className="chat">
      <div className="chat-scroll" ref={scroller} onScroll={onScroll}>
        <div className="chat-inner">
          {empty ? (
            <div className="chat-empty">
              <AppMark />
              <div className="chat-empty-title">{emptyTitle}</div>
              <div className="chat-empty-hint">
                它能在项目目录里读写文件、运行命令、用浏览器打开网页、操作本机应用、生成图片。需要权限的动作会先问你。
              </div>
              <ExpertGrid store={store} />
            </div>
          ) : (
            <>
              {thread.startedAt !== null && <div className="day-line">{dayLine(thread.startedAt)}</div>}
              {entries.map((entry, i) =>
                entry.kind === 'steps' ? (
                  <StepsBlock
                    key={entry.key}
                    items={entry.items}
                    live={thread.busy && i === entries.length - 1}
                    asksWaiting={asksWaiting}
                    usage={thread.turnUsage}
                    showToast={showToast}
                  />
                ) : (
                  <ItemView
                    key={entry.item.id}
                    item={entry.item}
                    debug={snap.debug}
                    fromPhone={snap.fromPhone[entry.item.id] === true}
                    showToast={showToast}
                    threadId={id}
                    folder={id ? store.threadCwd(id) : null}
                  />
                ),
              )}
            </>
          )}
          <AskCards store={store} snap={snap} asks={thread.asks} approvals={thread.approvals} qr={thread.qr} showToast={showToast} />
          {thread.busy && !asksWaiting && !liveBlockLast && (
            <div className="working-line">
              <Dots />
              <span>工作中</span>
              <WorkingMeter usage={thread.turnUsage} />
            </div>
          )}
        </div>
      </div>
      <LiveView key={id ?? ''} frames={thread.frames} live={thread.busy && !asksWaiting} />
      <Composer store={store} snap={snap} thread={thread} showToast={showToast} />
    </div>
  );
}
