import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { status } from '../../../test/status.ts';
import type { Status, UpdateStatus } from '../../connection/api.ts';
import { AboutPage } from './AboutPage.tsx';
import { updateProgress, type UpdateProgress } from './progress.ts';
import { UpdateBanner } from './UpdateBanner.tsx';

const idle: UpdateStatus = { available: false, version: null, notes: null, date: null, installing: false, error: null };
const offer = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({ ...idle, available: true, version: '1.2.0', notes: '修复若干问题', ...over });

describe('update progress texts', () => {
  it.each<[string, Partial<UpdateStatus>, UpdateProgress | null]>([
    ['nothing while not installing', { stage: 'download', downloaded: 5, total: 10 }, null],
    ['download with a total', { installing: true, stage: 'download', downloaded: 3 * 1048576, total: 12 * 1048576 }, { label: '正在下载 25%', percent: 25, detail: '已下载 3.0 / 12.0 MB' }],
    ['download past its total', { installing: true, stage: 'download', downloaded: 11, total: 10 }, { label: '正在下载 100%', percent: 100, detail: '已下载 0.0 / 0.0 MB' }],
    ['download, total 0, nothing yet', { installing: true, stage: 'download', downloaded: 0, total: 0 }, { label: '正在下载…', percent: null, detail: '正在连接更新服务器' }],
    ['download, no total, bytes arrived', { installing: true, stage: 'download', downloaded: 1572864, total: null }, { label: '正在下载…', percent: null, detail: '已下载 1.5 MB' }],
    ['verify', { installing: true, stage: 'verify' }, { label: '正在校验…', percent: 100, detail: '下载完成，正在检查安装包的签名' }],
    ['install', { installing: true, stage: 'install' }, { label: '正在解压安装…', percent: 100, detail: '正在解压并替换应用，马上就会重启' }],
    ['restart', { installing: true, stage: 'restart' }, { label: '正在重启…', percent: 100, detail: '新版本马上打开' }],
    ['any other stage', { installing: true, stage: 'check' }, { label: '正在准备…', percent: null, detail: null }],
    ['no stage yet', { installing: true, stage: null }, { label: '正在准备…', percent: null, detail: null }],
  ])('%s', (_name, over, expected) => {
    expect(updateProgress({ ...idle, ...over })).toEqual(expected);
  });
});

function views(st: Status) {
  const showToast = vi.fn();
  const refresh = vi.fn(() => Promise.resolve());
  const r = render(<UpdateBanner status={st} showToast={showToast} refresh={refresh} />);
  return { showToast, refresh, rerender: (next: Status) => r.rerender(<UpdateBanner status={next} showToast={showToast} refresh={refresh} />) };
}

const bannerTitle = () => document.querySelector('.update-banner-title')?.textContent ?? null;

