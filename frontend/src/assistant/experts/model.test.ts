import { describe, expect, it } from 'vitest';
import type { Item } from '../types.ts';
import { skill } from '../../../test/skills.ts';
import { findShareCode, fullDistillPrompt, recastPrompt, scoreHint, shownExperts, transcriptText, usedSkills } from './model.ts';

describe('skill hint scoring', () => {
  const weekly = skill('weekly', { triggers: ['周报'] });
  const writer = skill('writer', { triggers: ['写周报'] });
  const mail = skill('mail', { triggers: ['邮件', '回复', ' '] });
  it.each([
    ['both score one: the earlier skill stays', '帮我写周报', [weekly, writer], [], 'weekly'],
    ['the same tie the other way round', '帮我写周报', [writer, weekly], [], 'writer'],
    ['three characters propose nothing', '写周报', [weekly, writer], [], null],
    ['more trigger words win', '回复这封邮件的周报', [weekly, mail], [], 'mail'],
    ['compared without case, trimmed', '  请整理 WEEKLY Notes  ', [skill('w', { triggers: ['weekly notes'] })], [], 'w'],
    ['an excluded skill is passed over', '帮我写周报', [weekly, writer], ['weekly'], 'writer'],
    ['no trigger found', '今天天气怎么样', [weekly, writer], [], null],
    ['blank triggers never score', '随便说几句话', [mail], [], null],
  ])('%s', (_name, text, skills, quiet, expected) => {
    expect(scoreHint(text, skills, new Set(quiet))?.slug ?? null).toBe(expected);
  });
});

describe('share code finder', () => {
  it.each([
    ['a dashed code in a sentence, lower case', '用这个：7k2-qmx 来导入', '7K2QMX'],
    ['a link ending in a hash and the code', 'https://virelo.example/experts/import#7K2QMX', '7K2QMX'],
    ['a link with a query parameter and a dash', 'https://virelo.example/i?code=7K2-QMX', '7K2QMX'],
    ['only the code with spaces', ' 7K2 QMX ', '7K2QMX'],
    ['six characters standing alone', '分享码 ABCDEF 有效 7 天', 'ABCDEF'],
    ['a zero is no code', '7K2-0MX', null],
    ['too short', '7K2-QM', null],
    ['nothing at all', '你好', null],
  ])('%s', (_name, text, expected) => {
    expect(findShareCode(text)).toBe(expected);
  });
});

describe('skill use in a transcript', () => {
  const cmd = (command: string): Item => ({ type: 'commandExecution', id: 'c', command, status: 'completed' });
  it.each([
    ['a skill part of a user message', { type: 'userMessage', id: 'u', content: [{ type: 'text', text: 'x' }, { type: 'skill', name: 'weekly', path: '/p' }] } as Item, ['weekly']],
    ['a command reading the method', cmd('cat /h/.codex/skills/weekly/SKILL.md'), ['weekly']],
    ['doubled backslashes and two skills', cmd('type C:\\\\skills\\\\a.b\\\\SKILL.md && cat skills//c_d/SKILL.md'), ['a.b', 'c_d']],
    ['a name starting with a dot', cmd('cat skills/.hidden/SKILL.md'), []],
    ['a command without the file', cmd('ls skills/weekly'), []],
    ['an agent message naming the file', { type: 'agentMessage', id: 'a', text: 'skills/weekly/SKILL.md' } as Item, []],
  ])('%s', (_name, item, expected) => {
    expect(usedSkills(item)).toEqual(expected);
  });
});

