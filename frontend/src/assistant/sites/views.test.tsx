// The publish card and the result line over the real runner, with the native side on the fake
// bridge: the site check, the refusal of a home folder, the verbs, progress and the answers.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeBridge, resetFakeBridge } from '../../../test/fake-bridge.ts';
import { ask, viewStore, type ViewStore } from '../../../test/viewStore.ts';
import type { AskRecord } from '../types.ts';
import { nativeSites, Publisher } from './runner.ts';
import { CANCELLED_TEXT, NOTHING_TO_DELETE_TEXT, setSiteDomain, toolResult } from './tool.ts';
import { PublishCard, PublishResultLine } from './views.tsx';

const D = 'sites.localhost';
const URL1 = `https://k3v9q2m8xa.${D}/`;
const PREPARED = {
  folder: '/home/me/site',
  entry: 'index.html',
  link: '',
  files: [
    { path: 'index.html', size: 1200 },
    { path: 'img/a b.png', size: 2048 },
  ],
  bytes: 3248,
  skipped: ['notes.docx'],
  sets: ['留言', '报名'],
};
const SITE = { id: 'k3v9q2m8xa', url: URL1, thread: 't1', public_sets: ['留言'], disabled: false };

let store: ViewStore;
let publisher: Publisher;

beforeEach(() => {
  setSiteDomain(D);
  store = viewStore({ activeId: 't1' });
  publisher = new Publisher({
    ...nativeSites,
    answer: (a, r) => store.answer(a, r),
    folderOf: (tid) => store.threadCwd(tid),
    scheduled: () => false,
    published: () => {},
  });
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

function show(args: Record<string, unknown>): AskRecord {
  const a = ask(1, 'item/tool/call', { tool: 'publish_web', callId: 'c1', arguments: args });
  store.patchThread('t1', { asks: [a] });
  render(<PublishCard ask={a} store={store} showToast={() => {}} publisher={publisher} />);
  return a;
}

const answered = () => store.calls('answer').map(([, r]) => r);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('publish card', () => {
  it('refuses a home folder on the card and offers to check again', async () => {
    fakeBridge()
      .fail('site_prepare', '不能把整个 /home/me 发布出去。把网页单独放在一个文件夹里再发布')
      .answer('site_list', { sites: [] });
    show({ folder: '/home/me' });
    await flush();
    expect(screen.getByText('没能读取要发布的文件')).toBeTruthy();
    expect(screen.getByText('不能把整个 /home/me 发布出去。把网页单独放在一个文件夹里再发布')).toBeTruthy();
    expect(button('发布网页').disabled).toBe(true);
    fakeBridge().answer('site_prepare', PREPARED);
    fireEvent.click(button('重新检查'));
    await flush();
    expect(button('发布网页').disabled).toBe(false);
    expect(fakeBridge().commands('site_prepare').map((c) => c.args)).toEqual([{ target: '/home/me' }, { target: '/home/me' }]);
  });

  it('waits for the check, then shows what goes up and which sets visitors see', async () => {
    fakeBridge().hold('site_prepare').hold('site_list');
    show({ folder: 'site', public_data: ['留言'] });
    expect(screen.getByText('正在检查网站和文件…')).toBeTruthy();
    expect(button('发布网页').disabled).toBe(true);
    // A relative folder is read in the conversation's folder.
    const prepare = fakeBridge().take('site_prepare');
    expect(prepare.args).toEqual({ target: '/home/me/site' });
    prepare.resolve(PREPARED);
    fakeBridge().take('site_list').resolve({ sites: [] });
    await flush();
    expect(screen.getByText('拿到链接的人都能打开，不会被搜索引擎收录。')).toBeTruthy();
  });

  it('takes the verb 更新 for a conversation with a site and keeps its public sets', async () => {
    fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [SITE] }).hold('site_publish');
    show({ folder: '/home/me/site' });
    await flush();
    expect(screen.getByText('助手想更新网页')).toBeTruthy();
    expect(screen.getByText('将更新这个网页，原链接仍然能用：')).toBeTruthy();
    expect(screen.getByText(`k3v9q2m8xa.${D}`)).toBeTruthy();
    expect(screen.getByText('访客也能看：留言')).toBeTruthy();
    expect(screen.getByText('只有你能看：报名')).toBeTruthy();
    expect(screen.getByText('2 个文件 · 3 KB，跳过 1 个')).toBeTruthy();

    fireEvent.click(button('更新网页'));
    await flush();
    expect(button('正在更新…').disabled).toBe(true);
    expect(button('取消').disabled).toBe(true);
    expect(screen.getByText('正在更新网页…')).toBeTruthy();
    await act(async () => void fakeBridge().emit('site://progress', { done: 1, total: 2 }));
    expect(screen.getByText('已上传 1 / 2 个文件')).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: '上传进度' }).getAttribute('value')).toBe('50');
    await act(async () => void fakeBridge().emit('site://progress', { done: 2, total: 2 }));
    expect(screen.getByText('文件已传完，正在完成更新…')).toBeTruthy();

    const call = fakeBridge().take('site_publish');
    expect(call.args).toEqual({ thread: 't1', target: '/home/me/site', public: ['留言'], title: null, files: PREPARED.files });
    call.resolve({ id: SITE.id, url: URL1, files: 2, bytes: 3248, public_sets: ['留言'] });
    await flush();
    expect(answered()).toEqual([
      toolResult(
        `已发布：${URL1}\n共 2 个文件。访客能看到的数据：留言。把链接告诉用户（可以直接发给别人）；以后要看收到的数据用 web_data。`,
        true,
      ),
    ]);
  });

  it('answers a failed publish with the native message', async () => {
    fakeBridge()
      .answer('site_prepare', PREPARED)
      .answer('site_list', { sites: [] })
      .fail('site_publish', '文件夹里的东西变了（「index.html」），重新确认一下再发布');
    show({ folder: '/home/me/site' });
    await flush();
    fireEvent.click(button('发布网页'));
    await flush();
    expect(answered()).toEqual([toolResult('没发布成：文件夹里的东西变了（「index.html」），重新确认一下再发布', false)]);
  });

  it('cancels with the cancelled answer', async () => {
    fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [] });
    show({ folder: '/home/me/site' });
    await flush();
    fireEvent.click(button('取消'));
    expect(answered()).toEqual([toolResult(CANCELLED_TEXT, true)]);
  });

  it('unpublish without a site offers only 知道了', async () => {
    fakeBridge().answer('site_list', { sites: [] });
    show({ action: 'unpublish' });
    await flush();
    expect(screen.getByText('这个会话还没有发布过网站，不用删除。')).toBeTruthy();
    expect(screen.queryByRole('button', { name: '删除网站' })).toBeNull();
    fireEvent.click(button('知道了'));
    expect(answered()).toEqual([toolResult(NOTHING_TO_DELETE_TEXT, true)]);
    expect(fakeBridge().count('site_prepare')).toBe(0);
  });

  it('unpublish with a site deletes it by its id', async () => {
    fakeBridge().answer('site_list', { sites: [SITE] }).answer('site_delete', null);
    show({ action: 'unpublish' });
    await flush();
    expect(screen.getByText('网页和收到的数据（报名、留言）都会删除，无法恢复。')).toBeTruthy();
    fireEvent.click(button('删除网站'));
    await flush();
    expect(fakeBridge().commands('site_delete').map((c) => c.args)).toEqual([{ id: SITE.id }]);
    expect(answered()).toEqual([toolResult(`已删掉网站 ${URL1}（网页和收到的数据都删了）。`, true)]);
  });
});

