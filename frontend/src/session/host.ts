// The main window's side of session windows: it mirrors one conversation of the assistant store
// to each session window and runs the actions they forward.
import { errorText } from '../lib/errors.ts';
import { mark } from '../lib/marks.ts';
import type { Unlisten } from '../lib/bridge.ts';
import type { PublishOptions } from '../assistant/sites/runner.ts';
import { currentPublisher, type AskPublisher } from '../assistant/sites/state.ts';
import type { AskRecord, AssistantSnapshot, AssistantStore, Item, OutgoingMessage, ThreadState } from '../assistant/types.ts';
import {
  ASK_GONE_TEXT,
  CALL,
  CLOSED,
  GONE_TEXT,
  HELLO,
  HOST_READY,
  LOGGED_OUT_TEXT,
  NOT_LINKED_TEXT,
  PUBLISH_NOT_READY_TEXT,
  REPLY,
  STATE,
  WATCH,
  cannotOpenText,
  sessionLabel,
  shellBus,
  unknownMethodText,
  type CallMsg,
  type HelloMsg,
  type SessionBus,
  type StateDelta,
  type Summary,
  type WatchMsg,
} from './protocol.ts';

export const GLOBAL_FIELDS = [
  'phase', 'error', 'status', 'threads', 'projects', 'models', 'featuredModels',
  'effortOptions', 'mcp', 'pricing', 'skills', 'skillUse', 'fromPhone',
  'tasks', 'tasksReady', 'debug', 'distilling', 'distillChars', 'distillError',
] as const;
export const SCOPED_FIELDS = ['artifactMarks', 'taskCards', 'expertCards'] as const;
export const META_FIELDS = [
  'busy', 'turnId', 'loaded', 'startedAt', 'approvals', 'turnUsage', 'unread', 'frames', 'qr',
  'desktopStopped', 'asks',
] as const;

interface Sent {
  globals: Record<string, unknown>;
  scopedFrom: Record<string, unknown>;
  items: Map<string, Item>;
  order: string[];
  meta: Record<string, unknown>;
  thread: ThreadState | null;
}

interface SessionRecord {
  label: string;
  tid: string;
  sent: Sent;
  full: boolean;
  watching: boolean;
  loading: boolean;
  missing: string | null;
  missingSent: boolean;
  sentBusy: number;
  sentSummary: Summary | null;
}

/** The host's view of the store: its interface plus the watching test it consults. */
export type HostedStore = AssistantStore & { setSessionWatches?(test: ((threadId: string) => boolean) | null): void };

/** What the host's calls reach beside the store: the main window's publish runner. */
export interface HostParts {
  publisher(): AskPublisher | null;
}

type Method = (store: HostedStore, args: unknown[], tid: string, parts: HostParts) => unknown;

function askOf(store: HostedStore, tid: string, key: unknown): AskRecord {
  const ask = store.thread(tid).asks.find((a) => a.key === key);
  if (!ask) throw new Error(ASK_GONE_TEXT);
  return ask;
}

// Operations that join the store with other features are called by name when present.
function byName(name: string, argsOf: (args: unknown[], tid: string) => unknown[]): Method {
  return (store, args, tid) => {
    const fn = (store as unknown as Record<string, unknown>)[name];
    if (typeof fn !== 'function') throw new Error(unknownMethodText(name));
    return (fn as (...a: unknown[]) => unknown).apply(store, argsOf(args, tid));
  };
}
const text = (v: unknown) => String(v);

// The options of the publish card, as the session window's card chose them.
function publishOptions(v: unknown): PublishOptions {
  const o = v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const texts = (x: unknown) => (Array.isArray(x) ? x.filter((t): t is string => typeof t === 'string') : null);
  const files = Array.isArray(o.files)
    ? o.files.flatMap((f) => {
        const e = f as { path?: unknown; size?: unknown } | null;
        return e && typeof e.path === 'string' ? [{ path: e.path, size: typeof e.size === 'number' ? e.size : 0 }] : [];
      })
    : null;
  return {
    siteId: typeof o.siteId === 'string' ? o.siteId : null,
    files,
    publicData: texts(o.publicData),
  };
}

