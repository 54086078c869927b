// The expert views over the real experts object, with the native side on the fake bridge.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { skill } from '../../../test/skills.ts';
import { thread, viewStore, type ViewStore } from '../../../test/viewStore.ts';
import { AssistantProvider } from '../context.tsx';
import type { PersonalSkill } from './api.ts';
import { Experts } from './experts.ts';
import { avatarUrl, ImportDialogHost } from './ImportDialog.tsx';
import { shareLinkText } from './ShareDialog.tsx';
import { setExperts } from './ui.ts';
import { tasksUi } from '../tasks/ui.ts';
import { ExpertCardView, ExpertControls, ExpertSelect, ExpertsSection, SkillHintRow } from './views.tsx';

let store: ViewStore;
let xp: Experts;
let toasts: string[];

async function withSkills(skills: PersonalSkill[]) {
  fakeBridge().answer('assistant_skill_list', skills).answer('assistant_skill_usage', {});
  await act(() => xp.loadSkills());
}

beforeEach(() => {
  toasts = [];
  store = viewStore({ activeId: null });
  (store as unknown as { taskToast: (t: string) => void }).taskToast = (t) => toasts.push(t);
  xp = new Experts(store);
  setExperts(xp);
});
afterEach(() => setExperts(null));

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe('import dialog', () => {
  const lookup = {
    code: '7K2QMX',
    meta: { slug: 'weekly', title: '周报整理', name: '林晓', look: '', summary: '每周五写周报', triggers: ['周报', '总结'] },
    skill_md: '# 周报整理\n## 步骤',
    avatar_b64: '',
    from_user: 'u-42',
    expires_at: '2999-03-05T00:00:00Z',
    mine: false,
  };

  function open() {
    fakeBridge().answer('assistant_skill_code_lookup', lookup);
    xp.openImport();
    render(<ImportDialogHost store={store} />);
  }
  const boxes = () => screen.getAllByLabelText(/^分享码第 \d 位$/) as HTMLInputElement[];
  const values = () => boxes().map((b) => b.value).join('');

  it.each([
    ['a sentence with a lower-case dashed code', '用这个：7k2-qmx 来导入', 0, '7K2QMX', true],
    ['a link that ends with a hash and the code', 'https://virelo.example/x#7K2QMX', 0, '7K2QMX', true],
    ['a code with a zero falls back to the valid characters from the current box', '7K2-0MX', 1, '7K2MX', false],
  ])('pasting %s', async (_name, text, at, filled, looked) => {
    open();
    fireEvent.paste(boxes()[at]!, { clipboardData: { getData: () => text } });
    await flush();
    expect(values()).toBe(filled);
    if (at > 0) expect(boxes()[0]!.value).toBe('');
    expect(fakeBridge().commands('assistant_skill_code_lookup').map((c) => c.args)).toEqual(looked ? [{ code: '7K2QMX' }] : []);
  });

  it('a typed character outside the alphabet shows the hint; a full code shows the preview and imports', async () => {
    open();
    fireEvent.change(boxes()[0]!, { target: { value: '0' } });
    expect(screen.getByText('分享码里没有 0、1、I、L、O、U，看看是不是认错了（比如 0 其实是 D 或 Q）')).toBeTruthy();
    for (const [i, c] of [...'7k2qmx'].entries()) fireEvent.change(boxes()[i]!, { target: { value: c } });
    await flush();
    expect(values()).toBe('7K2QMX');
    expect(screen.getByText('林晓')).toBeTruthy();
    expect(screen.getByText('来自 u-42 · 3 月 5 日前有效')).toBeTruthy();
    expect(screen.getByText('只导入你信任的人分享的专家。导入后不会多拿任何权限，需要权限的动作照样先问你。')).toBeTruthy();
    fakeBridge().answer('assistant_skill_import', skill('weekly', { name: '林晓', origin: 'imported' }));
    fakeBridge().answer('assistant_skill_list', [skill('weekly', { name: '林晓', origin: 'imported' })]);
    fireEvent.click(screen.getByText('导入「林晓」'));
    await flush();
    expect(fakeBridge().commands('assistant_skill_import').map((c) => c.args)).toEqual([{ code: '7K2QMX' }]);
    expect(toasts).toContain('已导入「林晓」，以后输入类似的活会提醒你用上');
    expect(store.get().importOpen).toBe(false);
  });

  const { meta, ...noMeta } = lookup;
  const { triggers, ...noTriggers } = meta;
  const { name, ...noName } = meta;
  it.each<[string, unknown]>([
    ['no meta', noMeta],
    ['meta null', { ...lookup, meta: null }],
    ['meta a list', { ...lookup, meta: [meta] }],
    ['no triggers', { ...lookup, meta: noTriggers }],
    ['triggers a text', { ...lookup, meta: { ...meta, triggers: '周报' } }],
    ['a trigger a number', { ...lookup, meta: { ...meta, triggers: ['周报', 7] } }],
    ['no name', { ...lookup, meta: noName }],
    ['name a number', { ...lookup, meta: { ...meta, name: 42 } }],
    ['title an object', { ...lookup, meta: { ...meta, title: { zh: '周报' } } }],
    ['summary a list', { ...lookup, meta: { ...meta, summary: ['每周五'] } }],
    ['no skill_md', { ...lookup, skill_md: undefined }],
    ['from_user a number', { ...lookup, from_user: 42 }],
    ['mine a text', { ...lookup, mine: 'yes' }],
    ['not an object', '7K2QMX'],
  ])('a share record with %s shows 这个分享码读不出来 in the dialog', async (_name, record) => {
    fakeBridge().answer('assistant_skill_code_lookup', record);
    xp.openImport();
    const view = render(<ImportDialogHost store={store} />);
    fireEvent.paste(boxes()[0]!, { clipboardData: { getData: () => '7K2-QMX' } });
    await flush();
    expect(screen.getByText('这个分享码读不出来')).toBeTruthy();
    expect(view.baseElement.querySelector('.xp-preview')).toBeNull();
    expect(screen.getByRole('dialog', { name: '导入专家' })).toBeTruthy();
  });

  it('a record with only its needed members previews with the others empty', async () => {
    fakeBridge().answer('assistant_skill_code_lookup', { meta: { slug: 's', title: '周报整理', name: '', triggers: [] }, skill_md: '# x', avatar_b64: null });
    xp.openImport();
    render(<ImportDialogHost store={store} />);
    fireEvent.paste(boxes()[0]!, { clipboardData: { getData: () => '7K2-QMX' } });
    await flush();
    expect(screen.getByText('导入「周报整理」')).toBeTruthy();
    expect(screen.getByText(/来自 朋友/)).toBeTruthy();
  });

  it('a failed lookup shows its message; Backspace on an empty box clears the one before', async () => {
    fakeBridge().fail('assistant_skill_code_lookup', '分享码不存在或已失效');
    xp.openImport();
    render(<ImportDialogHost store={store} />);
    fireEvent.paste(boxes()[0]!, { clipboardData: { getData: () => 'ABC-DEF' } });
    await flush();
    expect(screen.getByText('分享码不存在或已失效')).toBeTruthy();
    fireEvent.keyDown(boxes()[5]!, { key: 'Backspace' });
    fireEvent.keyDown(boxes()[5]!, { key: 'Backspace' });
    expect(values()).toBe('ABCD');
    expect(screen.queryByText('分享码不存在或已失效')).toBeNull();
  });
});