describe('publish runner', () => {
  it('runs an ask once while it runs', async () => {
    fakeBridge().hold('site_publish');
    const a = ask(2, 'item/tool/call', { tool: 'publish_web', arguments: { folder: '/w' } });
    const first = publisher.publishAsk(a);
    expect(publisher.publishAsk(a)).toBe(first);
    expect(publisher.isRunning(a)).toBe(true);
    await flush();
    expect(fakeBridge().count('site_publish')).toBe(1);
    fakeBridge().take('site_publish').resolve({ id: SITE.id, url: URL1, files: 1, bytes: 1, public_sets: [] });
    await act(() => first);
    expect(publisher.isRunning(a)).toBe(false);
  });

  it('answers web_data at once, for the conversation or a given site', async () => {
    fakeBridge().answer('site_list', { sites: [SITE] }).answer('site_data', { sets: [{ name: '报名', count: 3 }] });
    expect(await publisher.onDataCall('t1', { arguments: {} })).toEqual(toolResult('{"sets":[{"name":"报名","count":3}]}', true));
    await publisher.onDataCall('t9', { arguments: { collection: '报名', limit: 500, site: `https://abcdefghij.${D}/` } });
    expect(fakeBridge().commands('site_data').map((c) => c.args)).toEqual([
      { id: SITE.id, set: null, limit: null, before: null },
      { id: 'abcdefghij', set: '报名', limit: 200, before: null },
    ]);
    expect(await publisher.onDataCall('t9', { arguments: {} })).toEqual(
      toolResult('这个会话还没有发布过网站。要读别的网站，给 site（网站编号或链接）。', false),
    );
    fakeBridge().fail('site_data', '网站编号不对');
    expect(await publisher.onDataCall('t1', { arguments: {} })).toEqual(toolResult('没读到：网站编号不对', false));
  });

  it('answers bad publish arguments and scheduled runs at once, else waits', () => {
    expect(publisher.onPublishCall('t1', { arguments: { folder: '/w', public_data: '留言' } })).toEqual(
      toolResult('public_data 要是数据集名的数组，比如 ["留言"]。', false),
    );
    expect(publisher.onPublishCall('t1', { arguments: { folder: '/w' } })).toBeNull();
    const scheduled = new Publisher({ ...nativeSites, answer: () => {}, folderOf: () => '', scheduled: () => true, published: () => {} });
    expect(scheduled.onPublishCall('t1', { arguments: { folder: '/w' } })).toEqual(
      toolResult('定时运行的时候不能发布网页：要用户在电脑前点确认。在结果里告诉用户，回来以后说一声「发布」就行。', false),
    );
  });
});

