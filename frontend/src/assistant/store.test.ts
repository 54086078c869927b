import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAgent, settle, status } from '../../test/fake-agent.ts';
import { AFTER_S, AssistantStoreImpl, COLLECT_AFTER_SWITCH_MS, EXIT_TEXT, MODEL_LIST_LIMIT_MS, START_LIMIT_MS, STREAM_NOTIFY_MS, TIDY_DONE_WAITING, TIDY_START, threadDisplayName } from './store/index.ts';
import { timeoutText } from './client.ts';
import type { Item } from './types.ts';

beforeEach(() => {
  localStorage.clear();
});

async function readyStore(agent = new FakeAgent()) {
  const store = new AssistantStoreImpl();
  const toasts: string[] = [];
  store.setToast((t) => toasts.push(t));
  await store.init();
  expect(store.get().phase).toBe('ready');
  return { store, agent, toasts };
}

function items(store: AssistantStoreImpl, id: string): Item[] {
  return store.thread(id).items;
}

/** Starts a conversation with one sent message and plays its turn's start. */
async function runningTurn(store: AssistantStoreImpl, agent: FakeAgent, text = '第一句') {
  await store.send(text);
  const id = store.get().activeId!;
  agent.notify('turn/started', { threadId: id, turn: { id: 'turn-run', startedAt: 1_700_000_000 } });
  await settle();
  return id;
}

describe('assistant store: start', () => {
  it.each([
    ['no engine', { binary_version: null, binary_error: '助手引擎尚未下载' }],
    ['no key', { has_key: false }],
  ])('with %s it stays in setup and never starts the agent', async (_name, over) => {
    const agent = new FakeAgent(status(over));
    const store = new AssistantStoreImpl();
    await store.init();
    expect(store.get().phase).toBe('setup');
    expect(agent.fake.count('assistant_start')).toBe(0);
  });

  it('two quick inits start the agent once', async () => {
    const agent = new FakeAgent();
    const store = new AssistantStoreImpl();
    await Promise.all([store.init(), store.init()]);
    expect(store.get().phase).toBe('ready');
    expect(agent.fake.count('assistant_start')).toBe(1);
    expect(agent.sent('initialize')).toHaveLength(1);
    expect(agent.sent('initialize')[0]!.params).toEqual({
      clientInfo: { name: 'virelo', title: '维洛通Virelo', version: '1.1.1' },
      capabilities: { experimentalApi: true },
    });
    expect(agent.notifications).toEqual([]); // no "initialized"
  });

  it('takes the status: model, draft folder and projects merged with the conversations’ folders', async () => {
    const agent = new FakeAgent(status({ model: 'gpt-6-luna', projects: ['/p/a/', '/p/b'], cwd: '/p/a' }));
    agent.on('thread/list', () => ({
      data: [
        { id: 't1', name: null, preview: 'hi', cwd: '/p/c', updatedAt: 5 },
        { id: 't2', name: '周报', preview: 'x', cwd: '/p/b/', updatedAt: 9 },
      ],
    }));
    const { store } = await readyStore(agent);
    const s = store.get();
    expect(s.model).toBe('gpt-6-luna');
    expect(s.draftCwd).toBe('/p/a');
    expect(s.projects).toEqual(['/home/u/Virelo', '/p/a', '/p/b', '/p/c']);
    expect(s.threads.map((t) => t.id)).toEqual(['t2', 't1']);
  });

  it.each(['initialize', 'thread/list'])('a start whose %s never answers fails after the limit and stops the agent', async (method) => {
    vi.useFakeTimers();
    try {
      const agent = new FakeAgent().hold(method);
      const store = new AssistantStoreImpl();
      const done = store.init();
      await vi.advanceTimersByTimeAsync(START_LIMIT_MS - 1);
      expect(store.get().phase).not.toBe('stopped');
      await vi.advanceTimersByTimeAsync(2);
      await done;
      expect(store.get().phase).toBe('stopped');
      expect(store.get().error).toBe(timeoutText(method, START_LIMIT_MS));
      expect(agent.fake.count('assistant_stop')).toBeGreaterThanOrEqual(2); // the connect's own, and the failed start's
    } finally {
      vi.useRealTimers();
    }
  });

  it('repairs folder paths at start: a wrongly decoded Chinese name is found again, a broken one dropped', async () => {
    const stored = '/home/u/项目';
    const agent = new FakeAgent(status({ cwd: '/p/\uFFFD', projects: [stored, '/p/\uFFFD', '/ok'] }));
    agent.fake.answer('assistant_path_kinds', ({ paths }: { paths: string[] }) =>
      paths.map((p) => ({ path: p, kind: p === '/home/u/椤圭洰' ? 'folder' : 'missing' })),
    );
    const { store, toasts } = await readyStore(agent);
    expect(agent.fake.commands('assistant_set_config')[0]!.args).toEqual({
      config: { base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'gpt-6.1-sol', cwd: '', projects: ['/home/u/椤圭洰', '/ok'] },
    });
    expect(toasts).toContain('有个中文名的文件夹之前路径没读对，已从列表里移除，请在「添加文件夹」里重新选一次');
    expect(store.get().projects).toEqual(['/home/u/Virelo', '/home/u/椤圭洰', '/ok']);
  });

  it('a failing assistant_start leaves phase stopped with its text', async () => {
    const agent = new FakeAgent();
    agent.fake.fail('assistant_start', '还没有填写 API Key');
    const store = new AssistantStoreImpl();
    await store.init();
    expect(store.get()).toMatchObject({ phase: 'stopped', error: '还没有填写 API Key' });
  });

  it('the agent exiting stops the store, tells the user, and clears busy turns and asks', async () => {
    const { store, agent, toasts } = await readyStore();
    const id = await runningTurn(store, agent);
    void agent.serverRequest(9, 'item/commandExecution/requestApproval', { threadId: id, command: 'ls' }).catch(() => {});
    await settle();
    expect(store.thread(id).asks).toHaveLength(1);
    agent.exit(1);
    await settle();
    expect(store.get().phase).toBe('stopped');
    expect(toasts).toContain(EXIT_TEXT);
    expect(store.thread(id)).toMatchObject({ busy: false, turnId: null, asks: [] });
  });
});

