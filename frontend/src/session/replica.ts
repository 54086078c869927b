// A session window's store: a mirror of one conversation of the main window's store, which
// forwards every action there. It keeps the store's interface, so the chat view works unchanged.
import { invoke } from '../lib/bridge.ts';
import { errorText } from '../lib/errors.ts';
import { mark } from '../lib/marks.ts';
import { AssistantStoreImpl } from '../assistant/store/index.ts';
import { EMPTY_THREAD } from '../assistant/store/shared.ts';
import type { ApprovalMode, AskRecord, AssistantSnapshot, Item, OutgoingMessage, ThreadState, ThreadSummary } from '../assistant/types.ts';
import {
  CALL,
  CALL_FAILED_TEXT,
  CALL_MS,
  CALL_TIMEOUT_TEXT,
  HELLO,
  HELLO_LIMIT,
  HELLO_MS,
  HOST_READY,
  LOST_TEXT,
  REPLY,
  STATE,
  WATCH,
  sessionLabel,
  shellBus,
  type ReplyMsg,
  type SessionBus,
  type StateDelta,
  type Summary,
} from './protocol.ts';

export type LinkStateName = 'connecting' | 'ready' | 'missing' | 'lost';
export interface LinkState {
  state: LinkStateName;
  message: string | null;
}

interface SessionPrefs {
  model?: string;
  effort?: string;
  mode?: ApprovalMode;
}

export function prefsKey(tid: string): string {
  return `virelo.session.${tid}.prefs`;
}

export function readSessionPrefs(tid: string): SessionPrefs {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(prefsKey(tid)) ?? '');
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as SessionPrefs) : {};
  } catch {
    return {};
  }
}

function writeSessionPrefs(tid: string, prefs: SessionPrefs): void {
  try {
    window.localStorage.setItem(prefsKey(tid), JSON.stringify(prefs));
  } catch {
    // A full or blocked storage only loses this window's choice.
  }
}

interface Mirror {
  items: Map<string, Item>;
  order: string[];
  meta: Record<string, unknown>;
}

