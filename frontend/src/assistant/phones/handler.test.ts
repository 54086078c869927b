import { waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeBridge, type FakeBridge } from '../../../test/fake-bridge.ts';
import { ask, viewStore, type ViewStore } from '../../../test/viewStore.ts';
import { joinArtifacts } from '../artifacts/join.ts';
import { MAX_MESSAGE_BYTES, startPhoneRequests, TOO_BIG, type PhoneHandlerOptions } from './handler.ts';

const P1 = '0123456789abcdef';
const P2 = 'fedcba9876543210';
let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
});

async function start(store: ViewStore, opts: PhoneHandlerOptions = {}): Promise<FakeBridge> {
  const fake = fakeBridge().answer('remote_send', null);
  stop = startPhoneRequests(store, opts);
  await waitFor(() => expect(['remote://message', 'remote://session', 'remote://tick'].every((e) => fake.isListening(e))).toBe(true));
  return fake;
}

const sent = (fake: FakeBridge) => fake.commands('remote_send').map((c) => c.args as { phone: string; msg: Record<string, unknown> });
const answers = (fake: FakeBridge, phone = P1) => sent(fake).filter((s) => s.phone === phone && 'r' in s.msg).map((s) => s.msg);
const request = (fake: FakeBridge, msg: unknown, phone = P1) => fake.emit('remote://message', { phone, msg });

