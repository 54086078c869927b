import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAgent, settle } from '../../../test/fake-agent.ts';
import { AssistantStoreImpl } from '../store/index.ts';
import type { CardLog } from '../tasks/file.ts';
import type { Item } from '../types.ts';
import type { PersonalSkill } from './api.ts';
import type { TaskSide } from './experts.ts';
import { joinExperts } from './join.ts';
import { skill } from '../../../test/skills.ts';
import { decideExpertCall, NOT_FOUND } from './tool.ts';
import { dynamicTools } from '../catalogue.ts';

const LONG = '这是一段足够长的对话内容，用来提炼方法。'.repeat(20);

function taskSide(log: CardLog | null = {}, scheduled = false) {
  const logged: [string, unknown][] = [];
  const side: TaskSide = {
    cardLog: () => log,
    logCard: (k, e) => void logged.push([k, e]),
    scheduled: () => scheduled,
  };
  return { side, logged };
}

let stops: (() => void)[] = [];
afterEach(() => {
  for (const s of stops) s();
  stops = [];
});
beforeEach(() => localStorage.clear());

async function setUp(skills: PersonalSkill[], opts: { items?: Item[]; tasks?: TaskSide } = {}) {
  const agent = new FakeAgent();
  const list = { skills };
  agent.fake.answer('assistant_skill_list', () => list.skills).answer('assistant_experts_sync', 0).answer('assistant_skill_usage', {});
  agent.on('thread/resume', (p) => ({
    thread: { id: p.threadId, cwd: '/w', turns: [{ id: 'turn-1', items: opts.items ?? [{ type: 'agentMessage', id: 'a1', text: LONG }] }] },
  }));
  const store = new AssistantStoreImpl();
  const toasts: string[] = [];
  store.setToast((t) => toasts.push(t));
  const joined = joinExperts(store, opts.tasks ?? taskSide().side);
  stops.push(joined.stop);
  await store.init();
  await settle();
  return { agent, store, experts: joined.experts, toasts, list };
}

const weekly = skill('weekly', { name: '林晓', triggers: ['周报'] });
const writer = skill('writer', { triggers: ['写周报'] });

describe('skill list and use', () => {
  it('loads the list after the models, syncs the experts and loads it again, merging noted uses', async () => {
    const { agent, store } = await setUp([weekly, writer]);
    expect(agent.fake.commands().map((c) => c.cmd).filter((c) => c.startsWith('assistant_skill') || c === 'assistant_experts_sync')).toEqual([
      'assistant_skill_list',
      'assistant_skill_usage',
      'assistant_experts_sync',
      'assistant_skill_list',
      'assistant_skill_usage',
    ]);
    expect(store.get().skills!.map((s) => s.slug)).toEqual(['weekly', 'writer']);
    expect(agent.fake.commands('assistant_skill_usage')[0]!.args).toEqual({ slugs: ['weekly', 'writer'] });
  });

  it('a failed sync is only logged; a failed list reads as empty and drops the filter', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { agent, store, experts } = await setUp([weekly]);
    experts.setExpertFilter('weekly');
    agent.fake.fail('assistant_experts_sync', 'offline');
    await experts.loadSkills(true);
    expect(store.get().expertFilter).toBe('weekly');
    expect(warn).toHaveBeenCalled();
    agent.fake.fail('assistant_skill_list', 'broken');
    await experts.loadSkills();
    expect(store.get().skills).toEqual([]);
    expect(store.get().expertFilter).toBeNull();
    warn.mockRestore();
  });

  it('usage answers and transcript items add up per conversation, for existing skills only', async () => {
    const { agent, store, experts } = await setUp([weekly, writer]);
    agent.fake.answer('assistant_skill_usage', { t1: ['weekly'] });
    await experts.loadSkillUse();
    experts.detectSkillUse('t1', { type: 'commandExecution', id: 'c', command: 'cat ~/.codex/skills/writer/SKILL.md', status: 'completed' });
    experts.detectSkillUse('t1', { type: 'commandExecution', id: 'd', command: 'cat ~/.codex/skills/gone/SKILL.md', status: 'completed' });
    agent.fake.answer('assistant_skill_usage', { t1: ['weekly'], t2: ['writer'] });
    await experts.loadSkillUse();
    expect(store.get().skillUse).toEqual({ t1: ['weekly', 'writer'], t2: ['writer'] });
  });
});

