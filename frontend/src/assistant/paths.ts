// Folder paths of the projects list: normalising, merging, and repairing paths whose Chinese
// names were once read with the wrong encoding.
import { assistantPathKinds } from './api.ts';

const REPLACEMENT = '\uFFFD';

/** Trailing separators removed; a bare drive keeps its backslash; "/" stays "/". */
export function normalisePath(path: string): string {
  let p = path.replace(/[/\\]+$/, '');
  if (/^[A-Za-z]:$/.test(p)) p += '\\';
  if (p === '') p = path.slice(0, 1);
  return p;
}

/** The parent folder of a path ("" when it has none). */
export function parentPath(path: string): string {
  const p = normalisePath(path);
  const at = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  if (at < 0) return '';
  if (at === 0) return p.slice(0, 1);
  return p.slice(0, at);
}

export function baseName(path: string): string {
  const p = normalisePath(path);
  const at = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return at < 0 ? p : p.slice(at + 1);
}

/** Distinct normalised paths in order, without empty ones and those with U+FFFD. */
export function mergeProjects(...groups: readonly (readonly string[])[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const group of groups) {
    for (const raw of group) {
      if (typeof raw !== 'string' || raw === '' || raw.includes(REPLACEMENT)) continue;
      const p = normalisePath(raw);
      if (seen.has(p)) continue;
      seen.add(p);
      out.push(p);
    }
  }
  return out;
}

export function hasReplacement(path: string): boolean {
  return path.includes(REPLACEMENT);
}

/** The path's UTF-8 bytes read as GBK, when that decodes strictly and differs. */
export function gbkCandidate(path: string): string | null {
  try {
    const decoded = new TextDecoder('gbk', { fatal: true }).decode(new TextEncoder().encode(path));
    return decoded !== path ? decoded : null;
  } catch {
    return null;
  }
}

/**
 * Looks up the non-ASCII paths and finds, for those reported missing, a GBK reading that is an
 * existing folder. Paths with U+FFFD are dropped. The answer maps each changed path to its
 * replacement, or to null when it is dropped.
 */
export async function repairPaths(paths: readonly string[]): Promise<Map<string, string | null>> {
  const out = new Map<string, string | null>();
  for (const p of paths) if (hasReplacement(p)) out.set(p, null);
  const suspect = [...new Set(paths.filter((p) => /[^\x00-\x7f]/.test(p) && !hasReplacement(p)))];
  if (suspect.length === 0) return out;
  const kinds = await assistantPathKinds(suspect);
  const missing = suspect.filter((_p, i) => kinds[i]?.kind === 'missing');
  for (const p of missing) {
    const candidate = gbkCandidate(p);
    if (candidate === null) continue;
    const [entry] = await assistantPathKinds([candidate]);
    if (entry?.kind === 'folder') out.set(p, candidate);
  }
  return out;
}
