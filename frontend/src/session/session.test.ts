// The session host and a session window's replica store, joined by an in-memory shell that
// routes events between windows by label as the native side does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AssistantStoreImpl } from '../assistant/store/index.ts';
import type { Item } from '../assistant/types.ts';
import { answerLoggedOut, startSessionHost } from './host.ts';
import {
  CALL_TIMEOUT_TEXT,
  GONE_TEXT,
  LOGGED_OUT_TEXT,
  LOST_TEXT,
  NOT_LINKED_TEXT,
  unknownMethodText,
} from './protocol.ts';
import { ReplicaStore, prefsKey } from './replica.ts';
import { Shell } from '../../test/sessionShell.ts';

const settle = async (n = 5) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

const msg = (id: string, text: string): Item => ({ type: 'agentMessage', id, text }) as unknown as Item;

let shell: Shell;
let main: AssistantStoreImpl;
let stops: (() => void)[];

function mainStore() {
  main = new AssistantStoreImpl();
  main.set({ phase: 'ready', threads: [{ id: 't1', name: '周报', preview: '写周报', cwd: '/w', updatedAt: 1 }] });
  main.setThread('t1', (s) => ({ ...s, loaded: true, items: [msg('a', '一'), msg('b', '二')] }));
  return main;
}

function host() {
  const stop = startSessionHost(main, shell.bus('main'));
  stops.push(stop);
  return stop;
}

function replica(tid = 't1') {
  return new ReplicaStore(tid, shell.bus(`session-${tid}`), null);
}

beforeEach(() => {
  localStorage.clear();
  shell = new Shell();
  stops = [];
  mainStore();
});
afterEach(() => {
  for (const stop of stops) stop();
  vi.useRealTimers();
});

describe('the link of a session window', () => {
  it('becomes lost after 20 unanswered hellos and links once the host announces itself', async () => {
    vi.useFakeTimers();
    const r = replica();
    expect(r.link().state).toBe('connecting');
    await vi.advanceTimersByTimeAsync(19 * 1000);
    expect(r.link()).toEqual({ state: 'connecting', message: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.link()).toEqual({ state: 'lost', message: LOST_TEXT });
    // Hellos go on while lost.
    const hellos = () => shell.log.filter((m) => m.event === 'session://hello').length;
    const before = hellos();
    await vi.advanceTimersByTimeAsync(3000);
    expect(hellos()).toBe(before + 3);

    host();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.link().state).toBe('ready');
    expect(r.thread('t1').items.map((i) => i.id)).toEqual(['a', 'b']);
  });

  it('shows the logged-out text when the main window has left the workspace, and a gone conversation', async () => {
    const stop = host();
    stop();
    const r = replica();
    await settle();
    expect(r.link()).toEqual({ state: 'missing', message: LOGGED_OUT_TEXT });

    // A fresh host serves again; the stopped one's listeners stay silent.
    host();
    await settle();
    const gone = replica('t9');
    main.loadThread = () => Promise.reject(new Error('not found'));
    r.retry();
    gone.retry();
    await settle(20);
    expect(r.link().state).toBe('ready');
    expect(gone.link()).toEqual({ state: 'missing', message: GONE_TEXT });
  });

  it('tells a window the main window is logged out before any host has served it', async () => {
    answerLoggedOut(shell.bus('main'));
    const r = replica();
    await settle();
    expect(r.link()).toEqual({ state: 'missing', message: LOGGED_OUT_TEXT });
    await expect(r.call('markRead')).rejects.toThrow(LOGGED_OUT_TEXT);
    // The workspace's host takes over from it.
    host();
    r.retry();
    await settle();
    expect(r.link().state).toBe('ready');
  });

  it('tells an open window when the host stops', async () => {
    host();
    const r = replica();
    await settle();
    expect(r.link().state).toBe('ready');
    stops.pop()!();
    await settle();
    expect(r.link()).toEqual({ state: 'missing', message: LOGGED_OUT_TEXT });
    await expect(r.call('markRead')).rejects.toThrow(LOGGED_OUT_TEXT);
  });
});

