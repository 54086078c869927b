import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { viewStore } from '../../../test/viewStore.ts';
import { ChatView } from '../chat/ChatView.tsx';
import type { Item } from '../types.ts';
import { IMAGE_CACHE_CHARS, IMAGE_CACHE_ENTRIES, ImageCache, imageCache } from './imageCache.ts';
import { LocalImage } from './LocalImage.tsx';
import { resolveTarget } from './resolve.ts';

const url = (n: number) => `data:image/png;base64,${'A'.repeat(n)}`;

describe('the image cache', () => {
  it('has the limits of 40 entries and 150,000,000 characters', () => {
    expect(IMAGE_CACHE_ENTRIES).toBe(40);
    expect(IMAGE_CACHE_CHARS).toBe(150_000_000);
  });

  it('shares one read per key, keys by path and mtime, and drops the least recently used', async () => {
    const reads: string[] = [];
    const cache = new ImageCache(async (p) => {
      reads.push(p);
      return url(10);
    }, 3, 1_000_000);
    const a1 = cache.read('/a');
    const a2 = cache.read('/a');
    expect(a1).toBe(a2);
    await cache.read('/a', 5);
    await cache.read('/b');
    await a1;
    expect(reads).toEqual(['/a', '/a', '/b']);
    await cache.read('/a'); // used again: /a\n5 is now the oldest
    await cache.read('/c');
    expect(cache.size).toBe(3);
    expect(cache.has('/a', 5)).toBe(false);
    expect(cache.has('/a')).toBe(true);
  });

  it('keeps the characters within the limit, and forgets a failed read at once', async () => {
    let fail = true;
    const cache = new ImageCache(async (p) => {
      if (p === '/bad' && fail) throw '读取 /bad: No such file';
      return url(p === '/big' ? 700 : 300);
    }, 40, 1_000);
    await cache.read('/one');
    await cache.read('/two');
    expect(cache.chars).toBe(2 * url(300).length);
    await cache.read('/big');
    expect(cache.has('/one')).toBe(false);
    expect(cache.chars).toBeLessThanOrEqual(1_000);
    await expect(cache.read('/bad')).rejects.toBe('读取 /bad: No such file');
    expect(cache.has('/bad')).toBe(false);
    fail = false;
    await expect(cache.read('/bad')).resolves.toBe(url(300));
  });
});

describe('link targets against the conversation folder', () => {
  it.each([
    ['notes.md', '/Users/a/proj/', '/Users/a/proj/notes.md'],
    ['./out/a.png', '/Users/a/proj', '/Users/a/proj/out/a.png'],
    ['/etc/hosts', '/Users/a/proj', '/etc/hosts'],
    ['~/Desktop/x.txt', '/Users/a/proj', '~/Desktop/x.txt'],
    ['C:\\work\\a.txt', '/p', 'C:\\work\\a.txt'],
    ['file:///Users/a/My%20File.pdf', '/p', '/Users/a/My File.pdf'],
    ['file://localhost/tmp/a.png', '/p', '/tmp/a.png'],
    ['file:///C:/work/a.txt', '/p', 'C:/work/a.txt'],
    ['//server/share/a', '/p', null],
    ['\\\\server\\share', '/p', null],
    ['  rel.txt  ', null, 'rel.txt'],
  ])('%s in %s is %s', (target, folder, expected) => {
    expect(resolveTarget(target, folder)).toBe(expected);
  });
});

describe('the local image figure', () => {
  it('reads through the cache, opens on click, exports and then reveals the copy', async () => {
    const fake = fakeBridge()
      .answer('assistant_read_image', () => url(8))
      .answer('assistant_export_image', '/home/me/Downloads/shot 2.png')
      .answer('assistant_open_path', null);
    const toasts: string[] = [];
    const view = render(<LocalImage path="/tmp/figure-one/shot.png" showToast={(t) => toasts.push(t)} />);
    expect(screen.getByText('加载图片…')).toBeTruthy();
    await act(async () => {});
    const img = view.container.querySelector('figure.local-img img') as HTMLImageElement;
    expect(img.src).toBe(url(8));
    fireEvent.click(img);
    fireEvent.click(screen.getByTitle('保存到「下载」文件夹'));
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: '已保存到「下载」· 显示位置' }));
    expect(fake.commands('assistant_open_path').map((c) => c.args)).toEqual([
      { path: '/tmp/figure-one/shot.png', reveal: false },
      { path: '/home/me/Downloads/shot 2.png', reveal: true },
    ]);
    expect(fake.commands('assistant_export_image').map((c) => c.args)).toEqual([{ path: '/tmp/figure-one/shot.png' }]);
    expect(toasts).toEqual(['已保存到「下载」']);
  });

  it('shows the inline copy when the file cannot be read, else the unreadable line', async () => {
    fakeBridge().fail('assistant_read_image', '读取 /gone.png: No such file');
    const view = render(<LocalImage path="/figure-two/gone.png" inline={url(4)} showToast={() => {}} />);
    await act(async () => {});
    expect((view.container.querySelector('img') as HTMLImageElement).src).toBe(url(4));
    view.rerender(<LocalImage path="/figure-three/gone.png" showToast={() => {}} />);
    await act(async () => {});
    expect(view.container.textContent).toBe('🖼 gone.png（无法读取）');
    expect(view.container.querySelector('.failed')!.getAttribute('title')).toBe('读取 /gone.png: No such file');
  });
});

describe('pictures and links in the agent Markdown', () => {
  it('reads a relative picture from the conversation folder, saves it, and opens relative links there', async () => {
    const fake = fakeBridge()
      .answer('assistant_read_image', (args: unknown) => {
        const p = (args as { path: string }).path;
        if (p === '/home/me/proj/out/chart.png') return url(6);
        throw '读取 失败';
      })
      .answer('assistant_export_image', '/home/me/Downloads/chart.png')
      .answer('assistant_open_path', null);
    const store = viewStore({
      activeId: 't1',
      threads: [{ id: 't1', name: null, preview: 'x', cwd: '/home/me/proj', updatedAt: 1 }],
    });
    const items = [
      { type: 'agentMessage', id: 'a1', text: '图：![图表](out/chart.png) 和 ![没了](gone.png)，见 [说明](docs/readme.md) 与 [共享](//srv/x)。' },
    ] as Item[];
    store.patchThread('t1', { items });
    const toasts: string[] = [];
    const view = render(<ChatView store={store} showToast={(t) => toasts.push(t)} />);
    await act(async () => {});
    await act(async () => {});
    const img = view.container.querySelector('img.md-img') as HTMLImageElement;
    expect(img.src).toBe(url(6));
    expect(img.title).toBe('点击打开');
    expect(view.container.querySelector('.md-img-ph.missing')!.textContent).toBe('🖼 没了');
    const save = view.container.querySelector('button.md-save') as HTMLButtonElement;
    fireEvent.click(save);
    await act(async () => {});
    expect(save.textContent).toBe('✓');
    expect(save.title).toBe('已保存到 /home/me/Downloads/chart.png');
    fireEvent.click(screen.getByText('说明'));
    fireEvent.click(screen.getByText('共享'));
    fireEvent.click(img);
    expect(fake.commands('assistant_open_path').map((c) => c.args)).toEqual([
      { path: '/home/me/proj/docs/readme.md', reveal: false },
      { path: '/home/me/proj/out/chart.png', reveal: false },
    ]);
    expect(toasts).toEqual(['这是网络共享上的路径，为了安全不直接打开。需要的话请自己在文件管理器里打开']);
    expect(imageCache.has('/home/me/proj/out/chart.png')).toBe(true);
  });
});
