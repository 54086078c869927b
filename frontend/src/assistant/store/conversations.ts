import { errorText } from '../../lib/errors.ts';
import { mark } from '../../lib/marks.ts';
import { assistantTitle, collectPageGarbage } from '../api.ts';
import { AppServerClient } from '../client.ts';
import { threadListParams } from '../catalogue.ts';
import { usageRecords } from '../models.ts';
import { hasReplacement } from '../paths.ts';
import { cleanTitle, cutUtf16 } from '../title.ts';
import type { Item, ThreadSummary } from '../types.ts';
import { NOT_READY, obj, str, num } from './shared.ts';
import { StoreBase } from './base.ts';

// Conversations whose items the page keeps besides the open one. A long conversation holds tens
// of megabytes in the page once shown; one opened longer ago than these gives its items back and
// is asked of the agent again when it is opened next, as on its first open.
export const KEPT_CONVERSATIONS = 3;

// After the open conversation changes (and its items are in), the page asks its engine to
// collect once the switch has settled: the transcript left behind (its DOM and its script
// objects) and any items let go are garbage, which an idle page would otherwise hold. Later
// switches within the wait move it on, so a collection never runs while a newly opened
// transcript is still being laid out. A switch to the empty chat asks for a thorough one: the
// page shows next to nothing then, and the code compiled for long transcripts and the engine's
// caches are most of what it still holds; after opening a conversation they are what the next
// open reuses.
export const COLLECT_AFTER_SWITCH_MS = 2000;

export abstract class ConversationsStore extends StoreBase {
  // Opened conversations, the latest first.
  protected recentlyOpened: string[] = [];
  // Conversations whose items were let go: their rows stay in the sidebar.
  protected readonly released = new Set<string>();
  private collectTimer: ReturnType<typeof setTimeout> | null = null;

  // ---- Conversations -------------------------------------------------------------------------

  refreshThreads(): Promise<void> {
    return this.listThreads();
  }

  protected override async listThreads(timeoutMs?: number): Promise<void> {
    const client = this.client;
    if (!client) return;
    const options = timeoutMs === undefined ? {} : { timeoutMs };
    const res = obj(await client.request('thread/list', threadListParams(), options));
    if (this.client !== client) return;
    const data = Array.isArray(res.data) ? (res.data as unknown[]) : [];
    const listed: ThreadSummary[] = data
      .map(obj)
      .filter((t) => typeof t.id === 'string')
      .map((t) => ({
        id: t.id as string,
        name: str(t.name),
        preview: str(t.preview) ?? '',
        cwd: str(t.cwd) ?? '',
        updatedAt: num(t.updatedAt) ?? 0,
      }));
    const ids = new Set(listed.map((t) => t.id));
    const kept = this.snap.threads.filter((t) => !ids.has(t.id) && (this.thread(t.id).loaded || this.released.has(t.id)));
    const threads = [...listed, ...kept].sort((a, b) => b.updatedAt - a.updatedAt);
    this.set({ threads, projects: this.mergedProjects(this.snap.status, threads) });
  }

  async openThread(id: string): Promise<void> {
    this.set({ activeId: id, attachments: [], skillHint: null });
    this.setThread(id, (s) => (s.unread ? { ...s, unread: false } : s));
    this.markTaskResultsSeen(id);
    this.releaseOlder(id);
    try {
      const cwd = await this.loadThread(id);
      if (this.snap.activeId === id && cwd !== '' && !hasReplacement(cwd)) this.set({ draftCwd: cwd });
    } catch (e) {
      this.showToast(`打开会话失败：${errorText(e)}`);
    } finally {
      this.collectAfterSwitch(false);
    }
  }

  loadThread(id: string): Promise<string> {
    if (this.thread(id).loaded) return Promise.resolve(this.threadCwd(id));
    if (!this.client) return Promise.reject(new Error(NOT_READY));
    return this.resume(id);
  }

  protected resume(id: string): Promise<string> {
    const pending = this.loading.get(id);
    if (pending) return pending;
    const client = this.client;
    if (!client) return Promise.reject(new Error(NOT_READY));
    const run = (async () => {
      mark('assistant:resume-asked');
      const res = obj(await client.request('thread/resume', { threadId: id }));
      mark('assistant:resume-answered');
      if (this.client !== client) throw new Error(NOT_READY);
      this.live.add(id);
      const thread = obj(res.thread);
      const turns = Array.isArray(thread.turns) ? (thread.turns as unknown[]).map(obj) : [];
      const records = usageRecords();
      const flat: Item[] = [];
      let firstStart: number | null = null;
      for (const turn of turns) {
        if (Array.isArray(turn.items)) for (const it of turn.items as unknown[]) if (typeof obj(it).id === 'string') flat.push(it as Item);
        const turnId = str(turn.id);
        const record = turnId !== null ? records[turnId] : undefined;
        if (turnId !== null && record) flat.push({ type: '_usage', id: `usage-${turnId}`, ...record });
        if (firstStart === null && num(turn.startedAt) !== null) firstStart = num(turn.startedAt);
      }
      this.noteSkillUse(id, flat);
      const have = new Set(flat.map((i) => i.id));
      this.setThread(id, (s) => ({
        ...s,
        items: [...flat, ...s.items.filter((i) => !have.has(i.id))],
        loaded: true,
        startedAt: s.startedAt ?? firstStart,
      }));
      mark('assistant:resume-stored');
      void this.refreshArtifacts(id);
      const cwd = str(thread.cwd) ?? this.threadCwd(id);
      this.cwds.set(id, cwd);
      return cwd;
    })().finally(() => {
      if (this.loading.get(id) === run) this.loading.delete(id);
    });
    this.loading.set(id, run);
    return run;
  }

