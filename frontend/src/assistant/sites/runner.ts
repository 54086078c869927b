// Publishing for the agent's calls: the immediate answers of both tools and the runner that
// carries out a confirmed publish_web ask. One run per ask; every view of the ask hears when it
// starts and stops.
import { resolveTarget } from '../files/resolve.ts';
import type { AskRecord } from '../types.ts';
import { siteData, siteDelete, sitePublish, threadSite, type Site, type SiteFile } from './api.ts';
import {
  DATA_TOOL,
  NO_SITE_TEXT,
  NOTHING_TO_DELETE_TEXT,
  PUBLISH_TOOL,
  SCHEDULED_PUBLISH_TEXT,
  deletedText,
  failedText,
  publishedText,
  readDataArgs,
  readPublishArgs,
  siteUrl,
  toolResult,
  type PublishArgsRead,
  type Read,
} from './tool.ts';

type Json = Record<string, unknown>;

/** What the runner needs of the store and the native side; the tests give their own. */
export interface SitesHost {
  answer(ask: AskRecord, result: unknown): void;
  /** The conversation's folder, else the draft folder. */
  folderOf(threadId: string): string;
  scheduled(threadId: string): boolean;
  threadSite(threadId: string): Promise<Site | null>;
  siteData: typeof siteData;
  siteDelete: typeof siteDelete;
  sitePublish: typeof sitePublish;
  /** A publishing call of this conversation completed: the panel looks at its site again. */
  published(threadId: string): void;
}

export const nativeSites = { threadSite, siteData, siteDelete, sitePublish };

export interface PublishOptions {
  siteId?: string | null;
  files?: SiteFile[] | null;
  publicData?: string[] | null;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface PublishCall extends PublishArgsRead {
  /** The folder resolved against the conversation's folder; null for a network share. */
  target: string | null;
}

/** The call's arguments read, and its folder resolved as link targets are. */
export function readPublishCall(args: unknown, folder: string): Read<PublishCall> {
  const read = readPublishArgs(args);
  if (!read.ok) return read;
  const target = read.value.folder === '' ? null : resolveTarget(read.value.folder, folder || null);
  return { ok: true, value: { ...read.value, target } };
}

export class Publisher {
  private readonly running = new Map<AskRecord, Promise<void>>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly host: SitesHost) {}

  isRunning(ask: AskRecord): boolean {
    return this.running.has(ask);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  /** publish_web: null when the call waits for the user as an ask. */
  onPublishCall(threadId: string, params: Json): unknown {
    const read = readPublishCall(params.arguments, this.host.folderOf(threadId));
    if (!read.ok) return toolResult(read.message, false);
    if (this.host.scheduled(threadId)) return toolResult(SCHEDULED_PUBLISH_TEXT, false);
    return null;
  }

  /** web_data, answered at once. */
  async onDataCall(threadId: string, params: Json): Promise<unknown> {
    const read = readDataArgs(params.arguments);
    if (!read.ok) return toolResult(read.message, false);
    const { collection, limit, site } = read.value;
    try {
      const id = site ?? (await this.host.threadSite(threadId))?.id ?? null;
      if (id === null) return toolResult(NO_SITE_TEXT, false);
      const data = await this.host.siteData(id, collection, collection === null ? null : limit, null);
      return toolResult(JSON.stringify(data), true);
    } catch (e) {
      return toolResult(`没读到：${message(e)}`, false);
    }
  }

  /** Runs the confirmed ask; a second call while it runs gets the running one. */
  publishAsk(ask: AskRecord, options: PublishOptions = {}): Promise<void> {
    const now = this.running.get(ask);
    if (now) return now;
    const run = this.run(ask, options).finally(() => {
      this.running.delete(ask);
      this.changed();
    });
    this.running.set(ask, run);
    this.changed();
    return run;
  }

  private async run(ask: AskRecord, options: PublishOptions): Promise<void> {
    let result: unknown;
    try {
      result = await this.outcome(ask, options);
    } catch (e) {
      result = toolResult(failedText(message(e)), false);
    }
    this.host.answer(ask, result);
    this.host.published(ask.threadId);
  }

  private async outcome(ask: AskRecord, options: PublishOptions): Promise<unknown> {
    const read = readPublishCall(ask.params.arguments, this.host.folderOf(ask.threadId));
    if (!read.ok) return toolResult(read.message, false);
    const call = read.value;
    if (call.action === 'unpublish') {
      const site = options.siteId ? { id: options.siteId, url: siteUrl(options.siteId) } : await this.host.threadSite(ask.threadId);
      if (!site) return toolResult(NOTHING_TO_DELETE_TEXT, true);
      await this.host.siteDelete(site.id);
      return toolResult(deletedText(site.url || siteUrl(site.id)), true);
    }
    if (call.target === null) throw new Error('网络共享上的文件夹不能发布');
    const published = await this.host.sitePublish({
      thread: ask.threadId,
      target: call.target,
      // Neither given: null, so the service keeps the site's public sets.
      public: options.publicData ?? call.publicData ?? null,
      title: call.title,
      files: options.files ?? null,
    });
    return toolResult(publishedText(published), true);
  }
}

export const SITE_TOOLS = [PUBLISH_TOOL, DATA_TOOL] as const;
