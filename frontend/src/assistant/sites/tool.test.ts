// The site tools' argument rules, answer texts and the transcript's result line.
import { describe, expect, it } from 'vitest';
import {
  CANCELLED_TEXT,
  SCHEDULED_PUBLISH_TEXT,
  STOPPED_TEXT,
  deletedText,
  publishLine,
  publishWebTool,
  publishedText,
  readDataArgs,
  readPublishArgs,
  sizeText,
} from './tool.ts';

const D = 'sites.localhost';

describe('publish_web arguments', () => {
  const bad: [string, unknown, string][] = [
    ['another action', { action: 'remove', folder: '/w' }, 'action 只能是 publish 或 unpublish。'],
    ['no folder', { folder: '   ' }, '要给 folder：网页所在的文件夹（里面要有 index.html），或者要发布的那个 .html 文件。'],
    ['public_data as text', { folder: '/w', public_data: '留言' }, 'public_data 要是数据集名的数组，比如 ["留言"]。'],
    [
      'a bad set name',
      { folder: '/w', public_data: ['留言', 'a b'] },
      'public_data 里的「a b」不能当数据集名：只能用中英文、数字、- 和 _，最长 40 个字。',
    ],
    ['a set name of 41', { folder: '/w', public_data: ['x'.repeat(41)] }, `public_data 里的「${'x'.repeat(41)}」不能当数据集名：只能用中英文、数字、- 和 _，最长 40 个字。`],
  ];
  it.each(bad)('%s is refused', (_n, args, text) => {
    expect(readPublishArgs(args)).toEqual({ ok: false, message: text });
  });

  it('reads the rest: duplicates dropped, twenty sets, titles trimmed and cut', () => {
    const sets = Array.from({ length: 25 }, (_, i) => `s${i}`);
    const r = readPublishArgs({ folder: ' /w/site ', public_data: ['留言', '留言', ...sets], title: `  ${'春'.repeat(70)} ` });
    expect(r).toEqual({
      ok: true,
      value: { action: 'publish', folder: '/w/site', publicData: ['留言', ...sets.slice(0, 19)], title: '春'.repeat(60) },
    });
    expect(readPublishArgs({ action: 'unpublish' })).toEqual({
      ok: true,
      value: { action: 'unpublish', folder: '', publicData: null, title: null },
    });
    expect(readPublishArgs({ folder: '/w', public_data: null, title: ' ' })).toMatchObject({ ok: true, value: { publicData: null, title: null } });
  });

  it('names the site domain in its description', () => {
    expect(publishWebTool(D).description).toContain(`https://<编号>.${D}/`);
  });
});

describe('web_data arguments', () => {
  const cases: [string, unknown, unknown][] = [
    ['nothing', {}, { ok: true, value: { collection: null, limit: 50, site: null } }],
    ['报名 and 500', { collection: ' 报名 ', limit: 500 }, { ok: true, value: { collection: '报名', limit: 200, site: null } }],
    ['limit 0', { collection: 'a', limit: 0 }, { ok: true, value: { collection: 'a', limit: 50, site: null } }],
    ['an id', { site: 'abcde12345' }, { ok: true, value: { collection: null, limit: 50, site: 'abcde12345' } }],
    ['a link', { site: `https://abcde12345.${D}/x` }, { ok: true, value: { collection: null, limit: 50, site: 'abcde12345' } }],
    ['a bad collection', { collection: 'a/b' }, { ok: false, message: 'collection 不对：数据集名只能用中英文、数字、- 和 _。' }],
    [
      'a 9-character id',
      { site: 'abcde1234' },
      { ok: false, message: `site 不对：给网站编号（10 位小写字母和数字）或者链接（https://<编号>.${D}/）。` },
    ],
    [
      'a foreign link',
      { site: 'https://abcde12345.example.com/' },
      { ok: false, message: `site 不对：给网站编号（10 位小写字母和数字）或者链接（https://<编号>.${D}/）。` },
    ],
  ];
  it.each(cases)('%s', (_n, args, want) => {
    expect(readDataArgs(args, D)).toEqual(want);
  });
});

describe('answers and the result line', () => {
  const url = `https://k3v9q2m8xa.${D}/`;
  it('the published text lists public sets only when there are some', () => {
    expect(publishedText({ id: 'k3v9q2m8xa', url, files: 3, bytes: 10, public_sets: ['留言', '点赞'] })).toBe(
      `已发布：${url}\n共 3 个文件。访客能看到的数据：留言、点赞。把链接告诉用户（可以直接发给别人）；以后要看收到的数据用 web_data。`,
    );
    expect(publishedText({ id: 'k3v9q2m8xa', url, files: 1, bytes: 10, public_sets: [] })).not.toContain('访客能看到');
  });

  const lines: [string, string, unknown][] = [
    ['published', publishedText({ id: 'k3v9q2m8xa', url, files: 1, bytes: 1, public_sets: [] }), { kind: 'published', url, short: `k3v9q2m8xa.${D}` }],
    [
      'published with an entry, percent-decoded',
      `已发布：${url}%E6%8A%A5%E5%90%8D.html\n共 1 个文件。`,
      { kind: 'published', url: `${url}%E6%8A%A5%E5%90%8D.html`, short: `k3v9q2m8xa.${D}/报名.html` },
    ],
    ['published without an address', '已发布：https://example.com/', null],
    ['failed', '没发布成：网页服务返回 500', { kind: 'failed', text: '网页服务返回 500' }],
    ['deleted', deletedText(url), { kind: 'deleted', short: `k3v9q2m8xa.${D}` }],
    ['deleted without an address', '已删掉网站', { kind: 'deleted', short: null }],
    ['cancelled', CANCELLED_TEXT, { kind: 'note', text: '已取消' }],
    ['stopped', STOPPED_TEXT, { kind: 'note', text: '没有发布（这一轮停下了）' }],
    ['scheduled', SCHEDULED_PUBLISH_TEXT, { kind: 'note', text: '定时运行时没有发布：要你在电脑前确认' }],
    ['anything else', '要给 folder：…', null],
  ];
  it.each(lines)('%s', (_n, text, want) => {
    expect(publishLine(text, D)).toEqual(want);
  });

  it.each([
    [1023, '1023 B'],
    [1536, '2 KB'],
    [5 * 1024 * 1024 + 100_000, '5.1 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('%i bytes read %s', (n, t) => expect(sizeText(n)).toBe(t));
});
