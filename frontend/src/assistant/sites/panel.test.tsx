// The panel's site card, publish button and dialog, with the native side on the fake bridge.
import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { PublishButton, PublishDialog, SiteCard, usePanelSite } from './panel.tsx';
import { siteChanged } from './state.ts';
import { setSiteDomain } from './tool.ts';

const D = 'sites.localhost';
const URL1 = `https://k3v9q2m8xa.${D}/`;
const SITE = { id: 'k3v9q2m8xa', url: URL1, thread: 't1', public_sets: ['留言'], disabled: false };
const PREPARED = {
  folder: '/w/site',
  entry: 'report.html',
  link: 'report.html',
  files: [{ path: 'report.html', size: 900 }],
  bytes: 900,
  skipped: [],
  sets: ['留言', '报名'],
};

beforeEach(() => setSiteDomain(D));
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('publish button', () => {
  it.each([
    [false, '发布', '把 report.html 发布成网页'],
    [true, '更新网站', '用 report.html 更新这个会话的网站'],
  ])('with a site %s reads %s', (hasSite, text, label) => {
    render(<PublishButton name="report.html" hasSite={hasSite} onOpen={() => {}} />);
    expect(button(label).textContent).toBe(text);
  });
});

describe('publish dialog', () => {
  it('updates the site with the chosen sets and shows the link when done', async () => {
    fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [SITE] }).hold('site_publish');
    render(<PublishDialog target="/w/site/report.html" threadId="t1" showToast={() => {}} onClose={() => {}} />);
    await flush();
    expect(screen.getByRole('heading').textContent).toContain('更新网页');
    expect(screen.getByText('首页 report.html')).toBeTruthy();
    const boxes = screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    fireEvent.click(boxes[1]!);
    fireEvent.click(button('更新网页'));
    await flush();
    expect(button('正在更新…').disabled).toBe(true);
    const call = fakeBridge().take('site_publish');
    expect(call.args).toEqual({ thread: 't1', target: '/w/site/report.html', public: ['留言', '报名'], title: null, files: PREPARED.files });
    call.resolve({ id: SITE.id, url: `${URL1}report.html`, files: 1, bytes: 900, public_sets: ['留言', '报名'] });
    await flush();
    expect(screen.getByRole('heading').textContent).toBe('网页已更新');
    expect(screen.getByText(`${URL1}report.html`)).toBeTruthy();
    expect(screen.getByText('网页收到的留言、报名，在对话里说「看看收到的数据」就能查看。')).toBeTruthy();
  });

  it('keeps the focus inside while it shows and gives the window back when it closes', async () => {
    fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [SITE] });
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const { unmount } = render(<PublishDialog target="/w/site/report.html" threadId="t1" showToast={() => {}} onClose={() => {}} />);
    await flush();
    expect(document.activeElement?.classList.contains('xs-title')).toBe(true);
    expect(opener.hasAttribute('inert')).toBe(true);
    const stops = [...document.querySelectorAll<HTMLElement>('.site-dialog a[href], .site-dialog button:not([disabled]), .site-dialog input, .site-dialog summary')];
    expect(stops.length).toBeGreaterThan(3);
    const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });
    tab();
    expect(document.activeElement).toBe(stops[0]);
    tab(true);
    expect(document.activeElement).toBe(stops[stops.length - 1]);
    tab();
    expect(document.activeElement).toBe(stops[0]);
    unmount();
    expect(opener.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('shows a failure and offers to try again', async () => {
    fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [] }).fail('site_publish', '连不上网页服务');
    render(<PublishDialog target="/w/site/report.html" threadId="t1" showToast={() => {}} onClose={() => {}} />);
    await flush();
    fireEvent.click(button('发布网页'));
    await flush();
    expect(screen.getByText('网页没发布成功')).toBeTruthy();
    expect(screen.getByText('连不上网页服务')).toBeTruthy();
    expect(button('重试发布').disabled).toBe(false);
  });
});

describe('the panel\'s site', () => {
  it('is looked up again when the marks change or a publish finishes, and forgotten in another conversation', async () => {
    const lookups: string[] = [];
    const lookup = async (tid: string) => {
      lookups.push(tid);
      return tid === 't1' ? SITE : null;
    };
    const { result, rerender } = renderHook(({ tid, refresh }) => usePanelSite(tid, true, refresh, lookup), {
      initialProps: { tid: 't1', refresh: '{}' },
    });
    await flush();
    expect(result.current).toEqual(SITE);
    rerender({ tid: 't1', refresh: '{}' });
    await flush();
    expect(lookups).toEqual(['t1']);
    rerender({ tid: 't1', refresh: '{"/w/site/index.html":{"mtime":2,"seen":0}}' });
    await flush();
    act(() => siteChanged());
    await flush();
    expect(lookups).toEqual(['t1', 't1', 't1']);
    rerender({ tid: 't2', refresh: '{}' });
    expect(result.current).toBeNull();
  });
});

describe('site card', () => {
  it('deletes the site after asking', async () => {
    const toasts: string[] = [];
    fakeBridge().answer('site_delete', null);
    render(<SiteCard site={{ ...SITE, disabled: true }} showToast={(t) => toasts.push(t)} />);
    expect(screen.getByText('已下线')).toBeTruthy();
    expect(screen.getByText('管理员把这个网站下线了，链接暂时打不开。')).toBeTruthy();
    fireEvent.click(button('更多'));
    fireEvent.click(screen.getByText('删除网站…'));
    expect(screen.getByText('删除这个网站？')).toBeTruthy();
    fireEvent.click(button('删除网站'));
    await flush();
    expect(fakeBridge().commands('site_delete').map((c) => c.args)).toEqual([{ id: SITE.id }]);
    expect(toasts).toEqual(['网站删除了']);
  });

  it('keeps the card when the delete fails', async () => {
    const toasts: string[] = [];
    fakeBridge().fail('site_delete', '网站编号不对');
    render(<SiteCard site={SITE} showToast={(t) => toasts.push(t)} />);
    fireEvent.click(button('更多'));
    fireEvent.click(screen.getByText('删除网站…'));
    fireEvent.click(button('删除网站'));
    await flush();
    expect(toasts).toEqual(['没删除成功：网站编号不对']);
    expect(button('删除网站').disabled).toBe(false);
  });
});
