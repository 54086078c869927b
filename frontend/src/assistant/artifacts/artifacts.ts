// The store side of artifacts: the derived list per conversation, the marks of what the user
// has seen (kept in local storage), the snapshots before scheduled runs and the panel flag.
import { assistantFileInfo } from '../api.ts';
import { markdownRenderer } from '../chat/markdownModule.ts';
import { mayLink, type LexedLinks } from '../files/model.ts';
import { readText, writeText } from '../prefs.ts';
import type { AssistantSnapshot, Item, ThreadState } from '../types.ts';
import { artifactSnapshot } from './api.ts';
import { deriveArtifacts, pathsOf, unseen, updateMarks, type Artifact, type Mark, type Marks } from './model.ts';

export const MARKS_KEY = 'virelo.artifacts.marks';
export const OPEN_KEY = 'virelo.artifacts.open';

/** What the artifacts need of the store. */
export interface ArtifactHost {
  get(): AssistantSnapshot;
  thread(id: string): ThreadState;
  threadCwd(id: string | null): string;
  looking(id: string): boolean;
  setArtifactState(partial: Partial<AssistantSnapshot>): void;
}

function checkMark(raw: unknown): Mark | null {
  if (!raw || typeof raw !== 'object') return null;
  const v = raw as Record<string, unknown>;
  const num = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);
  if (!num(v.mtime) || !num(v.seen)) return null;
  const m: Mark = { mtime: v.mtime, seen: v.seen };
  if (num(v.at)) m.at = v.at;
  if (v.fresh === true) m.fresh = true;
  if (typeof v.by === 'string') m.by = v.by;
  return m;
}

/** The stored marks of every conversation; unreadable text reads as none. */
export function readMarks(): Record<string, Marks> {
  let raw: unknown;
  try {
    raw = JSON.parse(readText(MARKS_KEY) ?? '{}');
  } catch {
    return {};
  }
  const out: Record<string, Marks> = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [tid, marks] of Object.entries(raw as Record<string, unknown>)) {
    if (!marks || typeof marks !== 'object' || Array.isArray(marks)) continue;
    const kept: Marks = {};
    for (const [path, m] of Object.entries(marks as Record<string, unknown>)) {
      const mark = checkMark(m);
      if (mark) kept[path] = mark;
    }
    out[tid] = kept;
  }
  return out;
}

export function readOpen(): boolean {
  return readText(OPEN_KEY) === '1';
}

const NO_LINKS: LexedLinks = { links: [], images: [] };
const LEXED_KEPT = 1000;

export class Artifacts {
  // Cached per item list object and folder: a transcript that did not change derives nothing.
  private readonly cache = new WeakMap<readonly Item[], { folder: string; list: Artifact[] }>();
  // Each answer's links, by its text: while one answer streams, the others are not read again.
  private readonly lexed = new Map<string, LexedLinks>();
  private lexerAsked = false;

  constructor(private readonly host: ArtifactHost) {
    host.setArtifactState({ artifactMarks: readMarks(), artifactsOpen: readOpen() });
  }

  private marks(threadId: string): Marks | undefined {
    return this.host.get().artifactMarks?.[threadId];
  }

  artifactsOf(threadId: string | null): Artifact[] {
    if (!threadId) return [];
    const items = this.host.thread(threadId).items;
    if (items.length === 0) return [];
    const folder = this.host.threadCwd(threadId);
    const hit = this.cache.get(items);
    if (hit && hit.folder === folder) return hit.list;
    const md = markdownRenderer.loaded();
    if (!md) {
      // The links need the Markdown lexer: once it is in, the views hear of it and ask again.
      if (!this.lexerAsked) {
        this.lexerAsked = true;
        void markdownRenderer.load().then(
          () => this.host.setArtifactState({}),
          () => {
            this.lexerAsked = false;
          },
        );
      }
      return deriveArtifacts(items, folder, () => NO_LINKS);
    }
    const list = deriveArtifacts(items, folder, (text) => this.links(text, md.markdownLinks));
    this.cache.set(items, { folder, list });
    return list;
  }

  private links(text: string, lex: (text: string) => LexedLinks): LexedLinks {
    if (!mayLink(text)) return NO_LINKS;
    const hit = this.lexed.get(text);
    if (hit) return hit;
    if (this.lexed.size >= LEXED_KEPT) this.lexed.clear();
    const links = lex(text);
    this.lexed.set(text, links);
    return links;
  }

  artifactPaths(threadId: string | null): string[] {
    if (!threadId) return [];
    return pathsOf(this.artifactsOf(threadId), this.marks(threadId));
  }

  artifactsUnseen(threadId: string | null): number {
    if (!threadId) return 0;
    const marks = this.marks(threadId) ?? {};
    return this.artifactsOf(threadId).filter((a) => !a.deleted && unseen(marks[a.path])).length;
  }

  /** Updates the marks from fresh file information; answers the paths marked at this refresh. */
  async refresh(threadId: string, by: string | null = null): Promise<string[]> {
    try {
      await markdownRenderer.load();
    } catch {
      // Without the lexer only the changed files are known; they are refreshed all the same.
    }
    const paths = this.artifactPaths(threadId);
    if (paths.length === 0) return [];
    let infos;
    try {
      infos = await assistantFileInfo(paths);
    } catch {
      return [];
    }
    const now = Date.now();
    const watching = this.host.looking(threadId) && this.host.get().artifactsOpen === true;
    const old = this.marks(threadId);
    const next = updateMarks(old, infos, now, watching, by);
    if (JSON.stringify(next) !== JSON.stringify(old ?? null)) this.save(threadId, next);
    return Object.entries(next)
      .filter(([, m]) => m.at === now)
      .map(([p]) => p);
  }

  async snapshot(threadId: string, label: string): Promise<void> {
    try {
      await markdownRenderer.load();
    } catch {
      // As in refresh.
    }
    const paths = this.artifactPaths(threadId);
    if (paths.length === 0) return;
    try {
      await artifactSnapshot(paths, label);
    } catch (e) {
      console.warn('artifact snapshot:', e);
    }
  }

  markSeen(threadId: string): void {
    const marks = this.marks(threadId);
    if (!marks || !Object.values(marks).some(unseen)) return;
    const next: Marks = {};
    for (const [p, m] of Object.entries(marks)) next[p] = { ...m, seen: m.mtime };
    this.save(threadId, next);
  }

  toggle(open?: boolean): void {
    const next = open ?? !this.host.get().artifactsOpen;
    this.host.setArtifactState({ artifactsOpen: next });
    writeText(OPEN_KEY, next ? '1' : '0');
  }

  private save(threadId: string, marks: Marks): void {
    const all = { ...(this.host.get().artifactMarks ?? {}), [threadId]: marks };
    this.host.setArtifactState({ artifactMarks: all });
    writeText(MARKS_KEY, JSON.stringify(all));
  }
}
