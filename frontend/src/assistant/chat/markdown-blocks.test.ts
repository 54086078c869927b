import { describe, expect, it } from 'vitest';
import { BlockRenderer, markdownBlocks, renderMarkdown } from './markdown.ts';

const DOCS: [string, string][] = [
  ['paragraphs', 'one\ntwo\n\nthree **bold**\n\n\nfour'],
  ['tight list then text', '- a\n- b\n\nafter'],
  ['loose list', '- a\n\n- b\n\n  more of b\n\n1. one\n\n2. two\n\nend'],
  ['nested list', '- a\n  - b\n\n    deep\n\n- c\n\ntext'],
  ['code fence with blank lines', 'intro\n\n```ts\nconst a = 1;\n\n\nconst b = 2;\n```\n\nafter\n\n~~~\nx\n\n~~~~\n\ndone'],
  ['unclosed fence', 'text\n\n```\ncode\n\nmore code'],
  ['table', 'before\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n\nafter'],
  ['quotes', '> one\n> two\n\n> three\n\nplain\n\n> lazy\ncontinued'],
  ['headings', '# Title\n\ntext\n\n## Sub\nmore\n\nSetext\n===\n\n---\n\nend'],
  ['links', '[site](https://example.com) and <https://a.b>\n\n[file](./x.md)\n\n![pic](/tmp/a.png)'],
  ['reference links', 'see [doc][d]\n\nmore\n\n[d]: https://example.com/doc'],
  ['raw html across blank lines', 'a\n\n<pre>\n\nin pre\n</pre>\n\n<!-- note\n\nstill -->\n\nb'],
  ['indented code', 'text\n\n    code\n\n    more\n\nafter'],
];

describe('block-wise Markdown', () => {
  it.each(DOCS)('renders %s the same as the whole text', (_name, doc) => {
    expect(new BlockRenderer().render(doc).join('')).toBe(renderMarkdown(doc));
  });

  it.each(DOCS)('renders every prefix of %s the same while it grows', (_name, doc) => {
    const renderer = new BlockRenderer();
    for (let n = 1; n <= doc.length; n++) {
      const prefix = doc.slice(0, n);
      expect(renderer.render(prefix).join(''), JSON.stringify(prefix)).toBe(renderMarkdown(prefix));
    }
  });

  it('cuts plain paragraphs and keeps finished blocks fixed', () => {
    expect(markdownBlocks('a\n\nb\n\nc')).toEqual(['a\n\n', 'b\n\n', 'c']);
    expect(markdownBlocks('```\na\n\nb\n```\n\nc')).toEqual(['```\na\n\nb\n```\n\n', 'c']);
    expect(markdownBlocks('- a\n\n- b')).toEqual(['- a\n\n- b']);
  });

  it('parses a finished block only once', () => {
    const renderer = new BlockRenderer();
    const first = renderer.render('a\n\nb');
    const second = renderer.render('a\n\nbc');
    expect(second[0]).toBe(first[0]);
    expect(second[1]).toBe(renderMarkdown('bc'));
  });
});
