import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge, type FakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore, type ViewStore } from '../../../test/viewStore.ts';
import type { Item } from '../types.ts';
import { joinArtifacts } from './join.ts';
import { MARKS_KEY, OPEN_KEY } from './artifacts.ts';
import { ArtifactsPanel, ArtifactsPill, SEEN_AFTER_MS } from './views.tsx';

const original = process.env.TZ;
let NOW = 0;

// What the disk holds: path to mtime (absent: missing).
let disk: Record<string, number>;
let fake: FakeBridge;

function setup(items: Item[], versions: Record<string, unknown[]> = {}): { store: ViewStore; toasts: string[] } {
  fake = fakeBridge()
    .answer('assistant_file_info', (args: unknown) =>
      (args as { paths: string[] }).paths.map((p) =>
        disk[p] === undefined ? { path: p, kind: 'missing' } : { path: p, name: p.split('/').pop(), kind: p.endsWith('.png') ? 'image' : 'file', size: 2048, mtime: disk[p] },
      ),
    )
    .answer('artifact_versions', () => versions)
    .answer('assistant_thumbnail', () => {
      throw '这种文件系统出不了预览';
    })
    .answer('assistant_read_image', 'data:image/png;base64,AAAA')
    .answer('assistant_open_path', null)
    .answer('artifact_open_version', null)
    .answer('artifact_restore', null);
  const store = viewStore({ activeId: 't1', threads: [{ id: 't1', name: null, preview: 'x', cwd: '/p', updatedAt: 1 }] });
  store.patchThread('t1', { items });
  joinArtifacts(store);
  const toasts: string[] = [];
  return { store, toasts };
}

function show(store: ViewStore, toasts: string[]) {
  return render(
    <>
      <header>
        <ArtifactsPill store={store} />
      </header>
      <ArtifactsPanel store={store} showToast={(t) => toasts.push(t)} />
    </>,
  );
}

const agent = (id: string, text: string) => ({ type: 'agentMessage', id, text }) as unknown as Item;
const change = (id: string, changes: unknown[]) => ({ type: 'fileChange', id, changes }) as unknown as Item;

beforeEach(() => {
  process.env.TZ = 'Asia/Shanghai';
  NOW = new Date(2026, 4, 17, 14, 3).getTime();
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.setSystemTime(NOW);
  localStorage.clear();
  disk = {};
});
afterEach(() => {
  vi.useRealTimers();
  process.env.TZ = original;
});

