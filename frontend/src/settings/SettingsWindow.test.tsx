import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { status } from '../../test/status.ts';
import type { Status } from '../connection/api.ts';
import type { Settings } from './api.ts';
import type { SettingsPageId } from './catalogue.ts';
import { SettingsWindow } from './SettingsWindow.tsx';
import { AssistantProvider } from '../assistant/context.tsx';
import { AssistantStoreImpl } from '../assistant/store/index.ts';
import type { AssistantStore } from '../assistant/types.ts';

const stored: Settings = {
  autostart: false,
  auto_connect: true,
  mode: 'rule',
  mixed_port: 17890,
  tun: false,
  assistant: { api_key: '', model: 'm' },
  computer: {},
};

afterEach(() => vi.restoreAllMocks());

async function open(
  opts: { page?: SettingsPageId; membership?: boolean | 'fail'; st?: Status; renderDiagnose?: () => never; store?: AssistantStore } = {},
) {
  const fake = fakeBridge();
  if (!fake.knows('get_settings')) fake.answer('get_settings', () => structuredClone(stored));
  if (!fake.knows('set_settings')) fake.answer('set_settings', null);
  if (opts.membership === 'fail') fake.fail('membership_status', '网络错误');
  else fake.answer('membership_status', { enabled: opts.membership ?? false });
  const showToast = vi.fn();
  const onClose = vi.fn();
  const refresh = vi.fn(() => Promise.resolve());
  await act(async () => {
    render(
      <AssistantProvider store={opts.store ?? null}>
        <SettingsWindow
          status={opts.st ?? status()}
          initial={opts.page ?? 'account'}
          intent={null}
          onClose={onClose}
          showToast={showToast}
          refresh={refresh}
          renderDiagnose={opts.renderDiagnose}
          renderLogs={() => <p>日志页</p>}
        />
      </AssistantProvider>,
    );
  });
  return { fake, showToast, onClose, refresh };
}

const listed = () => [...document.querySelectorAll('.settings-nav-item')].map((b) => b.textContent);
const search = (text: string) => fireEvent.change(screen.getByRole('searchbox', { name: '搜索设置' }), { target: { value: text } });

describe('settings navigation', () => {
  it.each<[string, string, boolean, string[]]>([
    ['tun lists only the network page', 'tun', true, ['线路']],
    ['an e-mail word finds the account page', '邮箱', true, ['账户']],
    ['会员 with membership on', '会员', true, ['会员']],
    ['会员 with membership off', '会员', false, []],
    ['upper case and spaces around', '  TUN ', false, ['线路']],
    ['empty lists everything but membership when it is off', '', false, ['账户', '邀请好友', '常规', '关于', '助手', '我的专家', '定时任务', '手机远程', '电脑操控', '线路', '网络体检', '运行日志']],
  ])('%s', async (_name, text, membership, expected) => {
    await open({ membership });
    search(text);
    expect(listed()).toEqual(expected);
    if (expected.length === 0) expect(screen.getByText('没有匹配的设置')).toBeTruthy();
  });

  it('keeps listing membership while it is the current page, even when membership is off or unknown', async () => {
    await open({ page: 'membership', membership: 'fail' });
    expect(listed()).toContain('会员');
    search('会员');
    expect(listed()).toEqual(['会员']);
  });

  it('leaves out empty groups and never changes the page while searching', async () => {
    await open({ page: 'general' });
    search('日志');
    expect([...document.querySelectorAll('.settings-nav-group-title')].map((g) => g.textContent)).toEqual(['排查']);
    expect(screen.getByRole('heading').textContent).toBe('常规');
    fireEvent.click(screen.getByRole('button', { name: /运行日志/ }));
    expect(screen.getByRole('heading').textContent).toBe('运行日志');
    expect(document.querySelector('.settings-embed')?.textContent).toBe('日志页');
    expect(document.querySelector('.settings-nav-item.active')?.textContent).toBe('运行日志');
  });

  it('closes on Escape and on the backdrop, not on a click inside', async () => {
    const { onClose } = await open();
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.settings-backdrop')!);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('settings page boundary', () => {
  it('contains a page that fails and shows the next page afresh', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await open({
      page: 'diagnose',
      renderDiagnose: () => {
        throw new Error('坏了');
      },
    });
    expect(screen.getByRole('alert').textContent).toContain('这一页没能显示出来，换到别的页面再回来试试。');
    expect(screen.getByRole('alert').textContent).toContain('坏了');
    expect(errors.mock.calls.some((c) => c[0] === 'view crashed:')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /运行日志/ }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(document.querySelector('.settings-embed')?.textContent).toBe('日志页');
  });
});

describe('settings copy and writes', () => {
  it('shows a failed read as a toast and the settings pages stay empty', async () => {
    const fake = fakeBridge();
    fake.fail('get_settings', '设置文件损坏');
    const { showToast } = await open({ page: 'general' });
    expect(showToast).toHaveBeenCalledWith('设置文件损坏');
    expect(screen.queryByRole('switch')).toBeNull();
  });

  it('sends only its own patch over a fresh read and never invents a key', async () => {
    const fake = fakeBridge();
    let file: Settings = structuredClone(stored);
    fake.answer('get_settings', () => structuredClone(file));
    fake.answer('set_settings', (args: unknown) => {
      file = (args as { settings: Settings }).settings;
      return null;
    });
    await open({ page: 'general' });
    // The tray switches the mode after the window has read its copy.
    file = { ...file, mode: 'global' };
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: '开机自动启动' }));
    });
    expect(file).toEqual({ ...stored, mode: 'global', autostart: true });
    expect((file.assistant as { api_key: string }).api_key).toBe('');
    expect((screen.getByRole('switch', { name: '开机自动启动' }) as HTMLInputElement).checked).toBe(true);
  });

  it('puts the previous value back on screen when the write is refused', async () => {
    const fake = fakeBridge();
    fake.hold('set_settings');
    const { showToast } = await open({ page: 'general' });
    const sw = () => screen.getByRole('switch', { name: '启动后自动连接' }) as HTMLInputElement;
    await act(async () => {
      fireEvent.click(sw());
    });
    expect(sw().checked).toBe(false);
    await act(async () => {
      fake.take('set_settings').reject('无法写入设置');
    });
    expect(sw().checked).toBe(true);
    expect(showToast).toHaveBeenCalledWith('无法写入设置');
  });
});