describe('state deltas', () => {
  it('send defaults and everything first, then only what changed by identity', async () => {
    main.set({ model: 'gpt-main', effort: 'high', draftCwd: '/w' });
    host();
    const r = replica();
    await settle();
    const first = shell.states('session-t1')[0]!;
    expect(first.defaults).toEqual({ model: 'gpt-main', effort: 'high', mode: main.get().mode, draftCwd: '/w' });
    expect(Object.keys(first.globals!)).toContain('threads');
    expect(first.thread).toMatchObject({ reset: true, order: ['a', 'b'] });
    expect(first.othersBusy).toBe(0);
    expect(r.get().model).toBe('gpt-main');

    // One item changes: only it goes, and no order.
    main.setThread('t1', (s) => ({ ...s, items: [s.items[0]!, msg('b', '二改')] }));
    await settle();
    let last = shell.states('session-t1').at(-1)!;
    expect(last.thread!.upserts!.map((i) => i.id)).toEqual(['b']);
    expect(last.thread!.order).toBeUndefined();
    expect(last.defaults).toBeUndefined();
    expect(last.globals).toBeUndefined();
    expect((r.thread('t1').items[1] as unknown as { text: string }).text).toBe('二改');

    // A reorder that drops an item drops it in the mirror too.
    main.setThread('t1', (s) => ({ ...s, items: [msg('c', '三'), s.items[0]!] }));
    await settle();
    last = shell.states('session-t1').at(-1)!;
    expect(last.thread!.order).toEqual(['c', 'a']);
    expect(r.thread('t1').items.map((i) => i.id)).toEqual(['c', 'a']);

    // Another conversation turns busy.
    main.setThread('t2', (s) => ({ ...s, busy: true }));
    await settle();
    expect(shell.states('session-t1').at(-1)!.othersBusy).toBe(1);
    expect(r.busyOthers('t1')).toBe(true);
  });

  it('cut the scoped fields down to the conversation', async () => {
    main.set({
      artifactMarks: { t1: { '/w/a.md': { state: 'new' } }, t2: { '/w/b.md': { state: 'new' } } } as never,
      taskCards: [{ id: 'c1', threadId: 't1' }, { id: 'c2', threadId: 't2' }],
      expertCards: { k1: { threadId: 't2' } },
    });
    host();
    const r = replica();
    await settle();
    expect(shell.states('session-t1')[0]!.scoped).toEqual({
      artifactMarks: { t1: { '/w/a.md': { state: 'new' } } },
      taskCards: [{ id: 'c1', threadId: 't1' }],
      expertCards: {},
    });
    expect(r.get().taskCards).toEqual([{ id: 'c1', threadId: 't1' }]);
    main.set({ artifactMarks: { t2: {} } });
    await settle();
    expect(shell.states('session-t1').at(-1)!.scoped).toEqual({ artifactMarks: {} });
  });

  it('put a summary in front of the list while the conversation is missing from it', async () => {
    main.set({ threads: [{ id: 't0', name: null, preview: '别的', cwd: '/w', updatedAt: 1 }] });
    main.setThread('t1', (s) => ({
      ...s,
      items: [{ type: 'userMessage', id: 'u', content: [{ type: 'text', text: '你好' }, { type: 'text', text: '世界' }] } as unknown as Item],
    }));
    main.threadCwd = () => '/w';
    host();
    const r = replica();
    await settle();
    expect(shell.states('session-t1')[0]!.summary).toEqual({ id: 't1', name: null, preview: '你好 世界', cwd: '/w', updatedAt: 0 });
    expect(r.get().threads.map((t) => t.id)).toEqual(['t1', 't0']);
  });

  it('give a reloaded window a full state again', async () => {
    host();
    replica();
    await settle();
    const resets = () => shell.states('session-t1').filter((d) => d.thread?.reset).length;
    const before = resets();
    replica();
    await settle();
    expect(resets()).toBe(before + 1);
  });
});

describe('calls from a session window', () => {
  it('time out after 60 s with the no-answer text', async () => {
    vi.useFakeTimers();
    shell.down.add('main');
    const r = replica();
    const call = r.call('markRead');
    const seen = call.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(r.pending.size).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await seen).toBe(CALL_TIMEOUT_TEXT);
    expect(r.pending.size).toBe(0);
  });

  it('run the table at the host, scoped to the calling conversation', async () => {
    host();
    const r = replica();
    await settle();
    const sent: unknown[] = [];
    main.sendTo = async (m) => {
      sent.push(m);
      return 't1';
    };
    const thread: string[] = [];
    const id = await r.sendTo({
      threadId: 'other', text: '嗨', attachments: [], skill: null, cwd: '/w', model: 'm', effort: 'e', mode: r.get().mode,
      onThread: (t) => thread.push(t),
    });
    expect(id).toBe('t1');
    expect(thread).toEqual(['t1']);
    expect(sent[0]).toMatchObject({ threadId: 't1', origin: 'window', text: '嗨' });
    await expect(r.call('launchRockets')).rejects.toThrow(unknownMethodText('launchRockets'));
    await expect(r.call('answer', [42, {}])).rejects.toThrow('这个确认已经处理过了');
    // A window that never said hello.
    shell.silent.add('session-t3');
    const stranger = new ReplicaStore('t3', shell.bus('session-t3'), null);
    await settle();
    await expect(stranger.call('markRead')).rejects.toThrow(NOT_LINKED_TEXT);
  });
});

describe('the model of a session window', () => {
  it('is its own and remembered for the conversation', async () => {
    main.set({ model: 'gpt-main' });
    host();
    const a = replica();
    const b = replica('t2');
    main.setThread('t2', (s) => ({ ...s, loaded: true }));
    await settle();
    a.setModel('gpt-side');
    expect(a.get().model).toBe('gpt-side');
    expect(main.get().model).toBe('gpt-main');
    expect(b.get().model).toBe('gpt-main');
    expect(JSON.parse(localStorage.getItem(prefsKey('t1'))!)).toMatchObject({ model: 'gpt-side' });

    const again = replica();
    await settle();
    expect(again.get().model).toBe('gpt-side');
  });

  it('reads unparsable preferences as none', async () => {
    localStorage.setItem(prefsKey('t1'), '{oops');
    main.set({ model: 'gpt-main' });
    host();
    const r = replica();
    await settle();
    expect(r.get().model).toBe('gpt-main');
  });
});
