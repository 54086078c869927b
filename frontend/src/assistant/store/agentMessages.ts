import { errorText } from '../../lib/errors.ts';
import { contentSignature } from '../catalogue.ts';
import { costMilli, reportTokens, saveUsageRecord, type UsageReport } from '../models.ts';
import type { Item, NoteItem, UsageItem } from '../types.ts';
import {
  TIDY_START,
  TIDY_DONE_WAITING,
  TIDY_DONE_IDLE,
  type Json,
  type Compaction,
  type ErrorInfo,
  obj,
  str,
  num,
  nowSeconds,
  randomBase36,
  isContextWindowError,
  agentErrorText,
  tidyFailedText,
  showsDesktopStop,
} from './shared.ts';
import { TurnsStore } from './turns.ts';

export abstract class AgentMessagesStore extends TurnsStore {
  // ---- Agent messages ------------------------------------------------------------------------

  override note(id: string, type: NoteItem['type'], message: string, itemId?: string): void {
    if (type === '_error' && itemId === undefined) {
      const last = [...this.thread(id).items].reverse().find((i) => i.type !== '_usage');
      if (last && last.type === '_error' && last.message === message) return;
    }
    const noteId = itemId ?? `${type}-${Date.now()}-${randomBase36(4)}`;
    this.upsertItem(id, { type, id: noteId, message });
  }

  override onNotification(method: string, params: Json): void {
    if (method === 'mcpServer/startupStatus/updated') {
      const name = str(params.name);
      if (name !== null) this.set({ mcp: { ...this.snap.mcp, [name]: String(params.status ?? '') } });
      return;
    }
    const id = str(params.threadId);
    if (id === null) return;
    switch (method) {
      case 'thread/name/updated': {
        const raw = 'threadName' in params ? params.threadName : params.name;
        const name = raw === null || raw === undefined ? null : String(raw);
        this.set({ threads: this.snap.threads.map((t) => (t.id === id ? { ...t, name } : t)) });
        return;
      }
      case 'item/started':
      case 'item/completed':
        this.onItem(id, obj(params.item), method === 'item/started');
        return;
      case 'item/agentMessage/delta': {
        const itemId = str(params.itemId);
        if (itemId === null) return;
        const delta = String(params.delta ?? '');
        this.patchItem(
          id,
          itemId,
          (it) => (it.type === 'agentMessage' ? { ...it, text: (it.text ?? '') + delta } : it),
          { type: 'agentMessage', id: itemId, text: '' },
          true,
        );
        return;
      }
      case 'item/commandExecution/outputDelta': {
        const itemId = str(params.itemId);
        if (itemId === null) return;
        const delta = String(params.delta ?? '');
        this.patchItem(
          id,
          itemId,
          (it) => (it.type === 'commandExecution' ? { ...it, aggregatedOutput: (it.aggregatedOutput ?? '') + delta } : it),
          undefined,
          true,
        );
        return;
      }
      case 'item/reasoning/summaryTextDelta': {
        const itemId = str(params.itemId);
        if (itemId === null) return;
        const index = num(params.summaryIndex) ?? 0;
        const delta = String(params.delta ?? '');
        this.patchItem(
          id,
          itemId,
          (it) => {
            if (it.type !== 'reasoning') return it;
            const summary = (it.summary ?? []).slice();
            while (summary.length <= index) summary.push('');
            summary[index] = (summary[index] ?? '') + delta;
            return { ...it, summary };
          },
          { type: 'reasoning', id: itemId, summary: [], content: [] },
          true,
        );
        return;
      }
      case 'item/mcpToolCall/progress': {
        const itemId = str(params.itemId);
        if (itemId === null) return;
        const message = String(params.message ?? '');
        this.patchItem(id, itemId, (it) => (it.type === 'mcpToolCall' ? { ...it, progress: message } : it));
        return;
      }
      case 'serverRequest/resolved':
        this.withdrawAsks(params.requestId);
        return;
      case 'item/autoApprovalReview/started': {
        const key = str(params.reviewId) ?? str(params.itemId) ?? String(Date.now());
        this.note(id, '_review', '自动审核中…', `review-${key}`);
        return;
      }
      case 'item/autoApprovalReview/completed': {
        const key = str(params.reviewId) ?? str(params.itemId) ?? String(Date.now());
        const value = params.decision ?? params.outcome ?? params.result;
        const text =
          value === undefined || value === null ? '自动审核完成' : `自动审核：${typeof value === 'string' ? value : JSON.stringify(value)}`;
        this.note(id, '_review', text, `review-${key}`);
        return;
      }
      case 'turn/started':
        this.onTurnStarted(id, obj(params.turn));
        return;
      case 'thread/archived':
      case 'thread/deleted':
      case 'thread/closed':
        this.notLive(id);
        return;
      case 'thread/status/changed':
        if (obj(params.status).type === 'notLoaded') this.notLive(id);
        return;
      case 'thread/tokenUsage/updated':
        this.onTokenUsage(id, obj(obj(params.tokenUsage).last));
        return;
      case 'turn/completed':
        this.onTurnCompleted(id, obj(params.turn));
        return;
      case 'error': {
        const err = obj(params.error) as ErrorInfo;
        if (params.willRetry === true || isContextWindowError(err) || this.compacting.has(id)) return;
        this.note(id, '_error', agentErrorText(err, this.tidied.has(id)));
        return;
      }
    }
  }

  protected notLive(id: string): void {
    this.live.delete(id);
    this.setThread(id, (s) => (s.desktopStopped ? { ...s, desktopStopped: false } : s));
  }

