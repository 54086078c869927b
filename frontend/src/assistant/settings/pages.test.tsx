import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { status } from '../../../test/fake-agent.ts';
import { viewStore } from '../../../test/viewStore.ts';
import type { SettingsPageContext } from '../../lib/pageContext.ts';
import type { AssistantStatus } from '../api.ts';
import { AssistantProvider } from '../context.tsx';
import { AssistantPage, needsOwnKey } from './AssistantPage.tsx';
import { appMatches, ComputerPage } from './ComputerPage.tsx';

const ctx = {} as SettingsPageContext;

function page(kind: 'assistant' | 'computer', st: AssistantStatus) {
  const store = viewStore({ status: st });
  const Page = kind === 'assistant' ? AssistantPage : ComputerPage;
  const view = render(
    <AssistantProvider store={store}>
      <Page {...ctx} showToast={() => {}} refresh={async () => {}} />
    </AssistantProvider>,
  );
  return { store, view };
}

describe('the page 助手', () => {
  it.each([
    [{ managed: true, base_url: 'https://m.virelo.cn/v1' }, 'https://own.example.cn/v1', '', true],
    [{ managed: true, base_url: 'https://m.virelo.cn/v1' }, 'https://own.example.cn/v1', 'sk-own', false],
    [{ managed: true, base_url: 'https://m.virelo.cn/v1' }, ' https://m.virelo.cn/v1 ', '', false],
    [{ managed: false, base_url: 'https://a.cn/v1' }, 'https://b.cn/v1', '', false],
    // The native side compares addresses without trailing slashes: the same endpoint.
    [{ managed: true, base_url: 'https://m.virelo.cn/v1' }, 'https://m.virelo.cn/v1/', '', false],
    [{ managed: true, base_url: 'https://m.virelo.cn/v1/' }, 'https://m.virelo.cn/v1', '', false],
    [{ managed: true, base_url: 'https://m.virelo.cn/v1' }, 'https://m.virelo.cn/v1/x', '', true],
  ])('managed %o, saving %s with key %j: refused %s', (st, url, key, refused) => {
    expect(needsOwnKey(st, url, key)).toBe(refused);
  });

  it('refuses a new address for the managed endpoint until its own key is typed, and keeps the key field empty after saving', async () => {
    const { store } = page('assistant', status({ managed: true, has_key: true, base_url: 'https://m.virelo.cn/v1' }));
    const url = screen.getByLabelText('API 地址') as HTMLInputElement;
    fireEvent.change(url, { target: { value: 'https://own.example.cn/v1' } });
    fireEvent.click(screen.getByRole('button', { name: '保存并重启助手' }));
    expect(screen.getByText(/请填上这个接口的 API Key/)).toBeTruthy();
    expect(store.calls('saveConfig')).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('API Key'), { target: { value: 'sk-own' } });
    fireEvent.click(screen.getByRole('button', { name: '保存并重启助手' }));
    await act(async () => {});
    expect(store.calls('saveConfig')).toEqual([[expect.objectContaining({ base_url: 'https://own.example.cn/v1', api_key: 'sk-own' })]]);
    expect((screen.getByLabelText('API Key') as HTMLInputElement).value).toBe('');
    expect(screen.getByText('已保存，助手正在重新启动')).toBeTruthy();
  });
});

describe('the page 助手: Node.js 下载', () => {
  it('shows the download percentage, then refreshes the status and restarts only through the idle-waiting restart', async () => {
    const fake = fakeBridge().hold('assistant_engine_install');
    const { store } = page('assistant', status({ node_path: null }));
    fireEvent.click(screen.getByRole('button', { name: '下载' }));
    await act(async () => {});
    expect(screen.getByText('下载中…')).toBeTruthy();
    act(() => {
      fake.emit('assistant://engine-progress', { name: 'node', index: 0, total: 1, done_bytes: 25, total_bytes: 100 });
    });
    expect(screen.getByText('下载中 25%')).toBeTruthy();
    await act(async () => fake.take('assistant_engine_install').resolve(null));
    expect(store.ops.map((o) => o.name)).toEqual(['refreshStatus', 'restartForSettings']);
    expect(screen.getByText('Node.js 已就绪')).toBeTruthy();
  });
});

describe('the page 电脑操控', () => {
  const apps = [
    { id: 'com.apple.Safari', name: 'Safari' },
    { id: 'com.apple.Notes', name: 'Notes' },
    { id: 'dev.zed', name: 'zed' },
  ];
  it('matches apps not listed by name or id, any case, at most 8', () => {
    expect(appMatches(apps, [apps[0]!], 'APPLE')).toEqual([apps[1]]);
    expect(appMatches(apps, [], 'z')).toEqual([apps[2]]);
    const many = Array.from({ length: 12 }, (_, i) => ({ id: `x.${i}`, name: `App ${i}` }));
    expect(appMatches(many, [], 'app')).toHaveLength(8);
  });

  it('lists the installed apps, adds one to the allowed list, and shows the check report', async () => {
    const computer = { enabled: true, full_tools: false, pointer: true, real_browser: false, allowed_apps: [], blocked_apps: [], confirm_destructive: true };
    fakeBridge()
      .answer('assistant_list_apps', apps)
      .answer('assistant_check_computer_use', {
        checks: [
          { id: 'platform', status: 'pass', summary: 'ok' },
          { id: 'display_capture', status: 'fail', summary: 'no capture' },
          { id: 'custom', status: 'warn', summary: '自己的检查' },
        ],
      });
    const { store, view } = page('computer', status({ computer, mcp_computer_use: true }));
    await act(async () => {});
    const lines = [...view.container.querySelectorAll('.check-report > .check-line')].map((l) => l.textContent);
    expect(lines).toEqual([expect.stringMatching(/^✕ ?看不到屏幕：「屏幕录制」没有授权给 Virelo/), expect.stringMatching(/^! ?自己的检查/)]);
    expect(screen.getByRole('button', { name: '去开启「屏幕录制」' })).toBeTruthy();
    expect(screen.getByText('全部 3 项检查')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: '＋ 添加应用' })[0]!);
    const search = screen.getByPlaceholderText('搜索应用名');
    fireEvent.change(search, { target: { value: 'notes' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(store.calls('saveComputer')).toEqual([[{ ...computer, allowed_apps: [apps[1]] }]]);
  });
});
