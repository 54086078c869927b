import { describe, expect, it } from 'vitest';
import { toolDigest } from './digest.ts';

const text = (t: string) => ({ content: [{ type: 'text', text: t }] });

describe('tool result digests', () => {
  it.each([
    ['已生成并保存：/Users/a/图片/x.png', ['/Users/a/图片/x.png']],
    ['已生成并保存： ~/out/cat.JPG', ['~/out/cat.JPG']],
    ['截图在 /tmp/a.png 和（C:\\shots\\b.webp）里', ['/tmp/a.png', 'C:\\shots\\b.webp']],
    ['见 "/tmp/q.gif"', ['/tmp/q.gif']],
    ['not a path: x/tmp/a.png or /tmp/a.pngx', []],
    ['/tmp/a.png\n/tmp/a.png', ['/tmp/a.png']],
  ])('finds the pictures of %s', (t, paths) => {
    expect(toolDigest(text(t)).paths).toEqual(paths);
  });

  it('reads structured paths, inline images, errors and nested results', () => {
    const nested = JSON.stringify({ content: [{ type: 'image', data: 'AAA' }, { type: 'text', text: '好了' }] });
    const d = toolDigest({
      isError: true,
      structuredContent: { path: '/p/shot.png' },
      content: [{ type: 'text', text: nested }, { type: 'image', data: 'BBB', mimeType: 'image/jpeg' }],
    });
    expect(d.isError).toBe(true);
    expect(d.paths).toEqual(['/p/shot.png']);
    expect(d.texts).toEqual(['好了']);
    expect(d.images).toEqual([
      { data: 'AAA', mimeType: 'image/png' },
      { data: 'BBB', mimeType: 'image/jpeg' },
    ]);
  });
});
