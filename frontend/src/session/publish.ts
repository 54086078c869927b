// A session window's publish cards run their publish in the main window: the runner there
// uploads and answers the ask, and the answer comes back through the mirror.
import type { AskRecord } from '../assistant/types.ts';
import type { PublishOptions } from '../assistant/sites/runner.ts';
import { setPublisher, type AskPublisher } from '../assistant/sites/state.ts';
import type { ReplicaStore } from './replica.ts';

/** The forwarder a session window's cards use; a run counts until its ask leaves the mirror. */
export function forwardingPublisher(store: ReplicaStore): AskPublisher & { stop(): void } {
  // Keyed by the ask's key: the mirror rebuilds its ask objects whenever the list changes.
  const running = new Map<AskRecord['key'], Promise<void>>();
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const fn of [...listeners]) fn();
  };
  const present = (key: AskRecord['key']) => store.thread(store.tid).asks.some((a) => a.key === key);
  const unsubscribe = store.subscribe(() => {
    let gone = false;
    for (const key of [...running.keys()]) {
      if (!present(key)) {
        running.delete(key);
        gone = true;
      }
    }
    if (gone) changed();
  });
  return {
    publishAsk(ask: AskRecord, options: PublishOptions = {}): Promise<void> {
      const now = running.get(ask.key);
      if (now) return now;
      const run = store.publishAsk(ask, options).then((started) => {
        // A refused hand-over leaves the card as it was, to be tried again.
        if (!started && running.delete(ask.key)) changed();
      });
      running.set(ask.key, run);
      changed();
      return run;
    },
    isRunning: (ask: AskRecord) => running.has(ask.key),
    subscribe(fn: () => void) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    stop: unsubscribe,
  };
}

/** Makes the window's publish cards forward to the main window until the returned stop. */
export function forwardPublishing(store: ReplicaStore): () => void {
  const publisher = forwardingPublisher(store);
  setPublisher(publisher);
  return () => {
    publisher.stop();
    setPublisher(null);
  };
}