export const CALLS: Record<string, Method> = {
  init: (s) => s.init(),
  sendTo: (s, args, tid) => {
    const options = (args[0] ?? {}) as OutgoingMessage;
    return s.sendTo({ ...options, threadId: tid, origin: 'window' });
  },
  interruptThread: (s, _a, tid) => s.interruptThread(tid),
  answer: (s, args, tid) => s.answer(askOf(s, tid, args[0]), args[1]),
  publishAsk: (s, args, tid, parts) => {
    const ask = askOf(s, tid, args[0]);
    const publisher = parts.publisher();
    if (!publisher) throw new Error(PUBLISH_NOT_READY_TEXT);
    // The reply says the run has started: an upload can outlast a call's wait, and the ask's
    // answer reaches the session window through its mirror when the run ends.
    void publisher.publishAsk(ask, publishOptions(args[1]));
    return null;
  },
  allowToolForSession: (s, args, tid) => s.allowToolForSession(askOf(s, tid, args[0])),
  markRead: (s, _a, tid) => s.markRead(tid),
  markArtifactsSeen: byName('markArtifactsSeen', (_a, tid) => [tid]),
  refreshArtifacts: (s, args, tid) => s.refreshArtifacts(tid, args[0] == null ? null : text(args[0])),
  restoreCard: byName('restoreCard', (a) => [text(a[0]), text(a[1]), a[2]]),
  confirmCard: byName('confirmCard', (a) => [text(a[0])]),
  dismissCard: byName('dismissCard', (a) => [text(a[0])]),
  editCard: byName('editCard', (a) => [text(a[0])]),
  openTaskDetail: byName('openTaskDetail', (a) => [text(a[0])]),
  openTaskResult: byName('openTaskResult', (a) => [text(a[0])]),
  openTaskEditor: byName('openTaskEditor', (a) => [a[0]]),
  openThread: (s, args) => s.openThread(text(args[0])),
  confirmExpertCard: byName('confirmExpertCard', (a) => [a[0]]),
  dismissExpertCard: byName('dismissExpertCard', (a) => [a[0]]),
  restoreExpertCard: byName('restoreExpertCard', (a) => [text(a[0]), text(a[1]), a[2]]),
  startWithSkill: byName('startWithSkill', (a) => [a[0]]),
  dismissDesktopStop: (s, _a, tid) => s.dismissDesktopStop(tid),
  restoreDesktop: (s) => s.restoreDesktop(),
};

function scopedValue(field: string, value: unknown, tid: string): unknown {
  if (field === 'artifactMarks') {
    const marks = (value ?? {}) as Record<string, unknown>;
    return marks[tid] === undefined ? {} : { [tid]: marks[tid] };
  }
  if (field === 'taskCards') {
    return Array.isArray(value) ? value.filter((c) => (c as { threadId?: unknown }).threadId === tid) : [];
  }
  // Expert cards are keyed by call id.
  const cards = (value ?? {}) as Record<string, unknown>;
  return Object.fromEntries(
    Object.entries(cards).filter(([, c]) => (c as { threadId?: unknown } | null)?.threadId === tid),
  );
}

function stripAsks(asks: AskRecord[]): unknown[] {
  return asks.map(({ resolve: _r, reject: _j, ...rest }) => rest);
}

function previewOf(state: ThreadState): string {
  const first = state.items.find((i) => i.type === 'userMessage') as
    | { content?: { type: string; text?: string }[] }
    | undefined;
  const parts = (first?.content ?? []).filter((c) => c.type === 'text').map((c) => c.text ?? '');
  return parts.join(' ').slice(0, 120);
}

