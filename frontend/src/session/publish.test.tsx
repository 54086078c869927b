// A publish card in a session window: its confirmed ask runs in the main window's runner over
// the fake bridge, and the answer comes back through the mirror.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { Shell } from '../../test/sessionShell.ts';
import { AssistantStoreImpl } from '../assistant/store/index.ts';
import type { AskRecord } from '../assistant/types.ts';
import { nativeSites, Publisher } from '../assistant/sites/runner.ts';
import { setSiteDomain, toolResult } from '../assistant/sites/tool.ts';
import { PublishCard } from '../assistant/sites/views.tsx';
import { startSessionHost } from './host.ts';
import { PUBLISH_NOT_READY_TEXT } from './protocol.ts';
import { forwardPublishing } from './publish.ts';
import { ReplicaStore } from './replica.ts';

const D = 'sites.localhost';
const URL1 = `https://k3v9q2m8xa.${D}/`;
const PREPARED = {
  folder: '/home/me/site',
  entry: 'index.html',
  link: '',
  files: [{ path: 'index.html', size: 1200 }],
  bytes: 1200,
  skipped: [],
  sets: [],
};

let shell: Shell;
let main: AssistantStoreImpl;
let stops: (() => void)[];
let resolved: unknown[];

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  setSiteDomain(D);
  shell = new Shell();
  stops = [];
  resolved = [];
  main = new AssistantStoreImpl();
  main.set({ phase: 'ready', threads: [{ id: 't1', name: '官网', preview: '做个网页', cwd: '/home/me', updatedAt: 1 }] });
  const ask: AskRecord = {
    key: 7,
    threadId: 't1',
    method: 'item/tool/call',
    params: { tool: 'publish_web', callId: 'c1', arguments: { folder: '/home/me/site' } },
    resolve: (v) => resolved.push(v),
    reject: () => {},
    requestId: 7,
  };
  main.setThread('t1', (s) => ({ ...s, loaded: true, asks: [ask] }));
  fakeBridge().answer('site_prepare', PREPARED).answer('site_list', { sites: [] }).hold('site_publish');
});
afterEach(() => {
  for (const stop of stops) stop();
});

/** The main window's host, with or without its runner, and one session window showing the card. */
async function sessionCard(withRunner: boolean) {
  const runner = new Publisher({
    ...nativeSites,
    answer: (a, r) => main.answer(a, r),
    folderOf: (tid) => main.threadCwd(tid),
    scheduled: () => false,
    published: () => {},
  });
  stops.push(startSessionHost(main, shell.bus('main'), { publisher: () => (withRunner ? runner : null) }));
  const replica = new ReplicaStore('t1', shell.bus('session-t1'), null);
  const toasts: string[] = [];
  replica.setToast((t: string) => toasts.push(t));
  await flush();
  stops.push(forwardPublishing(replica));
  const mirrored = replica.thread('t1').asks[0]!;
  render(<PublishCard ask={mirrored} store={replica} showToast={(t) => toasts.push(t)} />);
  await flush();
  return { replica, toasts };
}

describe('a publish card in a session window', () => {
  it('publishes through the main window, shows it running, and loses the ask when it is answered', async () => {
    const { replica, toasts } = await sessionCard(true);
    fireEvent.click(button('发布网页'));
    await flush();
    expect(button('正在发布…').disabled).toBe(true);
    const call = fakeBridge().take('site_publish');
    expect(call.args).toEqual({ thread: 't1', target: '/home/me/site', public: [], title: null, files: PREPARED.files });
    // A second click while it runs starts nothing more.
    fireEvent.click(button('正在发布…'));
    await flush();
    expect(fakeBridge().count('site_publish')).toBe(1);

    call.resolve({ id: 'k3v9q2m8xa', url: URL1, files: 1, bytes: 1200, public_sets: [] });
    await flush();
    expect(resolved).toEqual([
      toolResult(`已发布：${URL1}\n共 1 个文件。把链接告诉用户（可以直接发给别人）；以后要看收到的数据用 web_data。`, true),
    ]);
    expect(main.thread('t1').asks).toEqual([]);
    expect(replica.thread('t1').asks).toEqual([]);
    expect(toasts).toEqual([]);
  });

  it('says the runner is not ready when the main window has none, and can be tried again', async () => {
    const { toasts } = await sessionCard(false);
    fireEvent.click(button('发布网页'));
    await flush();
    expect(toasts).toEqual([PUBLISH_NOT_READY_TEXT]);
    expect(button('发布网页').disabled).toBe(false);
    expect(fakeBridge().count('site_publish')).toBe(0);
    expect(main.thread('t1').asks).toHaveLength(1);
  });
});
