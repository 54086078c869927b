// The running publisher of the workspace and the signal that a conversation's site changed;
// the cards and the panel's site card subscribe here.
import { useSyncExternalStore } from 'react';
import type { Publisher } from './runner.ts';

let publisher: Publisher | null = null;
let siteVersion = 0;
const listeners = new Set<() => void>();

function changed(): void {
  for (const fn of [...listeners]) fn();
}

export function setPublisher(p: Publisher | null): void {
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

export function usePublisher(): Publisher | null {
  return useSyncExternalStore(
    (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    () => publisher,
  );
}
