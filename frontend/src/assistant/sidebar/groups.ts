// The conversations of the sidebar, grouped by their working folder.

export interface GroupThread {
  id: string;
  cwd: string;
}

/** Trailing separators off; a bare drive letter keeps its backslash; never empty. */
export function normalizePath(path: string): string {
  let p = path.replace(/[/\\]+$/, '');
  if (/^[A-Za-z]:$/.test(p)) p += '\\';
  if (!p) p = path.slice(0, 1);
  return p;
}

export interface FolderGroup<T> {
  path: string;
  threads: T[];
  project: boolean;
}

/**
 * Every project first, in order and even when empty, then folders that are not projects in
 * the order they first appear. A folder that did not decode (U+FFFD) counts as the default one
 * when that is known.
 */
export function folderGroups<T extends GroupThread>(
  threads: readonly T[],
  projects: readonly string[],
  defaultFolder: string | null,
): FolderGroup<T>[] {
  const groups = new Map<string, FolderGroup<T>>();
  for (const p of projects) {
    const key = normalizePath(p);
    if (!groups.has(key)) groups.set(key, { path: key, threads: [], project: true });
  }
  for (const t of threads) {
    let key = normalizePath(t.cwd);
    // Without a known default folder it stays listed under the folder as it reads.
    if (key.includes('\uFFFD') && defaultFolder) key = normalizePath(defaultFolder);
    let g = groups.get(key);
    if (!g) {
      g = { path: key, threads: [], project: false };
      groups.set(key, g);
    }
    g.threads.push(t);
  }
  return [...groups.values()];
}

/** "默认工作区" for the default folder, else the last component. */
export function folderDisplayName(path: string, defaultFolder: string | null): string {
  if (defaultFolder && normalizePath(path) === normalizePath(defaultFolder)) return '默认工作区';
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.split(/[/\\]/).pop() || path;
}

/** The row's age: 刚刚, {m}分钟, {h}小时, {d}天, {w}周, else {month}/{day}. */
export function rowTime(updatedAtSeconds: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.floor(nowMs / 1000 - updatedAtSeconds));
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)}分钟`;
  if (s < 86400) return `${Math.floor(s / 3600)}小时`;
  const days = Math.floor(s / 86400);
  if (days < 7) return `${days}天`;
  if (days < 35) return `${Math.floor(days / 7)}周`;
  const d = new Date(updatedAtSeconds * 1000);
  return `${d.getMonth() + 1}/${d.getDate()}`;
}

/** When the row's age text next changes, in ms from now. */
export function rowTimeChange(updatedAtSeconds: number, nowMs: number): number | null {
  const s = nowMs / 1000 - updatedAtSeconds;
  if (s < 60) return (60 - s) * 1000;
  if (s < 3600) return (60 - (s % 60)) * 1000;
  if (s < 86400) return (3600 - (s % 3600)) * 1000;
  if (s < 35 * 86400) return (86400 - (s % 86400)) * 1000;
  return null;
}
