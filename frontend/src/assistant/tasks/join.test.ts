// Scheduled runs joined to the real assistant store, with a scripted agent and the experts on
// the fake shell: what a run sends, and what its turn costs.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeAgent, settle } from '../../../test/fake-agent.ts';
import { skill } from '../../../test/skills.ts';
import { joinExperts } from '../experts/join.ts';
import { AssistantStoreImpl } from '../store/index.ts';
import { joinTasks } from './join.ts';
import { joinArtifacts } from '../artifacts/join.ts';

const schedule = { type: 'daily', times: ['09:00'] };
const task = (over: Record<string, unknown>) => ({
  id: 'task-a', name: '日报', prompt: '汇总今天的邮件', cwd: '/w', mode: 'thread', threadId: null,
  expert: 'weekly', schedule, approval: 'auto', model: null, effort: null, ...over,
});

let agent: FakeAgent;
let store: AssistantStoreImpl;
let stops: (() => void)[];
// The mtime of each file the agent's answers link.
let files: Map<string, number>;

async function joined(tasks: unknown[]) {
  agent = new FakeAgent();
  agent.fake
    .answer('assistant_tasks_load', { version: 1, tasks })
    .answer('assistant_tasks_save', null)
    .answer('assistant_keep_awake', null)
    .answer('assistant_tasks_active', null)
    .answer('assistant_wake_at', { ok: false, how: 'service', reason: 'needs_service' })
    .answer('assistant_notify', null)
    .answer('assistant_skill_list', [skill('weekly', { name: '林晓', path: '/h/skills/weekly' })])
    .answer('assistant_skill_usage', {})
    .answer('artifact_snapshot', [])
    .answer('assistant_file_info', (args: unknown) =>
      (args as { paths: string[] }).paths.map((path) => ({ path, name: path.split('/').pop(), kind: 'file', size: 10, mtime: files.get(path) ?? 1 })),
    );
  store = new AssistantStoreImpl();
  const xp = joinExperts(store);
  const t = joinTasks(store);
  const art = joinArtifacts(store);
  stops = [xp.stop, t.stop, art.stop];
  await store.init();
  await xp.experts.loadSkills();
  await settle(10);
  return t.scheduler;
}

/** Fires the task and plays its turn to the end; answers the turn/start input. */
async function runOnce(scheduler: Awaited<ReturnType<typeof joined>>, usage?: object, answer?: string) {
  const before = agent.sent('turn/start').length;
  scheduler.runTaskNow('task-a');
  for (let i = 0; i < 50 && agent.sent('turn/start').length === before; i++) await settle();
  const sent = agent.sent('turn/start').at(-1)!;
  const threadId = sent.params.threadId as string;
  const turnId = `turn-run-${before}`;
  agent.notify('turn/started', { threadId, turn: { id: turnId } });
  if (usage) agent.notify('thread/tokenUsage/updated', { threadId, turnId, tokenUsage: { last: usage } });
  if (answer) agent.notify('item/completed', { threadId, turnId, item: { type: 'agentMessage', id: `msg-${turnId}`, text: answer } });
  agent.notify('turn/completed', { threadId, turn: { id: turnId, status: 'completed' } });
  await settle(10);
  return sent;
}

beforeEach(() => {
  localStorage.clear();
  stops = [];
  files = new Map();
});
afterEach(() => {
  for (const stop of stops) stop();
});

describe('scheduled runs joined to the store', () => {
  it('send the expert’s skill item in a new conversation, record it, and leave it out of the next run there', async () => {
    const scheduler = await joined([task({})]);
    const first = await runOnce(scheduler);
    expect(first.params.input).toEqual([
      { type: 'text', text: expect.stringContaining('汇总今天的邮件'), text_elements: [] },
      { type: 'skill', name: 'weekly', path: '/h/skills/weekly/SKILL.md' },
    ]);
    const threadId = first.params.threadId as string;
    expect(scheduler.task('task-a')!.skillSent).toBe(`${threadId}|weekly`);
    const second = await runOnce(scheduler);
    expect(second.params.threadId).toBe(threadId);
    expect((second.params.input as { type: string }[]).map((p) => p.type)).toEqual(['text']);
  });

  it.each([
    ['mode "new" sends it every time', { mode: 'new' }, true],
    ['another conversation named in skillSent', { threadId: 'thr-old', skillSent: 'thr-x|weekly' }, true],
    ['this conversation already had it', { threadId: 'thr-old', skillSent: 'thr-old|weekly' }, false],
    ['an expert that is gone', { expert: 'gone' }, false],
  ])('%s', async (_name, over, sent) => {
    const scheduler = await joined([task(over)]);
    const start = await runOnce(scheduler);
    expect((start.params.input as { type: string }[]).some((p) => p.type === 'skill')).toBe(sent);
  });

  it('prices a run’s turn with the model the run used, not a task model the list does not hold', async () => {
    const scheduler = await joined([task({ model: 'gpt-retired', expert: null })]);
    store.set({
      models: ['gpt-6.1-sol'],
      pricing: {
        markup: 1,
        models: { 'gpt-6.1-sol': { input: 1, cached_input: 1, output: 1 }, 'gpt-retired': { input: 100, cached_input: 100, output: 100 } },
      },
    } as never);
    const start = await runOnce(scheduler, { inputTokens: 1_000_000, cachedInputTokens: 0, outputTokens: 0, reasoningOutputTokens: 0, totalTokens: 1_000_000 });
    expect(start.params.model).toBe('gpt-6.1-sol');
    const run = scheduler.task('task-a')!.runs[0]!;
    const usage = store.thread(start.params.threadId as string).items.find((i) => i.type === '_usage') as { model: string; milli: number };
    expect(usage.model).toBe('gpt-6.1-sol');
    expect(run.milli).toBe(usage.milli);
  });

  it('keep the conversation\'s files before a run, and take the files the run made as its outputs', async () => {
    const scheduler = await joined([task({ expert: null })]);
    files.set('/w/report.md', 5);
    const first = await runOnce(scheduler, undefined, '写好了 [报告](report.md)');
    expect(agent.fake.commands('artifact_snapshot')).toEqual([]);
    const threadId = first.params.threadId as string;
    expect(scheduler.task('task-a')!.runs[0]!.outputs).toEqual(['/w/report.md']);

    files.set('/w/report.md', 9);
    files.set('/w/extra.md', 9);
    // The snapshot goes out before the run's turn/start.
    const snapshotsBefore = () => {
      const calls = agent.fake.calls;
      const starts = calls.flatMap((c, i) => (c.cmd === 'assistant_send' && String((c.args as { line: string }).line).includes('"turn/start"') ? [i] : []));
      const start = starts.at(-1) ?? -1;
      return calls.findIndex((c) => c.cmd === 'artifact_snapshot') < start;
    };
    await runOnce(scheduler, undefined, '改好了 [报告](report.md)，另有 [附录](extra.md)');
    expect(agent.fake.commands('artifact_snapshot').map((c) => c.args)).toEqual([{ paths: ['/w/report.md'], label: '定时任务「日报」运行前' }]);
    expect(snapshotsBefore()).toBe(true);
    expect([...scheduler.task('task-a')!.runs[0]!.outputs!].sort()).toEqual(['/w/extra.md', '/w/report.md']);
    expect(store.get().artifactMarks![threadId]!['/w/extra.md']).toMatchObject({ by: '日报', fresh: true, seen: 0 });
  });
});
