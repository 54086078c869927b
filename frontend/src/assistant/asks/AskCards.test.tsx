import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ask, viewStore } from '../../../test/viewStore.ts';
import type { AskRecord, AssistantSnapshot } from '../types.ts';
import { ChatView } from '../chat/ChatView.tsx';

const COMMAND = 'item/commandExecution/requestApproval';

function show(asks: AskRecord[], over: Partial<AssistantSnapshot> = {}) {
  const store = viewStore({ activeId: 't1', ...over });
  store.patchThread('t1', { asks });
  const view = render(<ChatView store={store} showToast={() => {}} />);
  return { store, view };
}

const FATIGUE = /老是问你？这个会话里已经问了 \d+ 次。/;

describe('approval and question cards', () => {
  it('shows the fatigue line from the third command card in mode ask', () => {
    const asks = [1, 2, 3].map((k) => ask(k, COMMAND, { command: 'ls -la', threadId: 't1' }));
    const { store } = show(asks, { mode: 'ask' });
    expect(screen.getAllByText('助手想查看文件夹，允许吗？')).toHaveLength(3);

    fireEvent.click(screen.getAllByRole('button', { name: '允许' })[0]!);
    expect(screen.queryByText(FATIGUE)).toBeNull();
    fireEvent.click(screen.getAllByRole('button', { name: '允许' })[0]!);
    // Two answered: the card now showing is the third one.
    expect(screen.getAllByText(FATIGUE)).toHaveLength(1);
    expect(screen.getByText(/已经问了 2 次/)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '改成「帮我批准」' }));
    expect(store.calls('setMode')).toEqual([['auto']]);
    expect(screen.queryByText(FATIGUE)).toBeNull();
  });

  it('keeps the fatigue line away outside mode ask', () => {
    const { store } = show([ask(1, COMMAND, { command: 'ls' })], { mode: 'auto' });
    store.patchThread('t1', { approvals: 5 });
    expect(screen.queryByText(FATIGUE)).toBeNull();
  });

  it.each<[string, string, Record<string, unknown>, string, string, unknown]>([
    ['command', COMMAND, { command: 'cat a.md' }, '助手想查看文件内容 a.md，允许吗？', '允许', { decision: 'accept' }],
    ['command', COMMAND, { command: 'cat a.md' }, '助手想查看文件内容 a.md，允许吗？', '这条不用再问', { decision: 'acceptForSession' }],
    ['command', COMMAND, { command: 'cat a.md' }, '助手想查看文件内容 a.md，允许吗？', '拒绝', { decision: 'decline' }],
    ['file', 'item/fileChange/requestApproval', { grantRoot: '/p/site/' }, '助手想修改文件，允许吗？', '本次会话都允许', { decision: 'acceptForSession' }],
    ['permissions', 'item/permissions/requestApproval', { permissions: { net: true } }, '助手需要更多权限，允许吗？', '本轮允许', { permissions: { net: true }, scope: 'turn' }],
    ['permissions', 'item/permissions/requestApproval', { permissions: { net: true } }, '助手需要更多权限，允许吗？', '本次会话允许', { permissions: { net: true }, scope: 'session' }],
    ['permissions', 'item/permissions/requestApproval', { permissions: { net: true } }, '助手需要更多权限，允许吗？', '拒绝', { permissions: {}, scope: 'turn' }],
    [
      'tool',
      'mcpServer/elicitation/request',
      { serverName: 'playwright', message: 'Allow the assistant to run tool "browser_click"?' },
      '允许助手用浏览器点击？',
      '拒绝',
      { action: 'decline', content: null, _meta: null },
    ],
    ['generic', 'mcpServer/elicitation/request', { serverName: 'notes', message: '删掉全部笔记？' }, 'notes 需要确认', '允许', { action: 'accept', content: {}, _meta: null }],
    ['older', 'execCommandApproval', { command: ['rm', 'x'] }, '助手想运行命令，允许吗？', '拒绝', { decision: { denied: { rejection: '用户拒绝' } } }],
    ['older', 'applyPatchApproval', { changes: {} }, '助手想修改文件，允许吗？', '允许', { decision: 'approved' }],
    ['other', 'item/somethingNew', { x: 1 }, 'item/somethingNew', '关闭', {}],
  ])('the %s card %s answers %s with %s', (_kind, method, params, title, button, result) => {
    const { store } = show([ask(1, method, params)]);
    expect(screen.getByText(title)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: button }));
    expect(store.calls('answer').map((c) => c[1])).toEqual([result]);
  });

  it('allows a tool for the session through the store', () => {
    const a = ask(1, 'mcpServer/elicitation/request', { serverName: 'computer', message: 'run tool "screenshot"' });
    const { store } = show([a], { debug: true });
    expect(screen.getByText('允许助手在桌面上截屏？')).toBeTruthy();
    expect(screen.getByText('工具：screenshot')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '本次会话都允许' }));
    expect(store.calls('allowToolForSession')).toEqual([[a]]);
  });

  it('answers the question form with the chosen label or the typed text', () => {
    const { store } = show([
      ask(1, 'item/tool/requestUserInput', {
        questions: [
          { id: 'q1', header: '范围', question: '改哪里？', options: [{ label: '全部' }, { label: '只改标题' }] },
          { id: 'q2', header: '', question: '还有什么？' },
          { id: 'q3', header: '', question: '留空的' },
        ],
      }),
    ]);
    expect(screen.getByText('助手想问你')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '只改标题' }));
    fireEvent.change(screen.getAllByRole('textbox')[0]!, { target: { value: '保持简短' } });
    fireEvent.click(screen.getByRole('button', { name: '回答' }));
    expect(store.calls('answer')[0]![1]).toEqual({
      answers: { q1: { answers: ['只改标题'] }, q2: { answers: ['保持简短'] }, q3: { answers: [''] } },
    });
  });
});