describe('transcript text', () => {
  it('turns each kind of item into one entry, separated by blank lines', () => {
    const items: Item[] = [
      { type: 'userMessage', id: '1', content: [{ type: 'text', text: ' 写周报 ' }, { type: 'text', text: '按上周的格式' }] },
      { type: 'userMessage', id: '2', content: [{ type: 'localImage', path: '/x.png' }] },
      { type: 'agentMessage', id: '3', text: ' 好的 ' },
      { type: 'commandExecution', id: '4', command: 'x'.repeat(250), status: 'completed' },
      { type: 'mcpToolCall', id: '5', server: 'pw', tool: 'open', arguments: { url: 'a' }, status: 'completed' },
      { type: 'mcpToolCall', id: '6', server: 'pw', tool: 'shot', status: 'completed' },
      { type: 'fileChange', id: '7', status: 'completed', changes: [{ path: 'a.md', kind: 'add' }, { path: 'b.md', kind: 'update' }] },
    ];
    expect(transcriptText(items).split('\n\n')).toEqual([
      '用户：写周报 \n按上周的格式',
      '助手：好的',
      `（助手运行了命令：${'x'.repeat(200)}）`,
      '（助手用了工具 pw/open，参数 {"url":"a"}）',
      '（助手用了工具 pw/shot）',
      '（助手改了文件：a.md、b.md）',
    ]);
  });

  it('keeps the head and the end of a long conversation without splitting a surrogate pair', () => {
    const text = `${'a'.repeat(17_996)}😀${'b'.repeat(20_000)}😀${'c'.repeat(11_998)}`;
    const out = transcriptText([{ type: 'agentMessage', id: '1', text }]);
    const [head, mark, end] = out.split('\n\n');
    expect(mark).toBe('（中间省略）');
    expect(head!.endsWith('😀') || head!.endsWith('a')).toBe(true);
    expect(head!.length).toBeLessThanOrEqual(18_000);
    expect(end!.length).toBeLessThanOrEqual(12_000);
    expect(end!.endsWith('c')).toBe(true);
    expect(/[\ud800-\udbff]$/.test(head!)).toBe(false);
    expect(/^[\udc00-\udfff]/.test(end!)).toBe(false);
  });
});

describe('prompts', () => {
  const named = [skill('a', { name: '林晓', look: '短发'.repeat(40) }), skill('b', { name: '' }), skill('c', { name: '周舟' })];
  it('a new expert names the colleagues, the first ten with their looks cut', () => {
    const p = fullDistillPrompt(named, '用户：你好', null);
    expect(p.startsWith('你现在的任务：')).toBe(true);
    expect(p).toContain(`- 已经有这几位同事了：林晓（${'短发'.repeat(35)}…）；周舟。新这位不要和他们重名`);
    expect(p.endsWith('会话原文：\n<transcript>\n用户：你好\n</transcript>')).toBe(true);
  });
  it('an update puts the current method first and leaves name and look empty', () => {
    const p = fullDistillPrompt(named, 'T', '# 老方法');
    expect(p.startsWith('这是对一位已有专家的**更新**')).toBe(true);
    expect(p).toContain('<current_skill_md>\n# 老方法\n</current_skill_md>\n\n你现在的任务：');
    expect(p).toContain('"name":"","look":""');
    expect(p).toContain('- name、look 留空字符串：负责人还是原来那位。');
    expect(p).not.toContain('已经有这几位同事了');
  });
  it('a recast names the scene, its summary and six triggers', () => {
    const s = skill('w', { title: '周报', summary: '写周报', triggers: ['1', '2', '3', '4', '5', '6', '7'] });
    const p = recastPrompt(s, named);
    expect(p.split('\n').slice(0, 5)).toEqual([
      '「周报」这个场景要换一位负责人：换一个人，重新起名字、重新定样子，做的事不变。',
      '这位负责人管的是：写周报',
      '（关键词：1、2、3、4、5、6）',
      '',
      '只输出一行 JSON，别的什么都不要写，不要解释，不要用代码块：',
    ]);
  });
});

describe('the experts shown', () => {
  it.each([
    ['own skills when there are some', [skill('sys-1', { origin: 'system' }), skill('mine'), skill('imp', { origin: 'imported' })], ['mine', 'imp'], false],
    ['recommended ones otherwise', [skill('sys-1', { origin: 'system' })], ['sys-1'], true],
  ])('%s', (_name, skills, slugs, recommended) => {
    const shown = shownExperts(skills);
    expect(shown.list.map((s) => s.slug)).toEqual(slugs);
    expect(shown.recommended).toBe(recommended);
  });
});
