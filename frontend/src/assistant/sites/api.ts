// The native side of site publishing: preparing a page or folder, the service's sites and data,
// publishing with its upload progress, and deleting.
import { invoke, listen, type Unlisten } from '../../lib/bridge.ts';

export interface SiteFile {
  path: string;
  size: number;
}

export interface PreparedSite {
  folder: string;
  entry: string;
  link: string;
  files: SiteFile[];
  bytes: number;
  skipped: string[];
  sets: string[];
}

export interface Site {
  id: string;
  url: string;
  thread: string;
  public_sets: string[];
  disabled: boolean;
}

export interface PublishResult {
  id: string;
  url: string;
  files: number;
  bytes: number;
  public_sets: string[];
}

export interface Progress {
  done: number;
  total: number;
}

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function files(v: unknown): SiteFile[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((f) => {
    const o = obj(f);
    return typeof o.path === 'string' ? [{ path: o.path, size: count(o.size) }] : [];
  });
}

/** The native answer read field by field: a view never meets a missing list. */
export function preparedSite(v: unknown): PreparedSite {
  const o = obj(v);
  return {
    folder: text(o.folder),
    entry: text(o.entry) || 'index.html',
    link: text(o.link),
    files: files(o.files),
    bytes: count(o.bytes),
    skipped: texts(o.skipped),
    sets: texts(o.sets),
  };
}

/** The sites of the service's list that carry an id; the rest cannot be named to the service. */
export function siteList(v: unknown): Site[] {
  const list = obj(v).sites;
  if (!Array.isArray(list)) return [];
  return list.flatMap((s) => {
    const o = obj(s);
    if (typeof o.id !== 'string' || o.id === '') return [];
    return [{ id: o.id, url: text(o.url), thread: text(o.thread), public_sets: texts(o.public_sets), disabled: o.disabled === true }];
  });
}

export function publishResult(v: unknown): PublishResult {
  const o = obj(v);
  return { id: text(o.id), url: text(o.url), files: count(o.files), bytes: count(o.bytes), public_sets: texts(o.public_sets) };
}

export const sitePrepare = async (target: string) => preparedSite(await invoke('site_prepare', { target }));
export const siteListAll = async () => siteList(await invoke('site_list', {}));

/** The conversation's site, or null when it has none. */
export async function threadSite(threadId: string): Promise<Site | null> {
  return (await siteListAll()).find((s) => s.thread === threadId) ?? null;
}

export const siteData = (id: string, set: string | null, limit: number | null, before: string | null = null) =>
  invoke<unknown>('site_data', { id, set, limit, before });

export const siteDelete = (id: string) => invoke<null>('site_delete', { id });

export interface PublishArgs {
  thread: string | null;
  target: string;
  /** The sets visitors may read; null keeps the site's. */
  public: string[] | null;
  title: string | null;
  files: SiteFile[] | null;
}

export const sitePublish = async (args: PublishArgs) => publishResult(await invoke('site_publish', { ...args }));

/** Upload progress while a publish runs; the payload carries no ask, so every view takes it. */
export function onSiteProgress(handler: (p: Progress) => void): Promise<Unlisten> {
  return listen('site://progress', (e) => {
    const o = obj(e.payload);
    handler({ done: count(o.done), total: count(o.total) });
  });
}