describe('phone requests', () => {
  it('answers well-formed requests only; an unknown method says the desktop needs an update', async () => {
    const store = viewStore();
    const fake = await start(store);
    for (const bad of [{ m: 'hello' }, { q: 1, m: 'hello' }, { q: 'a' }, 'hello', null]) request(fake, bad);
    request(fake, { q: 'q1', m: 'teleport' });
    request(fake, { q: 'q2', m: 'hello' });
    await waitFor(() => expect(answers(fake)).toHaveLength(2));
    expect(answers(fake)[0]).toEqual({ r: 'q1', err: '电脑上的 Virelo 不认识这个请求（teleport），可能需要更新' });
    expect(answers(fake)[1]).toMatchObject({ r: 'q2', ok: { app: '1.1.1', assistant: { phase: 'ready', models: ['gpt-6.1-sol'] } } });
  });

  it('a client id makes a send once per phone, not across phones; a failed send may be sent again', async () => {
    const store = viewStore({ threads: [{ id: 't1', name: null, preview: '', cwd: '/w', updatedAt: 1 }] });
    let n = 0;
    let fail = false;
    store.sendTo = async () => {
      n++;
      if (fail) throw new Error('发不出去');
      return `t${n}`;
    };
    const fake = await start(store);
    const send = (q: string, phone: string) => request(fake, { q, m: 'send', p: { cid: 'c-1', text: ' 你好 ' } }, phone);
    send('a', P1);
    await waitFor(() => expect(answers(fake, P1)).toHaveLength(1));
    send('b', P1);
    send('c', P2);
    await waitFor(() => expect(answers(fake, P2)).toHaveLength(1));
    await waitFor(() => expect(answers(fake, P1)).toHaveLength(2));
    expect(answers(fake, P1)).toEqual([{ r: 'a', ok: { thread: 't1' } }, { r: 'b', ok: { thread: 't1' } }]);
    expect(answers(fake, P2)).toEqual([{ r: 'c', ok: { thread: 't2' } }]);
    expect(store.calls('sendTo')).toHaveLength(0); // sendTo is the test's own
    expect(n).toBe(2);
    fail = true;
    request(fake, { q: 'd', m: 'send', p: { cid: 'c-2', text: 'x' } }, P2);
    await waitFor(() => expect(answers(fake, P2)).toHaveLength(2));
    fail = false;
    request(fake, { q: 'e', m: 'send', p: { cid: 'c-2', text: 'x' } }, P2);
    await waitFor(() => expect(answers(fake, P2)).toHaveLength(3));
    expect(answers(fake, P2).slice(1)).toEqual([{ r: 'd', err: '发不出去' }, { r: 'e', ok: { thread: 't4' } }]);
  }, 20000);

  it('an answer too big for the phone goes out as an error instead', async () => {
    const big = 'x'.repeat(MAX_MESSAGE_BYTES);
    const store = viewStore({ threads: [{ id: 't1', name: null, preview: '', cwd: '/w', updatedAt: 1 }] });
    store.patchThread('t1', { items: [{ type: 'agentMessage', id: 'i1', text: big }] });
    const fake = await start(store);
    request(fake, { q: 'q1', m: 'open', p: { thread: 't1' } });
    await waitFor(() => expect(answers(fake)).toHaveLength(1));
    expect(answers(fake)[0]).toEqual({ r: 'q1', err: TOO_BIG });
  });

  it('interrupt waits for the turn to get its id, and gives up after the wait', async () => {
    const store = viewStore();
    store.patchThread('t1', { busy: true, turnId: null });
    const fake = await start(store, { turnWaitMs: 300 });
    request(fake, { q: 'q1', m: 'interrupt', p: { thread: 't1' } });
    await new Promise((r) => setTimeout(r, 50));
    expect(store.calls('interruptThread')).toEqual([]);
    store.patchThread('t1', { busy: true, turnId: 'turn-1' });
    await waitFor(() => expect(answers(fake)).toEqual([{ r: 'q1', ok: null }]));
    expect(store.calls('interruptThread')).toEqual([['t1']]);
    store.patchThread('t2', { busy: true, turnId: null });
    request(fake, { q: 'q2', m: 'interrupt', p: { thread: 't2' } });
    await waitFor(() => expect(answers(fake)).toHaveLength(2), { timeout: 2000 });
    expect(answers(fake)[1]).toEqual({ r: 'q2', err: '这一轮还没开始，稍后再停' });
  });

  it('an opened conversation is pushed its new items and state; a session change forgets the phone', async () => {
    const store = viewStore({ threads: [{ id: 't1', name: '周报', preview: '写周报', cwd: '/w', updatedAt: 1 }] });
    const first = { type: 'agentMessage' as const, id: 'i1', text: '好' };
    store.patchThread('t1', { items: [first] });
    const fake = await start(store);
    request(fake, { q: 'q1', m: 'open', p: { thread: 't1' } });
    await waitFor(() => expect(answers(fake)).toHaveLength(1));
    expect(answers(fake)[0]).toMatchObject({ r: 'q1', ok: { thread: { id: 't1', title: '周报' }, items: [first], busy: false, asks: [] } });
    const pushes = () => sent(fake).filter((s) => 'ev' in s.msg).map((s) => s.msg);
    const second = { type: 'commandExecution' as const, id: 'i2', command: 'ls', status: 'completed', aggregatedOutput: 'y'.repeat(5000) };
    store.patchThread('t1', { items: [first, second], busy: true, asks: [ask(7, 'item/commandExecution/requestApproval', { command: 'rm -rf build' })] });
    await waitFor(() => expect(pushes().some((m) => m.ev === 'items')).toBe(true));
    const items = pushes().find((m) => m.ev === 'items')!.p as { items: Record<string, unknown>[]; removed: string[] };
    expect(items.items.map((i) => i.id)).toEqual(['i2']);
    expect((items.items[0]!.aggregatedOutput as string).length).toBe(4001);
    expect(items.items[0]!._step).toMatchObject({ status: 'done' });
    await waitFor(() => expect(pushes().some((m) => m.ev === 'state')).toBe(true));
    const state = pushes().find((m) => m.ev === 'state')!.p as { busy: boolean; asks: { key: number; options: { id: string }[] }[] };
    expect(state.busy).toBe(true);
    expect(state.asks[0]!.options.map((o) => o.id)).toEqual(['accept', 'acceptForSession', 'decline']);

    // Answering the card settles the ask with the option's decision.
    request(fake, { q: 'q2', m: 'answer', p: { thread: 't1', key: 7, option: 'decline' } });
    await waitFor(() => expect(answers(fake)).toHaveLength(2));
    expect(store.calls('answer')[0]![1]).toEqual({ decision: 'decline' });
    request(fake, { q: 'q3', m: 'answer', p: { thread: 't1', key: 7, option: 'decline' } });
    await waitFor(() => expect(answers(fake)[2]).toEqual({ r: 'q3', err: '这个请求已经处理过了' }));

    fake.emit('remote://session', { phone: P1, up: true });
    const before = pushes().length;
    store.patchThread('t1', { items: [first, second, { type: 'agentMessage', id: 'i3', text: '完' }] });
    await new Promise((r) => setTimeout(r, 300));
    expect(pushes().slice(before).some((m) => m.ev === 'items')).toBe(false);
  }, 20000);

  it('stops answering once stopped', async () => {
    const fake = await start(viewStore());
    stop!();
    stop = null;
    await waitFor(() => expect(fake.isListening('remote://message')).toBe(false));
    request(fake, { q: 'q1', m: 'hello' });
    expect(answers(fake)).toEqual([]);
  });
});


