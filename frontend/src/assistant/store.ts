// The assistant store: the one object of the main window that holds the assistant workspace's
// state. It owns the agent's run and its app-server client, the conversations and their
// transcripts, the projects, sending, steering and interrupting, context-window recovery, asks,
// models and usage. Views read the snapshot and call the operations; nothing else changes it.
//
// Everything runs on the page's one thread. Overlapping calls share promises: one start, one
// connect and one resume per conversation at a time; a send waits for a compaction. Every stop
// of the agent bumps `generation`, so that work begun for an earlier run cannot touch the new
// one; a stop from outside (the workspace going away) also bumps `epoch`, which ends a start.
import { errorText } from '../lib/errors.ts';
import { readAssistantDebug, writeAssistantDebug } from '../lib/preferences.ts';
import type { ShowToast } from '../lib/toast.tsx';
import {
  assistantListModels,
  assistantPathKinds,
  assistantPickFolder,
  assistantPickImages,
  assistantPricing,
  assistantSaveFile,
  assistantSaveImage,
  assistantSetComputer,
  assistantSetConfig,
  assistantStatus,
  assistantStop,
  assistantTitle,
  type AssistantConfigInput,
  type AssistantStatus,
  type ComputerConfig,
} from './api.ts';
import {
  ACCEPT,
  checkAskUser,
  declineAnswer,
  elicitationMeta,
  elicitationNow,
  SCHEDULED_TEXT,
  toolKey,
  toolResult,
} from './asks.ts';
import { AppServerClient } from './client.ts';
import { listen } from '../lib/bridge.ts';
import { parseLiveEvent, type LiveEvent } from './live/frames.ts';
import {
  contentSignature,
  initializeParams,
  inputText,
  threadListParams,
  threadStartParams,
  turnInput,
  turnStartParams,
  turnSteerParams,
} from './catalogue.ts';
import {
  acceptPricing,
  costMilli,
  DEFAULT_EFFORT,
  DEFAULT_MODEL,
  effortAfterSwitch,
  effortOptionsOf,
  effortsFor,
  modelIdsOf,
  orderModels,
  reportTokens,
  saveModelList,
  savedModelList,
  saveUsageRecord,
  usageRecords,
  type UsageReport,
} from './models.ts';
import { baseName, hasReplacement, mergeProjects, normalisePath, parentPath, repairPaths } from './paths.ts';
import { KEYS, readJson, readText, writeJson, writeText } from './prefs.ts';
import { cleanTitle, cutUtf16 } from './title.ts';
import type {
  ApprovalMode,
  AskRecord,
  AssistantSnapshot,
  AssistantStore,
  Attachment,
  ClassifiedPaths,
  Item,
  Listener,
  LiveFrame,
  NoteItem,
  QrEntry,
  OutgoingMessage,
  RequestId,
  ScheduledTaskHooks,
  SkillHooks,
  ThreadState,
  ThreadSummary,
  UsageItem,
} from './types.ts';

/** A start's initialize and first thread/list each get this long; other requests wait. */
export const START_LIMIT_MS = 60_000;
/** The agent's model/list gets this long; the list is a nicety, a start never waits for it. */
export const MODEL_LIST_LIMIT_MS = 20_000;
export const PASTE_MAX_BYTES = 25 * 1024 * 1024;
export const PHONE_IDS_CAP = 500;
/** Streamed deltas reach the views at most this often (10 times a second). */
export const STREAM_NOTIFY_MS = 100;

export const NOT_READY = '助手还没准备好';
export const EXIT_TEXT = '助手进程退出了，可在设置 → 日志查看原因';
export const RESTART_LATER = '设置已保存，等助手手上的事做完就生效';
export const PATH_DROPPED = '有个中文名的文件夹之前路径没读对，已从列表里移除，请在「添加文件夹」里重新选一次';
export const AFTER_S = '请开一个新会话接着做——文件都还在原来的文件夹里，告诉助手文件名就行。';
export const TIDY_START = '这个会话里的内容太多了（多半是图片攒多了），一次发不过去。正在把前面的内容整理成摘要，可能要一两分钟…';
export const TIDY_DONE_WAITING = '前面的内容整理好了，接着做。想让它再看哪张图片，重新附上。';
export const TIDY_DONE_IDLE = '前面的内容整理好了，可以接着用。发一句「继续」就行；想让它再看哪张图片，重新附上。';

export const EMPTY_THREAD: ThreadState = Object.freeze({
  items: [],
  asks: [],
  busy: false,
  turnId: null,
  loaded: false,
  startedAt: null,
  approvals: 0,
  turnUsage: null,
  unread: false,
  frames: [],
  qr: {},
  desktopStopped: false,
}) as ThreadState;

type Json = Record<string, unknown>;

/**
 * A lifecycle step's run in progress and the epoch it belongs to, and the fresh run asked for
 * while it goes (a restart that must not end up joining a start begun before it).
 */
interface SharedRun {
  run: Promise<void> | null;
  epoch: number;
  next: { run: Promise<void>; epoch: number } | null;
}

interface Compaction {
  failedTurn: string | null;
  done: Promise<void>;
  finish: () => void;
  waiting: number;
}

interface ErrorInfo {
  message?: unknown;
  codexErrorInfo?: unknown;
}

function obj(v: unknown): Json {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {};
}

