import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore } from '../../../test/viewStore.ts';
import type { Item } from '../types.ts';
import { ChatView } from './ChatView.tsx';
import { renderMarkdown } from './markdownRender.ts';

const items = [
  { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: '整理一下笔记' }] },
  { type: 'reasoning', id: 'r1', summary: ['先看看有哪些文件'], content: [] },
  { type: 'commandExecution', id: 'c1', command: "/bin/zsh -lc 'cd ~/proj && cat notes.md'", status: 'completed', exitCode: 0 },
  { type: 'commandExecution', id: 'c2', command: 'npm install', status: 'completed', exitCode: 0 },
  { type: 'commandExecution', id: 'c3', command: 'npm run build', status: 'completed', exitCode: 0 },
  { type: 'agentMessage', id: 'a1', text: '整理好了，见 **notes.md**。' },
] as Item[];

// A stand-in picture per path, as the native side reads it.
const picture = (path: string) => `data:image/png;base64,${btoa(encodeURIComponent(path))}`;

function setup(debug = false) {
  const store = viewStore({
    activeId: 't1',
    debug,
    threads: [{ id: 't1', name: null, preview: '整理一下笔记', cwd: '/home/me/proj', updatedAt: 1 }],
  });
  store.patchThread('t1', { items });
  const view = render(<ChatView store={store} showToast={() => {}} />);
  return { store, view };
}

