import { beforeEach, describe, expect, it } from 'vitest';
import { AssistantStoreImpl, showsDesktopStop } from './store/index.ts';
import type { Item, McpToolCallItem } from './types.ts';

beforeEach(() => {
  localStorage.clear();
});

type Json = Record<string, unknown>;

function play(store: AssistantStoreImpl, ...messages: [string, Json][]) {
  for (const [method, params] of messages) store.onNotification(method, params);
}

describe('notification handling', () => {
  it('deltas build messages, reasoning summaries and command output', () => {
    const store = new AssistantStoreImpl();
    play(
      store,
      ['item/reasoning/summaryTextDelta', { threadId: 't', itemId: 'r', delta: '先看' }],
      ['item/reasoning/summaryTextDelta', { threadId: 't', itemId: 'r', summaryIndex: 1, delta: '再改' }],
      ['item/reasoning/summaryTextDelta', { threadId: 't', itemId: 'r', delta: '目录' }],
      ['item/started', { threadId: 't', item: { type: 'commandExecution', id: 'c', command: 'ls', status: 'inProgress' } }],
      ['item/commandExecution/outputDelta', { threadId: 't', itemId: 'c', delta: 'a\n' }],
      ['item/commandExecution/outputDelta', { threadId: 't', itemId: 'c', delta: 'b\n' }],
      ['item/commandExecution/outputDelta', { threadId: 't', itemId: 'missing', delta: 'x' }],
      ['item/mcpToolCall/progress', { threadId: 't', itemId: 'missing', message: 'x' }],
      ['item/completed', { threadId: 't', item: { type: 'commandExecution', id: 'c', command: 'ls', status: 'completed', exitCode: 0 } }],
      ['item/agentMessage/delta', { itemId: 'no-thread', delta: 'dropped' }],
    );
    expect(store.thread('t').items).toEqual([
      { type: 'reasoning', id: 'r', summary: ['先看目录', '再改'], content: [] },
      { type: 'commandExecution', id: 'c', command: 'ls', status: 'completed', exitCode: 0, aggregatedOutput: 'a\nb\n' },
    ]);
  });

  it('review notes, MCP status and names', () => {
    const store = new AssistantStoreImpl();
    store.set({ threads: [{ id: 't', name: 'old', preview: '', cwd: '', updatedAt: 1 }] });
    play(
      store,
      ['mcpServer/startupStatus/updated', { name: 'playwright', status: 'ready' }],
      ['item/autoApprovalReview/started', { threadId: 't', reviewId: 'v1' }],
      ['item/autoApprovalReview/started', { threadId: 't', itemId: 'i2' }],
      ['item/autoApprovalReview/completed', { threadId: 't', reviewId: 'v1', decision: 'approved' }],
      ['item/autoApprovalReview/completed', { threadId: 't', itemId: 'i2', outcome: { denied: true } }],
      ['thread/name/updated', { threadId: 't', threadName: null }],
    );
    expect(store.get().mcp).toEqual({ playwright: 'ready' });
    expect(store.thread('t').items).toEqual([
      { type: '_review', id: 'review-v1', message: '自动审核：approved' },
      { type: '_review', id: 'review-i2', message: '自动审核：{"denied":true}' },
    ]);
    expect(store.get().threads[0]!.name).toBeNull();
    play(store, ['thread/name/updated', { threadId: 't', name: '周报' }]);
    expect(store.get().threads[0]!.name).toBe('周报');
  });

  it.each([
    ['a context-window error', { message: 'ran out of room in the model\'s context window', codexErrorInfo: null }, false, 0],
    ['an error that will be retried', { message: 'stream disconnected' }, true, 0],
    ['any other error', { message: ' rate limited ' }, false, 1],
  ])('the error notification with %s', (_name, error, willRetry, notes) => {
    const store = new AssistantStoreImpl();
    play(store, ['error', { threadId: 't', error, willRetry }], ['error', { threadId: 't', error, willRetry }]);
    const errors = store.thread('t').items.filter((i) => i.type === '_error');
    // The same error twice in a row shows once.
    expect(errors).toHaveLength(notes);
    if (notes) expect(errors[0]).toMatchObject({ message: 'rate limited' });
  });

  it.each([
    ['a too-large request', { message: 'HTTP 413: Payload Too Large' }, '这个会话里的内容太多了（多半是图片攒多了），服务器不收这么大的请求。'],
    ['an empty message', { message: '  ' }, '未知错误'],
  ])('a failed turn with %s', (_name, error, start) => {
    const store = new AssistantStoreImpl();
    play(store, ['turn/started', { threadId: 't', turn: { id: 'u' } }], ['turn/completed', { threadId: 't', turn: { id: 'u', status: 'failed', error } }]);
    expect(store.thread('t').items.at(-1)).toMatchObject({ type: '_error' });
    expect((store.thread('t').items.at(-1) as { message: string }).message.startsWith(start)).toBe(true);
    expect(store.thread('t')).toMatchObject({ busy: false, unread: true });
  });

  it('phone message ids are kept up to the last 500', () => {
    const store = new AssistantStoreImpl();
    for (let i = 0; i < 500; i++) store.markFromPhone(`old-${i}`);
    store.markFromPhone('u-phone');
    expect(Object.keys(store.get().fromPhone)).toHaveLength(500);
    expect(store.get().fromPhone['old-0']).toBeUndefined();
    expect(JSON.parse(localStorage.getItem('virelo.assistant.fromPhone')!)).toHaveLength(500);
  });
});

describe('stopped desktop control', () => {
  const call = (over: Partial<McpToolCallItem>): Item => ({ type: 'mcpToolCall', id: 'm', server: 'computer', tool: 'click', status: 'failed', ...over });
  it.each<[string, Item, boolean]>([
    ['structured error', call({ result: { structuredContent: { error: 'stopped_by_user' } } }), true],
    ['a latched emergency stop', call({ result: { structuredContent: { emergencyStop: { latched: true } } } }), true],
    ['a JSON text part', call({ result: { content: [{ type: 'text', text: '{"state":"stopped"}' }] } }), true],
    ['the word in a text part', call({ result: { content: [{ type: 'text', text: 'error: emergency_stop_active' }] } }), true],
    ['the word in the error', call({ error: { message: 'stopped_by_user' } }), true],
    ['another server', { ...call({ result: { structuredContent: { error: 'stopped_by_user' } } }), server: 'playwright' } as Item, false],
    ['an ordinary failure', call({ error: { message: 'window not found' } }), false],
  ])('%s', (_name, item, stopped) => {
    expect(showsDesktopStop(item)).toBe(stopped);
  });

  it('sets desktopStopped on completion, and a closed conversation clears it', () => {
    const store = new AssistantStoreImpl();
    play(store, ['item/completed', { threadId: 't', item: call({ result: { structuredContent: { error: 'stopped_by_user' } } }) }]);
    expect(store.thread('t').desktopStopped).toBe(true);
    play(store, ['thread/closed', { threadId: 't' }]);
    expect(store.thread('t').desktopStopped).toBe(false);
  });
});