describe('assistant store: restarts asked while a start goes', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[string, (store: AssistantStoreImpl) => Promise<unknown>]>([
    ['a saved endpoint', (store) => store.saveConfig({ base_url: 'http://127.0.0.1:9/v2', api_key: '', model: 'gpt-6.1-sol', cwd: '', projects: [] })],
    ['a new start (the endpoint configured from outside)', (store) => store.restart()],
    ['restoring desktop control', (store) => store.restoreDesktop()],
    ['a settings restart', (store) => store.restartForSettings()],
  ])('%s during the first start starts the agent again once that start is done', async (_name, ask) => {
    const agent = new FakeAgent().hold('initialize');
    const store = new AssistantStoreImpl();
    const first = store.init();
    await settle();
    expect(agent.fake.count('assistant_start')).toBe(1);
    const asked = ask(store);
    await settle();
    agent.take('initialize').resolve({ userAgent: 'codex' });
    await first;
    agent.on('initialize', () => ({ userAgent: 'codex' }));
    await asked;
    expect(agent.fake.count('assistant_start')).toBe(2);
    expect(store.get().phase).toBe('ready');
  });

  it('a restart while the model lists still load does not wait for them, and the agent’s model/list has a limit', async () => {
    vi.useFakeTimers();
    const agent = new FakeAgent().hold('model/list');
    agent.fake.hold('assistant_list_models');
    const store = new AssistantStoreImpl();
    const first = store.init();
    await vi.advanceTimersByTimeAsync(10);
    await first;
    expect(store.get().phase).toBe('ready');
    const again = store.restart();
    await vi.advanceTimersByTimeAsync(10);
    await again;
    expect(agent.fake.count('assistant_start')).toBe(2);
    // The agent's list alone never answers: it is given up after its limit.
    agent.fake.take('assistant_list_models').resolve(['gpt-6.1-sol']);
    agent.fake.take('assistant_list_models').resolve(['gpt-6.1-sol']);
    await vi.advanceTimersByTimeAsync(MODEL_LIST_LIMIT_MS + 10);
    expect(store.get().models).toEqual(['gpt-6.1-sol']);
  });

  it('several asks during one start share one later start', async () => {
    const agent = new FakeAgent().hold('initialize');
    const store = new AssistantStoreImpl();
    const first = store.init();
    await settle();
    const asks = [store.restart(), store.restart(), store.restoreDesktop()];
    await settle();
    agent.on('initialize', () => ({ userAgent: 'codex' }));
    agent.take('initialize').resolve({ userAgent: 'codex' });
    await first;
    await Promise.all(asks);
    // The two restarts share one later start; restoring desktop control reconnects on its own.
    expect(agent.fake.count('assistant_status')).toBe(2);
    expect(agent.fake.count('assistant_start')).toBe(3);
    expect(store.get().phase).toBe('ready');
  });

  it.each<[string, (store: AssistantStoreImpl) => Promise<unknown>]>([
    ['saving the endpoint', (store) => store.saveConfig({ base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'm', cwd: '', projects: [] })],
    ['restoring desktop control', (store) => store.restoreDesktop()],
  ])('%s reports a failed restart instead of success', async (_name, ask) => {
    const { store, agent, toasts } = await readyStore();
    agent.fake.fail('assistant_start', '助手进程起不来');
    await expect(ask(store)).rejects.toThrow('助手进程起不来');
    expect(store.get()).toMatchObject({ phase: 'stopped', error: '助手进程起不来' });
    expect(toasts).not.toContain('桌面操控恢复了，可以接着让助手操作');
  });

  it('the desktop-stop gate stays while desktop control is restored, and goes once the restart worked', async () => {
    const agent = new FakeAgent();
    const { store, toasts } = await readyStore(agent);
    const id = await runningTurn(store, agent);
    store.setThread(id, (s) => ({ ...s, desktopStopped: true }));
    agent.hold('initialize');
    const restoring = store.restoreDesktop();
    await settle();
    expect(store.get().phase).toBe('starting');
    expect(store.thread(id)).toMatchObject({ desktopStopped: true, busy: false });
    agent.on('initialize', () => ({ userAgent: 'codex' }));
    agent.take('initialize').resolve({ userAgent: 'codex' });
    await restoring;
    expect(store.thread(id).desktopStopped).toBe(false);
    expect(toasts).toContain('桌面操控恢复了，可以接着让助手操作');
  });

  it('a failed restore keeps the desktop-stop gate', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    store.setThread(id, (s) => ({ ...s, desktopStopped: true }));
    agent.fake.fail('assistant_start', '起不来');
    await expect(store.restoreDesktop()).rejects.toThrow('起不来');
    expect(store.thread(id).desktopStopped).toBe(true);
  });
});

