import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import type { FileInfo } from '../api.ts';
import { FileTiles, TILES_DEBOUNCE_MS, TILES_MAX, tileTitle } from './FileTiles.tsx';
import { sizeText } from './model.ts';
import { THUMB_CACHE_ENTRIES, ThumbSource } from './thumbs.ts';

vi.mock('./pdfThumb.ts', () => ({
  pdfFirstPage: vi.fn(async (data: string) => ({ url: `data:image/jpeg;base64,${data}`, pages: 3 })),
}));

const png = 'data:image/png;base64,QUFB';

function kindOf(p: string): FileInfo['kind'] {
  if (p.endsWith('.pdf')) return 'pdf';
  if (p.endsWith('.png')) return 'image';
  if (p.endsWith('/')) return 'folder';
  if (p.includes('gone')) return 'missing';
  return 'file';
}

function disk(noQuickLook: Set<string> = new Set()) {
  return fakeBridge()
    .answer('assistant_file_info', (args: unknown) =>
      (args as { paths: string[] }).paths.map((p) => {
        const kind = kindOf(p);
        if (kind === 'missing') return { path: p, kind };
        const base = { path: p, name: p.replace(/\/$/, '').split('/').pop(), kind, size: 2048, mtime: 7 };
        return kind === 'folder' ? { ...base, items: 2000, more: true, images: [] } : base;
      }),
    )
    .answer('assistant_thumbnail', (args: unknown) => {
      const p = (args as { path: string }).path;
      if (noQuickLook.has(p)) throw '这种文件系统出不了预览';
      return `/home/me/.thumbs/${p.split('/').pop()}.png`;
    })
    .answer('assistant_read_image', png)
    .answer('assistant_read_pdf', 'JVBERi0=')
    .answer('assistant_open_path', null);
}

async function settle(): Promise<void> {
  await act(async () => void vi.advanceTimersByTime(TILES_DEBOUNCE_MS));
  await act(async () => {});
  await act(async () => {});
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('file tiles under an answer', () => {
  it('shows 12 of 13 linked files in link order, one batch of file information, and skips what is not a file', async () => {
    const fake = disk();
    const links = Array.from({ length: 13 }, (_, i) => `[f${i}](out/f${i}.txt)`).join(' ');
    const view = render(<FileTiles text={`${links} [网页](https://a.b) [没了](gone.txt) ![图](p.png)`} folder="/p" showToast={() => {}} />);
    await settle();
    const titles = [...view.container.querySelectorAll('.files .file-card .file-title')].map((e) => e.textContent);
    expect(TILES_MAX).toBe(12);
    expect(titles).toEqual(Array.from({ length: 12 }, (_, i) => `f${i}`));
    expect(fake.commands('assistant_file_info')).toHaveLength(1);
    expect((fake.commands('assistant_file_info')[0]!.args as { paths: string[] }).paths).toHaveLength(14);
  });

  it.each([
    ['report.pdf', '/p/report.pdf', 'report.pdf'],
    ['', '/p/report.pdf', 'report.pdf'],
    ['docs/report.pdf', '/p/docs/report.pdf', 'report.pdf'],
    ['月度报告', '/p/report.pdf', '月度报告'],
  ])('link text %j for %s is titled %j', (text, path, title) => {
    expect(tileTitle(text, path)).toBe(title);
  });

  it('titles by name with the kind first, counts a folder\'s items, thumbnails a text file, opens and reveals', async () => {
    const fake = disk();
    const toasts: string[] = [];
    const view = render(
      <FileTiles text="[notes.md](notes.md) [数据](data/) [图](shot.png)" folder="/p" showToast={(t) => toasts.push(t)} />,
    );
    await settle();
    const cards = [...view.container.querySelectorAll('.file-card')] as HTMLElement[];
    expect(cards.map((c) => [c.className, c.querySelector('.file-title')!.textContent, c.querySelector('.file-sub')!.textContent])).toEqual([
      ['file-card kind-file', 'notes.md', 'MD · 2 KB'],
      ['file-card kind-folder', '数据', 'data · 2000+ 项'],
      ['file-card kind-image', '图', 'shot.png · 2 KB'],
    ]);
    expect(cards[0]!.title).toBe('/p/notes.md\n点击打开');
    expect(cards[0]!.querySelector('img.file-page')!.getAttribute('src')).toBe(png);
    expect(cards[2]!.querySelector('img.file-cover')).not.toBeNull();
    expect(cards[1]!.querySelector('button')).toBeNull();
    fireEvent.keyDown(cards[0]!, { key: 'Enter' });
    fireEvent.click(cards[2]!.querySelector('button')!);
    await act(async () => {});
    expect(fake.commands('assistant_open_path').map((c) => c.args)).toEqual([
      { path: '/p/notes.md', reveal: false },
      { path: '/p/shot.png', reveal: true },
    ]);
  });

  it('a PDF without a Quick Look picture gets its first page drawn here and its page count', async () => {
    const fake = disk(new Set(['/p/report.pdf']));
    const view = render(<FileTiles text="[report.pdf](report.pdf)" folder="/p" showToast={() => {}} />);
    await settle();
    await act(async () => {});
    const card = view.container.querySelector('.file-card.kind-pdf')!;
    expect(card.querySelector('.file-sub')!.textContent).toBe('PDF · 3 页 · 2 KB');
    expect(card.querySelector('img.file-page')!.getAttribute('src')).toBe('data:image/jpeg;base64,JVBERi0=');
    expect(fake.commands('assistant_read_pdf').map((c) => c.args)).toEqual([{ path: '/p/report.pdf' }]);
  });
});

describe('the thumbnail source', () => {
  it('shares one promise per file state, gives null for a file without a picture, and keeps 200 entries', async () => {
    const fake = disk(new Set(['/p/a.txt']));
    const source = new ThumbSource();
    const info = (path: string, mtime = 1): FileInfo => ({ path, name: 'x', kind: kindOf(path), size: 1, mtime });
    expect(source.get(info('/p/b.txt'))).toBe(source.get(info('/p/b.txt')));
    await expect(source.get(info('/p/b.txt'))).resolves.toEqual({ url: png });
    await expect(source.get(info('/p/a.txt'))).resolves.toBeNull();
    void source.get(info('/p/b.txt', 2));
    expect(fake.commands('assistant_thumbnail')).toHaveLength(3);
    for (let i = 0; i < THUMB_CACHE_ENTRIES + 5; i++) void source.get(info(`/p/n${i}.txt`));
    expect(source.size).toBe(THUMB_CACHE_ENTRIES);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
  ])('%d bytes read %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});
