// The views on the real store, with the shell faked: what a person sees before the agent runs.
import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { createAssistantStore } from '../store/index.ts';
import { HeadStatus } from './HeadParts.tsx';
import { ChatView } from './ChatView.tsx';

const status = {
  running: false,
  binary_version: null,
  binary_error: '找不到 codex',
  node_path: null,
  mcp_playwright: false,
  mcp_computer_use: false,
  mcp_imagegen: false,
  instructions: '',
  codex_home: '/home/me/.codex',
  default_cwd: '/home/me',
  base_url: 'https://api.example.cn/v1',
  model: 'gpt-6.1-sol',
  cwd: '',
  has_key: true,
  managed: true,
  managed_available: true,
  projects: ['/work/site'],
};

describe('the views on the real store', () => {
  it('tell a missing engine in the head and the composer', async () => {
    fakeBridge().answer('assistant_status', status);
    const store = createAssistantStore();
    render(
      <div>
        <HeadStatus store={store} showToast={() => {}} />
        <ChatView store={store} showToast={() => {}} />
      </div>,
    );
    await act(async () => {
      await store.init();
    });
    expect(store.get().phase).toBe('setup');
    const head = screen.getByText('助手引擎还没下载');
    expect(head.getAttribute('title')).toBe('找不到 codex');
    const box = screen.getByPlaceholderText('助手引擎还没下载，点上方的「下载引擎」') as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
    expect(screen.getByTitle('工作目录：/home/me').textContent).toContain('默认工作区');
  });
});
