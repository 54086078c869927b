// Artifacts, the files the assistant produced in a conversation: derived from the transcript,
// tracked by marks of what the user has seen, and described in one status line.
import type { FileInfo } from '../api.ts';
import { baseName, fileLinks, type LexedLinks } from '../files/model.ts';
import { resolveTarget } from '../files/resolve.ts';
import type { ArtifactMark, Item } from '../types.ts';

export interface Artifact {
  path: string;
  name: string;
  kind: 'delivered' | 'edited';
  firstItem: string;
  lastItem: string;
  order: number;
  deleted: boolean;
}

/** What the store keeps per file: its last recorded mtime, the one seen, and who made it when. */
export type Mark = ArtifactMark;

export type Marks = Record<string, Mark>;

export const ARTIFACT_PATHS_CAP = 300;

type Lexer = (text: string) => LexedLinks;

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
}

/** The artifacts of a transcript, latest first. */
export function deriveArtifacts(items: readonly Item[], folder: string | null, lex: Lexer): Artifact[] {
  const byPath = new Map<string, Artifact>();
  const name = (path: string, kind: Artifact['kind'], item: string, order: number, deleted: boolean) => {
    const resolved = resolveTarget(path, folder);
    if (resolved === null || resolved === '') return;
    const a = byPath.get(resolved);
    if (!a) {
      byPath.set(resolved, { path: resolved, name: baseName(resolved), kind, firstItem: item, lastItem: item, order, deleted });
      return;
    }
    a.lastItem = item;
    a.order = order;
    a.deleted = deleted;
    if (kind === 'delivered') a.kind = 'delivered';
  };
  items.forEach((raw, order) => {
    const item = raw as unknown as Record<string, unknown>;
    const id = typeof item.id === 'string' ? item.id : '';
    if (item.type === 'agentMessage' && typeof item.text === 'string') {
      for (const { target } of fileLinks(lex(item.text))) name(target, 'delivered', id, order, false);
    } else if (item.type === 'fileChange' && Array.isArray(item.changes)) {
      for (const c of item.changes.map(obj)) {
        if (typeof c.path !== 'string') continue;
        const kind = typeof c.kind === 'string' ? { type: c.kind } : obj(c.kind);
        const type = typeof kind.type === 'string' ? kind.type : 'update';
        const move = typeof kind.move_path === 'string' && kind.move_path !== '' ? kind.move_path : null;
        if (move) {
          name(c.path, 'edited', id, order, true);
          name(move, 'edited', id, order, false);
        } else name(c.path, 'edited', id, order, type === 'delete');
      }
    }
  });
  return [...byPath.values()].sort((a, b) => b.order - a.order);
}

/** The paths to look at: the artifacts not deleted, then every marked path; at most 300. */
export function pathsOf(artifacts: readonly Artifact[], marks: Marks | undefined): string[] {
  const out = new Set<string>();
  for (const a of artifacts) if (!a.deleted) out.add(a.path);
  for (const p of Object.keys(marks ?? {})) out.add(p);
  return [...out].slice(0, ARTIFACT_PATHS_CAP);
}

export function unseen(mark: Mark | undefined): boolean {
  return mark !== undefined && mark.seen < mark.mtime;
}

/**
 * The marks after a look at fresh file information. Files present when tracking began count as
 * seen and carry no time; later new files are generated, changed ones updated.
 */
export function updateMarks(
  old: Marks | undefined,
  infos: readonly FileInfo[],
  now: number,
  watching: boolean,
  by: string | null,
): Marks {
  const absent = old === undefined && by === null;
  const next: Marks = { ...(old ?? {}) };
  for (const info of infos) {
    if (info.mtime === undefined || info.kind === 'missing' || info.kind === 'denied') continue;
    const mtime = info.mtime;
    const mark = absent ? undefined : next[info.path];
    if (!mark) {
      const m: Mark = { mtime, seen: absent || watching ? mtime : 0 };
      if (!absent) {
        m.at = now;
        m.fresh = true;
        if (by !== null) m.by = by;
      }
      next[info.path] = m;
    } else if (mtime > mark.mtime) {
      const m: Mark = { mtime, seen: watching ? mtime : mark.seen, at: now };
      if (by !== null) m.by = by;
      next[info.path] = m;
    }
  }
  return next;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** "今天 HH:MM", "昨天 HH:MM" or "M月D日 HH:MM". */
export function timeText(ms: number, now = Date.now()): string {
  const d = new Date(ms);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const same = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (same(d, new Date(now))) return `今天 ${hm}`;
  if (same(d, new Date(now - 86_400_000))) return `昨天 ${hm}`;
  return `${d.getMonth() + 1}月${d.getDate()}日 ${hm}`;
}

export function statusLine(a: Artifact, info: FileInfo | undefined, mark: Mark | undefined, now = Date.now()): string {
  if (a.deleted) return '助手把它删了';
  if (info?.kind === 'missing') return '文件不在了（可能被删了或挪走了）';
  if (info?.kind === 'denied') return '没有权限读这个文件';
  if (mark?.at !== undefined) return `${timeText(mark.at, now)} ${mark.by ? `由定时任务「${mark.by}」` : ''}${mark.fresh ? '生成' : '更新'}`;
  if (info?.mtime !== undefined) return `${timeText(info.mtime, now)} 修改`;
  return '';
}
