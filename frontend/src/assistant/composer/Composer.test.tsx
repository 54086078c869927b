import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore } from '../../../test/viewStore.ts';
import type { AssistantSnapshot } from '../types.ts';
import { ChatView } from '../chat/ChatView.tsx';

function setup(over: Partial<AssistantSnapshot> = {}) {
  const store = viewStore({ status: { default_cwd: '/home/me' } as AssistantSnapshot['status'], projects: ['/home/me', '/work/site'], ...over });
  const view = render(<ChatView store={store} showToast={() => {}} />);
  return { store, view };
}

const modelPill = () => screen.getByTitle(/^模型 /);

describe('the composer', () => {
  it('attaches files dropped onto the window', async () => {
    const { store } = setup();
    await act(async () => {
      await Promise.resolve();
    });
    expect(fakeBridge().emit('drag://drop', { paths: ['/tmp/a.png', '/tmp/b'] })).toBe(true);
    expect(store.calls('addAttachments')).toEqual([[['/tmp/a.png', '/tmp/b']]]);
  });

  it('shows pictures as thumbnails that open the file, and other files as chips', async () => {
    fakeBridge()
      .answer('assistant_read_image', ({ path }: { path: string }) => {
        if (path === '/tmp/a.png') return 'data:image/png;base64,AAAA';
        throw '不是图片文件';
      })
      .fail('assistant_open_path', '没有这个文件');
    const toasts: string[] = [];
    const store = viewStore({
      attachments: [
        { path: '/tmp/a.png', kind: 'image', size: 2048 },
        { path: '/tmp/b.heic', kind: 'image', size: 5 },
        { path: '/tmp/c.pdf', kind: 'file', size: 3 * 1024 * 1024 },
      ],
    });
    render(<ChatView store={store} showToast={(t) => toasts.push(t)} />);
    await act(async () => {
      await Promise.resolve();
      await Promise.resolve();
    });
    const thumb = screen.getByTitle('/tmp/a.png（2 KB）');
    expect(thumb.querySelector('img')).not.toBeNull();
    expect(screen.getByTitle('/tmp/b.heic（5 B）').className).toBe('attach-chip');
    expect(screen.getByTitle('/tmp/c.pdf（3.0 MB）').textContent).toContain('c.pdf');
    await act(async () => fireEvent.click(thumb.querySelector('img')!));
    expect(fakeBridge().commands('assistant_open_path').map((c) => c.args)).toEqual([{ path: '/tmp/a.png', reveal: false }]);
    expect(toasts).toEqual(['打不开：没有这个文件']);
    fireEvent.click(screen.getAllByRole('button', { name: '移除' })[2]!);
    expect(store.calls('removeAttachment')).toEqual([['/tmp/c.pdf']]);
  });

  it('stops a running turn, and steers it when there is something to add', () => {
    const { store } = setup({ activeId: 't1', threads: [{ id: 't1', name: null, preview: '', cwd: '/home/me', updatedAt: 1 }] });
    act(() => store.patchThread('t1', { busy: true }));
    expect(screen.queryByRole('button', { name: '发送' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '停止' }));
    expect(store.calls('interrupt')).toHaveLength(1);
    const box = screen.getByPlaceholderText('正在工作中——可以直接补充要求，它会接着往下调整');
    fireEvent.change(box, { target: { value: '顺便改标题' } });
    expect(screen.getByRole('button', { name: '发送' }).getAttribute('title')).toBe('补充一句（插入当前这一轮）');
  });

  it('sends the draft on Enter and keeps Shift+Enter for a new line', () => {
    const { store } = setup();
    const box = screen.getByPlaceholderText('想让助手做什么？文件、图片可以直接拖进来');
    fireEvent.change(box, { target: { value: '整理报表' } });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    expect(store.calls('send')).toEqual([]);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(store.calls('send')).toEqual([['整理报表']]);
    expect(store.get().draft).toBe('');
  });

  it.each<[Partial<AssistantSnapshot>, string]>([
    [{ phase: 'starting' }, '助手启动中…'],
    [{ phase: 'stopped', error: 'boom' }, '助手未运行：boom'],
    [{ phase: 'setup', status: { binary_version: null } as AssistantSnapshot['status'] }, '助手引擎还没下载，点上方的「下载引擎」'],
    [{ phase: 'loading' }, '助手未就绪'],
  ])('says %o while not ready', (over, text) => {
    setup(over);
    const box = screen.getByPlaceholderText(text) as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
  });

  it('warns in full access and fixes the folder of an open conversation', () => {
    const { store } = setup({ mode: 'full' });
    expect(screen.getByText('完全访问：不设沙箱、不询问，命令会直接执行。')).toBeTruthy();
    expect((screen.getByTitle('工作目录：/home/me') as HTMLButtonElement).disabled).toBe(false);
    act(() =>
      store.patch({ activeId: 't1', threads: [{ id: 't1', name: null, preview: '', cwd: '/work/site', updatedAt: 1 }] }),
    );
    expect((screen.getByTitle('这个会话的工作目录已固定：/work/site') as HTMLButtonElement).disabled).toBe(true);
  });

  it('offers the efforts of the model with the current one appended', () => {
    const { store } = setup({ model: 'gpt-6.1-sol', effort: 'medium', effortOptions: { 'gpt-6.1-sol': ['low', 'high'] } });
    expect(modelPill().textContent).toContain('6.1 Sol 中');
    fireEvent.click(modelPill());
    const slider = screen.getByLabelText('推理强度') as HTMLInputElement;
    expect(slider.max).toBe('2');
    expect(slider.value).toBe('2');
    fireEvent.change(slider, { target: { value: '0' } });
    expect(store.calls('setEffort')).toEqual([['low']]);
    // The reset needs "medium" among the model's efforts.
    expect((screen.getByTitle('恢复默认（中）') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    [3, []],
    [1, ['gpt-7-terra', '其它', 'gpt-6.1-sol', 'gpt-6-luna']],
  ])('with %d featured models groups the list as %o', (featured, expected) => {
    const { store } = setup({ models: ['gpt-7-terra', 'gpt-6.1-sol', 'gpt-6-luna'], featuredModels: featured });
    fireEvent.click(modelPill());
    fireEvent.click(screen.getByTitle('换模型'));
    const list = document.querySelector('.picker-list')!;
    const seen = [...list.querySelectorAll('.picker-group, .picker-row')].map((el) => el.getAttribute('title') ?? el.textContent);
    if (expected.length) expect(seen).toEqual(expected);
    else expect(seen).not.toContain('其它');
    fireEvent.click(screen.getByTitle('gpt-6-luna'));
    expect(store.calls('setModel')).toEqual([['gpt-6-luna']]);
  });

  it('pastes a file manager copy of two files, and leaves other text to the box', () => {
    const { store } = setup();
    const box = screen.getByRole('textbox');
    const files = [new File(['a'], 'a.pdf', { type: 'application/pdf' }), new File(['b'], 'b.pdf', { type: 'application/pdf' })];
    const paste = (text: string) =>
      fireEvent.paste(box, { clipboardData: { files, getData: () => text } });
    paste('a.pdf\nb.pdf\n');
    expect(store.calls('pasteFile').map((c) => c.slice(0, 2))).toEqual([
      ['a.pdf', 1],
      ['b.pdf', 1],
    ]);
    paste('see a.pdf\nb.pdf');
    expect(store.calls('pasteFile')).toHaveLength(2);
  });
});
