// Small readers over the store's snapshot for the views. The views take the store as a prop
// (from the page's provider), so that one view can serve the main window and a session window.
import { useMemo, useSyncExternalStore } from 'react';
import { EMPTY_THREAD } from './store/index.ts';
import type { AssistantSnapshot, AssistantStore, ThreadState } from './types.ts';

const noStore = () => () => {};

/** The store's current snapshot (null without a store), kept up to date. */
export function useSnapshot(store: AssistantStore | null): AssistantSnapshot | null {
  const subscribe = useMemo(() => (store ? store.subscribe.bind(store) : noStore), [store]);
  return useSyncExternalStore(subscribe, () => (store ? store.get() : null));
}

// The one empty state, shared with the store so that identity checks agree.
export { EMPTY_THREAD };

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