describe('assistant store: sending', () => {
  it('a first message starts a conversation with the tools, then a turn; the echo replaces the local message', async () => {
    const { store, agent } = await readyStore();
    store.setMode('ask');
    await store.send('  帮我整理桌面  ');
    const id = store.get().activeId!;
    expect(id).toBe('thr-1');
    const start = agent.sent('thread/start')[0]!.params;
    expect(start).toMatchObject({ cwd: '/home/u/Virelo', model: 'gpt-6.1-sol', developerInstructions: '用中文回答。', approvalPolicy: 'on-request', approvalsReviewer: 'user', sandbox: 'workspace-write' });
    expect((start.dynamicTools as { name: string }[]).map((t) => t.name)).toEqual(['ask_user']);
    const turn = agent.sent('turn/start')[0]!.params;
    expect(turn).toMatchObject({ threadId: id, model: 'gpt-6.1-sol', effort: 'medium', approvalPolicy: 'on-request' });
    expect(turn.input).toEqual([{ type: 'text', text: '帮我整理桌面', text_elements: [] }]);
    expect(store.get().threads[0]).toMatchObject({ id, name: null, preview: '帮我整理桌面' });
    expect(items(store, id).map((i) => i.id)).toEqual([expect.stringMatching(/^local-\d+$/)]);
    expect(store.thread(id).busy).toBe(true);

    agent.notify('item/started', { threadId: id, item: { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: '帮我整理桌面' }] } });
    agent.notify('item/agentMessage/delta', { threadId: id, itemId: 'a1', delta: '好的' });
    agent.notify('item/agentMessage/delta', { threadId: id, itemId: 'a1', delta: '，马上' });
    await settle();
    expect(items(store, id)).toEqual([
      { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: '帮我整理桌面' }] },
      { type: 'agentMessage', id: 'a1', text: '好的，马上' },
    ]);
  });

  it('streamed deltas are in the state at once and reach the views at most every 100 ms', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    let heard = 0;
    const off = store.subscribe(() => heard++);
    const delta = (text: string) => agent.notify('item/agentMessage/delta', { threadId: id, itemId: 'a1', delta: text });
    for (let i = 0; i < 20; i++) {
      delta(`${i},`);
      agent.notify('item/commandExecution/outputDelta', { threadId: id, itemId: 'a1', delta: 'ignored' });
      agent.notify('item/reasoning/summaryTextDelta', { threadId: id, itemId: 'r1', summaryIndex: 0, delta: 'x' });
    }
    expect(items(store, id).find((i) => i.id === 'a1')).toMatchObject({ text: Array.from({ length: 20 }, (_, i) => `${i},`).join('') });
    expect(heard).toBe(0);
    // 200 deltas a second for one second: about 10 notifications, never two within 100 ms.
    const at: number[] = [];
    const off2 = store.subscribe(() => at.push(Date.now()));
    for (let i = 0; i < 200; i++) {
      delta('x');
      await vi.advanceTimersByTimeAsync(5);
    }
    off2();
    expect(at.length).toBeGreaterThanOrEqual(9);
    expect(at.length).toBeLessThanOrEqual(11);
    for (let i = 1; i < at.length; i++) expect(at[i]! - at[i - 1]!).toBeGreaterThanOrEqual(STREAM_NOTIFY_MS);
    // Anything else is heard at once, and takes the waiting deltas along.
    const before = heard;
    delta('more');
    agent.notify('item/completed', { threadId: id, item: { type: 'agentMessage', id: 'a1', text: 'done' } });
    expect(heard).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(150);
    expect(heard).toBe(before + 1);
    off();
    vi.useRealTimers();
  });

  it('a send while the turn runs steers it with the running turn id', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    await store.send('再加一句');
    expect(agent.sent('turn/steer').map((r) => r.params)).toEqual([
      { threadId: id, expectedTurnId: 'turn-run', input: [{ type: 'text', text: '再加一句', text_elements: [] }] },
    ]);
    expect(agent.sent('turn/start')).toHaveLength(1); // only the first message's
  });

  it('a failing steer falls back to turn/start without losing the message', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    agent.on('turn/steer', () => {
      throw new Error('no active turn to steer');
    });
    await store.send('别忘了这个');
    const starts = agent.sent('turn/start');
    expect(starts).toHaveLength(2);
    expect(starts[1]!.params.input).toEqual([{ type: 'text', text: '别忘了这个', text_elements: [] }]);
    const texts = items(store, id).flatMap((i) => (i.type === 'userMessage' ? i.content.map((c) => ('text' in c ? c.text : '')) : []));
    expect(texts).toContain('别忘了这个');
    expect(items(store, id).some((i) => i.type === '_error')).toBe(false);
  });

  it('a failing turn/start in an existing conversation becomes an error note, and busy clears', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'completed' } });
    await settle();
    agent.on('turn/start', () => {
      throw new Error('model overloaded');
    });
    await store.send('再来');
    expect(store.thread(id).busy).toBe(false);
    expect(items(store, id).at(-1)).toMatchObject({ type: '_error', message: 'model overloaded' });
  });

  it('a failing thread/start goes to the caller, since no conversation exists yet', async () => {
    const { store, agent } = await readyStore();
    agent.on('thread/start', () => {
      throw new Error('bad cwd');
    });
    await expect(store.send('hi')).rejects.toThrow('bad cwd');
    expect(store.get().activeId).toBeNull();
  });

  it('a phone message is marked, and so is the agent’s echo of it', async () => {
    const { store, agent } = await readyStore();
    const sent = await store.sendTo({
      threadId: null,
      text: '从手机发的',
      attachments: [{ path: '/tmp/p.jpg', kind: 'image', size: 1 }],
      skill: null,
      cwd: '/w',
      model: 'gpt-6.1-sol',
      effort: 'low',
      mode: 'full',
      origin: 'phone',
    });
    const local = items(store, sent)[0]!;
    expect(store.get().fromPhone[local.id]).toBe(true);
    agent.notify('item/started', {
      threadId: sent,
      item: { type: 'userMessage', id: 'echo-1', content: [{ type: 'text', text: '从手机发的' }, { type: 'localImage', path: '/tmp/p.jpg' }] },
    });
    await settle();
    expect(store.get().fromPhone['echo-1']).toBe(true);
    expect(items(store, sent).map((i) => i.id)).toEqual(['echo-1']);
    // The phone's turn runs in the mode it asked for: a tool prompt in mode full goes through.
    store.setMode('ask');
    const answer = await agent.serverRequest(5, 'mcpServer/elicitation/request', {
      threadId: sent,
      serverName: 'playwright',
      message: 'run tool "browser_click"',
      requestedSchema: { type: 'object', properties: {} },
    });
    expect(answer).toEqual({ id: 5, result: { action: 'accept', content: {}, _meta: null } });
  });

  it('an interrupted turn adds the quiet line 已停止', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    await store.interrupt();
    expect(agent.sent('turn/interrupt').map((r) => r.params)).toEqual([{ threadId: id, turnId: 'turn-run' }]);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'interrupted' } });
    await settle();
    expect(items(store, id).at(-1)).toMatchObject({ type: '_note', message: '已停止' });
    expect(store.thread(id).busy).toBe(false);
  });

  it('a pasted file over 25 MiB is refused with its size in MB', async () => {
    const { store, agent } = await readyStore();
    const read = vi.fn(async () => 'AAAA');
    await expect(store.pasteFile('录像.mov', 26 * 1024 * 1024, read)).rejects.toThrow(
      '「录像.mov」有 26 MB，粘贴不了这么大的。请直接拖进来，或者点「+」选',
    );
    expect(read).not.toHaveBeenCalled();
    expect(agent.fake.count('assistant_save_file')).toBe(0);
  });

  it('attachments: missing and unreadable paths are told in one toast, the rest attached', async () => {
    const { store, agent, toasts } = await readyStore();
    agent.fake.answer('assistant_path_kinds', ({ paths }: { paths: string[] }) =>
      paths.map((path) => ({ path, kind: path.includes('gone') ? 'missing' : path.includes('lock') ? 'denied' : path.endsWith('.png') ? 'image' : 'file', size: 3 })),
    );
    await store.addAttachments(['/a/gone.txt', '/a/lock.pdf', '/a/p.png', '/a/n.txt']);
    expect(toasts.at(-1)).toBe('找不到：gone.txt；系统不让读：lock.pdf。先把它存到「下载」或桌面，再拖进来');
    expect(store.get().attachments).toEqual([
      { path: '/a/p.png', kind: 'image', size: 3 },
      { path: '/a/n.txt', kind: 'file', size: 3 },
    ]);
    await store.send('看看');
    expect(agent.sent('turn/start')[0]!.params.input).toEqual([
      { type: 'text', text: '看看\n\n/a/n.txt', text_elements: [] },
      { type: 'localImage', path: '/a/p.png' },
    ]);
    expect(store.get().attachments).toEqual([]);
  });
});