describe('the artifacts of a conversation', () => {
  it('shows no dots at first; a file made later while looking elsewhere gets one and "今天 HH:MM 生成"', async () => {
    disk = { '/p/report.md': 100 };
    const { store, toasts } = setup([agent('a1', '见 [报告](report.md)')]);
    await act(async () => void (await store.refreshArtifacts('t1')));
    const view = show(store, toasts);
    const pill = view.container.querySelector('.art-pill') as HTMLButtonElement;
    expect(pill.textContent).toBe('产出 1');
    expect(pill.title).toBe('看看这个会话做出来的文件');
    expect(view.container.querySelector('.art-dot')).toBeNull();

    disk['/p/notes.md'] = 200;
    act(() => store.patchThread('t1', { items: [...store.thread('t1').items, agent('a2', '还有 [notes.md](notes.md)')] }));
    let marked: string[] = [];
    await act(async () => void (marked = await store.refreshArtifacts('t1')));
    expect(marked).toEqual(['/p/notes.md']);
    expect(pill.textContent).toBe('产出 2');
    expect(pill.title).toBe('看看这个会话做出来的文件（1 个更新了你还没看）');
    expect(pill.querySelector('.art-dot')).not.toBeNull();

    fireEvent.click(pill);
    expect(localStorage.getItem(OPEN_KEY)).toBe('1');
    await act(async () => {});
    const panel = screen.getByRole('dialog', { name: '这个会话的产出' });
    const rows = panel.querySelectorAll('.art-row');
    expect([...rows].map((r) => r.className)).toEqual(['art-row new', 'art-row']);
    expect(within(rows[0] as HTMLElement).getByText('今天 14:03 生成')).toBeTruthy();
    expect((rows[0] as HTMLElement).querySelector('.art-dot')!.getAttribute('title')).toBe('有更新，你还没看');
    // A text file in the small form gets a badge, not a thumbnail.
    expect((rows[0] as HTMLElement).querySelector('.file-badge')!.textContent).toBe('MD');
    expect(fake.count('assistant_thumbnail')).toBe(0);
    expect(JSON.parse(localStorage.getItem(MARKS_KEY)!).t1['/p/notes.md']).toEqual({ mtime: 200, seen: 0, at: NOW, fresh: true });

    // Looked at with the window in front, the panel marks them seen.
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    await act(async () => void vi.advanceTimersByTime(SEEN_AFTER_MS));
    expect(store.calls('markArtifactsSeen')).toEqual([['t1']]);
    expect(pill.querySelector('.art-dot')).toBeNull();
  });

  it('names the task that made a file, and shows the edited group open without delivered files', async () => {
    disk = { '/p/a.txt': 1, '/p/b.txt': 2 };
    const { store, toasts } = setup([change('c1', [{ path: '/p/a.txt', kind: 'add' }])]);
    await act(async () => void (await store.refreshArtifacts('t1')));
    act(() => store.patchThread('t1', { items: [...store.thread('t1').items, change('c2', [{ path: '/p/b.txt', kind: 'add' }])] }));
    await act(async () => void (await store.refreshArtifacts('t1', '日报')));
    store.toggleArtifacts(true);
    const view = show(store, toasts);
    await act(async () => {});
    const group = screen.getByRole('button', { name: /过程中改过的 · 2/ });
    expect(group.title).toBe('助手写过、改过，但没在回复里交给你的');
    expect(view.getByText('今天 14:03 由定时任务「日报」生成')).toBeTruthy();
    expect(view.container.querySelectorAll('.art-row')).toHaveLength(2);
  });

  it('a file moved away reads gone, a file deleted outside reads missing, and a jump to a message not shown says so', async () => {
    disk = { '/p/new.txt': 5 };
    const { store, toasts } = setup([
      agent('a1', '[留着](kept.md)'),
      change('c1', [{ path: '/p/old.txt', kind: { type: 'update', move_path: '/p/new.txt' } }]),
    ]);
    store.toggleArtifacts(true);
    const view = show(store, toasts);
    await act(async () => void vi.advanceTimersByTime(10));
    fireEvent.click(screen.getByRole('button', { name: /过程中改过的/ }));
    const names = [...view.container.querySelectorAll('.art-row')].map((r) => [r.className, r.querySelector('.art-name')!.textContent, r.querySelector('.art-status')?.textContent]);
    expect(names).toEqual([
      ['art-row gone', 'kept.md', '文件不在了（可能被删了或挪走了）'],
      ['art-row gone', 'old.txt', '助手把它删了'],
      ['art-row', 'new.txt', '1月1日 08:00 修改'],
    ]);
    expect((view.container.querySelector('.art-row.gone .art-open') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(view.container.querySelectorAll('.art-row')[0]!.querySelector('[title="跳到产出它的那条消息"]')!);
    expect(toasts).toEqual(['那条消息不在现在显示的范围里']);
  });

  it('opens and restores a version, with the toast of its time, and reloads the panel', async () => {
    disk = { '/p/report.md': 100 };
    const at = new Date(2026, 4, 17, 9, 30).getTime();
    const v = { id: `${at}-abcdef`, at, size: 2048, mtime: 90, label: '定时任务「日报」运行前' };
    const { store, toasts } = setup([agent('a1', '[报告](report.md)')], { '/p/report.md': [v] });
    store.toggleArtifacts(true);
    const view = show(store, toasts);
    await act(async () => void vi.advanceTimersByTime(10));
    fireEvent.click(screen.getByTitle('历史版本（1 份）'));
    expect(view.getByText('历史版本 · 定时任务每次运行前存一份，留最近 5 份')).toBeTruthy();
    expect(view.getByTitle('定时任务「日报」运行前 · 2 KB').textContent).toBe('定时任务「日报」运行前 · 2 KB');
    fireEvent.click(screen.getByRole('button', { name: '打开' }));
    expect(screen.getByRole('button', { name: '恢复' }).getAttribute('title')).toBe('恢复前，现在这份会先存一份');
    fireEvent.click(screen.getByRole('button', { name: '恢复' }));
    expect(screen.getByRole('button', { name: '取消' })).toBeTruthy();
    const infoCalls = fake.count('assistant_file_info');
    fireEvent.click(screen.getByRole('button', { name: '确定恢复' }));
    await act(async () => void vi.advanceTimersByTime(10));
    expect(fake.commands('artifact_open_version').map((c) => c.args)).toEqual([{ path: '/p/report.md', id: v.id }]);
    expect(fake.commands('artifact_restore').map((c) => c.args)).toEqual([{ path: '/p/report.md', id: v.id }]);
    expect(toasts).toEqual(['已恢复成 今天 09:30 的版本（恢复前的那份也存下来了）']);
    expect(store.calls('refreshArtifacts').at(-1)).toEqual(['t1', null]);
    expect(fake.count('assistant_file_info')).toBeGreaterThan(infoCalls);
    expect(screen.queryByRole('button', { name: '确定恢复' })).toBeNull();

    fake.fail('artifact_restore', '写回 /p/report.md: Permission denied');
    fireEvent.click(screen.getByRole('button', { name: '恢复' }));
    fireEvent.click(screen.getByRole('button', { name: '确定恢复' }));
    await act(async () => void vi.advanceTimersByTime(10));
    expect(toasts.at(-1)).toBe('没恢复成：写回 /p/report.md: Permission denied');
  });
});
