// The handle the expert views reach the running workspace's experts through.
import { useSyncExternalStore } from 'react';
import type { Experts } from './experts.ts';

let current: Experts | null = null;
const listeners = new Set<() => void>();

export function experts(): Experts | null {
  return current;
}
export function setExperts(e: Experts | null): void {
  current = e;
  for (const l of [...listeners]) l();
}
function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
export function useExperts(): Experts | null {
  return useSyncExternalStore(subscribe, experts, experts);
}