describe('expert places', () => {
  it('the sidebar lists recommended experts until the user has own ones', async () => {
    await withSkills([skill('sys-1', { name: '推荐的', origin: 'system' })]);
    const { rerender } = render(<ExpertsSection store={store} openSkills={() => {}} />);
    expect(screen.getByText('推荐专家')).toBeTruthy();
    expect(screen.queryByTitle(/分享给朋友/)).toBeNull();
    await withSkills([skill('sys-1', { name: '推荐的', origin: 'system' }), skill('mine', { name: '林晓', summary: '写周报' })]);
    rerender(<ExpertsSection store={store} openSkills={() => {}} />);
    expect(screen.getByText('我的专家')).toBeTruthy();
    expect(screen.queryByText('推荐的')).toBeNull();
    const pick = screen.getByTitle('写周报\n点一下：用这位专家的方法开新会话，下面只列用过这位专家的会话', { normalizer: (t) => t });
    fireEvent.click(pick);
    expect(store.get().expertFilter).toBe('mine');
    expect(screen.getByTitle('再点一次显示全部会话')).toBeTruthy();
    expect(screen.getByTitle('把「林晓」分享给朋友')).toBeTruthy();
  });

  it('an expert’s clock button is titled after it and opens a task draft named after it', async () => {
    await withSkills([skill('mine', { name: '林晓', summary: '写周报' })]);
    render(<ExpertsSection store={store} openSkills={() => {}} />);
    fireEvent.click(screen.getByTitle('定时运行「林晓」：到点按这位专家的方法做一件事'));
    expect(tasksUi().editor).toMatchObject({ name: '林晓', expert: 'mine', source: 'expert' });
  });

  it('the head control shows the progress of its own conversation only', async () => {
    await withSkills([]);
    store.patch({ activeId: 't1', threadStates: { t1: thread() } });
    render(<ExpertControls store={store} />);
    expect(screen.getByText('存成我的专家')).toBeTruthy();
    act(() => store.patch({ distilling: 't1', distillChars: 12345 }));
    expect(screen.getByText('提炼中… 已写 12,345 字')).toBeTruthy();
    act(() => store.patch({ distilling: null, distillChars: 0, distillError: { threadId: 't1', message: '模型没有回答' } }));
    fireEvent.click(screen.getByText('没存成：模型没有回答'));
    expect(store.get().distillError).toBeNull();
  });

  it('the hint row offers the expert and sends the decision', async () => {
    await withSkills([skill('weekly', { name: '林晓', triggers: ['周报'] })]);
    render(<SkillHintRow store={store} />);
    act(() => store.setDraft('帮我写周报'));
    expect(screen.getByText('这像是「林晓」负责的活——按这位专家的方法做？')).toBeTruthy();
    fireEvent.click(screen.getByText('用这个方法'));
    expect(screen.getByText('按「林晓」的方法做')).toBeTruthy();
    fireEvent.click(screen.getByTitle('不用了'));
    expect(store.get().skillHint).toBeNull();
  });

  it('a pending create card confirms into a distillation and ends done', async () => {
    const long = '这是一段足够长的对话内容，用来提炼方法。'.repeat(20);
    store.patch({ activeId: 't1', threadStates: { t1: thread({ items: [{ type: 'agentMessage', id: 'a', text: long }] }) } });
    await withSkills([]);
    xp.onExpertTool('t1', { callId: 'c1', arguments: { action: 'create' } });
    fakeBridge().hold('assistant_skill_distill').answer('assistant_skill_avatar', {});
    render(
      <AssistantProvider store={store}>
        <ExpertCardView item={{ id: 'c1', status: 'completed', success: true, arguments: { action: 'create' } }} threadId="t1" />
      </AssistantProvider>,
    );
    expect(screen.getByText('存成我的专家')).toBeTruthy();
    fireEvent.click(screen.getByText('存成专家'));
    await flush();
    act(() => void fakeBridge().emit('assistant-distill-progress', { thread_id: 't1', chars: 88 }));
    expect(screen.getByText('提炼中… 已写 88 字')).toBeTruthy();
    fakeBridge().answer('assistant_skill_list', [skill('p1', { name: '周舟', source_thread: 't1' })]);
    await act(async () => fakeBridge().take('assistant_skill_distill').resolve(skill('p1', { name: '周舟', source_thread: 't1' })));
    await flush();
    const card = screen.getByText('已存好').closest('.xp-card') as HTMLElement;
    expect(within(card).getByText('周舟')).toBeTruthy();
    expect(within(card).getByText('用这位专家开新会话')).toBeTruthy();
  });

  it.each([
    ['with a summary', { summary: '每周五写周报' }, '林晓：每周五写周报'],
    ['without a summary', { summary: '' }, '林晓：周报整理'],
  ])('a copied share link %s', (_n, over, first) => {
    const text = shareLinkText(skill('w', { name: '林晓', title: '周报整理', ...over }), { code: '7K2QMX', url: 'https://x/#7K2QMX' });
    expect(text.split('\n')).toEqual([first, '在 Virelo 里导入，分享码 7K2-QMX', 'https://x/#7K2QMX']);
  });
});

describe('a share\'s picture', () => {
  it.each([
    ['bare base64', 'iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['a picture data URL', 'data:image/jpeg;base64,/9j/4A==', 'data:image/jpeg;base64,/9j/4A=='],
    ['another kind of data URL', 'data:text/html;base64,PGI+', null],
    ['a web address', 'https://example.com/a.png', null],
    ['nothing', '', null],
  ])('%s', (_n, given, expected) => {
    expect(avatarUrl(given)).toBe(expected);
  });
});

describe('the task editor\'s expert choice', () => {
  it('lists own skills by name and title, leaves out recommended ones, and keeps a chosen one that is gone', async () => {
    await withSkills([skill('sys-1', { name: '推荐的', origin: 'system' }), skill('weekly', { name: '林晓', title: '周报整理' }), skill('mail', { title: '回邮件' })]);
    render(
      <AssistantProvider store={store}>
        <ExpertSelect value="gone" onChange={() => {}} />
      </AssistantProvider>,
    );
    const options = [...document.querySelectorAll('option')].map((o) => [o.value, o.textContent]);
    expect(options).toEqual([['', '不用专家'], ['weekly', '林晓 · 周报整理'], ['mail', '回邮件'], ['gone', 'gone']]);
  });
});