describe('skill hint', () => {
  it('a skip in the unsent chat follows the new conversation, and a new chat asks again', async () => {
    const { store, experts } = await setUp([weekly, writer]);
    experts.refreshSkillHint('帮我写周报');
    expect(store.get().skillHint?.skill.slug).toBe('weekly');
    experts.decideSkill('skip');
    expect(store.get().skillHint).toBeNull();
    experts.refreshSkillHint('帮我写周报');
    expect(store.get().skillHint?.skill.slug).toBe('writer');
    experts.decideSkill('skip');
    await store.send('帮我写周报');
    await settle();
    const id = store.get().activeId!;
    expect(id).toBeTruthy();
    experts.refreshSkillHint('再写一份周报');
    expect(store.get().skillHint).toBeNull();
    store.newChat();
    experts.refreshSkillHint('帮我写周报');
    expect(store.get().skillHint?.skill.slug).toBe('weekly');
  });

  it('a chosen expert goes with the message and stays quiet in its conversation afterwards', async () => {
    const { agent, store, experts } = await setUp([weekly, writer]);
    experts.startWithSkill(weekly);
    experts.refreshSkillHint('帮我写周报');
    expect(store.get().skillHint).toEqual({ skill: { slug: 'weekly', path: '/h/skills/weekly' }, decision: 'use' });
    await store.send('帮我写周报');
    await settle();
    const input = agent.sent('turn/start')[0]!.params.input as unknown[];
    expect(input).toContainEqual({ type: 'skill', name: 'weekly', path: '/h/skills/weekly/SKILL.md' });
    const id = store.get().activeId!;
    expect(store.get().skillUse?.[id]).toEqual(['weekly']);
    experts.refreshSkillHint('还要写周报');
    expect(store.get().skillHint?.skill.slug).toBe('writer');
  });

  it('picking the filtered expert again clears the filter; another starts a chat with it', async () => {
    const { store, experts } = await setUp([weekly, writer]);
    experts.pickExpert(weekly);
    expect(store.get().expertFilter).toBe('weekly');
    expect(store.get().skillHint?.decision).toBe('use');
    experts.pickExpert(weekly);
    expect(store.get().expertFilter).toBeNull();
  });
});

