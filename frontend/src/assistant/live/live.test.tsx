import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { FakeAgent, settle } from '../../../test/fake-agent.ts';
import { AssistantStoreImpl } from '../store/index.ts';
import type { LiveFrame } from '../types.ts';
import { frameLabel, parseLiveEvent } from './frames.ts';
import { LiveView } from './LiveView.tsx';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

beforeEach(() => {
  localStorage.clear();
});

describe('live frame labels', () => {
  it.each([
    [{ kind: 'browser', title: '示例', url: 'https://www.example.cn/a?b=1' }, '示例 · example.cn'],
    [{ kind: 'browser', url: 'https://www.example.cn/' }, 'example.cn'],
    [{ kind: 'browser', title: '本地文件', url: 'file:///tmp/a.html' }, '本地文件'],
    [{ kind: 'browser' }, '浏览器'],
    [{ kind: 'desktop' }, '桌面'],
    [{ kind: 'desktop', title: '备忘录' }, '桌面 · 备忘录'],
  ] as [LiveFrame, string][])('%o reads %s', (frame, label) => {
    expect(frameLabel(frame)).toBe(label);
  });

  it('reads an event: a thread is needed, odd types count as frames, only true closes', () => {
    expect(parseLiveEvent({ kind: 'desktop' })).toBeNull();
    expect(parseLiveEvent('x')).toBeNull();
    expect(parseLiveEvent({ thread: '' })).toBeNull();
    expect(parseLiveEvent({ thread: 't', type: 'weird', kind: 'phone', closed: 'yes', path: '' })).toEqual({
      type: 'frame', thread: 't', item: '', kind: 'browser', path: null, url: null, title: null, closed: false, ask: null, message: null,
    });
  });
});

describe('the live view', () => {
  const frames: LiveFrame[] = [
    { type: 'frame', kind: 'browser', path: '/live/b.png', url: 'https://www.example.cn/', title: '示例', at: 100 },
    { type: 'frame', kind: 'desktop', path: '/live/d.png', title: '备忘录', at: 200 },
  ];

  it('shows only the newest frame, and the viewer closes when its kind goes', async () => {
    fakeBridge().answer('assistant_read_image', () => PNG);
    const view = render(<LiveView frames={frames} live />);
    await act(async () => {});
    expect(view.container.querySelectorAll('.pip')).toHaveLength(1);
    expect(view.container.querySelector('.pip-label')!.textContent).toBe('桌面 · 备忘录');
    expect(screen.getByLabelText('助手正在操作的画面')).toBeTruthy();
    // The viewer of the browser stays open on its own frame while the desktop's is newer.
    view.rerender(<LiveView frames={[{ ...frames[0]!, at: 300 }, frames[1]!]} live />);
    fireEvent.click(screen.getAllByRole('button', { name: '放大看' })[0]!);
    expect(view.container.querySelector('.live-viewer-label')!.textContent).toBe('示例 · example.cn');
    view.rerender(<LiveView frames={[{ ...frames[0]!, at: 300 }, { ...frames[1]!, at: 400 }]} live />);
    expect(view.container.querySelector('.live-viewer-label')!.textContent).toBe('示例 · example.cn');
    expect(view.container.querySelector('.live-viewer-foot')!.textContent).toBe('助手每做完一步，这里换成最新的样子');
    view.rerender(<LiveView frames={[frames[1]!]} live />);
    await act(async () => {});
    expect(view.container.querySelector('.live-viewer')).toBeNull();
  });

  it('collapses to a pill, and shows nothing when not live', () => {
    const view = render(<LiveView frames={frames} live />);
    fireEvent.click(screen.getByRole('button', { name: '收起画面' }));
    expect(screen.getByTitle('展开画面').textContent).toBe('看画面');
    fireEvent.click(screen.getByTitle('展开画面'));
    expect(view.container.querySelector('.pip')).not.toBeNull();
    view.rerender(<LiveView frames={frames} live={false} />);
    expect(view.container.querySelector('.pips')).toBeNull();
  });
});

describe('live frames in the store', () => {
  async function readyStore() {
    const agent = new FakeAgent();
    const store = new AssistantStoreImpl();
    await store.init();
    return { agent, store };
  }

  it('keeps one frame per kind, puts it on its item, and drops events of unknown conversations', async () => {
    const { store } = await readyStore();
    store.setThread('t1', (s) => ({ ...s, items: [{ type: 'mcpToolCall', id: 'call1', server: 'playwright', tool: 'browser_click', status: 'completed' }] }));
    const emit = (payload: unknown) => fakeBridge().emit('assistant-live-frame', payload);
    expect(emit({ thread: 't1', item: 'call1', kind: 'browser', path: '/a.png', url: 'https://x.cn/', title: 'X' })).toBe(true);
    emit({ thread: 't1', kind: 'browser', path: '/b.png' });
    emit({ thread: 't1', kind: 'desktop', path: '/d.png' });
    emit({ thread: 't1', kind: 'desktop' });
    emit({ thread: 'other', kind: 'desktop', path: '/o.png' });
    await settle();
    const s = store.thread('t1');
    expect(s.frames.map((f) => [f.kind, f.path])).toEqual([
      ['browser', '/b.png'],
      ['desktop', '/d.png'],
    ]);
    expect((s.items[0] as { frame?: LiveFrame }).frame).toMatchObject({ kind: 'browser', path: '/a.png', itemId: 'call1' });
    expect(store.get().threadStates.other).toBeUndefined();
    emit({ thread: 't1', kind: 'browser', closed: true });
    await settle();
    expect(store.thread('t1').frames.map((f) => f.kind)).toEqual(['desktop']);
  });

  it('a scan done cancels its ask and removes its code; a late code for it is ignored', async () => {
    const { store, agent } = await readyStore();
    store.setThread('t1', (s) => ({ ...s, loaded: true }));
    const emit = (payload: unknown) => fakeBridge().emit('assistant-live-frame', payload);
    emit({ type: 'qr', thread: 't1', ask: 'a1', path: '/qr.png', message: '扫码登录' });
    await settle();
    expect(store.thread('t1').qr).toEqual({ a1: { path: '/qr.png', message: '扫码登录' } });
    const answer = agent.serverRequest(9, 'mcpServer/elicitation/request', {
      threadId: 't1',
      serverName: 'playwright',
      message: '请扫码',
      requestedSchema: { type: 'object', properties: {} },
      _meta: { 'virelo/kind': 'qr', 'virelo/ask': 'a1', 'virelo/qr': '/qr.png' },
    });
    await settle();
    expect(store.thread('t1').asks).toHaveLength(1);
    emit({ type: 'qr-done', thread: 't1', ask: 'a1' });
    expect(await answer).toEqual({ id: 9, result: { action: 'cancel', content: null, _meta: null } });
    expect(store.thread('t1').qr).toEqual({});
    emit({ type: 'qr', thread: 't1', ask: 'a1', path: '/late.png' });
    await settle();
    expect(store.thread('t1').qr).toEqual({});
  });
});
