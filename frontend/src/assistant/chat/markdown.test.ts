import { describe, expect, it } from 'vitest';
import { isWebUrl, plainBlocks } from './markdown.ts';
import { renderMarkdown } from './markdownRender.ts';

function dom(text: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = renderMarkdown(text);
  return div;
}

describe('agent Markdown', () => {
  it('keeps single line breaks and GFM features', () => {
    const d = dom('one\ntwo\n\n~~gone~~ and `code`');
    expect(d.querySelector('p')!.innerHTML).toContain('one<br>two');
    expect(d.querySelector('del')!.textContent).toBe('gone');
    expect(d.querySelector('code')!.textContent).toBe('code');
  });

  it.each([
    ['<b>bold</b> text', '<b>bold</b> text'],
    ['<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['<img src="http://x/y.png" onerror="alert(1)">', '<img src="http://x/y.png" onerror="alert(1)">'],
  ])('shows raw HTML %s as text', (input, shown) => {
    const d = dom(input);
    expect(d.textContent).toContain(shown);
    expect(d.querySelector('b, script, img')).toBeNull();
    // Before the renderer is in, the answer shows as plain text, no safer than this.
    const plain = document.createElement('div');
    plain.innerHTML = plainBlocks(`${input}\nnext line`).map((b) => b.html).join('');
    expect(plain.textContent).toBe(`${shown}\nnext line`);
    expect(plain.querySelector('b, script, img')).toBeNull();
  });

  it.each([
    ['![截图](/Users/a/x.png)', '🖼 截图'],
    ['![远程](https://example.com/a.png)', '🖼 远程'],
  ])('turns the picture %s into its placeholder', (input, text) => {
    const d = dom(input);
    expect(d.querySelector('img')).toBeNull();
    expect(d.querySelector('.md-img')!.textContent).toBe(text);
  });

  it.each([
    ['[site](https://example.com/a)', 'https://example.com/a', true],
    ['[mail](mailto:a@b.c)', 'mailto:a@b.c', false],
    ['[js](javascript:alert(1))', null, false],
    ['[file](./notes.md)', './notes.md', false],
  ])('keeps %s only as data', (input, href, web) => {
    const a = dom(input).querySelector('a')!;
    expect(a.hasAttribute('href')).toBe(false);
    if (href !== null) expect(a.getAttribute('data-href')).toBe(href);
    expect(a.getAttribute('data-web') === '1').toBe(web);
  });

  it('wraps tables and turns alignment into classes', () => {
    const d = dom('| a | b | c |\n|:--|:-:|--:|\n| 1 | 2 | 3 |');
    expect(d.querySelector('.md-table > table')).not.toBeNull();
    const cells = [...d.querySelectorAll('td')];
    expect(cells.map((c) => c.className)).toEqual(['al-left', 'al-center', 'al-right']);
    expect(cells.some((c) => c.hasAttribute('align'))).toBe(false);
  });

  it.each([
    ['https://a.b', true],
    ['HTTP://a.b/x', true],
    ['file:///etc/passwd', false],
    ['ftp://a.b', false],
    ['/Users/a', false],
  ])('isWebUrl(%s) is %s', (url, web) => {
    expect(isWebUrl(url)).toBe(web);
  });
});