describe('distillation', () => {
  it('shows the progress of its own conversation, saves a new expert and draws its avatar', async () => {
    const { agent, store, experts, toasts, list } = await setUp([weekly]);
    await store.openThread('t1');
    agent.fake.hold('assistant_skill_distill').answer('assistant_skill_avatar', () => ({ ...made }));
    const made = skill('personal-1', { name: '周舟', source_thread: 't1' });
    const run = experts.distillThread('t1', {});
    await settle();
    expect(store.get().distilling).toBe('t1');
    agent.fake.emit('assistant-distill-progress', { thread_id: 'other', chars: 99 });
    agent.fake.emit('assistant-distill-progress', { thread_id: 't1', chars: 1234 });
    expect(store.get().distillChars).toBe(1234);
    expect(await experts.distillThread('t1', {})).toBeNull();
    const call = agent.fake.take('assistant_skill_distill');
    const args = call.args as { prompt: string; model: string; threadId: string; update: string | null };
    expect(args.threadId).toBe('t1');
    expect(args.update).toBeNull();
    expect(args.prompt).toContain(`<transcript>\n助手：${LONG}\n</transcript>`);
    expect(args.prompt).toContain('已经有这几位同事了：林晓');
    list.skills = [weekly, made];
    call.resolve(made);
    expect((await run)?.slug).toBe('personal-1');
    await settle();
    expect(store.get().distilling).toBeNull();
    expect(store.get().distillChars).toBe(0);
    expect(toasts).toContain('已存为「周舟」。以后输入类似的活，会提醒你找这位专家');
    expect(toasts).toContain('「周舟」的头像画好了');
    expect(experts.distilledFrom('t1')?.slug).toBe('personal-1');
  });

  it.each([
    ['not shared', {}, null, '已更新「林晓」：按这个会话补充、修正了原来的方法'],
    ['submitted, re-review', { submitted: true }, { rereview: true }, '已更新「林晓」。专家库里那份内容变了，管理员重新审核后才会恢复推荐'],
    ['shared by code', { share_code: 'ABCDEF', share_expires: '2999-01-01T00:00:00Z' }, {}, '已更新「林晓」，朋友凭分享码导入的也是新版了'],
    ['shared, refresh failing', { submitted: true }, 'fail', '已更新「林晓」。服务端那份没同步上，重新打开「分享给朋友」会再传一次'],
    ['expired code', { share_code: 'ABCDEF', share_expires: '2000-01-01T00:00:00Z' }, null, '已更新「林晓」：按这个会话补充、修正了原来的方法'],
  ])('an update (%s) reads the method first and says what it did', async (_n, over, refresh, toast) => {
    const mine = { ...weekly, ...over };
    const { agent, store, experts, toasts } = await setUp([mine]);
    await store.openThread('t1');
    agent.fake.answer('assistant_skill_read_md', '# 周报方法').answer('assistant_skill_distill', mine);
    if (refresh === 'fail') agent.fake.fail('assistant_skill_refresh_shared', 'offline');
    else if (refresh) agent.fake.answer('assistant_skill_refresh_shared', refresh);
    await experts.distillThread('t1', { update: 'weekly' });
    expect((agent.fake.commands('assistant_skill_distill')[0]!.args as { prompt: string }).prompt).toContain('<current_skill_md>\n# 周报方法\n</current_skill_md>');
    expect(agent.fake.count('assistant_skill_refresh_shared')).toBe(refresh === null ? 0 : 1);
    expect(toasts).toContain(toast);
  });

  it('a short conversation is refused before anything runs; a failure is kept for its conversation', async () => {
    const { agent, store, experts, toasts } = await setUp([], { items: [{ type: 'agentMessage', id: 'a', text: '短'.repeat(150) }] });
    await store.openThread('t1');
    expect(await experts.distillThread('t1')).toBeNull();
    expect(toasts).toContain('这个会话内容太少，提炼不出方法');
    expect(agent.fake.count('assistant_skill_distill')).toBe(0);
    store.thread('t1').items.push({ type: 'agentMessage', id: 'b', text: LONG });
    agent.fake.fail('assistant_skill_distill', '模型没有回答');
    expect(await experts.distillThread('t1')).toBeNull();
    expect(toasts).toContain('没存成专家：模型没有回答');
    expect(store.get().distillError).toEqual({ threadId: 't1', message: '模型没有回答' });
    experts.dismissDistillError();
    expect(store.get().distillError).toBeNull();
  });
});

