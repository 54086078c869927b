import { describe, expect, it } from 'vitest';
import { ask } from '../../../test/viewStore.ts';
import { cardResponse, phoneCard, phoneItem } from './phoneForm.ts';

const form = ask(3, 'mcpServer/elicitation/request', {
  serverName: 'playwright',
  message: '登录',
  requestedSchema: {
    properties: { user: { type: 'string', title: '账号' }, keep: { type: 'boolean', title: '记住我' }, city: { enum: ['bj', 'sh'], enumNames: ['北京', '上海'], title: '城市' } },
    required: ['user', 'city'],
  },
  _meta: { 'virelo/kind': 'form', 'virelo/ask': 'a1', 'virelo/url': 'https://shop.example.com/login', 'virelo/submit': '登录' },
});
const askUser = ask(4, 'item/tool/call', {
  tool: 'ask_user',
  arguments: { questions: [{ question: '用哪个？', options: ['甲', '乙'] }, { question: '要哪些？', header: '配料', multiple: true, options: [{ label: '葱', description: '香' }, '蒜', '姜'] }] },
});

describe('asks as phone cards', () => {
  it('cards by kind: options, reasons and questions', () => {
    const qr = phoneCard(ask(1, 'mcpServer/elicitation/request', { serverName: 'x', _meta: { 'virelo/kind': 'qr', 'virelo/ask': 'q1', 'virelo/qr': '/tmp/qr.png', 'virelo/app': '微信' } }), { q1: { path: '/tmp/live.png' } });
    expect(qr).toMatchObject({ title: '请用手机扫码', image: '/tmp/live.png', options: [{ id: 'accept', label: '扫好了' }, { id: 'decline', label: '不扫了' }] });
    expect(qr.reason).toBe('二维码来自 微信。在电脑前就扫电脑上的；不在的话点开图片存到相册，再到要扫的 App 里「从相册选择」。扫好了点「扫好了」。');
    const f = phoneCard(form);
    expect(f.reason).toBe('填好后助手直接填进 shop.example.com 对应的输入框，再点页面上的「登录」。网站或按钮不对就点「不填」。');
    expect((f.options as { id: string; label: string }[]).map((o) => o.label)).toEqual(['填进去', '不填']);
    expect(f.questions).toEqual([
      { id: 'user', header: '账号', question: '', options: null, secret: false },
      { id: 'keep', header: '记住我', question: '', options: [{ label: '是' }, { label: '否' }], secret: false },
      { id: 'city', header: '城市', question: '', options: [{ label: '北京' }, { label: '上海' }], secret: false },
    ]);
    const u = phoneCard(askUser);
    expect(u.title).toBe('助手想请你选一下');
    expect((u.questions as { question: string; options: unknown }[])[1]).toEqual({ id: 'q1', header: '配料', question: '要哪些？（可多选）\n1. 葱：香\n2. 蒜\n3. 姜', options: null });
    expect(phoneCard(ask(5, 'item/commandExecution/requestApproval', { command: 'ls' })).title).toMatch(/^助手想.+，允许吗？$/);
  });

  it('answers by option, with the form and choice rules', async () => {
    await expect(cardResponse(form, 'fill', { user: ' ', city: '北京' })).rejects.toThrow('还没填：账号');
    expect(await cardResponse(form, 'fill', { user: 'me', keep: '是', city: '上海' })).toEqual({ action: 'accept', content: { user: 'me', keep: true, city: 'sh' }, _meta: null });
    const text = async (answers: Record<string, string>, option = 'answer') => ((await cardResponse(askUser, option, answers)) as { contentItems: { text: string }[] }).contentItems[0]!.text;
    expect(await text({ q0: '乙', q1: '3,1' })).toBe('用户的选择：\n1. 用哪个？：乙\n2. 配料：葱、姜');
    expect(await text({ q0: '都行', q1: '12' })).toBe('用户的选择：\n1. 用哪个？：其他：都行\n2. 配料：葱、蒜');
    expect(await text({})).toBe('用户跳过了这个问题，没有选。按你自己的判断继续，或者换个方式问。');
    expect(await text({ q0: '甲' }, 'skip')).toBe('用户跳过了这个问题，没有选。按你自己的判断继续，或者换个方式问。');
    expect(await cardResponse(askUser, 'close', {})).toBeNull();
    expect(await cardResponse(ask(6, 'item/permissions/requestApproval', { permissions: { net: true } }), 'session', {})).toEqual({ permissions: { net: true }, scope: 'session' });
  });

  it('items are cut for the phone and carry their step', () => {
    const diff = 'd'.repeat(4500);
    const item = phoneItem('t1', { type: 'fileChange', id: 'f1', status: 'completed', changes: [{ path: '/w/a.md', kind: 'update', diff }] });
    expect((item.changes as { diff: string }[])[0]!.diff).toBe(`${'d'.repeat(4000)}\n…`);
    expect(item._step).toMatchObject({ verb: '修改文件', status: 'done' });
    const user = phoneItem('t1', { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: 'hi' }, { type: 'image', url: 'data:image/png;base64,AA' } as never] });
    expect(user.content).toEqual([{ type: 'text', text: 'hi' }, { type: 'image', ref: 't1:u1:u1' }]);
  });
});