describe('files and pictures for phones', () => {
  const convo = () => {
    const store = viewStore({ threads: [{ id: 't1', name: null, preview: '', cwd: '/home/me/proj', updatedAt: 1 }] });
    store.patchThread('t1', {
      items: [
        { type: 'agentMessage', id: 'a1', text: '写好了：[报告](report.md)，还有 [笔记](~/notes.md) 和 ![图](out/chart.png)' },
        { type: 'userMessage', id: 'u1', content: [{ type: 'localImage', path: '/tmp/shot.png' }] },
      ],
    });
    return store;
  };

  it('reads only what the conversation links to, in windows of at most 2 MiB, versions from one copy', async () => {
    const store = convo();
    const fake = await start(store);
    fake.answer('plugin:path|resolve_directory', '/home/me').answer('remote_read_file', (a: unknown) => ({ name: 'x', size: 1, modified: 0, data: '', asked: a }));
    fake.answer('artifact_version_path', '/tmp/virelo-versions/report（01-02 03.04 的版本）.md');
    const cases: [Record<string, unknown>, unknown][] = [
      [{ thread: 't1', href: 'report.md', offset: -5, len: 5e9 }, { ok: { asked: { path: '/home/me/proj/report.md', offset: 0, len: 2097152 } } }],
      [{ thread: 't1', href: './report.md', offset: 10.7, len: 3 }, { ok: { asked: { path: '/home/me/proj/report.md', offset: 10, len: 3 } } }],
      [{ thread: 't1', href: '~/notes.md', len: 1 }, { ok: { asked: { path: '/home/me/notes.md', offset: 0, len: 1 } } }],
      [{ thread: 't1', href: '~/secret.txt', len: 1 }, { err: '这个文件不在会话里' }],
      [{ thread: 't1', href: '/etc/passwd', len: 1 }, { err: '这个文件不在会话里' }],
      [{ thread: 't1', href: '//server/share/report.md', len: 1 }, { err: '这个文件不在会话里' }],
      [{ thread: 't1' }, { err: '缺少文件' }],
      [{ thread: 't1', href: 'report.md', version: 'v1', len: 1 }, { ok: { asked: { path: '/tmp/virelo-versions/report（01-02 03.04 的版本）.md', offset: 0, len: 1 } } }],
      [{ thread: 't1', href: 'report.md', version: 'v1', len: 2 }, { ok: { asked: { path: '/tmp/virelo-versions/report（01-02 03.04 的版本）.md', offset: 0, len: 2 } } }],
    ];
    for (const [i, [p, want]] of cases.entries()) {
      request(fake, { q: `f${i}`, m: 'file', p });
      await waitFor(() => expect(answers(fake)).toHaveLength(i + 1));
      expect(answers(fake)[i], JSON.stringify(p)).toMatchObject({ r: `f${i}`, ...(want as object) });
    }
    expect(fake.count('artifact_version_path')).toBe(1);
  }, 20000);

  it('scales pictures the conversation shows to the side asked for, clamped to 128..2048', async () => {
    const store = convo();
    const drawn: [number, number][] = [];
    const decode = async () => ({ width: 4000, height: 3000, drawJpeg: (w: number, h: number) => (drawn.push([w, h]), 'data:image/jpeg;base64,AA') });
    const fake = await start(store, { decode });
    fake.answer('plugin:path|resolve_directory', '/home/me').answer('assistant_read_image', 'data:image/png;base64,BB');
    const cases: [Record<string, unknown>, unknown][] = [
      [{ path: '/home/me/proj/out/chart.png', max: 5000 }, { ok: { data: 'data:image/jpeg;base64,AA', width: 2048, height: 1536 } }],
      [{ path: '/tmp/shot.png' }, { ok: { width: 1280, height: 960 } }],
      [{ path: '/tmp/shot.png', max: 10 }, { ok: { width: 128, height: 96 } }],
      [{ path: '/tmp/other.png' }, { err: '这张图不在会话里' }],
      [{ ref: 't1:u1:u0' }, { err: '这张图已经不在了' }],
      [{}, { err: '缺少图片' }],
    ];
    for (const [i, [p, want]] of cases.entries()) {
      request(fake, { q: `i${i}`, m: 'image', p });
      await waitFor(() => expect(answers(fake)).toHaveLength(i + 1));
      expect(answers(fake)[i], JSON.stringify(p)).toMatchObject({ r: `i${i}`, ...(want as object) });
    }
    expect(drawn).toEqual([[2048, 1536], [1280, 960], [128, 96]]);
  }, 20000);

  it('a small picture within the side comes back as it is', async () => {
    const store = convo();
    // Its own path: the page's picture cache outlives a test.
    store.patchThread('t1', { items: [{ type: 'userMessage', id: 'u2', content: [{ type: 'localImage', path: '/tmp/small.png' }] }] });
    const decode = async () => ({ width: 64, height: 32, drawJpeg: () => null });
    const fake = await start(store, { decode });
    fake.answer('plugin:path|resolve_directory', '/home/me').answer('assistant_read_image', 'data:image/png;base64,CC');
    request(fake, { q: 'i', m: 'image', p: { path: '/tmp/small.png', max: 5000 } });
    await waitFor(() => expect(answers(fake)).toEqual([{ r: 'i', ok: { data: 'data:image/png;base64,CC', width: 64, height: 32 } }]));
  });
});