describe('save_expert tool', () => {
  it('joins the tools every new conversation declares', async () => {
    const { agent, store } = await setUp([]);
    expect(dynamicTools().map((t) => t.name)).toContain('save_expert');
    await store.send('你好');
    await settle();
    const tools = agent.sent('thread/start')[0]!.params.dynamicTools as { name: string; inputSchema: { required: string[] } }[];
    const tool = tools.find((t) => t.name === 'save_expert');
    expect(tool?.inputSchema.required).toEqual(['action']);
  });

  const own = [weekly, skill('imp', { title: ' 导入的 ', origin: 'imported' }), skill('sys-1', { name: '推荐', origin: 'system' })];
  const base = { skills: own, threadId: 't1', scheduled: false, transcriptChars: 500 };
  it.each([
    ['list: own skills only', { action: 'list' }, {}, true, JSON.stringify({ experts: [
      { slug: 'weekly', name: '林晓', title: 'weekly 的方法', summary: '', saved_from_this_conversation: false },
      { slug: 'imp', name: ' 导入的 ', title: ' 导入的 ', summary: '', saved_from_this_conversation: false },
    ] }), null],
    ['another action', { action: 'delete' }, {}, false, 'action 只能是 create / update / list。', null],
    ['no arguments', null, {}, false, 'action 只能是 create / update / list。', null],
    ['inside a scheduled run', { action: 'create' }, { scheduled: true }, false, '定时任务运行的时候不能存专家：没有人在旁边确认。', null],
    ['too little said', { action: 'create' }, { transcriptChars: 199 }, false, '这个会话内容太少，提炼不出一套做法。请告诉用户先把活做完、满意了再存。', null],
    ['update of a recommended expert', { action: 'update', expert: 'sys-1' }, {}, false, NOT_FOUND, null],
    ['update without an expert', { action: 'update' }, {}, false, NOT_FOUND, null],
    ['update by display name', { action: 'update', expert: '林晓' }, {}, true, '已经给用户看了一张「更新『林晓』」的卡片：用户点了确认，Virelo 才会把这个会话里新的做法和纠正补进这位专家的方法（名字、头像不变）。请告诉用户在卡片上确认，不要说已经更新好了。', { action: 'update', slug: 'weekly', name: '林晓' }],
    ['update by trimmed title', { action: 'update', expert: '导入的' }, {}, true, '已经给用户看了一张「更新『 导入的 』」的卡片：用户点了确认，Virelo 才会把这个会话里新的做法和纠正补进这位专家的方法（名字、头像不变）。请告诉用户在卡片上确认，不要说已经更新好了。', { action: 'update', slug: 'imp', name: ' 导入的 ' }],
    ['create', { action: 'create' }, {}, true, '已经给用户看了一张「存成专家」的卡片：用户点了确认，Virelo 才会把整个会话提炼成一位专家（起名字、画头像，要一两分钟）。请告诉用户在卡片上确认，不要说已经存好了，也不用自己再写一份方法。', { action: 'create', slug: null, name: null }],
  ])('%s', (_name, args, over, success, text, card) => {
    const d = decideExpertCall(args, { ...base, ...over });
    expect(d.answer).toEqual({ contentItems: [{ type: 'inputText', text }], success });
    expect(d.card).toEqual(card);
  });

  it('a call through the agent leaves a card; confirming it distils and logs the outcome under the call', async () => {
    const tasks = taskSide();
    const { agent, store, experts, toasts } = await setUp([weekly], { tasks: tasks.side });
    await store.openThread('t1');
    const reply = await agent.serverRequest(7, 'item/tool/call', { threadId: 't1', callId: 'call-1', tool: 'save_expert', arguments: { action: 'create' } });
    expect((reply.result as { success: boolean }).success).toBe(true);
    expect(experts.cardFor('call-1')?.state).toBe('pending');
    agent.fake.hold('assistant_skill_distill').answer('assistant_skill_avatar', {});
    const first = experts.confirmExpertCard('call-1');
    await settle();
    expect(experts.cardFor('call-1')?.state).toBe('running');
    await agent.serverRequest(8, 'item/tool/call', { threadId: 't1', callId: 'call-2', tool: 'save_expert', arguments: { action: 'create' } });
    await experts.confirmExpertCard('call-2');
    expect(toasts).toContain('正在存另一位专家，等它做完再点');
    agent.fake.take('assistant_skill_distill').resolve(skill('p-1', { name: '周舟', source_thread: 't1' }));
    await first;
    expect(experts.cardFor('call-1')).toMatchObject({ state: 'done', slug: 'p-1', name: '周舟' });
    expect(tasks.logged).toContainEqual(['call-1', { state: 'done', taskId: null, name: '周舟', slug: 'p-1' }]);
    experts.dismissExpertCard('call-2');
    expect(experts.cardFor('call-2')?.state).toBe('dismissed');
  });

  it('confirming an update whose expert was deleted since settles it dismissed', async () => {
    const tasks = taskSide();
    const { agent, store, experts, toasts, list } = await setUp([weekly], { tasks: tasks.side });
    await store.openThread('t1');
    await agent.serverRequest(7, 'item/tool/call', { threadId: 't1', callId: 'call-u', tool: 'save_expert', arguments: { action: 'update', expert: 'weekly' } });
    list.skills = [];
    await experts.loadSkills();
    await experts.confirmExpertCard('call-u');
    expect(toasts).toContain('这位专家已经删了');
    expect(experts.cardFor('call-u')).toMatchObject({ state: 'dismissed', slug: 'weekly', name: '林晓' });
    expect(agent.fake.count('assistant_skill_distill')).toBe(0);
    expect(tasks.logged).toContainEqual(['call-u', { state: 'dismissed', taskId: null, name: '林晓', slug: 'weekly' }]);
  });

  it.each([
    ['a logged outcome, named by the skill', { c: { state: 'done', taskId: null, name: '旧名', slug: 'weekly' } }, { action: 'create' }, { state: 'done', slug: 'weekly', name: '林晓' }],
    ['a logged outcome of a deleted skill keeps the logged name', { c: { state: 'dismissed', taskId: null, name: '旧名', slug: 'gone' } }, { action: 'update' }, { state: 'dismissed', slug: 'gone', name: '旧名' }],
    ['an update without a log finds its expert', {}, { action: 'update', expert: 'weekly' }, { state: 'pending', slug: 'weekly', name: '林晓' }],
    ['an update of an expert that is gone', {}, { action: 'update', expert: '某某' }, { state: 'dismissed', slug: null, name: '某某' }],
    ['a create without a log', {}, { action: 'create' }, { state: 'pending', slug: null, name: null }],
  ])('restoring a card: %s', async (_n, log, args, expected) => {
    const { experts } = await setUp([weekly], { tasks: taskSide(log as CardLog).side });
    experts.restoreExpertCard('c', 't1', args);
    expect(experts.cardFor('c')).toMatchObject(expected);
  });
});

