import { describe, expect, it } from 'vitest';
import { joinBlocks, markdownBlocks } from './markdown.ts';
import { BlockRenderer, renderMarkdown } from './markdownRender.ts';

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
  ['long list after a paragraph', `intro\n${Array.from({ length: 12 }, (_, i) => `- item ${i} \`x\`\nlazy **${i}**`).join('\n')}\n\nafter`],
  ['tight list then loose item', '- a\n- b\n- c\n\n- d\n- e'],
  ['loose by a blank inside an item', '- a\n- b\n\n  more of b\n- c'],
  ['nested lists', '- a\n  - a1\n  - a2\n    - deep\n- b\n  1. b1\n  2. b2\n- c\n\n  - c1\n\n- d'],
  ['ordered lists', '3. three\n4. four\n\n1) one\n2) two\n\ntext\n1. interrupts\n2. more\n\ntext\n2. does not interrupt'],
  ['bullets of different kinds', '- a\n- b\n* c\n* d\n+ e\n\n- f'],
  ['list ended by other blocks', '- a\n- b\n# head\n- c\n- d\n> quote\n- e\n```\ncode\n```\n- f\n- - -\n- g\n***\n- h\n---\ntext'],
  ['list ended by a short indent', '1. a\n2. b\n\n  not in the list\n3. c\n4. d'],
  ['fence inside an item', '- a\n  ```\n  code\nb\n- c\n- d\n```\n- e'],
  ['tasks and empty items', '- [ ] todo\n- [x] done\n-\n- after empty\n- \n- last'],
  ['tabs and wide markers', '-\ta\n-\tb\n1.  c\n2.  d\n- e\n\tf\n- g'],
  ['setext and rules after items', '- a\n- b\n===\n- c\n- d\n  ---\n- e'],
  ['html in an item', '- a\n- <b>b</b>\n- c\n<div>\n\n- d\n</div>\n- e'],
  ['list then table', '- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n- c'],
];

describe('block-wise Markdown', () => {
  it.each(DOCS)('renders %s the same as the whole text', (_name, doc) => {
    expect(joinBlocks(new BlockRenderer().render(doc))).toBe(renderMarkdown(doc));
  });

  it.each(DOCS)('renders every prefix of %s the same while it grows', (_name, doc) => {
    const renderer = new BlockRenderer();
    let before: string[] = [];
    for (let n = 1; n <= doc.length; n++) {
      const prefix = doc.slice(0, n);
      expect(joinBlocks(renderer.render(prefix)), JSON.stringify(prefix)).toBe(renderMarkdown(prefix));
      // Finished pieces stay as they were (a link definition joins the whole text into one).
      const pieces = markdownBlocks(prefix);
      if (!prefix.includes(']:')) expect(pieces.slice(0, before.length - 1), JSON.stringify(prefix)).toEqual(before.slice(0, -1));
      before = pieces;
    }
  }, 60000);

  it('cuts plain paragraphs and keeps finished blocks fixed', () => {
    expect(markdownBlocks('a\n\nb\n\nc')).toEqual(['a\n\n', 'b\n\n', 'c']);
    expect(markdownBlocks('```\na\n\nb\n```\n\nc')).toEqual(['```\na\n\nb\n```\n\n', 'c']);
    expect(markdownBlocks('- a\n\n- b')).toEqual(['- a\n\n', '- b']);
    expect(markdownBlocks('text\n- a\n  more\n- b')).toEqual(['text\n', '- a\n  more\n', '- b']);
  });

  it('parses a finished block only once', () => {
    const renderer = new BlockRenderer();
    const first = renderer.render('a\n\nb');
    const second = renderer.render('a\n\nbc');
    expect(second[0]!.html).toBe(first[0]!.html);
    expect(second[1]!.html).toBe(renderMarkdown('bc'));
  });
});