  // Lets the items of conversations opened before the last few go. One with a turn running, a
  // question waiting, a scheduled run or a load under way keeps them: its items are still coming.
  protected releaseOlder(opened: string): void {
    this.recentlyOpened = [opened, ...this.recentlyOpened.filter((t) => t !== opened)];
    const keep = this.recentlyOpened.slice(0, KEPT_CONVERSATIONS + 1);
    for (const id of this.recentlyOpened.slice(KEPT_CONVERSATIONS + 1)) {
      const s = this.thread(id);
      if (s.busy || s.asks.length > 0 || this.loading.has(id) || this.scheduledRunHolds(id)) {
        keep.push(id);
        continue;
      }
      if (s.loaded || s.items.length > 0) {
        this.released.add(id);
        this.setThread(id, (t) => ({ ...t, items: [], loaded: false, frames: [], qr: {} }));
      }
    }
    this.recentlyOpened = this.recentlyOpened.filter((t) => keep.includes(t));
    this.released.delete(opened);
  }

  async ensureLive(id: string): Promise<void> {
    if (this.live.has(id) || !this.client) return;
    await this.resume(id);
  }

  threadCwd(id: string | null): string {
    if (id === null) return this.snap.draftCwd;
    return this.cwds.get(id) ?? this.snap.threads.find((t) => t.id === id)?.cwd ?? '';
  }

  newChat(cwd?: string): void {
    this.dropUnsentHintExclusions();
    const left = this.snap.activeId;
    this.set({ activeId: null, attachments: [], skillHint: null, ...(cwd !== undefined && cwd !== '' ? { draftCwd: cwd } : {}) });
    if (left !== null) this.collectAfterSwitch(true);
  }

  private collectAfterSwitch(toEmpty: boolean): void {
    if (this.collectTimer !== null) clearTimeout(this.collectTimer);
    this.collectTimer = setTimeout(() => {
      this.collectTimer = null;
      // The empty chat may have become a conversation in the wait (its first message sent).
      collectPageGarbage(toEmpty && this.snap.activeId === null);
    }, COLLECT_AFTER_SWITCH_MS);
  }

  protected requireClient(): AppServerClient {
    if (!this.client) throw new Error(NOT_READY);
    return this.client;
  }

  async rename(id: string, name: string): Promise<void> {
    await this.requireClient().request('thread/name/set', { threadId: id, name });
    this.set({ threads: this.snap.threads.map((t) => (t.id === id ? { ...t, name } : t)) });
  }

  async autoTitle(id: string, text: string): Promise<void> {
    const t = text.trim();
    if (t === '' || t.startsWith('⏰ 定时任务')) return;
    let answer: string;
    try {
      answer = await assistantTitle(cutUtf16(t, 1000));
    } catch {
      return;
    }
    const title = cleanTitle(typeof answer === 'string' ? answer : '', t);
    if (title === null) return;
    const summary = this.snap.threads.find((s) => s.id === id);
    if (!summary || (summary.name ?? '').trim() !== '') return;
    try {
      await this.rename(id, title);
    } catch {
      // A title is a nicety; the preview names the conversation meanwhile.
    }
  }

  async archive(id: string): Promise<void> {
    await this.requireClient().request('thread/archive', { threadId: id });
    this.forget(id);
  }

  async remove(id: string): Promise<void> {
    await this.requireClient().request('thread/delete', { threadId: id });
    this.forget(id);
  }

  forget(id: string): void {
    this.live.delete(id);
    this.released.delete(id);
    this.recentlyOpened = this.recentlyOpened.filter((t) => t !== id);
    const threadStates = { ...this.snap.threadStates };
    delete threadStates[id];
    this.set({
      threadStates,
      threads: this.snap.threads.filter((t) => t.id !== id),
      activeId: this.snap.activeId === id ? null : this.snap.activeId,
    });
  }

  markRead(id: string): void {
    this.setThread(id, (s) => (s.unread ? { ...s, unread: false } : s));
    this.markTaskResultsSeen(id);
  }

  looking(id: string): boolean {
    if (this.sessionWatches(id)) return true;
    if (this.snap.activeId !== id || typeof document === 'undefined') return false;
    return document.visibilityState === 'visible' && document.hasFocus();
  }

  protected override watchWindow(): void {
    if (this.windowWatching || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
    if (typeof document === 'undefined') return;
    this.windowWatching = true;
    const onChange = () => {
      const id = this.snap.activeId;
      if (id !== null && this.looking(id)) this.markRead(id);
    };
    window.addEventListener('focus', onChange);
    document.addEventListener('visibilitychange', onChange);
  }
}