describe('sharing and import', () => {
  it('issues a code, reloads the list without waiting, and saves a poster without its data prefix', async () => {
    const { agent, experts } = await setUp([weekly]);
    agent.fake.answer('assistant_skill_share_code', { code: '7K2QMX', url: 'https://x/#7K2QMX', expires_at: '2999-01-01T00:00:00Z' }).answer('assistant_save_download', '/home/u/Downloads/a.png');
    const before = agent.fake.count('assistant_skill_list');
    expect((await experts.shareCode('weekly')).code).toBe('7K2QMX');
    expect(agent.fake.count('assistant_skill_list')).toBe(before + 1);
    expect(await experts.savePoster('data:image/png;base64,QUJD', '林晓-专家海报.png')).toBe('/home/u/Downloads/a.png');
    expect(agent.fake.commands('assistant_save_download')[0]!.args).toEqual({ data: 'QUJD', name: '林晓-专家海报.png' });
  });

  it.each([
    ['re-review', { rereview: true }, '已更新到专家库。内容有改动，管理员重新审核后才会恢复推荐'],
    ['still recommended', { recommended: true }, '已更新到专家库（仍是默认推荐，内容没有变）'],
    ['new', {}, '已提交到专家库，等管理员设为推荐后别人就能看到'],
    ['failure', 'fail', '分享失败：未登录'],
  ])('submitting to the library: %s', async (_n, reply, toast) => {
    const { agent, experts, toasts } = await setUp([weekly]);
    if (reply === 'fail') agent.fake.fail('assistant_skill_share', '未登录');
    else agent.fake.answer('assistant_skill_share', reply);
    await experts.shareSkill('weekly');
    expect(toasts).toContain(toast);
  });
});