/** Builds the next delta for one record and moves its sent state on; exported for its tests. */
export function buildDelta(rec: SessionRecord, snap: AssistantSnapshot, store: HostedStore): StateDelta {
  const delta: StateDelta = {};
  const full = rec.full;
  const s = snap as unknown as Record<string, unknown>;
  if (full) {
    delta.defaults = { model: snap.model, effort: snap.effort, mode: snap.mode, draftCwd: snap.draftCwd };
  }
  const globals: Record<string, unknown> = {};
  for (const f of GLOBAL_FIELDS) {
    if (full || !Object.is(rec.sent.globals[f], s[f])) globals[f] = s[f];
    rec.sent.globals[f] = s[f];
  }
  if (Object.keys(globals).length > 0) delta.globals = globals;
  const scoped: Record<string, unknown> = {};
  for (const f of SCOPED_FIELDS) {
    if (full || !Object.is(rec.sent.scopedFrom[f], s[f])) scoped[f] = scopedValue(f, s[f], rec.tid);
    rec.sent.scopedFrom[f] = s[f];
  }
  if (Object.keys(scoped).length > 0) delta.scoped = scoped;

  const state = store.thread(rec.tid);
  if (full || state !== rec.sent.thread) {
    const thread: NonNullable<StateDelta['thread']> = {};
    if (full) thread.reset = true;
    const upserts = state.items.filter((i) => rec.sent.items.get(i.id) !== i);
    if (upserts.length > 0) thread.upserts = upserts;
    const order = state.items.map((i) => i.id);
    if (full || order.length !== rec.sent.order.length || order.some((id, n) => rec.sent.order[n] !== id)) {
      thread.order = order;
    }
    const meta: Record<string, unknown> = {};
    const st = state as unknown as Record<string, unknown>;
    for (const f of META_FIELDS) {
      if (full || !Object.is(rec.sent.meta[f], st[f])) meta[f] = f === 'asks' ? stripAsks(state.asks) : st[f];
      rec.sent.meta[f] = st[f];
    }
    if (Object.keys(meta).length > 0) thread.meta = meta;
    rec.sent.items = new Map(state.items.map((i) => [i.id, i]));
    rec.sent.order = order;
    rec.sent.thread = state;
    if (Object.keys(thread).length > 0) delta.thread = thread;
  }

  const busy = Object.entries(snap.threadStates).filter(([id, t]) => id !== rec.tid && t.busy).length;
  if (full || busy !== rec.sentBusy) delta.othersBusy = busy;
  rec.sentBusy = busy;

  const cwd = store.threadCwd(rec.tid);
  if (!snap.threads.some((t) => t.id === rec.tid) && cwd) {
    const preview = previewOf(state);
    const last = rec.sentSummary;
    if (full || !last || last.cwd !== cwd || last.preview !== preview) {
      rec.sentSummary = { id: rec.tid, name: null, preview, cwd, updatedAt: 0 };
      delta.summary = rec.sentSummary;
    }
  }
  rec.full = false;
  return delta;
}

// One host serves the page at a time: a new start silences the listeners a stopped one left.
let generation = 0;
let removers: Unlisten[] = [];

function freshRecord(label: string, tid: string): SessionRecord {
  return {
    label,
    tid,
    sent: { globals: {}, scopedFrom: {}, items: new Map(), order: [], meta: {}, thread: null },
    full: true,
    watching: false,
    loading: false,
    missing: null,
    missingSent: false,
    sentBusy: -1,
    sentSummary: null,
  };
}

function listenAll(bus: SessionBus, gen: number, pairs: [string, (p: never) => void][]): Promise<boolean> {
  const all = pairs.map(([event, handler]) => bus.listen(event, handler));
  return Promise.allSettled(all).then((results) => {
    const got = results.flatMap((r) => (r.status === 'fulfilled' ? [r.value] : []));
    if (gen !== generation) {
      got.forEach((u) => u());
      return false;
    }
    removers.push(...got);
    return true;
  });
}

function dropListeners(): void {
  removers.forEach((u) => u());
  removers = [];
}

/**
 * While no host serves them (the main window at its login screen, or after a logout), session
 * windows are told so: a hello gets the logged-out text as its state, a call fails with it.
 */
export function answerLoggedOut(bus: SessionBus = shellBus): void {
  generation += 1;
  const gen = generation;
  dropListeners();
  void listenAll(bus, gen, [
    [HELLO, ((msg: HelloMsg) => {
      if (gen !== generation || !msg || typeof msg.tid !== 'string' || msg.label !== sessionLabel(msg.tid)) return;
      bus.emitTo(msg.label, STATE, { missing: LOGGED_OUT_TEXT }).catch(() => {});
    }) as (p: never) => void],
    [CALL, ((msg: CallMsg) => {
      if (gen !== generation || !msg || typeof msg.label !== 'string') return;
      bus.emitTo(msg.label, REPLY, { id: msg.id, ok: false, error: LOGGED_OUT_TEXT }).catch(() => {});
    }) as (p: never) => void],
  ]);
}

