// How views reach the one assistant store of the page: through a context, read with
// useSyncExternalStore so that a view renders again only when the part it selects changes
// identity (the store replaces its snapshot whole and keeps unchanged parts).
import { createContext, useContext, useSyncExternalStore } from 'react';
import type { AssistantSnapshot, AssistantStore, ThreadState } from './types.ts';

export const AssistantContext = createContext<AssistantStore | null>(null);

/** The page's assistant store, or null where none exists (before it is created). */
export function useAssistantStore(): AssistantStore | null {
  return useContext(AssistantContext);
}

const noStore = () => () => {};

/** The store's current snapshot (null without a store), kept up to date. */
export function useSnapshot(store: AssistantStore | null): AssistantSnapshot | null {
  return useSyncExternalStore(
    store ? store.subscribe.bind(store) : noStore,
    () => (store ? store.get() : null),
  );
}

export const EMPTY_THREAD: ThreadState = Object.freeze({
  items: [],
  asks: [],
  busy: false,
  turnId: null,
  loaded: false,
  startedAt: null,
  approvals: 0,
  turnUsage: null,
  unread: false,
  frames: [],
  qr: {},
  desktopStopped: false,
}) as ThreadState;

/** The state of a conversation, or the empty one for a new chat or an unknown id. */
export function threadOf(snap: AssistantSnapshot, id: string | null): ThreadState {
  return (id !== null && snap.threadStates[id]) || EMPTY_THREAD;
}

/** The display name of a conversation: its name, else its preview's first line (28), else 新聊天. */
export function displayName(t: { name: string | null; preview: string } | undefined): string {
  if (!t) return '新聊天';
  const name = t.name?.trim();
  if (name) return name;
  const first = (t.preview.split('\n')[0] ?? '').trim();
  if (!first) return '新聊天';
  if (first.length <= 28) return first;
  let end = 28;
  const code = first.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return `${first.slice(0, end)}…`;
}