describe('produced files for phones', () => {
  const made = () => {
    const store = viewStore({ threads: [{ id: 't1', name: null, preview: '', cwd: '/home/me/proj', updatedAt: 1 }] });
    store.patchThread('t1', {
      items: [
        { type: 'fileChange', id: 'c1', changes: [{ path: 'out/plan.md', kind: 'add' }, { path: 'old.txt', kind: 'delete' }, { path: 'pics', kind: 'add' }] },
        { type: 'agentMessage', id: 'a1', text: '做好了' },
      ],
    } as never);
    joinArtifacts(store);
    return store;
  };
  const info = (args: unknown) =>
    (args as { paths: string[] }).paths.map((p) =>
      p.endsWith('old.txt')
        ? { path: p, kind: 'missing' }
        : p.endsWith('pics')
          ? { path: p, name: 'pics', kind: 'folder', images: ['/home/me/proj/pics/a.png'] }
          : { path: p, name: 'plan.md', kind: 'file', size: 12, mtime: 1_700_000_000_000 },
    );

  it('lists the artifacts with their versions, reads a version of one, and marks them seen', async () => {
    const store = made();
    const fake = await start(store, { decode: async () => ({ width: 800, height: 400, drawJpeg: (w: number, h: number) => `data:image/jpeg;base64,${w}x${h}` }) });
    fake
      .answer('plugin:path|resolve_directory', '/home/me')
      .answer('assistant_file_info', info)
      .answer('artifact_versions', { '/home/me/proj/out/plan.md': [{ id: 'v1', at: 1_600_000_000_000, size: 9, mtime: 1, label: '定时任务前' }] })
      .answer('assistant_read_image', 'data:image/png;base64,PP')
      .answer('artifact_version_path', '/tmp/virelo-versions/plan.md')
      .answer('remote_read_file', (a: unknown) => ({ name: 'plan.md', size: 9, modified: 0, data: '', asked: a }));
    const cases: [string, Record<string, unknown>, unknown][] = [
      ['artifacts', {}, { err: '缺少会话' }],
      ['file', { thread: 't1', href: 'out/plan.md', version: 'v1', len: 4 }, { ok: { asked: { path: '/tmp/virelo-versions/plan.md', offset: 0, len: 4 } } }],
      ['file', { thread: 't1', href: '/home/me/proj/out/plan.md', len: 4 }, { ok: { asked: { path: '/home/me/proj/out/plan.md', offset: 0, len: 4 } } }],
      ['file', { thread: 't1', href: 'out/other.md', len: 4 }, { err: '这个文件不在会话里' }],
      ['artifacts.thumb', { thread: 't1', path: '/home/me/proj/elsewhere.png' }, { err: '这个文件不在会话的产出里' }],
      ['artifacts.thumb', { thread: 't1', path: '/home/me/proj/pics', max: 9000 }, { ok: { data: 'data:image/jpeg;base64,400x200', width: 400, height: 200 } }],
      ['artifacts.thumb', { thread: 't1', path: '/home/me/proj/out/plan.md' }, { ok: { data: null } }],
      ['artifacts.thumb', { thread: 't1' }, { err: '缺少文件' }],
    ];
    for (const [i, [m, p, want]] of cases.entries()) {
      request(fake, { q: `a${i}`, m, p });
      await waitFor(() => expect(answers(fake)).toHaveLength(i + 1));
      expect(answers(fake)[i], `${m} ${JSON.stringify(p)}`).toMatchObject({ r: `a${i}`, ...(want as object) });
    }
    expect(fake.commands('artifact_version_path').map((c) => c.args)).toEqual([{ path: '/home/me/proj/out/plan.md', id: 'v1' }]);

    request(fake, { q: 'list', m: 'artifacts', p: { thread: 't1' } });
    await waitFor(() => expect(answers(fake).at(-1)?.r).toBe('list'));
    const items = (answers(fake).at(-1)!.ok as { items: Record<string, unknown>[] }).items;
    const byName = Object.fromEntries(items.map((i) => [i.name, i]));
    expect(byName['plan.md']).toMatchObject({
      path: '/home/me/proj/out/plan.md', kind: 'edited', file: 'file', gone: false, size: 12, mtime: 1_700_000_000_000,
      versions: [{ id: 'v1', at: 1_600_000_000_000, size: 9, label: '定时任务前' }],
    });
    expect((byName['plan.md']!.versions as { when: string }[])[0]!.when).toMatch(/\d+月\d+日 \d\d:\d\d/);
    expect(byName['old.txt']).toMatchObject({ gone: true, unseen: false, size: null, versions: [], sub: '助手把它删了' });
    expect(byName['pics']).toMatchObject({ file: 'folder', gone: false });

    request(fake, { q: 'seen', m: 'artifacts.seen', p: { thread: 't1' } });
    await waitFor(() => expect(answers(fake).at(-1)).toEqual({ r: 'seen', ok: null }));
    expect(store.artifactsUnseen('t1')).toBe(0);
  }, 20000);

  it('failing file information and versions still give the list, without them', async () => {
    const store = made();
    const fake = await start(store);
    fake.answer('plugin:path|resolve_directory', '/home/me');
    fake.answer('assistant_file_info', () => {
      throw '读不了';
    });
    fake.answer('artifact_versions', () => {
      throw '读不了';
    });
    request(fake, { q: 'l', m: 'artifacts', p: { thread: 't1' } });
    await waitFor(() => expect(answers(fake)).toHaveLength(1));
    const items = (answers(fake)[0]!.ok as { items: Record<string, unknown>[] }).items;
    expect(items.map((i) => [i.name, i.file, i.size, i.versions])).toEqual(
      expect.arrayContaining([['plan.md', 'file', null, []], ['pics', 'file', null, []]]),
    );
  });
});