describe('the chat view', () => {
  it('opens a long conversation at its end and adds the earlier entries after the first paint', async () => {
    const store = viewStore({ activeId: 'long', threads: [{ id: 'long', name: null, preview: '', cwd: '/home/me', updatedAt: 1 }] });
    const long = Array.from({ length: 400 }, (_, i) => ({ type: 'agentMessage', id: `m${i}`, text: `第 ${i} 段` })) as Item[];
    store.patchThread('long', { items: long });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const ids = () => [...view.container.querySelectorAll('.msg.agent')].map((el) => el.getAttribute('data-item-ids'));
    expect(ids().length).toBeLessThan(400);
    expect(ids().at(-1)).toBe('m399');
    await waitFor(() => expect(ids().length).toBe(400), { timeout: 10000 });
    expect(ids()[0]).toBe('m0');
    // The wait above may take its whole ten seconds on a loaded machine.
  }, 20000);

  it('shows a user bubble, one folded steps block and the answer in normal mode', () => {
    const { view } = setup();
    const inner = view.container.querySelector('.chat-inner')!;
    const shown = [...inner.children].map((el) => el.className);
    expect(shown).toEqual(['msg user', 'steps', 'msg agent']);
    const head = screen.getByRole('button', { name: /完成了 3 个步骤/ });
    expect(head.getAttribute('title')).toBe('展开看看做了什么');
    expect(view.container.querySelector('.steps')!.getAttribute('data-item-ids')).toBe('r1 c1 c2 c3');
    fireEvent.click(head);
    const steps = [...view.container.querySelectorAll('.step')].map((li) => li.textContent);
    expect(steps).toEqual(['先看看有哪些文件', '查看文件内容notes.md', '安装组件', '构建或运行项目']);
    expect(head.getAttribute('title')).toBe('收起');
    expect(view.container.querySelector('.msg.agent')!.getAttribute('data-item-ids')).toBe('a1');
  });

  it('shows every item on its own in debug mode', () => {
    const { view } = setup(true);
    const inner = view.container.querySelector('.chat-inner')!;
    expect(inner.children).toHaveLength(6);
    expect(screen.getByText('思考过程')).toBeTruthy();
    expect(view.container.querySelectorAll('.tool-card')).toHaveLength(3);
    expect(screen.getAllByText('完成')).toHaveLength(3);
  });

  it.each([
    [
      'a live desktop click',
      [{ type: 'mcpToolCall', id: 'm1', server: 'computer', tool: 'click', arguments: {}, status: 'inProgress' }],
      true,
      '正在桌面上点击…',
    ],
    [
      'two failed commands and one file change',
      [
        { type: 'commandExecution', id: 'c1', command: 'make', status: 'completed', exitCode: 2 },
        { type: 'commandExecution', id: 'c2', command: 'make test', status: 'failed' },
        { type: 'fileChange', id: 'f1', status: 'completed', changes: [{ path: '/p/a.ts', kind: 'update' }] },
      ],
      false,
      '完成了 3 个步骤，2 个没成功',
    ],
  ])('titles the block of %s', (_name, work, busy, title) => {
    const store = viewStore({ activeId: 't1' });
    store.patchThread('t1', { items: work as Item[], busy, turnUsage: busy ? { milli: 0, requests: 0, tokens: 0, model: 'm', startedAt: Date.now() } : null });
    render(<ChatView store={store} showToast={() => {}} />);
    expect(screen.getByText(title)).toBeTruthy();
  });

  it('keeps a position 100 px above the bottom while deltas arrive, and follows at the bottom', () => {
    const { store, view } = setup();
    const el = view.container.querySelector<HTMLElement>('.chat-scroll')!;
    let height = 1000;
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => height });
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 400 });
    const grow = (text: string) => {
      height += 200;
      act(() => store.patchThread('t1', { items: [...items.slice(0, -1), { type: 'agentMessage', id: 'a1', text } as Item] }));
    };

    el.scrollTop = 500;
    fireEvent.scroll(el);
    grow('整理好了，还有');
    expect(el.scrollTop).toBe(500);
    grow('整理好了，还有更多');
    expect(el.scrollTop).toBe(500);

    el.scrollTop = height - 400 - 30;
    fireEvent.scroll(el);
    grow('整理好了，还有更多内容');
    expect(el.scrollTop).toBe(height);
  });

  it('streams a long list into one list element, keeping its finished items', async () => {
    const { store, view } = setup();
    const doc = `要做的事：\n${Array.from({ length: 30 }, (_, i) => `${i + 1}. 第 ${i + 1} 件 \`x\`\n接着写`).join('\n')}\n\n- 另一张\n- 列表\n\n完`;
    const bubble = () => view.container.querySelector<HTMLElement>('[data-item-ids="a1"] .bubble')!;
    let firstItem: Element | null = null;
    for (let n = 5; n <= doc.length + 10; n += 11) {
      const text = doc.slice(0, n);
      act(() => store.patchThread('t1', { items: [...items.slice(0, -1), { type: 'agentMessage', id: 'a1', text } as Item] }));
      await waitFor(() => expect(bubble().innerHTML).toBe(renderMarkdown(text)));
      const li = bubble().querySelector('ol > li');
      if (li && bubble().querySelectorAll('ol > li').length > 2) {
        firstItem ??= li;
        expect(li).toBe(firstItem);
      }
    }
    expect(bubble().querySelectorAll('ol')).toHaveLength(1);
    expect(bubble().querySelectorAll('ol > li')).toHaveLength(30);
    expect(bubble().querySelectorAll('ul > li')).toHaveLength(2);
  }, 30000);

  it('shows a picture a tool saved as a small figure under its steps block, and it exports', async () => {
    const fake = fakeBridge()
      .answer('assistant_read_image', (args: unknown) => picture((args as { path: string }).path))
      .answer('assistant_export_image', '/home/me/Downloads/x.png');
    const store = viewStore({ activeId: 't1' });
    store.patchThread('t1', {
      items: [
        {
          type: 'mcpToolCall',
          id: 'm1',
          server: 'imagegen',
          tool: 'generate_image',
          status: 'completed',
          result: { content: [{ type: 'text', text: '已生成并保存：/Users/a/图片/x.png' }] },
        },
      ] as Item[],
    });
    const toasts: string[] = [];
    const view = render(<ChatView store={store} showToast={(t) => toasts.push(t)} />);
    await waitFor(() => expect(view.container.querySelector('.step-figures figure.local-img.small img')).toBeTruthy());
    const img = view.container.querySelector<HTMLImageElement>('.step-figures img')!;
    expect(img.src).toBe(picture('/Users/a/图片/x.png'));
    expect(view.container.querySelector('.step-figures .local-img-name')!.getAttribute('title')).toBe('/Users/a/图片/x.png');
    fireEvent.click(screen.getByTitle('保存到「下载」文件夹'));
    await waitFor(() => expect(toasts).toEqual(['已保存到「下载」']));
    expect(fake.commands('assistant_export_image').map((c) => c.args)).toEqual([{ path: '/Users/a/图片/x.png' }]);
  });

  it.each([
    ['finished', false, ['/live/desktop-2.png', '/live/browser-1.png', '/out/shot.png']],
    ['live', true, ['/out/shot.png']],
  ])('a %s steps block shows the last frame of each kind only once finished, then the saved pictures once each', async (_, busy, shown) => {
    fakeBridge().answer('assistant_read_image', (args: unknown) => picture((args as { path: string }).path));
    const store = viewStore({ activeId: 't1' });
    const call = (id: string, frame: object | null, text = '') => ({
      type: 'mcpToolCall', id, server: 'computer', tool: 'click', status: 'completed',
      result: { content: [{ type: 'text', text }] }, ...(frame ? { frame } : {}),
    });
    store.patchThread('t1', {
      busy,
      items: [
        { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: '做吧' }] },
        call('c1', { type: 'frame', kind: 'desktop', path: '/live/desktop-1.png', at: 1 }),
        call('c2', { type: 'frame', kind: 'browser', path: '/live/browser-1.png', at: 2 }, '截图在 /out/shot.png'),
        call('c3', { type: 'frame', kind: 'desktop', path: '/live/desktop-2.png', at: 3 }, '又是 /out/shot.png'),
      ] as Item[],
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    await waitFor(() => expect(view.container.querySelectorAll('.step-figures img')).toHaveLength(shown.length));
    const titles = [...view.container.querySelectorAll('.step-figures .local-img-name')].map((el) => el.getAttribute('title'));
    expect(titles).toEqual(shown);
  });

  it('shows a tool card in debug mode with only the picture types of its result', () => {
    const store = viewStore({ activeId: 't1', debug: true });
    store.patchThread('t1', {
      items: [
        {
          type: 'mcpToolCall',
          id: 'm1',
          server: 'playwright',
          tool: 'browser_take_screenshot',
          arguments: { filename: 'page.png', fullPage: true },
          status: 'completed',
          result: {
            content: [
              { type: 'image', data: 'AAAA', mimeType: 'image/png' },
              { type: 'image', data: 'PHNjcmlwdD4=', mimeType: 'text/html' },
            ],
          },
        },
      ] as Item[],
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const card = view.container.querySelector('.tool-card')!;
    expect(card.querySelector('.tool-kind')!.textContent).toBe('浏览器');
    expect(card.querySelector('.tool-name')!.textContent).toBe('网页截图');
    expect(card.querySelector('.tool-line')!.textContent).toBe('page.png');
    expect([...card.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual(['data:image/png;base64,AAAA']);
  });

  it('opens web links through the shell and leaves other links alone', () => {
    fakeBridge().answer('open_url', null);
    const store = viewStore({ activeId: 't1' });
    store.patchThread('t1', {
      items: [{ type: 'agentMessage', id: 'a1', text: '[官网](https://example.com/x) 和 [本地](./a.md)' } as Item],
    });
    render(<ChatView store={store} showToast={() => {}} />);
    fireEvent.click(screen.getByText('本地'));
    expect(fakeBridge().count('open_url')).toBe(0);
    fireEvent.click(screen.getByText('官网'));
    expect(fakeBridge().commands('open_url').map((c) => c.args)).toEqual([{ url: 'https://example.com/x' }]);
  });

  it('shows the usage line with its credits', () => {
    const store = viewStore({ activeId: 't1' });
    const at = Date.now();
    store.patchThread('t1', {
      items: [{ type: '_usage', id: 'usage-1', milli: 3940, model: 'gpt-6.1-sol', durationMs: 42400, requests: 2, tokens: 3000, at } as Item],
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const line = view.container.querySelector('.usage-line')!;
    expect(line.textContent).toContain('6.1 Sol');
    expect(line.textContent).toContain('用时 42 秒');
    expect(line.querySelector('[title^="本轮消耗"]')!.getAttribute('title')).toBe(
      '本轮消耗 3.94 积分（约 ¥0.0394）\n2 次模型请求，合计 3,000 tokens',
    );
  });

  it.each([
    [null, '我们要做什么？'],
    ['t1', '这个会话还没有内容'],
  ])('greets an empty conversation (%s) with %s', (activeId, title) => {
    const store = viewStore({ activeId });
    render(<ChatView store={store} showToast={() => {}} />);
    expect(screen.getByText(title)).toBeTruthy();
  });

  it('shows the working line while a turn runs outside a steps block', () => {
    const store = viewStore({ activeId: 't1' });
    store.patchThread('t1', {
      items: [items[0]!],
      busy: true,
      turnUsage: { milli: 0, requests: 1, tokens: 1500, model: 'm', startedAt: Date.now() - 3000 },
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const line = view.container.querySelector('.working-line')!;
    expect(line.textContent).toMatch(/工作中 · 已用时 \d/);
    expect(line.querySelector('.meter')!.getAttribute('title')).toBe('已用 1,500 tokens\n1 次模型请求');
  });
});

describe('a failed desktop tool', () => {
  const call = (over: object) =>
    ({ type: 'mcpToolCall', id: 'm1', server: 'computer', tool: 'screenshot', arguments: {}, status: 'completed', ...over }) as Item;
  it.each([
    [
      'an isError result that names the permission',
      { result: { isError: true, content: [{ type: 'text', text: 'SCREEN_RECORDING: permission not granted' }] } },
      '屏幕录制',
      'SCREEN_RECORDING: permission not granted',
    ],
    [
      'an error message and result texts read together',
      { status: 'failed', error: { message: 'accessibility check failed' }, result: { isError: true, content: [{ type: 'text', text: 'not trusted' }] } },
      '辅助功能',
      'accessibility check failed\nnot trusted',
    ],
    ['an error message alone', { status: 'failed', error: { message: 'Error: screen recording permission not granted' } }, '屏幕录制', 'Error: screen recording permission not granted'],
  ])('shows the permission card for %s, in place of the red line, with the raw failure folded', (_name, over, pane, raw) => {
    const store = viewStore({ activeId: 't1', debug: true });
    store.patchThread('t1', { items: [call(over)] });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const card = view.container.querySelector('.tool-card')!;
    expect(card.querySelector('.permission-card')!.textContent).toContain(`需要你在系统设置里开一个开关：${pane}`);
    expect(card.querySelector('.tool-error')).toBeNull();
    expect(card.querySelector('.tool-fold summary')!.textContent).toBe('原始报错');
    expect(card.querySelector('.tool-fold pre')!.textContent).toBe(raw);
  });

  it('without a permission in the failure text keeps the red line and the results', () => {
    const store = viewStore({ activeId: 't1', debug: true });
    store.patchThread('t1', {
      items: [call({ status: 'failed', error: { message: 'permission denied' }, result: { isError: true, content: [{ type: 'text', text: '点不到' }] } })],
    });
    const view = render(<ChatView store={store} showToast={() => {}} />);
    const card = view.container.querySelector('.tool-card')!;
    expect(card.querySelector('.permission-card')).toBeNull();
    expect(card.querySelector('.tool-error')!.textContent).toBe('permission denied');
    expect(card.querySelector('.tool-fold summary')!.textContent).toBe('结果');
  });
});
