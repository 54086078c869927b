// A stand-in for the assistant store in view tests: it holds a snapshot that a test sets, records
// every operation a view calls, and does the few things a view's test watches (answering an ask
// removes it and counts command approvals). The real store has its own tests.
import type { ArtifactHooks, AssistantSnapshot, AssistantStore, AskRecord, ThreadState } from '../src/assistant/types.ts';
import { EMPTY_THREAD } from '../src/assistant/useAssistant.ts';

export interface Op {
  name: string;
  args: unknown[];
}

export interface ViewStore extends AssistantStore {
  readonly ops: Op[];
  /** Merges members into a new snapshot and tells the views. */
  patch(partial: Partial<AssistantSnapshot>): void;
  /** Replaces one conversation's state, starting from the empty one. */
  patchThread(id: string, partial: Partial<ThreadState>): void;
  calls(name: string): unknown[][];
}

export function snapshot(over: Partial<AssistantSnapshot> = {}): AssistantSnapshot {
  return {
    phase: 'ready',
    error: null,
    status: null,
    threads: [],
    projects: [],
    activeId: null,
    draftCwd: '/home/me',
    threadStates: {},
    model: 'gpt-6.1-sol',
    effort: 'medium',
    mode: 'auto',
    models: [],
    featuredModels: 0,
    effortOptions: {},
    mcp: {},
    attachments: [],
    draft: '',
    debug: false,
    pricing: null,
    fromPhone: {},
    ...over,
  };
}

export function thread(over: Partial<ThreadState> = {}): ThreadState {
  return { ...EMPTY_THREAD, loaded: true, ...over };
}

export function ask(key: number, method: string, params: Record<string, unknown>, threadId = 't1'): AskRecord {
  return { key, threadId, method, params, resolve: () => {}, reject: () => {}, requestId: key };
}

export function viewStore(initial: Partial<AssistantSnapshot> = {}): ViewStore {
  let snap = snapshot(initial);
  const listeners = new Set<() => void>();
  const ops: Op[] = [];
  let artifacts: ArtifactHooks | null = null;
  const notify = () => listeners.forEach((l) => l());

  const own: Partial<ViewStore> = {
    ops,
    get: () => snap,
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    thread: (id) => snap.threadStates[id] ?? EMPTY_THREAD,
    threadCwd: (id) => snap.threads.find((t) => t.id === id)?.cwd ?? snap.draftCwd,
    effortsFor: (model) => snap.effortOptions[model] ?? ['low', 'medium', 'high', 'xhigh'],
    patch(partial) {
      snap = { ...snap, ...partial };
      notify();
    },
    patchThread(id, partial) {
      const old = snap.threadStates[id] ?? thread();
      snap = { ...snap, threadStates: { ...snap.threadStates, [id]: { ...old, ...partial } } };
      notify();
    },
    calls: (name) => ops.filter((o) => o.name === name).map((o) => o.args),
    answer(a, result) {
      ops.push({ name: 'answer', args: [a, result] });
      const t = snap.threadStates[a.threadId] ?? thread();
      const approvals = t.approvals + (a.method === 'item/commandExecution/requestApproval' ? 1 : 0);
      own.patchThread!(a.threadId, { asks: t.asks.filter((x) => x !== a), approvals });
    },
    setMode(mode) {
      ops.push({ name: 'setMode', args: [mode] });
      own.patch!({ mode });
    },
    setDraft(draft) {
      ops.push({ name: 'setDraft', args: [draft] });
      own.patch!({ draft });
    },
    setSkillState(partial) {
      own.patch!(partial);
    },
    // Produced files: the real artifacts logic when a test joins it, else none.
    attachArtifacts(h) {
      artifacts = h;
    },
    setArtifactState(partial) {
      own.patch!(partial);
    },
    looking: () => false,
    artifactsOf: (id) => artifacts?.artifactsOf(id) ?? [],
    artifactsUnseen: (id) => artifacts?.artifactsUnseen(id) ?? 0,
    artifactPaths: (id) => artifacts?.artifactPaths(id) ?? [],
    refreshArtifacts(id, by = null) {
      ops.push({ name: 'refreshArtifacts', args: [id, by] });
      return artifacts?.refresh(id, by) ?? Promise.resolve([]);
    },
    markArtifactsSeen(id) {
      ops.push({ name: 'markArtifactsSeen', args: [id] });
      artifacts?.markSeen(id);
    },
    toggleArtifacts(open) {
      ops.push({ name: 'toggleArtifacts', args: [open] });
      artifacts?.toggle(open);
    },
  };

  return new Proxy(own as ViewStore, {
    get(target, prop, receiver) {
      if (prop in target) return Reflect.get(target, prop, receiver);
      if (typeof prop !== 'string' || prop === 'then') return undefined;
      // Any other operation is recorded and succeeds.
      return (...args: unknown[]) => {
        ops.push({ name: prop, args });
        return Promise.resolve(undefined);
      };
    },
  });
}
