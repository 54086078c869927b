// The assistant store's first section: its state, the agent's lifecycle and the settings.
import { errorText } from '../../lib/errors.ts';
import { readAssistantDebug } from '../../lib/preferences.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import {
  assistantPickFolder,
  assistantSetComputer,
  assistantSetConfig,
  assistantStatus,
  assistantStop,
  type AssistantConfigInput,
  type AssistantStatus,
  type ComputerConfig,
} from '../api.ts';
import { AppServerClient } from '../client.ts';
import { initializeParams } from '../catalogue.ts';
import { DEFAULT_EFFORT, DEFAULT_MODEL } from '../models.ts';
import { mergeProjects, normalisePath, parentPath, repairPaths } from '../paths.ts';
import { KEYS, readText, writeText } from '../prefs.ts';
import type {
  ApprovalMode,
  AssistantSnapshot,
  Item,
  Listener,
  NoteItem,
  RequestId,
  ScheduledTaskHooks,
  SkillHooks,
  ThreadState,
  ThreadSummary,
} from '../types.ts';
import {
  START_LIMIT_MS,
  STREAM_NOTIFY_MS,
  EXIT_TEXT,
  RESTART_LATER,
  PATH_DROPPED,
  EMPTY_THREAD,
  type Json,
  type SharedRun,
  type Compaction,
  storedMode,
  storedFromPhone,
} from './shared.ts';

export abstract class StoreBase {
  protected snap: AssistantSnapshot;
  protected readonly listeners = new Set<Listener>();
  // The views' pending notification of streamed deltas.
  protected notifyLater: ReturnType<typeof setTimeout> | null = null;
  protected notifiedAt = 0;
  protected client: AppServerClient | null = null;
  protected generation = 0;
  protected epoch = 0;
  protected initRun: SharedRun = { run: null, epoch: -1, next: null };
  protected connectRun: SharedRun = { run: null, epoch: -1, next: null };
  // Restores of desktop control under way: their conversations keep the stop gate meanwhile.
  protected restoringDesktop = 0;
  protected readonly live = new Set<string>();
  protected readonly loading = new Map<string, Promise<string>>();
  protected readonly cwds = new Map<string, string>();
  protected readonly compacting = new Map<string, Compaction>();
  protected readonly tidied = new Set<string>();
  protected readonly sentModel = new Map<string, string>();
  protected readonly turnMode = new Map<string, { mode: ApprovalMode; turnId: string | null }>();
  protected readonly pendingPhone = new Map<string, { sig: string }[]>();
  protected askSeq = 0;
  protected readonly sessionAllow = new Set<string>();
  protected readonly doneAsks = new Set<string>();
  protected restartPending = false;
  protected picking = false;
  protected toast: ShowToast | null = null;
  protected liveListening = false;
  protected windowWatching = false;
  protected readonly toolHandlers = new Map<string, (threadId: string, params: Json) => unknown>();
  protected taskHooks: ScheduledTaskHooks | null = null;
  protected skillHooks: SkillHooks | null = null;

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


  // ---- Defined by the sections further down the chain ---------------------------------------

  protected abstract listThreads(timeoutMs?: number): Promise<void>;
  protected abstract watchWindow(): void;
  abstract loadModels(): Promise<void>;
  abstract note(id: string, type: NoteItem['type'], message: string, itemId?: string): void;
  abstract onNotification(method: string, params: Json): void;
  abstract markFromPhone(itemId: string): void;
  abstract onServerRequest(method: string, params: Json, requestId: RequestId): Promise<unknown>;
  protected abstract withdrawAsks(requestId: unknown): void;
  abstract listenLive(): void;
  protected abstract addHintExclusion(threadId: string, slug: string): void;
  protected abstract dropUnsentHintExclusions(): void;
  protected abstract failScheduledRuns(reason: string): void;
  protected abstract loadSkills(): void;
  protected abstract markTaskResultsSeen(threadId: string): void;
  protected abstract moveUnsentHintExclusions(threadId: string): void;
  protected abstract noteSkillChosen(threadId: string, slug: string): void;
  protected abstract noteSkillUse(threadId: string, items: Item[]): void;
  abstract refreshArtifacts(threadId: string, by?: string | null): Promise<string[]>;
  protected abstract scheduledAskAnswered(threadId: string | null): void;
  protected abstract scheduledAskArrived(threadId: string): void;
  protected abstract scheduledRunCost(threadId: string, turnId: string, milli: number): void;
  protected abstract scheduledRunHolds(threadId: string): boolean;
  protected abstract scheduledRunHoldsAny(): boolean;
  protected abstract scheduledRunMode(threadId: string): ApprovalMode | null;
  protected abstract scheduledRunModel(threadId: string): string | null;
  protected abstract scheduledRunTurnEnded(threadId: string, turn: Json): void;
  protected abstract sessionWatches(_threadId: string): boolean;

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
  protected setStreamed(partial: Partial<AssistantSnapshot>): void {
    this.snap = { ...this.snap, ...partial };
    if (this.notifyLater !== null) return;
    const wait = Math.max(0, this.notifiedAt + STREAM_NOTIFY_MS - Date.now());
    this.notifyLater = setTimeout(() => this.notify(), wait);
  }

  protected notify(): void {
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

  protected showToast(text: string): void {
    this.toast?.(text);
  }

  // ---- Lifecycle -----------------------------------------------------------------------------

  init(): Promise<void> {
    return this.shared(this.initRun, () => this.runInit());
  }

  // A call while a run of the same epoch is going joins it; after a stop (a new epoch) it starts anew.
  protected shared(slot: SharedRun, start: () => Promise<void>): Promise<void> {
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
  protected fresh(slot: SharedRun, start: () => Promise<void>): Promise<void> {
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
  protected startOutcome(): void {
    if (this.snap.phase === 'stopped') throw new Error(this.snap.error ?? '助手没能启动');
  }

  /** Starts anew from the status, after any start under way; rejects when the agent did not come up. */
  async restart(): Promise<void> {
    await this.fresh(this.initRun, () => this.runInit());
    this.startOutcome();
  }

  protected async reconnect(): Promise<void> {
    await this.fresh(this.connectRun, () => this.runConnect());
    this.startOutcome();
  }

  protected async runInit(): Promise<void> {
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

  protected async runConnect(): Promise<void> {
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

  protected async halt(): Promise<void> {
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

  protected resetConversations(): void {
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

  protected configFrom(status: AssistantStatus, change: Partial<AssistantConfigInput> = {}): AssistantConfigInput {
    return { base_url: status.base_url, api_key: '', model: status.model, cwd: status.cwd, projects: status.projects, ...change };
  }

  protected mergedProjects(status: AssistantStatus | null, threads: ThreadSummary[]): string[] {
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

  protected async healPaths(status: AssistantStatus): Promise<AssistantStatus> {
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

  protected async healDraft(path: string): Promise<string> {
    if (path === '') return path;
    try {
      const repaired = await repairPaths([path]);
      return repaired.has(path) ? (repaired.get(path) ?? '') : path;
    } catch {
      return path;
    }
  }
}