function str(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

function randomBase36(n: number): string {
  let out = '';
  while (out.length < n) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

function storedMode(): ApprovalMode {
  const m = readText(KEYS.mode);
  return m === 'ask' || m === 'auto' || m === 'full' ? m : 'auto';
}

function storedFromPhone(): Record<string, true> {
  const list = readJson(KEYS.fromPhone);
  const out: Record<string, true> = {};
  if (Array.isArray(list)) for (const id of list) if (typeof id === 'string') out[id] = true;
  return out;
}

// ---- Error texts -----------------------------------------------------------------------------

export function isContextWindowError(err: ErrorInfo | null | undefined): boolean {
  if (!err) return false;
  if (err.codexErrorInfo === 'contextWindowExceeded') return true;
  const message = str(err.message) ?? '';
  return /ran out of room in the model's context window/i.test(message);
}

export function isTooLargeError(err: ErrorInfo | null | undefined): boolean {
  const message = str(err?.message) ?? '';
  return /413[^\n]{0,40}(payload|request entity|content) too large/i.test(message);
}

/** The text shown for an agent error; `compacted` when this conversation was tidied already. */
export function agentErrorText(err: ErrorInfo | null | undefined, compacted: boolean): string {
  if (isContextWindowError(err)) {
    return compacted ? `这个会话还是装不下（刚整理过也不够）。${AFTER_S}` : `这个会话里的内容太多了，装不下了。${AFTER_S}`;
  }
  if (isTooLargeError(err)) return `这个会话里的内容太多了（多半是图片攒多了），服务器不收这么大的请求。${AFTER_S}`;
  const message = (str(err?.message) ?? '').trim();
  return message === '' ? '未知错误' : message;
}

function tidyFailedText(message: string | null, compacted: boolean): string {
  const detail = message !== null && message !== '' ? `（${agentErrorText({ message }, compacted)}）` : '';
  return `没能整理这个会话${detail}。${AFTER_S}`;
}

/** The display name of a conversation. */
export function threadDisplayName(summary: Pick<ThreadSummary, 'name' | 'preview'>): string {
  const name = summary.name?.trim() ?? '';
  if (name !== '') return name;
  const first = (summary.preview.split(/\r?\n/)[0] ?? '').trim();
  if (first !== '') return first.length > 28 ? `${first.slice(0, 28)}…` : first;
  return '新聊天';
}

/** Whether a tool call of the desktop server shows that the user stopped desktop control. */
export function showsDesktopStop(item: Item): boolean {
  if (item.type !== 'mcpToolCall' || item.server !== 'computer') return false;
  const marks = (o: unknown): boolean => {
    const r = obj(o);
    return (
      r.error === 'stopped_by_user' ||
      r.error === 'emergency_stop_active' ||
      r.state === 'stopped' ||
      obj(r.emergencyStop).latched === true
    );
  };
  const words = /stopped_by_user|emergency_stop_active/;
  const result = item.result ?? null;
  if (result && marks(result.structuredContent)) return true;
  for (const part of result?.content ?? []) {
    if (typeof part.text !== 'string') continue;
    if (words.test(part.text)) return true;
    try {
      const parsed = JSON.parse(part.text) as unknown;
      if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) && marks(parsed)) return true;
    } catch {
      // Plain text: only the words count.
    }
  }
  return words.test(str(item.error?.message) ?? '');
}

// ---- The store -------------------------------------------------------------------------------

export class AssistantStoreImpl implements AssistantStore {
  private snap: AssistantSnapshot;
  private readonly listeners = new Set<Listener>();
  // The views' pending notification of streamed deltas.
  private notifyLater: ReturnType<typeof setTimeout> | null = null;
  private notifiedAt = 0;
  private client: AppServerClient | null = null;
  private generation = 0;
  private epoch = 0;
  private initRun: SharedRun = { run: null, epoch: -1, next: null };
  private connectRun: SharedRun = { run: null, epoch: -1, next: null };
  // Restores of desktop control under way: their conversations keep the stop gate meanwhile.
  private restoringDesktop = 0;
  private readonly live = new Set<string>();
  private readonly loading = new Map<string, Promise<string>>();
  private readonly cwds = new Map<string, string>();
  private readonly compacting = new Map<string, Compaction>();
  private readonly tidied = new Set<string>();
  private readonly sentModel = new Map<string, string>();
  private readonly turnMode = new Map<string, { mode: ApprovalMode; turnId: string | null }>();
  private readonly pendingPhone = new Map<string, { sig: string }[]>();
  private askSeq = 0;
  private readonly sessionAllow = new Set<string>();
  private readonly doneAsks = new Set<string>();
  private restartPending = false;
  private picking = false;
  private toast: ShowToast | null = null;
  private liveListening = false;
  private windowWatching = false;
  private readonly toolHandlers = new Map<string, (threadId: string, params: Json) => unknown>();
  private taskHooks: ScheduledTaskHooks | null = null;
  private skillHooks: SkillHooks | null = null;

  constructor() {
    this.snap = {
      phase: 'loading',
      error: null,
      status: null,
      threads: [],
      projects: [],
      activeId: null,
      draftCwd: '',
      threadStates: {},
      model: DEFAULT_MODEL,
      effort: readText(KEYS.effort) || DEFAULT_EFFORT,
      mode: storedMode(),
      models: [],
      featuredModels: 0,
      effortOptions: {},
      mcp: {},
      attachments: [],
      draft: '',
      debug: readAssistantDebug(),
      pricing: null,
      fromPhone: storedFromPhone(),
    };
  }

  // ---- State access --------------------------------------------------------------------------

  get = (): AssistantSnapshot => this.snap;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  set(partial: Partial<AssistantSnapshot>): void {
    this.snap = { ...this.snap, ...partial };
    this.notify();
  }

  // Streamed text arrives hundreds of deltas a second, and every view of the store renders again
  // on each notification: telling them once a frame kept the web process busy a whole core while
  // an answer streamed. Text shown in steps of 100 ms still flows, so the views hear streamed
  // deltas at most that often. The state itself is current at once (`get` sees every delta),
  // and any other change is heard at once and takes the waiting deltas along.
  private setStreamed(partial: Partial<AssistantSnapshot>): void {
    this.snap = { ...this.snap, ...partial };
    if (this.notifyLater !== null) return;
    const wait = Math.max(0, this.notifiedAt + STREAM_NOTIFY_MS - Date.now());
    this.notifyLater = setTimeout(() => this.notify(), wait);
  }

