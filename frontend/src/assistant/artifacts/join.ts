// Artifacts joined to the assistant store of the main window: the store's operations on
// produced files go to one Artifacts object over the store.
import type { AssistantStore } from '../types.ts';
import { Artifacts } from './artifacts.ts';

export function joinArtifacts(store: AssistantStore): { artifacts: Artifacts; stop: () => void } {
  const artifacts = new Artifacts(store);
  store.attachArtifacts({
    artifactsOf: (tid) => artifacts.artifactsOf(tid),
    artifactsUnseen: (tid) => artifacts.artifactsUnseen(tid),
    artifactPaths: (tid) => artifacts.artifactPaths(tid),
    refresh: (tid, by) => artifacts.refresh(tid, by),
    snapshot: (tid, label) => artifacts.snapshot(tid, label),
    markSeen: (tid) => artifacts.markSeen(tid),
    toggle: (open) => artifacts.toggle(open),
  });
  return { artifacts, stop: () => store.attachArtifacts(null) };
}
