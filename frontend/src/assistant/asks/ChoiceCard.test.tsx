import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ask, viewStore } from '../../../test/viewStore.ts';
import { ChatView } from '../chat/ChatView.tsx';
import { SKIP_TEXT } from '../asks.ts';

const args = {
  questions: [
    { header: '风格', question: '要什么风格？', options: [{ label: '正式' }, { label: '轻松', description: '口语一点' }] },
    { header: '内容', question: '包括哪些？', multiple: true, options: ['数据', '图表', '结论'] },
  ],
};

function show() {
  const store = viewStore({ activeId: 't1' });
  store.patchThread('t1', { asks: [ask(1, 'item/tool/call', { tool: 'ask_user', arguments: args, callId: 'c1' })] });
  const view = render(<ChatView store={store} showToast={() => {}} />);
  return { store, view };
}

const answerText = (store: ReturnType<typeof show>['store']) =>
  (store.calls('answer')[0]![1] as { contentItems: { text: string }[] }).contentItems[0]!.text;

describe('the choice card', () => {
  it('answers two questions as numbered lines with 其他 last', () => {
    const { store, view } = show();
    expect(screen.getByText('助手想请你选一下')).toBeTruthy();
    const [q1, q2] = [...view.container.querySelectorAll('.choice-q')] as HTMLElement[];
    const submit = screen.getByRole('button', { name: '提交' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(submit.title).toBe('每个问题都选一下（或者在「其他」里写）');

    fireEvent.click(within(q1!).getByLabelText(/轻松/));
    fireEvent.click(within(q2!).getByLabelText(/结论/));
    fireEvent.click(within(q2!).getByLabelText(/数据/));
    fireEvent.change(within(q2!).getByPlaceholderText('自己写：想要什么、不要什么'), { target: { value: '要简短' } });
    expect(submit.disabled).toBe(false);
    expect(submit.title).toBe('回车也能提交');
    fireEvent.click(submit);
    expect(answerText(store)).toBe('用户的选择：\n1. 风格：轻松\n2. 内容：数据、结论、其他：要简短');
    expect(store.calls('answer')[0]![1]).toMatchObject({ success: true });
  });

  it('turns the picks of a single choice off when 其他 is chosen', () => {
    const { store, view } = show();
    const [q1, q2] = [...view.container.querySelectorAll('.choice-q')] as HTMLElement[];
    fireEvent.click(within(q1!).getByLabelText(/正式/));
    fireEvent.focus(within(q1!).getByPlaceholderText('自己写：想要什么、不要什么'));
    expect((within(q1!).getByLabelText(/正式/) as HTMLInputElement).checked).toBe(false);
    fireEvent.change(within(q1!).getByPlaceholderText('自己写：想要什么、不要什么'), { target: { value: '像朋友聊天' } });
    fireEvent.click(within(q2!).getByLabelText(/图表/));
    fireEvent.keyDown(within(q2!).getByLabelText(/图表/), { key: 'Enter' });
    expect(answerText(store)).toBe('用户的选择：\n1. 风格：其他：像朋友聊天\n2. 内容：图表');
  });

  it('skips with the skip text', () => {
    const { store } = show();
    fireEvent.click(screen.getByRole('button', { name: '跳过' }));
    expect(answerText(store)).toBe(SKIP_TEXT);
  });

  it('shows the result line of a finished choice', () => {
    const store = viewStore({ activeId: 't1' });
    store.patchThread('t1', {
      items: [
        {
          type: 'dynamicToolCall',
          id: 'd1',
          tool: 'ask_user',
          status: 'completed',
          success: true,
          contentItems: [{ type: 'inputText', text: '用户的选择：\n风格：轻松' }],
        },
      ],
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const line = view.container.querySelector('.choice-line')!;
    expect(line.textContent).toBe('你选了 风格：轻松');
    expect(line.getAttribute('data-item-ids')).toBe('d1');
  });
});
