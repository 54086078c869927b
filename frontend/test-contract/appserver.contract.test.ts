// The front end's app-server client against the real agent: every line it writes must be valid
// under the schema the agent generates for its own protocol, and the agent must do with it what
// the store relies on (a thread per preset, a turn streaming the model service's answer, a call
// of the declared tool answered by the front end).
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { AppServerClient } from '../src/assistant/client.ts';
import {
  initializeParams,
  threadListParams,
  threadStartParams,
  turnInput,
  turnStartParams,
  turnSteerParams,
} from '../src/assistant/catalogue.ts';
import { AgentShim, CODEX, ProtocolSchema, runBase, startModelService, writeAgentConfig, type ModelService } from './agent.ts';

const MODEL = 'gpt-6.1-sol';
const INSTRUCTIONS = '你在一台普通用户的电脑上工作，对方多半不是技术人员。\n用中文回答，描述做了什么就好，不要解释命令和参数。';

type Json = Record<string, unknown>;
type Note = { method: string; params: Json };

let base = '';
let model: ModelService;
let shim: AgentShim;
let client: AppServerClient;
let workspace = '';
const notes: Note[] = [];
let failed = false;
let schema: ProtocolSchema;

/** Resolves with the first notification (already seen or to come) that passes the test. */
function waitFor(pred: (n: Note) => boolean, ms = 60_000): Promise<Note> {
  const seen = notes.find(pred);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no such notification within ${ms} ms`)), ms);
    const check = setInterval(() => {
      const hit = notes.find(pred);
      if (hit) {
        clearTimeout(timer);
        clearInterval(check);
        resolve(hit);
      }
    }, 20);
    timer.unref?.();
  });
}

function completedTurn(threadId: string, turnId: string) {
  return waitFor((n) => n.method === 'turn/completed' && n.params.threadId === threadId && (n.params.turn as Json).id === turnId);
}

function answerText(threadId: string): string {
  return notes
    .filter((n) => n.method === 'item/agentMessage/delta' && n.params.threadId === threadId)
    .map((n) => String(n.params.delta))
    .join('');
}

beforeAll(async () => {
  if (!fs.existsSync(CODEX)) throw new Error(`the agent is not installed (${CODEX}); run scripts/setup`);
  base = runBase();
  const home = path.join(base, 'home');
  const tmp = path.join(base, 'tmp');
  workspace = path.join(base, 'workspace');
  for (const d of [home, tmp, workspace]) fs.mkdirSync(d, { recursive: true });
  schema = ProtocolSchema.generate(CODEX, path.join(base, 'schema'));
  model = await startModelService();
  writeAgentConfig(home, model.base, MODEL);
  shim = new AgentShim({ codex: CODEX, home, tmp, workspace, apiKey: 'sk-contract', schema });
  shim.install();
  client = new AppServerClient();
  client.onNotification = (method, params) => notes.push({ method, params });
  await client.connect();
}, 120_000);

afterAll(async () => {
  client?.dispose();
  await shim?.stop();
  await model?.close();
  if (!failed && base !== '') fs.rmSync(base, { recursive: true, force: true });
  else if (base !== '') console.log(`contract run kept in ${base}; agent stderr:\n${shim?.stderr.slice(-40).join('\n')}`);
});

function noViolations() {
  expect(shim.violations).toEqual([]);
}

describe('the app-server client against the real agent', () => {
  it('the schema check refuses unknown methods and members, and a wrong value', () => {
    const params = threadStartParams({ cwd: workspace, model: MODEL, instructions: '', mode: 'ask' });
    const none = new Map<string, string>();
    expect(schema.check({ id: 1, method: 'thread/start', params }, none)).toBeNull();
    expect(schema.check({ method: 'initialized' }, none)).toBeNull();
    expect(schema.check({ id: 1, method: 'thread/start', params: { ...params, sandboxx: 'x' } }, none)).not.toBeNull();
    expect(schema.check({ id: 1, method: 'thread/start', params: { ...params, sandbox: 'wide-open' } }, none)).not.toBeNull();
    expect(schema.check({ id: 1, method: 'thread/begin', params: {} }, none)).not.toBeNull();
    const turn = turnStartParams({ threadId: 't', input: turnInput('x', []), model: MODEL, effort: 'medium', mode: 'full' });
    expect(schema.check({ id: 2, method: 'turn/start', params: turn }, none)).toBeNull();
    expect(schema.check({ id: 2, method: 'turn/start', params: { ...turn, input: [{ type: 'txt', text: 'x' }] } }, none)).not.toBeNull();
    const asked = new Map([[JSON.stringify(5), 'item/tool/call']]);
    expect(schema.check({ id: 5, result: { contentItems: [{ type: 'inputText', text: 'a' }], success: true } }, asked)).toBeNull();
    expect(schema.check({ id: 5, result: { contentItems: 'a', success: true } }, asked)).not.toBeNull();
  });

  it('initialize is answered, and the agent serves requests without an "initialized" notification', async () => {
    try {
      const result = (await client.request('initialize', initializeParams(), { timeoutMs: 60_000 })) as Json;
      expect(result).toBeTypeOf('object');
      const list = (await client.request('thread/list', threadListParams(), { timeoutMs: 60_000 })) as Json;
      expect(Array.isArray(list.data)).toBe(true);
      expect(shim.sent.some((m) => m.method === 'initialized')).toBe(false);
      noViolations();
    } catch (e) {
      failed = true;
      throw e;
    }
  }, 90_000);

  it.each(['ask', 'auto', 'full'])('thread/start with the %s preset and the declared tool', async (mode) => {
    try {
      const params = threadStartParams({ cwd: workspace, model: MODEL, instructions: INSTRUCTIONS, mode });
      const result = (await client.request('thread/start', params)) as { thread: { id: string } };
      expect(result.thread.id).toBeTypeOf('string');
      noViolations();
    } catch (e) {
      failed = true;
      throw e;
    }
  }, 60_000);

  it('turn/start streams the model service answer, then ask_user is called and answered', async () => {
    try {
      const { thread } = (await client.request(
        'thread/start',
        threadStartParams({ cwd: workspace, model: MODEL, instructions: INSTRUCTIONS, mode: 'auto' }),
      )) as { thread: { id: string } };
      const input = turnInput('你好', []);
      const started = (await client.request(
        'turn/start',
        turnStartParams({ threadId: thread.id, input, model: MODEL, effort: 'medium', mode: 'auto' }),
      )) as { turn: { id: string } };
      const done = await completedTurn(thread.id, started.turn.id);
      expect((done.params.turn as Json).status).toBe('completed');
      expect(answerText(thread.id)).toBe('收到：你好');
      const usage = await waitFor((n) => n.method === 'thread/tokenUsage/updated' && n.params.threadId === thread.id);
      expect(((usage.params.tokenUsage as Json).last as Json).totalTokens).toBeTypeOf('number');

      // The model asks through the declared tool; the front end answers the agent's call.
      const calls: Json[] = [];
      client.onServerRequest = (method, params) => {
        calls.push({ method, params });
        return { contentItems: [{ type: 'inputText', text: '用户的选择：\n早报：A' }], success: true };
      };
      await model.script({
        '/v1/responses': [
          {
            turn: {
              call: {
                name: 'ask_user',
                call_id: 'call-ask-1',
                arguments: { questions: [{ question: '早报里想看哪些内容？', options: [{ label: 'A' }, { label: 'B' }] }] },
              },
            },
          },
        ],
      });
      const second = (await client.request(
        'turn/start',
        turnStartParams({ threadId: thread.id, input: turnInput('问我', []), model: MODEL, effort: 'low', mode: 'auto' }),
      )) as { turn: { id: string } };
      await completedTurn(thread.id, second.turn.id);
      expect(calls).toHaveLength(1);
      expect(calls[0]!.method).toBe('item/tool/call');
      expect((calls[0]!.params as Json).tool).toBe('ask_user');
      const log = await model.log();
      const first = log.find((r) => r.path === '/v1/responses' && String(r.body).includes('你好'))!;
      // The agent offers the declared tool to the model among its own.
      expect(String(first.body)).toContain('### `ask_user`');
      expect(String(first.body)).toContain('完整的问题，比如「早报里想看哪些内容？」');
      const last = log.filter((r) => r.path === '/v1/responses').at(-1)!;
      expect(String(last.body)).toContain('用户的选择');
      noViolations();
    } catch (e) {
      failed = true;
      throw e;
    }
  }, 120_000);

  it('steer and interrupt reach a running turn; list, resume, rename, archive and delete are accepted', async () => {
    try {
      const { thread } = (await client.request(
        'thread/start',
        threadStartParams({ cwd: workspace, model: MODEL, instructions: '', mode: 'ask' }),
      )) as { thread: { id: string } };
      const started = (await client.request(
        'turn/start',
        turnStartParams({ threadId: thread.id, input: turnInput('[[slow]] 慢慢说', []), model: MODEL, effort: 'medium', mode: 'ask' }),
      )) as { turn: { id: string } };
      await waitFor((n) => n.method === 'item/agentMessage/delta' && n.params.threadId === thread.id);
      await client.request('turn/steer', turnSteerParams(thread.id, started.turn.id, turnInput('再快一点', [])));
      await client.request('turn/interrupt', { threadId: thread.id, turnId: started.turn.id });
      const done = await completedTurn(thread.id, started.turn.id);
      expect((done.params.turn as Json).status).toBe('interrupted');

      await client.request('thread/name/set', { threadId: thread.id, name: '季度报表整理' });
      const resumed = (await client.request('thread/resume', { threadId: thread.id })) as { thread: { turns: unknown[]; cwd: string } };
      expect(Array.isArray(resumed.thread.turns)).toBe(true);
      const models = (await client.request('model/list', {})) as { data: { id: string }[] };
      expect(Array.isArray(models.data)).toBe(true);
      await client.request('thread/archive', { threadId: thread.id });
      const other = (await client.request(
        'thread/start',
        threadStartParams({ cwd: workspace, model: MODEL, instructions: '', mode: 'full' }),
      )) as { thread: { id: string } };
      const said = (await client.request(
        'turn/start',
        turnStartParams({ threadId: other.thread.id, input: turnInput('你好', []), model: MODEL, effort: 'low', mode: 'full' }),
      )) as { turn: { id: string } };
      await completedTurn(other.thread.id, said.turn.id);
      const listedIds = async () => ((await client.request('thread/list', threadListParams())) as { data: { id: string }[] }).data.map((t) => t.id);
      expect(await listedIds()).toContain(other.thread.id);
      await client.request('thread/delete', { threadId: other.thread.id });
      expect(await listedIds()).not.toContain(other.thread.id);
      // Context-window recovery's request: only its shape matters here.
      await client.request('thread/compact/start', { threadId: thread.id }).catch(() => {});
      noViolations();
    } catch (e) {
      failed = true;
      throw e;
    }
  }, 120_000);
});