  private notify(): void {
    if (this.notifyLater !== null) {
      clearTimeout(this.notifyLater);
      this.notifyLater = null;
    }
    this.notifiedAt = Date.now();
    // The dock badge of scheduled tasks follows `tasks` here once tasks exist.
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (e) {
        console.error(e);
      }
    }
  }

  thread(id: string): ThreadState {
    return this.snap.threadStates[id] ?? EMPTY_THREAD;
  }

  setThread(id: string, update: (state: ThreadState) => ThreadState): void {
    const before = this.thread(id);
    const after = update(before);
    if (after === before) return;
    this.set({ threadStates: { ...this.snap.threadStates, [id]: after } });
  }

  upsertItem(id: string, item: Item): void {
    this.setThread(id, (s) => {
      const at = s.items.findIndex((i) => i.id === item.id);
      if (at < 0) return { ...s, items: [...s.items, item] };
      const items = s.items.slice();
      items[at] = { ...items[at]!, ...item } as Item;
      return { ...s, items };
    });
  }

  /** Updates one item (made from `create` when missing); a `streamed` delta is heard within `STREAM_NOTIFY_MS`. */
  patchItem(id: string, itemId: string, update: (item: Item) => Item, create?: Item, streamed = false): void {
    const s = this.thread(id);
    // Deltas nearly always grow the newest item: look from the end of a long conversation.
    let at = s.items.length - 1;
    while (at >= 0 && s.items[at]!.id !== itemId) at--;
    if (at < 0 && !create) return;
    const items = s.items.slice();
    if (at < 0) items.push(update(create!));
    else items[at] = update(items[at]!);
    const next = { ...s, items };
    const threadStates = { ...this.snap.threadStates, [id]: next };
    if (streamed) this.setStreamed({ threadStates });
    else this.set({ threadStates });
  }

  setToast(toast: ShowToast | null): void {
    this.toast = toast;
  }

  private showToast(text: string): void {
    this.toast?.(text);
  }

  // ---- Lifecycle -----------------------------------------------------------------------------

  init(): Promise<void> {
    return this.shared(this.initRun, () => this.runInit());
  }

  // A call while a run of the same epoch is going joins it; after a stop (a new epoch) it starts anew.
  private shared(slot: SharedRun, start: () => Promise<void>): Promise<void> {
    if (slot.run && slot.epoch === this.epoch) return slot.run;
    slot.epoch = this.epoch;
    const run = start().finally(() => {
      if (slot.run === run) slot.run = null;
    });
    slot.run = run;
    return run;
  }

  // A fresh run: at once when none goes, else once the current one settles. Every ask made
  // while a run goes shares that one later run; a stop meanwhile (a new epoch) cancels it.
  private fresh(slot: SharedRun, start: () => Promise<void>): Promise<void> {
    if (!slot.run || slot.epoch !== this.epoch) return this.shared(slot, start);
    if (slot.next && slot.next.epoch === this.epoch) return slot.next.run;
    const epoch = this.epoch;
    const run = slot.run
      .catch(() => {})
      .then(() => {
        if (slot.next?.run === run) slot.next = null;
        return epoch === this.epoch ? this.shared(slot, start) : undefined;
      });
    slot.next = { run, epoch };
    return run;
  }

  // A start that ended with the agent stopped fails its caller with the reason shown.
  private startOutcome(): void {
    if (this.snap.phase === 'stopped') throw new Error(this.snap.error ?? '助手没能启动');
  }

  /** Starts anew from the status, after any start under way; rejects when the agent did not come up. */
  async restart(): Promise<void> {
    await this.fresh(this.initRun, () => this.runInit());
    this.startOutcome();
  }

  private async reconnect(): Promise<void> {
    await this.fresh(this.connectRun, () => this.runConnect());
    this.startOutcome();
  }

  private async runInit(): Promise<void> {
    this.listenLive();
    this.watchWindow();
    const epoch = this.epoch;
    try {
      const raw = await assistantStatus();
      if (epoch !== this.epoch) return;
      const status = await this.healPaths(raw);
      if (epoch !== this.epoch) return;
      const draftCwd = this.snap.draftCwd || status.cwd || status.default_cwd;
      this.set({
        status,
        draftCwd: await this.healDraft(draftCwd),
        model: status.model.trim() !== '' ? status.model : this.snap.model,
        projects: this.mergedProjects(status, this.snap.threads),
      });
      if (!status.binary_version || !status.has_key) {
        this.set({ phase: 'setup' });
        return;
      }
      if (epoch !== this.epoch) return;
      // The status just read may be newer than what a connect under way started from.
      await this.fresh(this.connectRun, () => this.runConnect());
    } catch (e) {
      if (epoch !== this.epoch) return;
      this.set({ phase: 'stopped', error: errorText(e) });
    }
  }

  connect(): Promise<void> {
    return this.shared(this.connectRun, () => this.runConnect());
  }

  private async runConnect(): Promise<void> {
    this.restartPending = false;
    await this.halt();
    this.set({ phase: 'starting', error: null, mcp: {} });
    const client = new AppServerClient();
    const generation = this.generation;
    client.onNotification = (method, params) => {
      if (this.client === client) this.onNotification(method, params);
    };
    client.onServerRequest = (method, params, id) => this.onServerRequest(method, params, id);
    client.onExit = () => {
      if (this.client !== client) return;
      this.set({ phase: 'stopped', error: EXIT_TEXT });
      this.showToast(EXIT_TEXT);
      this.failScheduledRuns('助手进程退出了');
      this.resetConversations();
    };
    this.client = client;
    try {
      await client.connect();
      await client.request('initialize', initializeParams(), { timeoutMs: START_LIMIT_MS });
      if (generation !== this.generation) return;
      this.set({ phase: 'ready' });
      const listed = this.listThreads(START_LIMIT_MS);
      // The model and price lists can take a minute: they load beside the start, not in it,
      // so that a restart asked meanwhile does not wait for them.
      this.loadModels().catch(() => {});
      await listed;
    } catch (e) {
      if (generation !== this.generation || this.client !== client) return;
      this.set({ phase: 'stopped', error: errorText(e) });
      await this.halt();
    }
  }

  stop(): Promise<void> {
    this.epoch += 1;
    return this.halt();
  }

  private async halt(): Promise<void> {
    const client = this.client;
    this.client = null;
    this.generation += 1;
    this.live.clear();
    this.failScheduledRuns('助手重新启动了，这次没做完');
    client?.dispose();
    try {
      await assistantStop();
    } catch {
      // Nothing runs, or it is gone already.
    }
    this.resetConversations();
  }

  private resetConversations(): void {
    this.live.clear();
    for (const c of this.compacting.values()) c.finish();
    this.compacting.clear();
    this.pendingPhone.clear();
    this.sentModel.clear();
    this.turnMode.clear();
    const threadStates: Record<string, ThreadState> = {};
    let changed = false;
    for (const [id, s] of Object.entries(this.snap.threadStates)) {
      const desktopStopped = s.desktopStopped && this.restoringDesktop > 0;
      if (s.busy || s.turnId !== null || s.asks.length > 0 || s.desktopStopped !== desktopStopped) {
        threadStates[id] = { ...s, busy: false, turnId: null, asks: [], desktopStopped };
        changed = true;
      } else threadStates[id] = s;
    }
    if (changed) this.set({ threadStates });
  }

  async restartForSettings(): Promise<void> {
    // A start under way may have read the settings before this change: it is followed by another.
    const starting = this.connectRun.run !== null && this.connectRun.epoch === this.epoch;
    if (!starting) {
      if (!this.client || this.snap.phase !== 'ready') return;
      if (this.engineBusy()) {
        if (!this.restartPending) this.showToast(RESTART_LATER);
        this.restartPending = true;
        return;
      }
    }
    await this.reconnect();
  }

  /** Reads the status again without touching the agent. */
  async refreshStatus(): Promise<void> {
    const status = await assistantStatus();
    this.set({ status, projects: this.mergedProjects(status, this.snap.threads) });
  }

  engineBusy(): boolean {
    if (this.compacting.size > 0 || this.scheduledRunHoldsAny()) return true;
    return Object.values(this.snap.threadStates).some((s) => s.busy);
  }

  busyOthers(id: string | null): boolean {
    return Object.entries(this.snap.threadStates).some(([tid, s]) => tid !== id && s.busy);
  }

  /** Lets desktop control act again after the user stopped it: the agent restarts, the chats stay. */
  async restoreDesktop(): Promise<void> {
    this.restoringDesktop += 1;
    try {
      await this.reconnect();
    } finally {
      this.restoringDesktop -= 1;
    }
    // Only a restart that worked gives desktop control back; a failed one leaves the gates.
    const threadStates: Record<string, ThreadState> = {};
    for (const [id, s] of Object.entries(this.snap.threadStates)) threadStates[id] = s.desktopStopped ? { ...s, desktopStopped: false } : s;
    this.set({ threadStates });
    this.showToast('桌面操控恢复了，可以接着让助手操作');
  }

  dismissDesktopStop(id: string): void {
    this.setThread(id, (s) => (s.desktopStopped ? { ...s, desktopStopped: false } : s));
  }

  // ---- Settings ------------------------------------------------------------------------------

  async saveConfig(config: AssistantConfigInput): Promise<void> {
    await assistantSetConfig(config);
    await this.restart();
  }

  async saveComputer(config: ComputerConfig): Promise<void> {
    const status = await assistantSetComputer(config);
    this.set({ status });
    await this.restartForSettings();
  }

  private configFrom(status: AssistantStatus, change: Partial<AssistantConfigInput> = {}): AssistantConfigInput {
    return { base_url: status.base_url, api_key: '', model: status.model, cwd: status.cwd, projects: status.projects, ...change };
  }

  private mergedProjects(status: AssistantStatus | null, threads: ThreadSummary[]): string[] {
    return mergeProjects(status ? [status.default_cwd] : [], status?.projects ?? [], threads.map((t) => t.cwd));
  }

  async addProject(): Promise<string | null> {
    if (this.picking) return null;
    this.picking = true;
    let folder: string | null;
    try {
      const status = this.snap.status;
      const start = readText(KEYS.pickDir) || parentPath(status?.default_cwd ?? '');
      folder = await assistantPickFolder(start);
    } finally {
      this.picking = false;
    }
    if (folder === null || folder === '') return null;
    writeText(KEYS.pickDir, parentPath(folder));
    let status = this.snap.status;
    if (status) {
      const norm = normalisePath(folder);
      const projects = status.projects.some((p) => normalisePath(p) === norm) ? status.projects : [...status.projects, folder];
      await assistantSetConfig(this.configFrom(status, { projects }));
      status = { ...status, projects };
    }
    this.set({ status, projects: this.mergedProjects(status, this.snap.threads), draftCwd: folder });
    return folder;
  }

  async removeProject(path: string): Promise<void> {
    const status = this.snap.status;
    if (!status) return;
    const norm = normalisePath(path);
    const projects = status.projects.filter((p) => normalisePath(p) !== norm);
    const cwd = normalisePath(status.cwd) === norm ? '' : status.cwd;
    const restart = await assistantSetConfig(this.configFrom(status, { projects, cwd }));
    const next = { ...status, projects, cwd };
    const draftCwd = normalisePath(this.snap.draftCwd) === norm ? next.default_cwd : this.snap.draftCwd;
    this.set({ status: next, projects: this.mergedProjects(next, this.snap.threads), draftCwd });
    if (restart) await this.restartForSettings();
  }

  private async healPaths(status: AssistantStatus): Promise<AssistantStatus> {
    const paths = [status.cwd, ...status.projects].filter((p) => p !== '');
    let repaired: Map<string, string | null>;
    try {
      repaired = await repairPaths(paths);
    } catch {
      return status;
    }
    if (repaired.size === 0) return status;
    const fix = (p: string) => (repaired.has(p) ? repaired.get(p)! : p);
    const cwd = fix(status.cwd) ?? '';
    const projects = status.projects.map(fix).filter((p): p is string => p !== null);
    const next = { ...status, cwd, projects };
    try {
      await assistantSetConfig(this.configFrom(next));
      if ([...repaired.values()].some((v) => v === null)) this.showToast(PATH_DROPPED);
    } catch (e) {
      console.warn('assistant: could not save repaired folders:', errorText(e));
    }
    return next;
  }

  private async healDraft(path: string): Promise<string> {
    if (path === '') return path;
    try {
      const repaired = await repairPaths([path]);
      return repaired.has(path) ? (repaired.get(path) ?? '') : path;
    } catch {
      return path;
    }
  }

  // ---- Conversations -------------------------------------------------------------------------

  refreshThreads(): Promise<void> {
    return this.listThreads();
  }

  private async listThreads(timeoutMs?: number): Promise<void> {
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
    const kept = this.snap.threads.filter((t) => !ids.has(t.id) && this.thread(t.id).loaded);
    const threads = [...listed, ...kept].sort((a, b) => b.updatedAt - a.updatedAt);
    this.set({ threads, projects: this.mergedProjects(this.snap.status, threads) });
  }

  async openThread(id: string): Promise<void> {
    this.set({ activeId: id, attachments: [], skillHint: null });
    this.setThread(id, (s) => (s.unread ? { ...s, unread: false } : s));
    this.markTaskResultsSeen(id);
    try {
      const cwd = await this.loadThread(id);
      if (this.snap.activeId === id && cwd !== '' && !hasReplacement(cwd)) this.set({ draftCwd: cwd });
    } catch (e) {
      this.showToast(`打开会话失败：${errorText(e)}`);
    }
  }

  loadThread(id: string): Promise<string> {
    if (this.thread(id).loaded) return Promise.resolve(this.threadCwd(id));
    if (!this.client) return Promise.reject(new Error(NOT_READY));
    return this.resume(id);
  }

  private resume(id: string): Promise<string> {
    const pending = this.loading.get(id);
    if (pending) return pending;
    const client = this.client;
    if (!client) return Promise.reject(new Error(NOT_READY));
    const run = (async () => {
      const res = obj(await client.request('thread/resume', { threadId: id }));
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
      this.refreshArtifacts(id);
      const cwd = str(thread.cwd) ?? this.threadCwd(id);
      this.cwds.set(id, cwd);
      return cwd;
    })().finally(() => {
      if (this.loading.get(id) === run) this.loading.delete(id);
    });
    this.loading.set(id, run);
    return run;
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
    this.set({ activeId: null, attachments: [], skillHint: null, ...(cwd !== undefined && cwd !== '' ? { draftCwd: cwd } : {}) });
  }

  private requireClient(): AppServerClient {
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

  private watchWindow(): void {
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

  // ---- Composer ------------------------------------------------------------------------------

  setMode(mode: ApprovalMode): void {
    this.set({ mode });
    writeText(KEYS.mode, mode);
  }

  setDraftCwd(cwd: string): void {
    this.set({ draftCwd: cwd });
  }

  setDraft(text: string): void {
    this.set({ draft: text });
  }

  setDebug(on: boolean): void {
    this.set({ debug: on });
    writeAssistantDebug(on);
  }

  async classify(paths: string[]): Promise<ClassifiedPaths> {
    const out: ClassifiedPaths = { attachments: [], missing: [], denied: [] };
    let kinds;
    try {
      kinds = await assistantPathKinds(paths);
    } catch {
      out.attachments = paths.map((path) => ({ path, kind: 'file', size: 0 }));
      return out;
    }
    for (const k of kinds) {
      if (k.kind === 'missing') out.missing.push(k.path);
      else if (k.kind === 'denied') out.denied.push(k.path);
      else if (k.kind === 'folder') out.attachments.push({ path: k.path, kind: 'folder' });
      else out.attachments.push({ path: k.path, kind: k.kind === 'image' ? 'image' : 'file', size: k.size ?? 0 });
    }
    return out;
  }

  async attachmentsFor(paths: string[]): Promise<Attachment[]> {
    return (await this.classify(paths)).attachments;
  }

  async addAttachments(paths: string[]): Promise<void> {
    const have = new Set(this.snap.attachments.map((a) => a.path));
    const fresh = [...new Set(paths)].filter((p) => !have.has(p));
    if (fresh.length === 0) return;
    const { attachments, missing, denied } = await this.classify(fresh);
    const parts: string[] = [];
    if (missing.length > 0) parts.push(`找不到：${missing.map(baseName).join('、')}`);
    if (denied.length > 0) parts.push(`系统不让读：${denied.map(baseName).join('、')}。先把它存到「下载」或桌面，再拖进来`);
    if (parts.length > 0) this.showToast(parts.join('；'));
    const now = new Set(this.snap.attachments.map((a) => a.path));
    this.set({ attachments: [...this.snap.attachments, ...attachments.filter((a) => !now.has(a.path))] });
  }

  removeAttachment(path: string): void {
    this.set({ attachments: this.snap.attachments.filter((a) => a.path !== path) });
  }

  async pickImages(): Promise<void> {
    if (this.picking) return;
    this.picking = true;
    let paths: string[];
    try {
      const start = readText(KEYS.pickDir) || this.threadCwd(this.snap.activeId) || this.snap.draftCwd;
      paths = await assistantPickImages(start);
    } finally {
      this.picking = false;
    }
    if (!Array.isArray(paths) || paths.length === 0) return;
    writeText(KEYS.pickDir, parentPath(paths[0]!));
    await this.addAttachments(paths);
  }

  async pasteImage(data: string, ext: string): Promise<void> {
    const path = await assistantSaveImage(data, ext);
    await this.addAttachments([path]);
  }

  async pasteFile(name: string, size: number, read: () => Promise<string>): Promise<void> {
    if (size > PASTE_MAX_BYTES) {
      const mb = Math.round(size / (1024 * 1024));
      throw new Error(`「${name}」有 ${mb} MB，粘贴不了这么大的。请直接拖进来，或者点「+」选`);
    }
    const data = await read();
    const path = await assistantSaveFile(data, name);
    await this.addAttachments([path]);
  }

  // ---- Turns ---------------------------------------------------------------------------------

  canSend(): boolean {
    return this.client !== null && this.snap.phase === 'ready';
  }

  async send(text: string): Promise<void> {
    if (!this.canSend()) return;
    const trimmed = text.trim();
    const attachments = this.snap.attachments;
    if (trimmed === '' && attachments.length === 0) return;
    const hint = this.snap.skillHint;
    const skill = hint && hint.decision === 'use' ? hint.skill : null;
    let existed = this.snap.activeId !== null;
    try {
      await this.sendTo({
        threadId: this.snap.activeId,
        text: trimmed,
        attachments,
        skill,
        cwd: this.snap.draftCwd || this.snap.status?.default_cwd || '',
        model: this.snap.model,
        effort: this.snap.effort,
        mode: this.snap.mode,
        onThread: (id) => {
          existed = true;
          this.set({ activeId: id });
          this.moveUnsentHintExclusions(id);
        },
        onSent: (id) => {
          if (skill) this.addHintExclusion(id, skill.slug);
          this.set({ attachments: [], skillHint: null });
        },
      });
    } catch (e) {
      // Once the conversation exists, its transcript shows the failure.
      if (!existed) throw e;
    }
  }

  async sendTo(message: OutgoingMessage): Promise<string> {
    const client = this.client;
    if (!client || this.snap.phase !== 'ready') throw new Error(NOT_READY);
    const input = turnInput(message.text, message.attachments, message.skill);
    const textPart = inputText(message.text, message.attachments);
    let id = message.threadId;
    const isNew = id === null;
    if (id === null) {
      const params = threadStartParams({
        cwd: message.cwd,
        model: message.model,
        instructions: this.snap.status?.instructions ?? '',
        mode: message.mode,
      });
      const res = obj(await client.request('thread/start', params));
      const newId = str(obj(res.thread).id);
      if (newId === null) throw new Error('助手没有给出会话编号');
      id = newId;
      this.live.add(id);
      const summary: ThreadSummary = { id, name: null, preview: textPart || '图片', cwd: message.cwd, updatedAt: nowSeconds() };
      const threads = [summary, ...this.snap.threads.filter((t) => t.id !== newId)];
      this.set({ threads, projects: this.mergedProjects(this.snap.status, threads) });
      this.setThread(id, (s) => ({ ...s, loaded: true }));
      message.onThread?.(id);
    }
    const threadId = id;
    if (isNew && textPart !== '') void this.autoTitle(threadId, message.text.trim() || textPart);
    if (isNew && message.skill) this.noteSkillChosen(threadId, message.skill.slug);

    const state = this.thread(threadId);
    const steerTurn = state.busy && !this.compacting.has(threadId) && state.turnId !== null ? state.turnId : null;
    if (steerTurn === null && !isNew) {
      try {
        await this.ensureLive(threadId);
      } catch (e) {
        this.note(threadId, '_error', errorText(e));
        throw e;
      }
    }

    const localId = `local-${Date.now()}`;
    const phoneSig = message.origin === 'phone' ? contentSignature(input) : null;
    this.upsertItem(threadId, { type: 'userMessage', id: localId, content: input });
    if (phoneSig !== null) {
      this.pendingPhone.set(threadId, [...(this.pendingPhone.get(threadId) ?? []), { sig: phoneSig }]);
      this.markFromPhone(localId);
    }
    this.setThread(threadId, (s) => ({ ...s, busy: true }));
    message.onSent?.(threadId);

    const compaction = this.compacting.get(threadId);
    if (compaction) {
      compaction.waiting += 1;
      await compaction.done;
    }

    let firstError: unknown = null;
    if (steerTurn !== null) {
      try {
        await client.request('turn/steer', turnSteerParams(threadId, steerTurn, input));
        this.recordTurnMode(threadId, message, steerTurn);
        return threadId;
      } catch (e) {
        firstError = e;
      }
    }
    try {
      this.sentModel.set(threadId, message.model);
      this.recordTurnMode(threadId, message, null);
      await client.request(
        'turn/start',
        turnStartParams({ threadId, input, model: message.model, effort: message.effort, mode: message.mode }),
      );
      return threadId;
    } catch (e) {
      this.sentModel.delete(threadId);
      this.turnMode.delete(threadId);
      if (phoneSig !== null) this.dropPhoneSig(threadId, phoneSig);
      this.setThread(threadId, (s) => ({ ...s, busy: false }));
      const shown = firstError ?? e;
      this.note(threadId, '_error', errorText(e));
      throw shown instanceof Error ? shown : new Error(errorText(shown));
    }
  }

  private recordTurnMode(threadId: string, message: OutgoingMessage, turnId: string | null): void {
    if (message.origin !== undefined) this.turnMode.set(threadId, { mode: message.mode, turnId });
    else this.turnMode.delete(threadId);
  }

  private dropPhoneSig(threadId: string, sig: string): void {
    const list = this.pendingPhone.get(threadId);
    if (!list) return;
    const at = list.findIndex((p) => p.sig === sig);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) this.pendingPhone.delete(threadId);
  }

  async interrupt(): Promise<void> {
    const id = this.snap.activeId;
    if (id !== null) await this.interruptThread(id);
  }

  async interruptThread(id: string): Promise<void> {
    const turnId = this.thread(id).turnId;
    const client = this.client;
    if (turnId === null || !client) return;
    try {
      await client.request('turn/interrupt', { threadId: id, turnId });
    } catch (e) {
      this.showToast(errorText(e));
    }
  }

  // ---- Models, effort and usage --------------------------------------------------------------

  async loadModels(): Promise<void> {
    const client = this.client;
    const [nativeRaw, agentRaw] = await Promise.all([
      assistantListModels().catch(() => [] as string[]),
      client ? client.request('model/list', {}, { timeoutMs: MODEL_LIST_LIMIT_MS }).catch(() => null) : Promise.resolve(null),
    ]);
    // A restart meanwhile loads its own lists.
    if (this.client !== client) return;
    const base = this.snap.status?.base_url ?? '';
    let native = Array.isArray(nativeRaw) ? nativeRaw.filter((m): m is string => typeof m === 'string') : [];
    if (native.length > 0) saveModelList(base, native);
    else native = savedModelList(base);
    const data = obj(agentRaw).data;
    const effortOptions = effortOptionsOf(data);
    const agentIds = modelIdsOf(data);
    const { models, featured } = orderModels(native.length > 0 ? native : agentIds, agentIds);
    const current = this.snap.model;
    const model = models.length === 0 || models.includes(current) ? current : models[0]!;
    this.set({ models, featuredModels: featured, effortOptions, model });
    await this.loadPricing();
    this.loadSkills();
  }

  async loadPricing(): Promise<void> {
    try {
      const table = acceptPricing(await assistantPricing());
      if (table) this.set({ pricing: table });
    } catch {
      // Costs count as 0 until a table loads; requests and tokens are still counted.
    }
  }

  setModel(model: string): void {
    this.set({ model, effort: effortAfterSwitch(model, this.snap.effort, this.snap.effortOptions) });
    if (this.snap.effort !== readText(KEYS.effort)) writeText(KEYS.effort, this.snap.effort);
  }

  setEffort(effort: string): void {
    this.set({ effort });
    writeText(KEYS.effort, effort);
  }

  effortsFor(model: string): string[] {
    return effortsFor(model, this.snap.effortOptions);
  }

  // ---- Agent messages ------------------------------------------------------------------------

  note(id: string, type: NoteItem['type'], message: string, itemId?: string): void {
    if (type === '_error' && itemId === undefined) {
      const last = [...this.thread(id).items].reverse().find((i) => i.type !== '_usage');
      if (last && last.type === '_error' && last.message === message) return;
    }
    const noteId = itemId ?? `${type}-${Date.now()}-${randomBase36(4)}`;
    this.upsertItem(id, { type, id: noteId, message });
  }

  onNotification(method: string, params: Json): void {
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

  private notLive(id: string): void {
    this.live.delete(id);
    this.setThread(id, (s) => (s.desktopStopped ? { ...s, desktopStopped: false } : s));
  }

  private onItem(id: string, raw: Json, started: boolean): void {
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

  private onTurnStarted(id: string, turn: Json): void {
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

  private onTokenUsage(id: string, last: Json): void {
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

  private onTurnCompleted(id: string, turn: Json): void {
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
    this.scheduledRunTurnEnded(id, turn);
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

  // ---- Asks ----------------------------------------------------------------------------------

  onServerRequest(method: string, params: Json, requestId: RequestId): Promise<unknown> {
    if (method === 'account/chatgptAuthTokens/refresh' || method === 'attestation/generate') {
      return Promise.reject(new Error('not supported'));
    }
    if (method === 'currentTime/read') return Promise.resolve({ currentTimeAt: nowSeconds() });
    const threadId = str(params.threadId) ?? this.snap.activeId ?? '';
    if (method === 'item/tool/call') {
      const now = this.toolCallNow(threadId, params);
      if (now !== null) return Promise.resolve(now);
    }
    if (method === 'mcpServer/elicitation/request') {
      const now = elicitationNow(params, {
        mode: this.modeOf(threadId),
        allowed: (key) => this.sessionAllow.has(`${threadId}\n${key}`),
        askDone: (askId) => this.doneAsks.has(askId),
      });
      if (now !== null) return Promise.resolve(now);
    }
    return new Promise((resolve, reject) => {
      this.askSeq += 1;
      const ask: AskRecord = { key: this.askSeq, threadId, method, params, resolve, reject, requestId };
      this.setThread(threadId, (s) => ({ ...s, asks: [...s.asks, ask] }));
      this.scheduledAskArrived(threadId);
    });
  }

  /** Another feature answers calls of its own tool (tasks, experts, sites). */
  registerTool(name: string, handler: (threadId: string, params: Json) => unknown): void {
    this.toolHandlers.set(name, handler);
  }

  private toolCallNow(threadId: string, params: Json): unknown {
    const tool = str(params.tool) ?? '';
    if (tool === 'ask_user') {
      const check = checkAskUser(params.arguments);
      if (!check.ok) return toolResult(check.message, false);
      if (this.scheduledRunHolds(threadId)) return toolResult(SCHEDULED_TEXT, true);
      return null;
    }
    const handler = this.toolHandlers.get(tool);
    if (handler) return handler(threadId, params);
    return toolResult(`没有这个工具：${tool}`, false);
  }

  private modeOf(threadId: string): ApprovalMode {
    return this.scheduledRunMode(threadId) ?? this.turnMode.get(threadId)?.mode ?? this.snap.mode;
  }

  private removeAsk(ask: AskRecord): boolean {
    const state = this.thread(ask.threadId);
    if (!state.asks.includes(ask)) return false;
    this.setThread(ask.threadId, (s) => ({
      ...s,
      asks: s.asks.filter((a) => a !== ask),
      approvals: ask.method === 'item/commandExecution/requestApproval' ? s.approvals + 1 : s.approvals,
    }));
    return true;
  }

  answer(ask: AskRecord, result: unknown): void {
    // A card answers once; a second click after the ask went has nothing to settle.
    if (!this.removeAsk(ask)) return;
    ask.resolve(result);
    this.scheduledAskAnswered(ask.threadId);
  }

  allowToolForSession(ask: AskRecord): void {
    const key = toolKey(ask.params);
    if (key !== null) this.sessionAllow.add(`${ask.threadId}\n${key}`);
    this.answer(ask, { ...ACCEPT, content: {} });
  }

  declinePending(threadId: string): void {
    for (const ask of [...this.thread(threadId).asks]) {
      const settlement = declineAnswer(ask);
      this.setThread(threadId, (s) => ({ ...s, asks: s.asks.filter((a) => a !== ask) }));
      if ('error' in settlement) ask.reject(new Error(settlement.error));
      else ask.resolve(settlement.result);
    }
  }

  private withdrawAsks(requestId: unknown): void {
    if (requestId === undefined || requestId === null) return;
    const wanted = JSON.stringify(requestId);
    const threadStates = { ...this.snap.threadStates };
    let changed = false;
    for (const [id, s] of Object.entries(threadStates)) {
      const asks = s.asks.filter((a) => JSON.stringify(a.requestId) !== wanted);
      if (asks.length !== s.asks.length) {
        threadStates[id] = { ...s, asks };
        changed = true;
      }
    }
    if (changed) this.set({ threadStates });
    this.scheduledAskAnswered(null);
  }

  // ---- Phones --------------------------------------------------------------------------------

  markFromPhone(itemId: string): void {
    if (this.snap.fromPhone[itemId]) return;
    const ids = [...Object.keys(this.snap.fromPhone), itemId].slice(-PHONE_IDS_CAP);
    const fromPhone: Record<string, true> = {};
    for (const id of ids) fromPhone[id] = true;
    this.set({ fromPhone });
    writeJson(KEYS.fromPhone, ids);
  }

  // ---- Live frames (the live frames view fills these in) -------------------------------------

  /** Starts listening for the browser and desktop tools' frames, once per store. */
  listenLive(): void {
    if (this.liveListening) return;
    this.liveListening = true;
    listen('assistant-live-frame', (e) => {
      const event = parseLiveEvent(e.payload);
      if (event) this.onFrame(event);
    }).catch(() => {
      // Tried again at the next initialisation.
      this.liveListening = false;
    });
  }

  /** Keeps a conversation's latest frame per kind, its QR codes, and the scans done. */
  onFrame(event: LiveEvent): void {
    const id = event.thread;
    if (event.type === 'qr-done' && event.ask) {
      this.qrDone(id, event.ask);
      return;
    }
    if (!(id in this.snap.threadStates)) return;
    if (event.type === 'qr') {
      const ask = event.ask;
      if (!ask || !event.path || this.doneAsks.has(ask)) return;
      const entry: QrEntry = { path: event.path };
      if (event.message) entry.message = event.message;
      if (event.url) entry.url = event.url;
      if (event.title) entry.title = event.title;
      this.setThread(id, (s) => ({ ...s, qr: { ...s.qr, [ask]: entry } }));
      return;
    }
    if (event.type === 'qr-done') return;
    if (event.closed) {
      this.setThread(id, (s) => (s.frames.some((f) => f.kind === event.kind) ? { ...s, frames: s.frames.filter((f) => f.kind !== event.kind) } : s));
      return;
    }
    if (!event.path) return;
    const frame: LiveFrame = { type: 'frame', kind: event.kind, path: event.path, at: Date.now() };
    if (event.url) frame.url = event.url;
    if (event.title) frame.title = event.title;
    if (event.item) frame.itemId = event.item;
    this.setThread(id, (s) => {
      let items = s.items;
      if (event.item) {
        const at = items.findIndex((i) => i.id === event.item);
        if (at >= 0) {
          items = items.slice();
          items[at] = { ...items[at]!, frame } as Item;
        }
      }
      return { ...s, items, frames: [...s.frames.filter((f) => f.kind !== event.kind), frame] };
    });
  }

  /** A QR code reported done: its entry goes, and the asks waiting for that scan are cancelled. */
  qrDone(threadId: string, ask: string): void {
    this.doneAsks.add(ask);
    const state = this.snap.threadStates[threadId];
    if (!state) return;
    if (ask in state.qr) {
      this.setThread(threadId, (s) => {
        const qr = { ...s.qr };
        delete qr[ask];
        return { ...s, qr };
      });
    }
    for (const a of this.thread(threadId).asks) {
      if (elicitationMeta(a.params)?.ask === ask) this.answer(a, { action: 'cancel', content: null, _meta: null });
    }
  }

  // ---- Call sites of other features ----------------------------------------------------------

  attachTasks(hooks: ScheduledTaskHooks | null): void {
    this.taskHooks = hooks;
  }
  setTaskState(partial: Partial<AssistantSnapshot>): void {
    this.set(partial);
  }
  setUnread(id: string, unread: boolean): void {
    this.setThread(id, (s) => (s.unread === unread ? s : { ...s, unread }));
  }
  taskToast(text: string): void {
    this.showToast(text);
  }
  attachSkills(hooks: SkillHooks | null): void {
    this.skillHooks = hooks;
  }
  setSkillState(partial: Partial<AssistantSnapshot>): void {
    this.set(partial);
  }
  /** Fails the scheduled runs in progress (scheduled tasks). */
  private failScheduledRuns(reason: string): void {
    this.taskHooks?.failActiveRuns(reason);
  }
  /** Whether a scheduled run holds some conversation (scheduled tasks). */
  private scheduledRunHoldsAny(): boolean {
    return this.taskHooks?.holdsAny() ?? false;
  }
  /** Whether a scheduled run holds this conversation (scheduled tasks). */
  private scheduledRunHolds(threadId: string): boolean {
    return this.taskHooks?.holds(threadId) ?? false;
  }
  /** The approval mode of the run that holds the conversation (scheduled tasks). */
  private scheduledRunMode(threadId: string): ApprovalMode | null {
    return this.taskHooks?.mode(threadId) ?? null;
  }
  /** The model of the scheduled run that awaits this conversation's turn (scheduled tasks). */
  private scheduledRunModel(threadId: string): string | null {
    return this.taskHooks?.model(threadId) ?? null;
  }
  /** A scheduled run takes the turn's cost (scheduled tasks). */
  private scheduledRunCost(threadId: string, turnId: string, milli: number): void {
    this.taskHooks?.cost(threadId, turnId, milli);
  }
  /** Scheduled-run bookkeeping at a turn's end (scheduled tasks). */
  private scheduledRunTurnEnded(threadId: string, turn: Json): void {
    this.taskHooks?.turnEnded(threadId, turn);
  }
  /** The scheduled-task runner hears of a new ask (scheduled tasks). */
  private scheduledAskArrived(threadId: string): void {
    this.taskHooks?.askArrived(threadId);
  }
  /** The scheduled-task runner hears that an ask was answered or withdrawn (scheduled tasks). */
  private scheduledAskAnswered(threadId: string | null): void {
    this.taskHooks?.askAnswered(threadId);
  }
  /** Marks a conversation's task results as seen (scheduled tasks). */
  private markTaskResultsSeen(threadId: string): void {
    this.taskHooks?.seen(threadId);
  }
  /** Notes the skills a transcript used (skills and experts). */
  private noteSkillUse(threadId: string, items: Item[]): void {
    this.skillHooks?.noteSkillUse(threadId, items);
  }
  /** Notes the skill chosen for a new conversation (skills and experts). */
  private noteSkillChosen(threadId: string, slug: string): void {
    this.skillHooks?.noteSkillChosen(threadId, slug);
  }
  /** Loads the skills after the models (skills and experts). */
  private loadSkills(): void {
    this.skillHooks?.loadSkills();
  }
  /** Moves the unsent chat's hint exclusions to the new conversation (skills and experts). */
  private moveUnsentHintExclusions(threadId: string): void {
    this.skillHooks?.moveUnsentHintExclusions(threadId);
  }
  /** Drops the unsent chat's hint exclusions (skills and experts). */
  private dropUnsentHintExclusions(): void {
    this.skillHooks?.dropUnsentHintExclusions();
  }
  /** Stops offering a used skill in this conversation (skills and experts). */
  private addHintExclusion(threadId: string, slug: string): void {
    this.skillHooks?.addHintExclusion(threadId, slug);
  }
  /** Refreshes the produced files of a conversation (artifacts). */
  private refreshArtifacts(_threadId: string): void {}
  /** Whether a session window watches this conversation (session windows). */
  private sessionWatches(_threadId: string): boolean {
    return false;
  }
}

export function createAssistantStore(): AssistantStoreImpl {
  return new AssistantStoreImpl();
}