describe('update banner', () => {
  it('hides a dismissed version and offers a newer one at once', () => {
    fakeBridge();
    const { rerender } = views(status({ update: offer() }));
    expect(bannerTitle()).toBe('新版本 1.2.0 可用');
    expect(document.querySelector('.update-banner-detail')?.textContent).toBe('修复若干问题');
    fireEvent.click(screen.getByRole('button', { name: '稍后再说' }));
    expect(bannerTitle()).toBeNull();
    rerender(status({ update: offer() }));
    expect(bannerTitle()).toBeNull();
    rerender(status({ update: offer({ version: '1.2.1' }) }));
    expect(bannerTitle()).toBe('新版本 1.2.1 可用');
  });

  it('shows the progress over the notes, and disables both buttons while installing', () => {
    views(status({ update: offer({ installing: true, stage: 'verify' }) }));
    expect(document.querySelector('.update-banner-detail')?.textContent).toBe('下载完成，正在检查安装包的签名');
    expect((screen.getByRole('button', { name: '正在校验…' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: '稍后再说' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('keeps its button disabled from the click until the call settles', async () => {
    const fake = fakeBridge().hold('install_update');
    const { showToast, refresh } = views(status({ update: offer() }));
    const button = screen.getByRole('button', { name: '立即更新' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(button);
    });
    expect(showToast).toHaveBeenCalledWith('正在下载并安装，完成后会自动重启…');
    expect(button.disabled).toBe(true);
    fireEvent.click(button);
    expect(fake.pending.filter((p) => p.cmd === 'install_update')).toHaveLength(1);
    await act(async () => fake.take('install_update').reject('正在安装更新'));
    expect(showToast).toHaveBeenLastCalledWith('正在安装更新');
    expect(refresh).toHaveBeenCalled();
    expect(button.disabled).toBe(false);
  });

  it.each<[string, UpdateStatus, UpdateStatus | null, string, string[]]>([
    ['published: installs at once', offer(), null, '立即更新', ['install_update']],
    ['unknown: checks, then installs what it finds', idle, offer(), '检查更新', ['check_update', 'install_update']],
    ['not published yet: says so', idle, idle, '检查更新', ['check_update']],
  ])('an outdated version, %s', async (_name, update, checked, label, commands) => {
    const fake = fakeBridge().answer('install_update', null);
    if (checked) fake.answer('check_update', checked);
    const { showToast } = views(status({ outdated: true, app_version: '1.0.0', profile: { min_version: '1.1.0' }, update }));
    expect(bannerTitle()).toBe('当前版本过低');
    expect(document.querySelector('.update-banner-detail')?.textContent).toBe(
      '服务端要求至少 1.1.0，你在用 1.0.0。请尽快更新，否则可能无法正常连接。',
    );
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: label }));
    });
    expect(fake.commands().map((c) => c.cmd)).toEqual(commands);
    if (commands.length === 1 && commands[0] === 'check_update') {
      expect(showToast).toHaveBeenLastCalledWith('服务端要求的版本还没有发布，请联系管理员');
    }
  });
});

describe('about page', () => {
  function about(st: Status) {
    const showToast = vi.fn();
    const refresh = vi.fn(() => Promise.resolve());
    render(<AboutPage status={st} showToast={showToast} refresh={refresh} />);
    return { showToast, refresh };
  }

  it('checks for updates and names what it found', async () => {
    const fake = fakeBridge().hold('check_update');
    const { showToast, refresh } = about(status({ app_version: '1.1.1', core_version: '1.10.0' }));
    expect(screen.getByText('1.1.1 · 内核 1.10.0')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '检查更新' }));
    expect((screen.getByRole('button', { name: '检查中…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.take('check_update').resolve(offer()));
    expect(showToast).toHaveBeenCalledWith('发现新版本 1.2.0');
    expect(refresh).toHaveBeenCalled();
  });

  it('keeps the install button disabled from the click until the call settles', async () => {
    const fake = fakeBridge().hold('install_update');
    const { showToast } = about(status({ update: offer() }));
    expect(screen.getByText('发现新版本 1.2.0')).toBeTruthy();
    const button = screen.getByRole('button', { name: '更新并重启' }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(button);
    });
    expect(button.disabled).toBe(true);
    expect((screen.getByRole('button', { name: '检查更新' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.take('install_update').reject('下载失败'));
    expect(showToast).toHaveBeenCalledWith('下载失败');
    expect(button.disabled).toBe(false);
  });

  it('shows the progress bar and its detail, and the last check error when nothing is offered', () => {
    about(status({ update: offer({ installing: true, stage: 'download', downloaded: 1048576, total: 4 * 1048576 }) }));
    expect(screen.getByRole('button', { name: '正在下载 25%' })).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    expect(screen.getByText('已下载 1.0 / 4.0 MB')).toBeTruthy();
  });

  it('reports the last failed check', () => {
    about(status({ update: { ...idle, error: '更新服务器无响应' } }));
    expect(screen.getByText('上次检查失败')).toBeTruthy();
    expect(screen.getByText('更新服务器无响应')).toBeTruthy();
  });
});
