import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { status } from '../../../test/status.ts';
import { viewStore } from '../../../test/viewStore.ts';
import { Workspace } from '../../app/Workspace.tsx';
import { AssistantProvider } from '../context.tsx';
import type { AssistantStatus } from '../types.ts';

function mount() {
  const store = viewStore({
    status: { default_cwd: '/home/me' } as AssistantStatus,
    projects: ['/home/me', '/work/site'],
    threads: [
      { id: 't1', name: '季度报表整理', preview: '整理报表', cwd: '/work/site', updatedAt: Math.floor(Date.now() / 1000) - 120 },
    ],
  });
  render(
    <AssistantProvider store={store}>
      <Workspace status={status()} showToast={() => {}} refresh={async () => {}} />
    </AssistantProvider>,
  );
  return store;
}

describe('the assistant places of the workspace', () => {
  it('wires 新聊天 and marks it active only while no conversation is open', () => {
    const store = mount();
    const button = document.querySelector('.sb-new')!;
    expect(button.className).toBe('sb-new active');
    fireEvent.click(button);
    expect(store.calls('newChat')).toEqual([[]]);
    act(() => store.patch({ activeId: 't1' }));
    expect(button.className).toBe('sb-new');
    expect(document.querySelector('.main-head .mh-name')!.textContent).toBe('季度报表整理');
  });

  it('lists conversations, workspaces and the new-chat action in the palette', () => {
    const store = mount();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(screen.getByText('快捷操作')).toBeTruthy();
    const recent = screen.getByText('最近聊天').parentElement!;
    expect(recent.textContent).toContain('季度报表整理');
    expect(recent.textContent).toContain('site · 2 分钟前');

    fireEvent.change(screen.getByPlaceholderText('搜索聊天、专家、工作区，或者直接做点什么'), { target: { value: 'site' } });
    expect(screen.getAllByText('工作区').length).toBeGreaterThan(0);
    fireEvent.click(screen.getByText('在这里新建聊天'));
    expect(store.calls('newChat')).toEqual([['/work/site']]);
  });
});