describe('assistant store: context-window recovery', () => {
  const overflow = { message: 'Codex ran out of room in the model\'s context window.', codexErrorInfo: 'contextWindowExceeded' };

  it('a send during a compaction waits, then goes out as turn/start with the waiting note', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'failed', error: overflow } });
    await settle();
    expect(agent.sent('thread/compact/start').map((r) => r.params)).toEqual([{ threadId: id }]);
    expect(items(store, id).at(-1)).toMatchObject({ type: '_info', message: TIDY_START });

    const sending = store.send('继续写');
    await settle();
    expect(agent.sent('turn/start')).toHaveLength(1); // still waiting
    agent.notify('turn/started', { threadId: id, turn: { id: 'turn-compact' } });
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-compact', status: 'completed' } });
    await sending;
    expect(agent.sent('turn/start')).toHaveLength(2);
    const info = items(store, id).filter((i) => i.type === '_info').map((i) => (i as { message: string }).message);
    expect(info.at(-1)).toBe(TIDY_DONE_WAITING);
    expect(TIDY_DONE_WAITING.startsWith('前面的内容整理好了，接着做。')).toBe(true);
  });

  it('a second context-window failure after a compaction starts no second one', async () => {
    const { store, agent } = await readyStore();
    const id = await runningTurn(store, agent);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'failed', error: overflow } });
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-compact', status: 'completed' } });
    await settle();
    await store.send('继续');
    agent.notify('turn/started', { threadId: id, turn: { id: 'turn-2' } });
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-2', status: 'failed', error: overflow } });
    await settle();
    expect(agent.sent('thread/compact/start')).toHaveLength(1);
    expect(items(store, id).at(-1)).toMatchObject({ type: '_error', message: `这个会话还是装不下（刚整理过也不够）。${AFTER_S}` });
  });

  it('a failing compaction request releases the waiting send with the failure note', async () => {
    const { store, agent } = await readyStore();
    agent.on('thread/compact/start', () => {
      throw new Error('busy');
    });
    const id = await runningTurn(store, agent);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'failed', error: overflow } });
    await settle();
    expect(items(store, id).at(-1)).toMatchObject({ type: '_error', message: `没能整理这个会话（busy）。${AFTER_S}` });
  });
});

