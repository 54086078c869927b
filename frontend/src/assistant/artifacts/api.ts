// The artifact store's commands: thin wrappers over the bridge's `invoke`, beside the shape of
// a stored version, which is checked member by member before a view uses it.
import { invoke } from '../../lib/bridge.ts';

/** One kept version of a file, newest first in a list. */
export interface ArtifactVersion {
  id: string;
  /** When it was recorded (milliseconds). */
  at: number;
  size: number;
  mtime: number;
  label: string;
}

function checkVersion(raw: unknown): ArtifactVersion | null {
  if (!raw || typeof raw !== 'object') return null;
  const v = raw as Record<string, unknown>;
  const num = (x: unknown) => typeof x === 'number' && Number.isFinite(x) && x >= 0;
  if (typeof v.id !== 'string' || !num(v.at) || !num(v.size) || !num(v.mtime)) return null;
  return { id: v.id, at: v.at as number, size: v.size as number, mtime: v.mtime as number, label: typeof v.label === 'string' ? v.label : '' };
}

/** Stores a copy of each file as a new version (unchanged and too big files are skipped). */
export const artifactSnapshot = (paths: string[], label: string) => invoke<unknown>('artifact_snapshot', { paths, label });

/** The kept versions per path; a path without any is absent. */
export const artifactVersions = async (paths: string[]): Promise<Record<string, ArtifactVersion[]>> => {
  const raw = await invoke<unknown>('artifact_versions', { paths });
  const out: Record<string, ArtifactVersion[]> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [path, list] of Object.entries(raw as Record<string, unknown>)) {
    if (!Array.isArray(list)) continue;
    const versions = list.map(checkVersion).filter((v): v is ArtifactVersion => v !== null).slice(0, 5);
    if (versions.length > 0) out[path] = versions;
  }
  return out;
};

/** Opens a temporary copy of that version with its default application. */
export const artifactOpenVersion = (path: string, id: string) => invoke<null>('artifact_open_version', { path, id });

/** Writes that version back over the file; the current state is kept as a version first. */
export const artifactRestore = (path: string, id: string) => invoke<null>('artifact_restore', { path, id });