  protected onItem(id: string, raw: Json, started: boolean): void {
    const itemId = str(raw.id);
    if (itemId === null || typeof raw.type !== 'string') return;
    const item = raw as unknown as Item;
    if (item.type === 'userMessage') {
      this.setThread(id, (s) => {
        const items = s.items.filter((i) => !(i.type === 'userMessage' && i.id.startsWith('local-')));
        return items.length === s.items.length ? s : { ...s, items };
      });
      const pending = this.pendingPhone.get(id);
      if (started && pending && pending.length > 0) {
        const sig = contentSignature(Array.isArray(item.content) ? item.content : []);
        if (pending.some((p) => p.sig === sig)) {
          this.dropPhoneSig(id, sig);
          this.markFromPhone(itemId);
        }
      }
    }
    this.upsertItem(id, item);
    this.noteSkillUse(id, [item]);
    if (!started && showsDesktopStop(item)) {
      this.setThread(id, (s) => (s.desktopStopped ? s : { ...s, desktopStopped: true }));
    }
  }

  protected onTurnStarted(id: string, turn: Json): void {
    const turnId = str(turn.id);
    const model = this.scheduledRunModel(id) ?? this.sentModel.get(id) ?? this.snap.model;
    this.sentModel.delete(id);
    const mode = this.turnMode.get(id);
    if (mode && mode.turnId === null) mode.turnId = turnId;
    this.setThread(id, (s) => ({
      ...s,
      busy: true,
      turnId,
      startedAt: s.startedAt ?? num(turn.startedAt) ?? nowSeconds(),
      turnUsage: { milli: 0, requests: 0, tokens: 0, model, startedAt: Date.now() },
      frames: [],
    }));
  }

  protected onTokenUsage(id: string, last: Json): void {
    if (Object.keys(last).length === 0) return;
    const report = last as UsageReport;
    this.setThread(id, (s) => {
      const usage = s.turnUsage ?? { milli: 0, requests: 0, tokens: 0, model: this.snap.model, startedAt: Date.now() };
      return {
        ...s,
        turnUsage: {
          ...usage,
          milli: usage.milli + costMilli(report, usage.model, this.snap.pricing),
          requests: usage.requests + 1,
          tokens: usage.tokens + reportTokens(report),
        },
      };
    });
  }

  protected onTurnCompleted(id: string, turn: Json): void {
    const turnId = str(turn.id) ?? '';
    const mode = this.turnMode.get(id);
    if (mode && mode.turnId === turnId) this.turnMode.delete(id);
    const usage = this.thread(id).turnUsage;
    this.setThread(id, (s) => ({ ...s, busy: false, turnId: null, turnUsage: null, unread: this.looking(id) ? s.unread : true }));
    if (usage && usage.requests > 0) {
      const record = {
        milli: usage.milli,
        model: usage.model,
        durationMs: num(turn.durationMs) ?? Date.now() - usage.startedAt,
        requests: usage.requests,
        tokens: usage.tokens,
        at: Date.now(),
      };
      const item: UsageItem = { type: '_usage', id: `usage-${turnId}`, ...record };
      this.upsertItem(id, item);
      saveUsageRecord(turnId, record);
      this.scheduledRunCost(id, turnId, record.milli);
    }
    const compaction = this.compacting.get(id);
    const error = turn.error !== undefined && turn.error !== null ? (obj(turn.error) as ErrorInfo) : null;
    if (compaction && turnId !== compaction.failedTurn) this.tidyDone(id, turn);
    else if (error || turn.status === 'failed') this.turnFailed(id, turnId, error);
    else if (turn.status === 'interrupted') this.note(id, '_note', '已停止');
    else this.tidied.delete(id);
    // A scheduled run's turn refreshes the produced files itself, naming its task.
    const byTask = this.scheduledRunHolds(id);
    this.scheduledRunTurnEnded(id, turn);
    if (!byTask) void this.refreshArtifacts(id);
    this.set({ threads: this.snap.threads.map((t) => (t.id === id ? { ...t, updatedAt: nowSeconds() } : t)) });
    this.refreshThreads().catch(() => {});
    if (this.restartPending && !this.engineBusy()) void this.connect();
  }

  turnFailed(id: string, turnId: string, error: ErrorInfo | null): void {
    if (isContextWindowError(error) && !this.tidied.has(id) && this.client) {
      void this.tidyUp(id, turnId);
      return;
    }
    this.note(id, '_error', agentErrorText(error, this.tidied.has(id)));
  }

  async tidyUp(id: string, failedTurnId: string | null): Promise<void> {
    const client = this.client;
    if (!client || this.compacting.has(id)) return;
    let finish!: () => void;
    const done = new Promise<void>((resolve) => (finish = resolve));
    const record: Compaction = { failedTurn: failedTurnId, done, finish, waiting: 0 };
    this.compacting.set(id, record);
    this.tidied.add(id);
    this.note(id, '_info', TIDY_START);
    try {
      await client.request('thread/compact/start', { threadId: id });
    } catch (e) {
      if (this.compacting.get(id) !== record) return;
      this.compacting.delete(id);
      this.note(id, '_error', tidyFailedText(errorText(e), true));
      record.finish();
    }
  }

  tidyDone(id: string, turn: Json): void {
    const record = this.compacting.get(id);
    if (!record) return;
    this.compacting.delete(id);
    const error = turn.error !== undefined && turn.error !== null ? obj(turn.error) : null;
    if (turn.status === 'interrupted') this.note(id, '_info', '已停止整理');
    else if (turn.status === 'failed' || error) this.note(id, '_error', tidyFailedText(str(error?.message), true));
    else if (record.waiting > 0) this.note(id, '_info', TIDY_DONE_WAITING);
    else this.note(id, '_info', TIDY_DONE_IDLE);
    record.finish();
  }
}
