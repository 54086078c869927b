// The running publisher of the workspace and the signal that a conversation's site changed;
// the cards and the panel's site card subscribe here.
import { useSyncExternalStore } from 'react';
import type { AskRecord } from '../types.ts';
import type { PublishOptions } from './runner.ts';

/** What a publish card needs of the runner: the main window's own, or a session window's forwarder. */
export interface AskPublisher {
  publishAsk(ask: AskRecord, options?: PublishOptions): Promise<void>;
  isRunning(ask: AskRecord): boolean;
  subscribe(fn: () => void): () => void;
}

let publisher: AskPublisher | null = null;
let siteVersion = 0;
const listeners = new Set<() => void>();

function changed(): void {
  for (const fn of [...listeners]) fn();
}

export function setPublisher(p: AskPublisher | null): void {
  publisher = p;
  changed();
}

export const currentPublisher = () => publisher;

/** A publish or a delete finished: views of the site look it up again. */
export function siteChanged(): void {
  siteVersion += 1;
  changed();
}

export function useSiteVersion(): number {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => siteVersion,
  );
}

export function usePublisher(): AskPublisher | null {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => publisher,
  );
}