describe('network page in the window', () => {
  it.each<[string, () => void]>([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['a click outside', () => fireEvent.mouseDown(document.querySelector('.settings-backdrop')!)],
  ])('a port typed and then closed with %s is written', async (_name, close) => {
    let open_ = true;
    const fake = fakeBridge();
    fake.answer('get_settings', () => structuredClone(stored)).answer('set_settings', null).answer('membership_status', { enabled: false });
    const view = render(
      <SettingsWindow
        status={status()}
        initial="network"
        intent={null}
        onClose={() => {
          open_ = false;
          view.rerender(<></>);
        }}
        showToast={() => {}}
        refresh={() => Promise.resolve()}
        renderLogs={() => null}
      />,
    );
    await act(async () => {});
    fireEvent.change(screen.getByRole('spinbutton', { name: '本地端口' }), { target: { value: '18080' } });
    await act(async () => close());
    await act(async () => {});
    expect(open_).toBe(false);
    expect(fake.commands('set_settings').map((c) => (c.args as { settings: Settings }).settings.mixed_port)).toEqual([18080]);
  });
});

describe('general page', () => {
  it('the debug switch sets the running assistant store’s flag and its preference, not settings.json', async () => {
    localStorage.removeItem('virelo.assistant.debug');
    const store = new AssistantStoreImpl();
    const { fake, showToast } = await open({ page: 'general', store });
    const sw = () => screen.getByRole('switch', { name: '调试模式' }) as HTMLInputElement;
    expect(sw().checked).toBe(false);
    fireEvent.click(sw());
    expect(store.get().debug).toBe(true);
    expect(sw().checked).toBe(true);
    expect(localStorage.getItem('virelo.assistant.debug')).toBe('1');
    expect(showToast).toHaveBeenLastCalledWith('已开启调试模式');
    // The page shows the store's flag, whoever changed it.
    act(() => store.setDebug(false));
    expect(sw().checked).toBe(false);
    fireEvent.click(sw());
    fireEvent.click(sw());
    expect(store.get().debug).toBe(false);
    expect(localStorage.getItem('virelo.assistant.debug')).toBe('0');
    expect(showToast).toHaveBeenLastCalledWith('已关闭调试模式');
    expect(fake.count('set_settings')).toBe(0);
    expect(within(document.querySelector('.settings-body')!).getAllByRole('switch')).toHaveLength(3);
  });
});
