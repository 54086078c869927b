import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { AppServerClient, timeoutText } from './client.ts';

/** The fake shell as an agent: collects what the client writes and plays lines back. */
function fakeAgent() {
  const fake = fakeBridge();
  const sent: Record<string, unknown>[] = [];
  fake.answer('assistant_start', null);
  fake.answer('assistant_stop', null);
  fake.answer('assistant_send', (args: unknown) => {
    sent.push(JSON.parse((args as { line: string }).line) as Record<string, unknown>);
    return null;
  });
  const line = (msg: unknown) => fake.emit('assistant://message', typeof msg === 'string' ? msg : JSON.stringify(msg));
  return { fake, sent, line };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

async function connected() {
  const agent = fakeAgent();
  const client = new AppServerClient();
  await client.connect();
  return { ...agent, client };
}

describe('app-server client', () => {
  it('frames requests without "jsonrpc", ids from 1, and settles responses out of order by id', async () => {
    const { client, sent, line } = await connected();
    const two = client.request('thread/list', { limit: 1 });
    const three = client.request('model/list', {});
    await flush();
    expect(sent).toEqual([
      { id: 1, method: 'thread/list', params: { limit: 1 } },
      { id: 2, method: 'model/list', params: {} },
    ]);
    const order: string[] = [];
    void two.then(() => order.push('list'));
    void three.then(() => order.push('models'));
    line({ id: 2, result: { data: ['m'] } });
    await flush();
    expect(order).toEqual(['models']);
    line({ id: 1, result: { data: [] } });
    await expect(two).resolves.toEqual({ data: [] });
    await expect(three).resolves.toEqual({ data: ['m'] });
    expect(order).toEqual(['models', 'list']);
  });

  it('drops lines that are not JSON, unknown ids and non-numeric response ids', async () => {
    const { client, sent, line } = await connected();
    const onNotification = vi.fn();
    client.onNotification = onNotification;
    const req = client.request('initialize', {});
    for (const l of ['not json {', '', '[1,2]', JSON.stringify({ id: 99, result: 1 }), JSON.stringify({ id: '1', result: 1 })]) {
      line(l);
    }
    await flush();
    expect(sent).toHaveLength(1); // only the request: nothing was answered
    expect(onNotification).not.toHaveBeenCalled();
    line({ id: 1, result: { ok: true } });
    await expect(req).resolves.toEqual({ ok: true });
  });

  it.each([
    ['a message', { id: 1, error: { code: -32600, message: 'bad thread' } }, 'bad thread'],
    ['no message', { id: 1, error: { code: 1 } }, '{"code":1}'],
  ])('an error response with %s rejects with its text', async (_name, response, text) => {
    const { client, line } = await connected();
    const req = client.request('thread/resume', { threadId: 't' });
    line(response);
    await expect(req).rejects.toThrow(text);
  });

  it('a response without result resolves with undefined', async () => {
    const { client, line } = await connected();
    const req = client.request('thread/archive', { threadId: 't' });
    line({ id: 1 });
    await expect(req).resolves.toBeUndefined();
  });

  it('passes notifications on in arrival order with empty params when absent', async () => {
    const { client, line } = await connected();
    const seen: [string, unknown][] = [];
    client.onNotification = (method, params) => seen.push([method, params]);
    line({ method: 'turn/started', params: { threadId: 't', turn: { id: 'u' } } });
    line({ method: 'thread/closed' });
    line({ method: 'a', id: null, params: 3 });
    expect(seen).toEqual([
      ['turn/started', { threadId: 't', turn: { id: 'u' } }],
      ['thread/closed', {}],
      ['a', {}],
    ]);
  });

  it.each([
    ['id 0', 0],
    ['a string id', 'a'],
    ['an object id', { n: 1 }],
  ])('a server request with %s is answered with the id echoed', async (_name, id) => {
    const { client, sent, line } = await connected();
    client.onServerRequest = (method, params) => ({ method, params });
    line({ id, method: 'currentTime/read', params: { x: 1 } });
    await flush();
    expect(sent).toEqual([{ id, result: { method: 'currentTime/read', params: { x: 1 } } }]);
  });

  it.each([
    ['no handler', null, 'unhandled server request item/tool/call'],
    ['a throwing handler', () => { throw new Error('not supported'); }, 'not supported'],
    ['a rejecting handler', () => Promise.reject('定时运行时没人回答'), '定时运行时没人回答'],
  ])('a server request with %s is answered with code -32601', async (_name, handler, message) => {
    const { client, sent, line } = await connected();
    client.onServerRequest = handler;
    line({ id: 7, method: 'item/tool/call', params: {} });
    await flush();
    expect(sent).toEqual([{ id: 7, error: { code: -32601, message } }]);
  });

  it('answers server requests as they settle, without one blocking another', async () => {
    const { client, sent, line } = await connected();
    let release!: (v: unknown) => void;
    client.onServerRequest = (method) => (method === 'slow' ? new Promise((r) => (release = r)) : 'fast');
    line({ id: 'a', method: 'slow' });
    line({ id: 'b', method: 'quick' });
    await flush();
    expect(sent).toEqual([{ id: 'b', result: 'fast' }]);
    release({ done: 1 });
    await flush();
    expect(sent).toEqual([{ id: 'b', result: 'fast' }, { id: 'a', result: { done: 1 } }]);
  });

  it('the agent exit rejects every waiting request before onExit runs', async () => {
    const { client, fake } = await connected();
    const a = client.request('thread/list', {});
    const b = client.request('model/list', {});
    const errors: string[] = [];
    a.catch((e: Error) => errors.push(e.message));
    b.catch((e: Error) => errors.push(e.message));
    await flush();
    // A settled promise's reaction is queued before that of a fresh resolved one, so the race
    // tells whether the request had already been rejected when onExit ran.
    const states: string[] = [];
    client.onExit = (code) => {
      states.push(`exit ${code}`);
      for (const req of [a, b]) {
        void Promise.race([req, Promise.resolve('waiting')]).then(
          (s) => states.push(String(s)),
          () => states.push('rejected'),
        );
      }
    };
    fake.emit('assistant://exit', 3);
    await flush();
    expect(states).toEqual(['exit 3', 'rejected', 'rejected']);
    expect(errors).toEqual(['助手进程已退出', '助手进程已退出']);
  });

  it('a failed write rejects the request with the write error and forgets it', async () => {
    const { client, fake, sent, line } = await connected();
    fake.fail('assistant_send', '助手未在运行');
    await expect(client.request('thread/list', {}, { timeoutMs: 60_000 })).rejects.toThrow('助手未在运行');
    expect((client as unknown as { pending: Map<number, unknown> }).pending.size).toBe(0);
    fake.answer('assistant_send', (args: unknown) => {
      sent.push(JSON.parse((args as { line: string }).line) as Record<string, unknown>);
      return null;
    });
    const next = client.request('model/list', {});
    await flush();
    expect(sent).toEqual([{ id: 2, method: 'model/list', params: {} }]);
    // A late answer to the failed one is not taken for the next request.
    line({ id: 1, result: 'late' });
    line({ id: 2, result: 'ok' });
    await expect(next).resolves.toBe('ok');
  });

  it('a time limit rejects a request that gets no answer, and other requests keep waiting', async () => {
    vi.useFakeTimers();
    try {
      const { client, line } = await connected();
      const limited = client.request('initialize', {}, { timeoutMs: 60_000 });
      const open = client.request('thread/resume', {});
      const outcome = limited.then(() => 'ok', (e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(60_000);
      await expect(outcome).resolves.toBe(timeoutText('initialize', 60_000));
      await vi.advanceTimersByTimeAsync(600_000);
      line({ id: 2, result: 'late' });
      await expect(open).resolves.toBe('late');
    } finally {
      vi.useRealTimers();
    }
  });

  it('dispose rejects waiting requests with 已关闭 and drops later lines', async () => {
    const { client, fake, sent, line } = await connected();
    const onNotification = vi.fn();
    client.onNotification = onNotification;
    client.onServerRequest = () => ({});
    const req = client.request('thread/list', {});
    client.dispose();
    await expect(req).rejects.toThrow('已关闭');
    line({ method: 'turn/started', params: {} });
    line({ id: 4, method: 'currentTime/read' });
    await flush();
    expect(onNotification).not.toHaveBeenCalled();
    expect(sent.filter((m) => m.id === 4)).toEqual([]);
    expect(fake.isListening('assistant://message')).toBe(false);
    expect(fake.isListening('assistant://exit')).toBe(false);
  });

  it('a disposed client writes nothing more', async () => {
    const { client, sent } = await connected();
    client.dispose();
    await expect(client.request('turn/start', {})).rejects.toThrow('已关闭');
    expect(sent).toEqual([]);
  });

  it('dispose during connect, before the listeners are in place, does not start the agent', async () => {
    const fake = fakeBridge();
    fake.answer('assistant_start', null);
    const client = new AppServerClient();
    const connecting = client.connect();
    client.dispose();
    await expect(connecting).rejects.toThrow('已关闭');
    expect(fake.count('assistant_start')).toBe(0);
    expect(fake.isListening('assistant://message')).toBe(false);
  });

  it('a failing assistant_start rejects connect with its text', async () => {
    const fake = fakeBridge();
    fake.fail('assistant_start', '助手引擎尚未下载');
    await expect(new AppServerClient().connect()).rejects.toThrow('助手引擎尚未下载');
  });
});
