// How views reach the page's one assistant store: boot.tsx creates it and provides it here.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { AssistantSnapshot, AssistantStore } from './types.ts';

const AssistantContext = createContext<AssistantStore | null>(null);

export function AssistantProvider({ store, children }: { store: AssistantStore | null; children: ReactNode }) {
  return <AssistantContext.Provider value={store}>{children}</AssistantContext.Provider>;
}

/** The page's store; null where the page has none (a session window, or a test without one). */
export function useAssistantStore(): AssistantStore | null {
  return useContext(AssistantContext);
}

function noSubscription(): () => void {
  return () => {};
}

/**
 * The store's snapshot, rendering again on every change; null without a store. Views that need
 * only a part compare members by identity (unchanged thread states keep theirs).
 */
export function useAssistantSnapshot(): AssistantSnapshot | null {
  const store = useAssistantStore();
  return useSyncExternalStore(store ? store.subscribe : noSubscription, () => (store ? store.get() : null));
}
