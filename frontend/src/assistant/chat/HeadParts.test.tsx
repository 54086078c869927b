import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { viewStore } from '../../../test/viewStore.ts';
import type { AssistantSnapshot, AssistantStatus } from '../types.ts';
import { HeadStatus, HeadTitle } from './HeadParts.tsx';

const status = (over: Partial<AssistantStatus> = {}) =>
  ({ default_cwd: '/home/me', binary_version: '0.177.3', node_path: '/usr/bin/node', mcp_playwright: true, mcp_computer_use: true, mcp_imagegen: false, ...over }) as AssistantStatus;

function head(over: Partial<AssistantSnapshot>) {
  const store = viewStore({ status: status(), ...over });
  const view = render(
    <div>
      <HeadTitle store={store} showToast={() => {}} />
      <HeadStatus store={store} showToast={() => {}} />
    </div>,
  );
  return { store, view };
}

describe('the assistant in the main head', () => {
  afterEach(() => vi.useRealTimers());

  it('names the open conversation and its folder', () => {
    head({
      activeId: 't1',
      threads: [{ id: 't1', name: null, preview: '把这个季度的所有报表整理成一份总表并且发给财务，顺便检查重复的条目\n细节', cwd: '/work/报表', updatedAt: 1 }],
    });
    expect(screen.getByText('把这个季度的所有报表整理成一份总表并且发给财务，顺便检查…')).toBeTruthy();
    expect(screen.getByTitle('/work/报表').textContent).toBe('报表');
    expect(screen.getByLabelText('钉到桌面')).toBeTruthy();
  });

  it('leaves the default folder unnamed for a new chat', () => {
    const { view } = head({ draftCwd: '/home/me' });
    expect(screen.getByText('新聊天')).toBeTruthy();
    expect(view.container.querySelector('.mh-folder')).toBeNull();
  });

  it.each<[Partial<AssistantSnapshot>, string]>([
    [{ phase: 'starting' }, '助手启动中…'],
    [{ phase: 'stopped', error: '找不到引擎' }, '助手未运行：找不到引擎'],
    [{ phase: 'setup', status: status({ binary_version: null }) }, '助手引擎还没下载'],
    [{ phase: 'setup' }, '还没填 API Key'],
  ])('tells the phase %o as %s', (over, text) => {
    head(over);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('restarts a stopped assistant', () => {
    const { store } = head({ phase: 'stopped', error: null });
    fireEvent.click(screen.getByRole('button', { name: '重新启动' }));
    expect(store.calls('restart')).toHaveLength(1);
  });

  it('shows chips for servers that failed, and for slow starts only after 4 s', () => {
    vi.useFakeTimers();
    const { store, view } = head({ phase: 'ready', mcp: { playwright: 'starting', computer: 'ready', imagegen: 'failed' } });
    expect(view.container.querySelector('.mcp-chip')).toBeNull();
    act(() => vi.advanceTimersByTime(4100));
    const chip = view.container.querySelector('.mcp-chip')!;
    expect(chip.className).toBe('mcp-chip starting');
    expect(chip.textContent).toBe('浏览器启动中');
    act(() => store.patch({ mcp: { playwright: 'failed', computer: 'cancelled' } }));
    const failed = [...view.container.querySelectorAll('.mcp-chip')];
    expect(failed.map((c) => [c.textContent, c.getAttribute('title')])).toEqual([['浏览器不可用', '浏览器：不可用（failed）']]);
  });
});
