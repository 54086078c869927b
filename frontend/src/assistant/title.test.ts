import { describe, expect, it } from 'vitest';
import { cleanTitle, cutUtf16 } from './title.ts';

describe('title cleaner', () => {
  it.each<[string, string, string | null]>([
    ['标题：Sorry, I can\'t help', '', null],
    ['标题：季度报表整理', '', '季度报表整理'],
    ['\n  Title : 「周报」草稿！\n第二行', '', '周报草稿'],
    ['抱歉，我不能', '', null],
    ['我无法为你生成标题', '', null],
    ['I cannot do that', '', null],
    ['As an AI model', '', null],
    ['无法联网的排查', '', '无法联网的排查'],
    ['A', '', null],
    ['  -- C++ & Rust / 对比 --  ', '', 'C++ & Rust / 对比'],
    ['東京の旅行計画', '東京旅行', '東京旅行計画'],
    ['東京の旅行計画', '東京の旅行', '東京の旅行計画'],
    ['Привет мир', 'Привет мир', 'Привет мир'],
    ['Привет мир', '', null],
    ['一二三四五六七八九十一二三四五六七八九十一二三四五六', '', '一二三四五六七八九十一二三四五六七八九十一二三四'],
    ['Quarterly revenue report for the northern sales region', '', 'Quarterly revenue report for the northern sales'],
  ])('%j', (answer, userText, title) => {
    expect(cleanTitle(answer, userText)).toBe(title);
  });

  it('cuts to 1000 UTF-16 units without splitting a surrogate pair', () => {
    expect(cutUtf16('a'.repeat(999) + '😀', 1000)).toBe('a'.repeat(999));
    expect(cutUtf16('short', 1000)).toBe('short');
  });
});