describe('publish runner', () => {
  it('keeps the site\'s public sets unless the options or the arguments name some', async () => {
    const cases: [Record<string, unknown>, { publicData?: string[] } | undefined, string[] | null][] = [
      [{ folder: '/w/site' }, undefined, null],
      [{ folder: '/w/site', public_data: ['留言'] }, undefined, ['留言']],
      [{ folder: '/w/site', public_data: ['留言'] }, { publicData: [] }, []],
    ];
    for (const [args, options, sent] of cases) {
      resetFakeBridge().answer('site_publish', { id: SITE.id, url: URL1, files: 2, bytes: 3248, public_sets: ['留言'] });
      await publisher.publishAsk(ask(1, 'item/tool/call', { tool: 'publish_web', callId: 'c1', arguments: args }), options);
      expect(fakeBridge().commands('site_publish').map((c) => c.args)).toEqual([
        { thread: 't1', target: '/w/site', public: sent, title: null, files: null },
      ]);
    }
  });
});

describe('result line', () => {
  it('shows the short address, copies and opens the QR figure', async () => {
    render(<PublishResultLine text={`已发布：${URL1}\n共 1 个文件。`} showToast={() => {}} />);
    expect(screen.getByText('已发布')).toBeTruthy();
    expect(screen.getByText(`k3v9q2m8xa.${D}`)).toBeTruthy();
    expect(screen.queryByRole('img', { name: '网页二维码' })).toBeNull();
    fireEvent.click(button('二维码'));
    expect(screen.getByRole('img', { name: '网页二维码' }).getAttribute('width')).toBe('128');
    expect(screen.getByText('用手机扫码打开网页')).toBeTruthy();
    expect(button('收起二维码')).toBeTruthy();
  });

  it('shows a failure after its lead', () => {
    render(<PublishResultLine text="没发布成：连不上网页服务" showToast={() => {}} />);
    expect(screen.getByText('没发布成功：连不上网页服务')).toBeTruthy();
  });
});

