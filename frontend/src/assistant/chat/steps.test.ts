import { describe, expect, it } from 'vitest';
import { groupItems, stepOf, stepsTitle, type ViewItem } from './steps.ts';

const user: ViewItem = { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: '看看笔记' }] };
const think: ViewItem = { type: 'reasoning', id: 'r1', summary: ['先看看文件'], content: [] };
const cmd = (id: string, command: string, status = 'completed', exitCode: number | null = 0): ViewItem => ({
  type: 'commandExecution',
  id,
  command,
  status,
  exitCode,
});
const answer: ViewItem = { type: 'agentMessage', id: 'a1', text: '好了' };
const conversation = [user, think, cmd('c1', 'ls'), cmd('c2', 'cat a.md'), cmd('c3', 'npm run build'), answer];

describe('grouping', () => {
  it('folds work into one steps block in normal mode', () => {
    const entries = groupItems(conversation, false);
    expect(entries.map((e) => (e.kind === 'item' ? e.item.type : e.key))).toEqual(['userMessage', 'steps-r1', 'agentMessage']);
    const block = entries[1]!;
    if (block.kind !== 'steps') throw new Error('not a block');
    const steps = block.items.map(stepOf).filter((s) => s !== null);
    expect(stepsTitle(steps, { live: false, asksWaiting: false })).toBe('完成了 3 个步骤');
  });

  it('shows every item on its own in debug mode', () => {
    const entries = groupItems(conversation, true);
    expect(entries.map((e) => (e.kind === 'item' ? e.item.id : e.key))).toEqual(['u1', 'r1', 'c1', 'c2', 'c3', 'a1']);
  });

  it.each<[string, ViewItem, boolean]>([
    ['ask_user', { type: 'dynamicToolCall', id: 'd', tool: 'ask_user' }, true],
    ['a failed schedule_task', { type: 'dynamicToolCall', id: 'd', tool: 'schedule_task', success: false }, false],
    ['a schedule_task list', { type: 'dynamicToolCall', id: 'd', tool: 'schedule_task', arguments: { action: 'list' } }, false],
    ['a schedule_task add', { type: 'dynamicToolCall', id: 'd', tool: 'schedule_task', arguments: { action: 'add' } }, true],
    [
      'a publish_web that says why not',
      { type: 'dynamicToolCall', id: 'd', tool: 'publish_web', success: false, contentItems: [{ type: 'inputText', text: '没发布成：太大' }] },
      true,
    ],
    ['a failed publish_web', { type: 'dynamicToolCall', id: 'd', tool: 'publish_web', success: false }, false],
    ['an unknown item', { type: 'somethingNew', id: 'd' }, false],
    ['an error note', { type: '_error', id: 'd', message: 'x' }, true],
  ])('%s shows: %s', (_name, item, shown) => {
    expect(groupItems([item], false)).toHaveLength(shown ? 1 : 0);
  });

  it('lets web_data and notes join the block, and a message end it', () => {
    const items: ViewItem[] = [
      { type: '_note', id: 'n1', message: '已停止' },
      { type: 'dynamicToolCall', id: 'w1', tool: 'web_data', arguments: { collection: 'orders' } },
      answer,
      cmd('c9', 'ls'),
    ];
    expect(groupItems(items, false).map((e) => (e.kind === 'steps' ? e.items.length : e.item.id))).toEqual([2, 'a1', 1]);
  });
});

describe('steps titles', () => {
  const click: ViewItem = { type: 'mcpToolCall', id: 'm1', server: 'computer', tool: 'click', arguments: {}, status: 'inProgress' };
  const edit: ViewItem = { type: 'fileChange', id: 'f1', changes: [{ path: '/a/b.ts', kind: 'update' }], status: 'completed' };

  it.each<[string, ViewItem[], { live: boolean; asksWaiting: boolean }, string]>([
    ['a live desktop click', [think, click], { live: true, asksWaiting: false }, '正在桌面上点击…'],
    ['a live command', [cmd('c', 'cat a.md', 'inProgress', null)], { live: true, asksWaiting: false }, '正在查看文件内容 a.md…'],
    ['a live block with an ask', [click], { live: true, asksWaiting: true }, '等待你的确认…'],
    ['a live block with nothing running', [think], { live: true, asksWaiting: false }, '正在思考…'],
    ['only thoughts', [think], { live: false, asksWaiting: false }, '思考了一下'],
    [
      'two failures and a file change',
      [cmd('c1', 'make', 'completed', 2), cmd('c2', 'rm x', 'declined', null), edit],
      { live: false, asksWaiting: false },
      '完成了 3 个步骤，2 个没成功',
    ],
  ])('%s reads %s', (_name, items, state, title) => {
    const steps = items.map(stepOf).filter((s) => s !== null);
    expect(stepsTitle(steps, state)).toBe(title);
  });

  it.each<[ViewItem, string]>([
    [{ type: 'fileChange', id: 'f', status: 'completed', changes: ['a', 'b', 'c', 'd'].map((n) => ({ path: `/x/${n}.md` })) }, '修改文件 a.md、b.md、c.md 等 4 个文件'],
    [{ type: 'mcpToolCall', id: 'm', server: 'playwright', tool: 'browser_navigate', arguments: { url: 'https://a.cn' } }, '用浏览器打开网页 https://a.cn'],
    [{ type: 'mcpToolCall', id: 'm', server: 'imagegen', tool: 'generate_image', arguments: { prompt: '猫' } }, '生成图片 猫'],
    [{ type: 'mcpToolCall', id: 'm', server: 'notes', tool: 'search', arguments: { query: 'q' } }, 'notes · search q'],
    [{ type: 'mcpToolCall', id: 'm', server: 'playwright', tool: 'browser_ask_user', arguments: { message: '请登录' } }, '请你填写 请登录'],
    [{ type: 'webSearch', id: 'w', query: '天气' }, '搜索网页 天气'],
    [{ type: 'collabAgentToolCall', id: 'c', tool: 'spawnAgent', prompt: '查资料' }, '派子助手 查资料'],
    [{ type: 'subAgentActivity', id: 's', kind: 'odd' }, '和子助手协作'],
  ])('%o reads %s', (item, text) => {
    expect(stepOf(item)?.text).toBe(text);
  });

  it('gives no step for an empty thought', () => {
    expect(stepOf({ type: 'reasoning', id: 'r', summary: [] })).toBeNull();
  });
});