/** Serves session windows from the store until the returned stop runs. */
export function startSessionHost(
  store: HostedStore,
  bus: SessionBus = shellBus,
  parts: HostParts = { publisher: currentPublisher },
): () => void {
  const records = new Map<string, SessionRecord>();
  let stopped = false;
  let flushPending = false;
  let unsubscribe: (() => void) | null = null;

  const reply = (label: string, id: number, result: { ok: true; value: unknown } | { ok: false; error: string }) => {
    const payload = result.ok ? { id, ok: true, value: result.value } : { id, ok: false, error: result.error };
    bus.emitTo(label, REPLY, payload).catch(() => {});
  };

  const schedule = () => {
    if (flushPending || records.size === 0) return;
    flushPending = true;
    queueMicrotask(() => {
      flushPending = false;
      flush();
    });
  };

  const flush = () => {
    if (stopped) return;
    const snap = store.get();
    for (const rec of records.values()) {
      const state = store.thread(rec.tid);
      if (rec.missing === null && !rec.loading && snap.phase === 'ready' && !state.loaded) {
        rec.loading = true;
        store.loadThread(rec.tid).then(
          () => {
            rec.loading = false;
            schedule();
          },
          (err: unknown) => {
            rec.loading = false;
            const listed = store.get().threads.some((t) => t.id === rec.tid);
            rec.missing = listed ? cannotOpenText(errorText(err)) : GONE_TEXT;
            schedule();
          },
        );
      }
      if (rec.missing !== null) {
        if (!rec.missingSent) {
          rec.missingSent = true;
          bus.emitTo(rec.label, STATE, { missing: rec.missing }).catch(() => {});
        }
        continue;
      }
      const full = rec.full;
      const delta = buildDelta(rec, snap, store);
      if (full) mark('session-host:built');
      if (Object.keys(delta).length > 0) {
        const sent = bus.emitTo(rec.label, STATE, delta);
        if (full) sent.then(() => mark('session-host:sent'), () => {});
        sent.catch(() => {});
      }
    }
  };

  const onHello = (gen: number) => (msg: HelloMsg) => {
    if (gen !== generation || !msg || typeof msg.tid !== 'string' || msg.label !== sessionLabel(msg.tid)) return;
    mark('session-host:hello');
    records.set(msg.label, freshRecord(msg.label, msg.tid));
    schedule();
  };

  const onCall = (gen: number) => (msg: CallMsg) => {
    if (gen !== generation || !msg || typeof msg.label !== 'string') return;
    const { label, id } = msg;
    const rec = records.get(label);
    if (!rec || rec.tid !== msg.tid) return reply(label, id, { ok: false, error: NOT_LINKED_TEXT });
    const method = Object.hasOwn(CALLS, msg.method) ? CALLS[msg.method] : undefined;
    if (!method) return reply(label, id, { ok: false, error: unknownMethodText(String(msg.method)) });
    Promise.resolve()
      .then(() => method(store, Array.isArray(msg.args) ? msg.args : [], rec.tid, parts))
      .then(
        (value) => reply(label, id, { ok: true, value: value ?? null }),
        (err: unknown) => reply(label, id, { ok: false, error: errorText(err) }),
      );
  };

  // Start.
  generation += 1;
  const gen = generation;
  dropListeners();
  store.setSessionWatches?.((tid) => [...records.values()].some((r) => r.tid === tid && r.watching));
  void listenAll(bus, gen, [
    [HELLO, onHello(gen) as (p: never) => void],
    [CALL, onCall(gen) as (p: never) => void],
    [WATCH, ((msg: WatchMsg) => {
      if (gen !== generation || !msg) return;
      const rec = records.get(msg.label);
      if (rec) rec.watching = Boolean(msg.watching);
    }) as (p: never) => void],
    [CLOSED, ((label: string) => {
      if (gen === generation) records.delete(label);
    }) as (p: never) => void],
  ]).then((current) => {
    if (!current || gen !== generation) return;
    unsubscribe = store.subscribe(schedule);
    bus.emit(HOST_READY).catch(() => {});
  });

  return () => {
    if (stopped) return;
    stopped = true;
    store.setSessionWatches?.(null);
    unsubscribe?.();
    unsubscribe = null;
    answerLoggedOut(bus);
    for (const rec of records.values()) {
      bus.emitTo(rec.label, STATE, { missing: LOGGED_OUT_TEXT }).catch(() => {});
    }
    records.clear();
  };
}