describe('assistant store: titles, list operations and usage', () => {
  it.each([
    ['标题：Sorry, I can\'t help', null],
    ['标题：季度报表整理', '季度报表整理'],
  ])('the automatic title for the answer %s', async (answer, title) => {
    const agent = new FakeAgent();
    agent.fake.answer('assistant_title', answer);
    const { store } = await readyStore(agent);
    await store.send('帮我把这几张季度报表整理一下');
    await settle();
    const id = store.get().activeId!;
    expect(agent.fake.commands('assistant_title')[0]!.args).toEqual({ text: '帮我把这几张季度报表整理一下' });
    if (title === null) expect(agent.sent('thread/name/set')).toEqual([]);
    else expect(agent.sent('thread/name/set').map((r) => r.params)).toEqual([{ threadId: id, name: title }]);
    expect(store.get().threads[0]!.name).toBe(title);
  });

  it('rename, archive and delete go to the agent and update the list', async () => {
    const agent = new FakeAgent();
    agent.on('thread/list', () => ({
      data: [
        { id: 'a', name: null, preview: 'one', cwd: '/w', updatedAt: 3 },
        { id: 'b', name: null, preview: 'two', cwd: '/w', updatedAt: 2 },
        { id: 'c', name: null, preview: 'three', cwd: '/w', updatedAt: 1 },
      ],
    }));
    const { store } = await readyStore(agent);
    await store.rename('a', '新名字');
    expect(store.get().threads[0]).toMatchObject({ id: 'a', name: '新名字' });
    agent.on('thread/list', () => ({ data: [{ id: 'a', name: '新名字', preview: 'one', cwd: '/w', updatedAt: 3 }] }));
    await store.openThread('b');
    await store.archive('b');
    await store.remove('c');
    expect(agent.sent('thread/archive').map((r) => r.params)).toEqual([{ threadId: 'b' }]);
    expect(agent.sent('thread/delete').map((r) => r.params)).toEqual([{ threadId: 'c' }]);
    expect(store.get().threads.map((t) => t.id)).toEqual(['a']);
    expect(store.get().activeId).toBeNull();
  });

  it('a turn with two usage reports gives the usage item with its cost, requests and tokens', async () => {
    const agent = new FakeAgent();
    agent.fake.answer('assistant_pricing', { markup: 1.2, models: { 'gpt-6.1-sol': { input: 1, cached_input: 0.1, output: 2 } } });
    const { store } = await readyStore(agent);
    const id = await runningTurn(store, agent);
    const last = { inputTokens: 1000, cachedInputTokens: 400, outputTokens: 500, totalTokens: 1500 };
    agent.notify('thread/tokenUsage/updated', { threadId: id, tokenUsage: { last } });
    agent.notify('thread/tokenUsage/updated', { threadId: id, tokenUsage: { last } });
    await settle();
    expect(store.thread(id).turnUsage).toMatchObject({ milli: 3940, requests: 2, tokens: 3000 });
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'completed', durationMs: 4200 } });
    await settle();
    expect(items(store, id).at(-1)).toMatchObject({ type: '_usage', id: 'usage-turn-run', milli: 3940, requests: 2, tokens: 3000, durationMs: 4200, model: 'gpt-6.1-sol' });
    expect(JSON.parse(localStorage.getItem('virelo.assistant.usage')!)['turn-run']).toMatchObject({ milli: 3940 });
    expect(store.thread(id).turnUsage).toBeNull();
  });

  it('a resumed conversation places each turn’s stored usage after its items', async () => {
    localStorage.setItem('virelo.assistant.usage', JSON.stringify({ t1: { milli: 70, model: 'm', durationMs: 1, requests: 1, tokens: 9, at: 1 } }));
    const agent = new FakeAgent();
    agent.on('thread/resume', () => ({
      thread: {
        cwd: '/proj',
        turns: [
          { id: 't1', startedAt: 100, items: [{ type: 'userMessage', id: 'u1', content: [] }, { type: 'agentMessage', id: 'a1', text: 'x' }] },
          { id: 't2', startedAt: 200, items: [{ type: 'agentMessage', id: 'a2', text: 'y' }] },
        ],
      },
    }));
    const { store } = await readyStore(agent);
    await store.openThread('old');
    expect(items(store, 'old').map((i) => i.id)).toEqual(['u1', 'a1', 'usage-t1', 'a2']);
    expect(store.thread('old')).toMatchObject({ loaded: true, startedAt: 100 });
    expect(store.get().draftCwd).toBe('/proj');
  });

  it('keeps the items of the open conversation and the last three opened; an older one lets them go and is asked for again', async () => {
    const agent = new FakeAgent();
    const ids = ['c1', 'c2', 'c3', 'c4', 'c5', 'c6'];
    agent.on('thread/list', () => ({ data: ids.map((id, i) => ({ id, name: null, preview: id, cwd: '/w', updatedAt: i })) }));
    agent.on('thread/resume', (p) => ({
      thread: { id: p.threadId, cwd: '/w', turns: [{ id: `t-${String(p.threadId)}`, items: [{ type: 'agentMessage', id: `a-${String(p.threadId)}`, text: 'x' }] }] },
    }));
    const { store } = await readyStore(agent);
    for (const id of ids.slice(0, 5)) await store.openThread(id);
    expect(store.thread('c1')).toMatchObject({ loaded: false, items: [] });
    expect(ids.slice(1, 5).map((id) => store.thread(id).loaded)).toEqual([true, true, true, true]);
    // Busy conversations keep their items whatever their age.
    const busy = 'c2';
    agent.notify('turn/started', { threadId: busy, turn: { id: 'turn-busy' } });
    await settle();
    await store.openThread('c6');
    expect(store.thread(busy).loaded).toBe(true);
    // The rows stay, also after the list is read again.
    await store.refreshThreads();
    expect(store.get().threads.map((t) => t.id).sort()).toEqual(ids);
    const resumes = agent.sent('thread/resume').length;
    await store.openThread('c1');
    expect(agent.sent('thread/resume')).toHaveLength(resumes + 1);
    expect(items(store, 'c1').map((i) => i.id)).toEqual(['a-c1']);
    expect(store.thread('c3')).toMatchObject({ loaded: false, items: [] });
    expect(store.thread(busy).loaded).toBe(true);
  });

  it('asks the page’s engine to collect once a switch of conversation has settled, once for a run of switches, thoroughly when the empty chat is left showing', async () => {
    const agent = new FakeAgent();
    agent.on('thread/resume', (p) => ({ thread: { id: p.threadId, cwd: '/w', turns: [] } }));
    const { store } = await readyStore(agent);
    vi.useFakeTimers();
    try {
      // The fake agent answers from timers of its own: they run as the clock moves on.
      const open = async (id: string) => {
        let done = false;
        const opened = store.openThread(id).then(() => {
          done = true;
        });
        while (!done) await vi.advanceTimersByTimeAsync(1);
        await opened;
      };
      // Each collection asked for, as its arguments: undefined for a plain one.
      const collections = async (ms: number) => {
        await vi.advanceTimersByTimeAsync(ms);
        return agent.fake.commands('collect_page_garbage').map((c) => c.args);
      };
      await open('c1');
      await open('c2');
      expect(await collections(COLLECT_AFTER_SWITCH_MS / 2)).toEqual([]);
      store.newChat();
      expect(await collections(COLLECT_AFTER_SWITCH_MS - 1)).toEqual([]);
      expect(await collections(1)).toEqual([{ thorough: true }]);
      // A new chat from the empty one leaves nothing behind.
      store.newChat();
      expect(await collections(COLLECT_AFTER_SWITCH_MS)).toHaveLength(1);
      // Opening a conversation keeps the compiled code the next open reuses.
      await open('c1');
      expect(await collections(COLLECT_AFTER_SWITCH_MS)).toEqual([{ thorough: true }, undefined]);
      // An empty chat that became a conversation in the wait is no longer next to nothing.
      store.newChat();
      let sent = false;
      const sending = store.send('第一句').then(() => {
        sent = true;
      });
      while (!sent) await vi.advanceTimersByTimeAsync(1);
      await sending;
      expect(store.get().activeId).not.toBeNull();
      expect(await collections(COLLECT_AFTER_SWITCH_MS)).toEqual([{ thorough: true }, undefined, undefined]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('removing the project that is the configured cwd clears cwd and restarts the running agent', async () => {
    const agent = new FakeAgent(status({ cwd: '/p/a', projects: ['/p/a', '/p/b'] }));
    agent.fake.answer('assistant_set_config', true);
    const { store } = await readyStore(agent);
    await store.removeProject('/p/a/');
    expect(agent.fake.commands('assistant_set_config').at(-1)!.args).toEqual({
      config: { base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'gpt-6.1-sol', cwd: '', projects: ['/p/b'] },
    });
    expect(agent.fake.count('assistant_start')).toBe(2);
    expect(store.get().phase).toBe('ready');
  });

  it('a settings restart while a turn runs waits for the turn to end', async () => {
    const { store, agent, toasts } = await readyStore();
    const id = await runningTurn(store, agent);
    await store.restartForSettings();
    expect(toasts).toEqual(['设置已保存，等助手手上的事做完就生效']);
    expect(agent.fake.count('assistant_start')).toBe(1);
    agent.notify('turn/completed', { threadId: id, turn: { id: 'turn-run', status: 'completed' } });
    await settle(10);
    expect(agent.fake.count('assistant_start')).toBe(2);
  });

  it.each([
    [{ name: '  周报 ', preview: 'x' }, '周报'],
    [{ name: null, preview: '\n' }, '新聊天'],
    [{ name: '', preview: '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九\n第二行' }, '一二三四五六七八九十一二三四五六七八九十一二三四五六七八…'],
  ])('display name %#', (summary, name) => {
    expect(threadDisplayName(summary)).toBe(name);
  });
});
