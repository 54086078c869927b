import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore } from '../../../test/viewStore.ts';
import type { AssistantStatus } from '../types.ts';
import { Conversations } from './Conversations.tsx';

const NOW = new Date(2026, 5, 20, 12, 0, 0).getTime();
const ago = (s: number) => NOW / 1000 - s;
const status = { default_cwd: '/home/me' } as AssistantStatus;

function setup() {
  const store = viewStore({
    status,
    projects: ['/home/me', '/work/site', '/work/empty'],
    threads: [
      { id: 't1', name: '季度报表整理', preview: '整理报表', cwd: '/work/site', updatedAt: ago(90) },
      { id: 't2', name: null, preview: '写一封邮件\n第二行', cwd: '/home/me', updatedAt: ago(40 * 86400) },
      { id: 't3', name: null, preview: '别处的活', cwd: '/tmp/other', updatedAt: ago(3 * 86400) },
    ],
  });
  const view = render(<Conversations store={store} showToast={() => {}} />);
  return { store, view };
}

describe('the sidebar conversations', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('groups by folder, projects first, and writes relative times', () => {
    const { view } = setup();
    const groups = [...view.container.querySelectorAll('.sb-group')].map((g) => ({
      name: g.querySelector('.sb-group-name')!.textContent,
      rows: [...g.querySelectorAll('.sb-row')].map((r) => r.textContent),
    }));
    expect(groups).toEqual([
      { name: '默认工作区', rows: ['写一封邮件5/11'] },
      { name: 'site', rows: ['季度报表整理1分钟'] },
      { name: 'empty', rows: [] },
      { name: 'other', rows: ['别处的活3天'] },
    ]);
    expect(screen.getByText('还没有聊天')).toBeTruthy();
  });

  it('shows waiting asks before the spinner, and an unread dot', () => {
    const { store, view } = setup();
    act(() => {
      store.patchThread('t1', { busy: true, asks: [{} as never] });
      store.patchThread('t3', { unread: true });
    });
    const rows = [...view.container.querySelectorAll('.sb-row')];
    const t1 = rows.find((r) => r.textContent?.includes('季度报表整理'))!;
    expect(within(t1 as HTMLElement).getByTitle('等待你的确认').textContent).toBe('1');
    const t3 = rows.find((r) => r.textContent?.includes('别处的活'))!;
    expect(within(t3 as HTMLElement).getByTitle('做完了，还没看')).toBeTruthy();
  });

  it('offers removing only folders that are not the default, and only empty ones', () => {
    const { view } = setup();
    const menuOf = (i: number) => {
      const group = view.container.querySelectorAll('.sb-group')[i] as HTMLElement;
      fireEvent.click(within(group.querySelector('.sb-group-head') as HTMLElement).getByRole('button', { name: '更多' }));
      return group.querySelector('.sb-menu') as HTMLElement;
    };
    expect(within(menuOf(0)).queryByText('从列表移除')).toBeNull();
    const site = within(menuOf(1)).getByText('从列表移除') as HTMLButtonElement;
    expect(site.disabled).toBe(true);
    expect(site.title).toBe('这个文件夹里还有聊天，先把聊天归档或删除');
    const empty = within(menuOf(2)).getByText('从列表移除') as HTMLButtonElement;
    expect(empty.disabled).toBe(false);
  });

  it.each([
    ['在单独窗口打开', () => Promise.reject(new Error('会话窗口开得太多了（12 个），先关掉几个')), ['没打开：会话窗口开得太多了（12 个），先关掉几个']],
    ['在单独窗口打开', () => null, []],
    // A page without a canvas cannot draw the launcher's icon, and says so.
    ['钉到桌面', () => '/home/me/Desktop/季度报表整理.app', ['没放成：画不了图标']],
  ])('%s tells how it went', async (entry, answer, told) => {
    fakeBridge().answer('session_open', answer).answer('session_pin', answer);
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    const toasts: string[] = [];
    const store = viewStore({ status, threads: [{ id: 't1', name: '季度报表整理', preview: '', cwd: '/home/me', updatedAt: ago(90) }] });
    const view = render(<Conversations store={store} showToast={(t) => toasts.push(t)} />);
    const row = view.container.querySelector('.sb-row') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: '更多' }));
    await act(async () => {
      fireEvent.click(screen.getByText(entry));
    });
    expect(toasts).toEqual(told);
    if (entry === '在单独窗口打开') expect(fakeBridge().commands('session_open').map((c) => c.args)).toEqual([{ threadId: 't1' }]);
  });

  it('renames only to a new name, and deletes after a confirmation', () => {
    const { store, view } = setup();
    const row = [...view.container.querySelectorAll('.sb-row')].find((r) => r.textContent?.includes('季度报表整理')) as HTMLElement;
    const more = () => fireEvent.click(within(row).getByRole('button', { name: '更多' }));

    more();
    fireEvent.click(within(row).getByText('重命名'));
    const field = within(row).getByLabelText('会话名称') as HTMLInputElement;
    expect(field.value).toBe('季度报表整理');
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.blur(field);
    expect(store.calls('rename')).toEqual([]);

    more();
    fireEvent.click(within(row).getByText('重命名'));
    const again = within(row).getByLabelText('会话名称') as HTMLInputElement;
    fireEvent.change(again, { target: { value: '  年度报表  ' } });
    fireEvent.blur(again);
    expect(store.calls('rename')).toEqual([['t1', '年度报表']]);

    more();
    fireEvent.click(within(row).getByText('删除'));
    expect(store.calls('remove')).toEqual([]);
    fireEvent.click(within(row).getByText('确认删除（找不回来）'));
    expect(store.calls('remove')).toEqual([['t1']]);
  });

  it('starts a chat in a folder and opens a conversation', () => {
    const { store, view } = setup();
    const site = view.container.querySelectorAll('.sb-group')[1] as HTMLElement;
    fireEvent.click(within(site).getByRole('button', { name: '在这个文件夹里新建聊天' }));
    expect(store.calls('newChat')).toEqual([['/work/site']]);
    fireEvent.click(screen.getByText('季度报表整理'));
    expect(store.calls('openThread')).toEqual([['t1']]);
  });
});