export class ReplicaStore extends AssistantStoreImpl {
  readonly tid: string;
  readonly label: string;
  rt: Mirror = { items: new Map(), order: [], meta: {} };
  seq = 0;
  readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void; timer: ReturnType<typeof setTimeout> }>();
  linkState: LinkState = { state: 'connecting', message: null };
  private readonly linkListeners = new Set<(link: LinkState) => void>();
  othersBusy = 0;
  hadDefaults = false;
  summary: Summary | null = null;
  mainThreads: ThreadSummary[] = [];
  helloTries = 0;
  private helloTimer: ReturnType<typeof setTimeout> | null = null;
  private asksFrom: unknown = null;
  private asksBuilt: AskRecord[] = [];
  private readonly bus: SessionBus;
  private readonly watchTarget: Window | null;

  constructor(tid: string, bus: SessionBus = shellBus, win: Window | null = typeof window === 'undefined' ? null : window) {
    super();
    this.tid = tid;
    this.label = sessionLabel(tid);
    this.bus = bus;
    this.watchTarget = win;
    this.snap = { ...this.snap, activeId: tid };
    void bus.listen<StateDelta>(STATE, (d) => this.applyDelta(d)).catch(() => {});
    void bus.listen<ReplyMsg>(REPLY, (r) => this.onReply(r)).catch(() => {});
    void bus.listen<unknown>(HOST_READY, () => this.helloAfresh()).catch(() => {});
    if (win) {
      const report = () => this.reportWatching();
      win.addEventListener('focus', report);
      win.addEventListener('blur', report);
      win.document?.addEventListener('visibilitychange', report);
    }
    this.helloAfresh();
  }

  // ---- The link ------------------------------------------------------------------------------

  link = (): LinkState => this.linkState;

  onLink = (listener: (link: LinkState) => void): (() => void) => {
    this.linkListeners.add(listener);
    return () => this.linkListeners.delete(listener);
  };

  private setLink(state: LinkStateName, message: string | null): void {
    this.linkState = { state, message };
    for (const l of this.linkListeners) l(this.linkState);
    this.notify();
  }

  private helloAfresh(): void {
    this.helloTries = 0;
    this.hello();
  }

  private hello(): void {
    if (this.helloTries === 0) mark('session:hello');
    if (this.helloTimer !== null) clearTimeout(this.helloTimer);
    this.bus.emitTo('main', HELLO, { label: this.label, tid: this.tid }).catch(() => {});
    this.helloTimer = setTimeout(() => {
      this.helloTimer = null;
      const s = this.linkState.state;
      if (s !== 'connecting' && s !== 'lost') return;
      this.helloTries += 1;
      if (this.helloTries === HELLO_LIMIT) this.setLink('lost', LOST_TEXT);
      this.hello();
    }, HELLO_MS);
  }

  retry(): void {
    this.setLink('connecting', null);
    this.helloAfresh();
  }

  private visibleAndFocused(): boolean {
    const w = this.watchTarget;
    if (!w) return false;
    return w.document?.visibilityState === 'visible' && w.document.hasFocus();
  }

  private reportWatching(): void {
    this.bus
      .emitTo('main', WATCH, { label: this.label, tid: this.tid, watching: this.visibleAndFocused() })
      .catch(() => {});
  }

  onLook(): void {
    if (this.visibleAndFocused()) this.markRead(this.tid);
    this.reportWatching();
  }

  // ---- Deltas --------------------------------------------------------------------------------

  applyDelta(delta: StateDelta): void {
    if (!delta || typeof delta !== 'object') return;
    if (delta.thread?.reset) mark('session:state');
    const update: Partial<AssistantSnapshot> & Record<string, unknown> = {};
    if (delta.defaults && !this.hadDefaults) {
      this.hadDefaults = true;
      const prefs = readSessionPrefs(this.tid);
      update.model = prefs.model || delta.defaults.model;
      update.effort = prefs.effort || delta.defaults.effort;
      update.mode = (prefs.mode || delta.defaults.mode) as ApprovalMode;
      update.draftCwd = delta.defaults.draftCwd;
    }
    Object.assign(update, delta.globals ?? {}, delta.scoped ?? {});
    const busyChanged = typeof delta.othersBusy === 'number' && delta.othersBusy !== this.othersBusy;
    if (busyChanged) this.othersBusy = delta.othersBusy as number;
    const threadsCame = Array.isArray(delta.globals?.threads);
    if (threadsCame) this.mainThreads = delta.globals!.threads as ThreadSummary[];
    if (delta.summary) this.summary = delta.summary;
    if (threadsCame || delta.summary) {
      const listed = this.mainThreads.some((t) => t.id === this.tid);
      update.threads = !listed && this.summary ? [this.summary, ...this.mainThreads] : this.mainThreads;
    }
    if (delta.thread) {
      const t = delta.thread;
      const items = t.reset ? new Map<string, Item>() : new Map(this.rt.items);
      for (const item of t.upserts ?? []) items.set(item.id, item as Item);
      let order = this.rt.order;
      if (t.order) {
        order = t.order;
        const keep = new Set(order);
        for (const id of [...items.keys()]) if (!keep.has(id)) items.delete(id);
      }
      const meta = t.reset ? { ...(t.meta ?? {}) } : { ...this.rt.meta, ...(t.meta ?? {}) };
      this.rt = { items, order, meta };
      update.threadStates = { [this.tid]: this.mirroredState() };
    }
    if (Object.keys(update).length > 0 || busyChanged) this.set(update);
    if (typeof delta.missing === 'string') this.setLink('missing', delta.missing);
    else if (this.linkState.state !== 'ready' && delta.thread) {
      mark('session:linked');
      this.setLink('ready', null);
    }
  }

  private mirroredState(): ThreadState {
    const { asks: rawAsks, ...meta } = this.rt.meta;
    if (rawAsks !== this.asksFrom) {
      this.asksFrom = rawAsks;
      this.asksBuilt = (Array.isArray(rawAsks) ? rawAsks : []).map((a) => {
        const ask = { ...(a as AskRecord) };
        ask.resolve = (value: unknown) => this.callShowing('answer', [ask.key, value]);
        ask.reject = () => {};
        return ask;
      });
    }
    const items = this.rt.order.flatMap((id) => {
      const item = this.rt.items.get(id);
      return item ? [item] : [];
    });
    return { ...EMPTY_THREAD, ...(meta as Partial<ThreadState>), items, asks: this.asksBuilt };
  }

  // ---- Calls ---------------------------------------------------------------------------------

  call<T = unknown>(method: string, args: unknown[] = []): Promise<T> {
    this.seq += 1;
    const id = this.seq;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(CALL_TIMEOUT_TEXT));
      }, CALL_MS);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.bus.emitTo('main', CALL, { label: this.label, tid: this.tid, id, method, args }).catch((err: unknown) => {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(err instanceof Error ? err : new Error(errorText(err)));
      });
    });
  }

  private onReply(reply: ReplyMsg): void {
    if (!reply || typeof reply.id !== 'number') return;
    const waiting = this.pending.get(reply.id);
    if (!waiting) return;
    this.pending.delete(reply.id);
    clearTimeout(waiting.timer);
    if (reply.ok) waiting.resolve(reply.value);
    else waiting.reject(new Error(typeof reply.error === 'string' && reply.error ? reply.error : CALL_FAILED_TEXT));
  }

  private callShowing(method: string, args: unknown[]): void {
    this.call(method, args).catch((err: unknown) => this.showToast(errorText(err)));
  }

  private callQuiet(method: string, args: unknown[] = []): void {
    this.call(method, args).catch(() => {});
  }

  private callThenMain(method: string, args: unknown[]): Promise<void> {
    return this.call(method, args)
      .then(() => invoke('session_show_main'))
      .then(
        () => {},
        (err: unknown) => this.showToast(errorText(err)),
      );
  }

  // ---- The store's operations, forwarded -----------------------------------------------------

  override init(): Promise<void> {
    this.callQuiet('init');
    return Promise.resolve();
  }
  override connect(): Promise<void> {
    return this.init();
  }
  override stop(): Promise<void> {
    return Promise.resolve();
  }
  override async sendTo(message: OutgoingMessage): Promise<string> {
    const { onThread, onSent, ...rest } = message;
    const id = await this.call<string>('sendTo', [rest]);
    onThread?.(id);
    onSent?.(id);
    return id;
  }
  override interruptThread(_id: string): Promise<void> {
    return this.call('interruptThread');
  }
  override answer(ask: AskRecord, value: unknown): void {
    this.callShowing('answer', [ask.key, value]);
  }
  /** Hands a confirmed publish to the main window's runner; true once it runs there. */
  publishAsk(ask: AskRecord, value: unknown): Promise<boolean> {
    return this.call('publishAsk', [ask.key, value ?? {}]).then(
      () => true,
      (err: unknown) => {
        this.showToast(errorText(err));
        return false;
      },
    );
  }
  override allowToolForSession(ask: AskRecord): void {
    this.callShowing('allowToolForSession', [ask.key]);
  }
  confirmCard(id: string): void {
    this.callShowing('confirmCard', [id]);
  }
  dismissCard(id: string): void {
    this.callShowing('dismissCard', [id]);
  }
  confirmExpertCard(id: unknown): void {
    this.callShowing('confirmExpertCard', [id]);
  }
  override markRead(_id: string): void {
    this.callQuiet('markRead');
  }
  override markArtifactsSeen(_id: string): void {
    this.callQuiet('markArtifactsSeen');
  }
  override dismissDesktopStop(_id: string): void {
    this.callQuiet('dismissDesktopStop');
  }
  restoreCard(a: string, b: string, c: unknown): void {
    this.callQuiet('restoreCard', [a, b, c]);
  }
  dismissExpertCard(id: unknown): void {
    this.callQuiet('dismissExpertCard', [id]);
  }
  restoreExpertCard(a: string, b: string, c: unknown): void {
    this.callQuiet('restoreExpertCard', [a, b, c]);
  }
  editCard(id: string): Promise<void> {
    return this.callThenMain('editCard', [id]);
  }
  openTaskDetail(id: string): Promise<void> {
    return this.callThenMain('openTaskDetail', [id]);
  }
  openTaskEditor(draft: unknown): Promise<void> {
    return this.callThenMain('openTaskEditor', [draft]);
  }
  openTaskResult(id: string): Promise<void> {
    return this.callThenMain('openTaskResult', [id]);
  }
  override openThread(id: string): Promise<void> {
    return this.callThenMain('openThread', [id]);
  }
  startWithSkill(skill: unknown): Promise<void> {
    return this.callThenMain('startWithSkill', [skill]);
  }
  override refreshArtifacts(_id: string, by: string | null = null): Promise<string[]> {
    return this.call<string[]>('refreshArtifacts', [by]);
  }
  override restoreDesktop(): Promise<void> {
    return this.call('restoreDesktop');
  }
  override loadThread(id: string): Promise<string> {
    return Promise.resolve(id);
  }
  override refreshThreads(): Promise<void> {
    return Promise.resolve();
  }
  override setModel(model: string): void {
    this.set({ model });
    this.savePrefs();
  }
  override setEffort(effort: string): void {
    this.set({ effort });
    this.savePrefs();
  }
  override setMode(mode: ApprovalMode): void {
    this.set({ mode });
    this.savePrefs();
  }
  private savePrefs(): void {
    writeSessionPrefs(this.tid, { model: this.snap.model, effort: this.snap.effort, mode: this.snap.mode });
  }
  override busyOthers(_id: string | null): boolean {
    return this.othersBusy > 0;
  }
  override canSend(): boolean {
    return this.snap.phase === 'ready' && this.linkState.state === 'ready';
  }
  openMain(): void {
    invoke('session_show_main')
      .catch(() => {})
      .then(() => this.call('openThread', [this.tid]))
      .catch(() => {});
  }
}

export function createReplicaStore(tid: string): ReplicaStore {
  return new ReplicaStore(tid);
}
