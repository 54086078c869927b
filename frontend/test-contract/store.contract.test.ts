// The assistant store against the real agent: a conversation in each approval mode, the model
// service's answer streamed into the transcript with the turn's usage, a message steered into a
// running turn, a stop, a rename, and the history read back through thread/resume by a store of
// a new run. Every line the store writes is checked against the agent's own schema.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { AssistantStatus } from '../src/assistant/api.ts';
import { AssistantStoreImpl } from '../src/assistant/store/index.ts';
import type { ApprovalMode, Item } from '../src/assistant/types.ts';
import { AgentShim, CODEX, ProtocolSchema, runBase, startModelService, writeAgentConfig, type ModelService } from './agent.ts';

const MODEL = 'gpt-6.1-sol';

let base = '';
let workspace = '';
let model: ModelService;
let shim: AgentShim;
let failed = false;

function agentStatus(): AssistantStatus {
  return {
    running: true,
    binary_version: '0.177.3',
    binary_error: null,
    node_path: null,
    mcp_playwright: false,
    mcp_computer_use: false,
    mcp_imagegen: false,
    computer: { enabled: false, full_tools: false, pointer: false, real_browser: false, allowed_apps: [], blocked_apps: [], confirm_destructive: false },
    instructions: '用中文回答，描述做了什么就好，不要解释命令和参数。',
    codex_home: path.join(base, 'home'),
    default_cwd: workspace,
    base_url: model.base,
    model: MODEL,
    cwd: '',
    has_key: true,
    managed: true,
    managed_available: true,
    projects: [],
  };
}

async function until(check: () => boolean, what: string, ms = 60_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function answerOf(items: Item[]): string {
  return items
    .filter((i) => i.type === 'agentMessage')
    .map((i) => (i.type === 'agentMessage' ? i.text : ''))
    .join('|');
}

async function guarded(body: () => Promise<void>): Promise<void> {
  try {
    await body();
    expect(shim.violations).toEqual([]);
  } catch (e) {
    failed = true;
    throw e;
  }
}

beforeAll(async () => {
  if (!fs.existsSync(CODEX)) throw new Error(`the agent is not installed (${CODEX}); run scripts/setup`);
  base = runBase();
  const home = path.join(base, 'home');
  const tmp = path.join(base, 'tmp');
  workspace = path.join(base, 'workspace');
  for (const d of [home, tmp, workspace]) fs.mkdirSync(d, { recursive: true });
  const schema = ProtocolSchema.generate(CODEX, path.join(base, 'schema'));
  model = await startModelService();
  writeAgentConfig(home, model.base, MODEL);
  shim = new AgentShim({
    codex: CODEX,
    home,
    tmp,
    workspace,
    apiKey: 'sk-contract',
    schema,
    commands: {
      assistant_status: () => agentStatus(),
      assistant_list_models: () => [MODEL, 'gpt-6-luna'],
      assistant_pricing: () => ({ markup: 1, models: { [MODEL]: { input: 1, cached_input: 0.1, output: 2 } } }),
      assistant_title: () => {
        throw '不是 Virelo 提供的接入，不起标题';
      },
      assistant_set_config: () => false,
      assistant_path_kinds: ({ paths }) => (paths as string[]).map((p) => ({ path: p, kind: 'folder' })),
    },
  });
  shim.install();
}, 120_000);

afterAll(async () => {
  await shim?.stop();
  await model?.close();
  if (!failed && base !== '') fs.rmSync(base, { recursive: true, force: true });
  else if (base !== '') console.log(`contract run kept in ${base}; agent stderr:\n${shim?.stderr.slice(-40).join('\n')}`);
});

describe('the assistant store against the real agent', () => {
  let store: AssistantStoreImpl;
  let firstThread = '';

  it('starts, lists conversations and models', () =>
    guarded(async () => {
      store = new AssistantStoreImpl();
      await store.init();
      expect(store.get().phase).toBe('ready');
      // The model lists load beside the start.
      await until(() => store.get().models.length > 0, 'the model list');
      expect(store.get().models).toContain(MODEL);
      expect(shim.sent.map((m) => m.method).slice(0, 3)).toEqual(['initialize', 'thread/list', 'model/list']);
    }));

  it.each<ApprovalMode>(['ask', 'auto', 'full'])('a message in mode %s streams the answer and records its usage', (mode) =>
    guarded(async () => {
      store.newChat();
      store.setMode(mode);
      await store.send(`你好 ${mode}`);
      const id = store.get().activeId!;
      if (firstThread === '') firstThread = id;
      await until(() => !store.thread(id).busy && store.thread(id).items.some((i) => i.type === '_usage'), 'the turn to end');
      const items = store.thread(id).items;
      expect(answerOf(items)).toBe(`收到：你好 ${mode}`);
      expect(items.filter((i) => i.type === 'userMessage').map((i) => i.id.startsWith('local-'))).toEqual([false]);
      const usage = items.find((i) => i.type === '_usage');
      expect(usage).toMatchObject({ requests: 1, model: MODEL });
      expect((usage as { milli: number }).milli).toBeGreaterThan(0);
    }));

  it('a message sent while a slow turn runs steers it, and the stop ends it with 已停止', () =>
    guarded(async () => {
      store.newChat();
      store.setMode('auto');
      await store.send('[[slow]] 慢慢讲');
      const id = store.get().activeId!;
      await until(() => store.thread(id).turnId !== null && answerOf(store.thread(id).items) !== '', 'the slow answer to begin');
      await store.send('再补一句');
      expect(shim.sent.some((m) => m.method === 'turn/steer')).toBe(true);
      await store.interrupt();
      await until(() => !store.thread(id).busy, 'the stopped turn');
      expect(store.thread(id).items.some((i) => i.type === '_note' && i.message === '已停止')).toBe(true);
    }));

  it('in mode ask a command that leaves the sandbox waits for the card, and 允许 lets it run', () =>
    guarded(async () => {
      store.newChat();
      store.setMode('ask');
      await model.script({
        '/v1/responses': [
          {
            turn: {
              call: {
                name: 'exec_command',
                call_id: 'call-ls-1',
                arguments: { cmd: 'ls', sandbox_permissions: 'require_escalated', justification: '看看文件夹里有什么' },
              },
            },
          },
        ],
      });
      fs.writeFileSync(path.join(workspace, 'notes.md'), '# notes\n');
      await store.send('看看文件夹');
      const id = store.get().activeId!;
      await until(() => store.thread(id).asks.length > 0, 'the approval ask');
      const [ask] = store.thread(id).asks;
      expect(ask!.method).toBe('item/commandExecution/requestApproval');
      store.answer(ask!, { decision: 'accept' });
      expect(store.thread(id).approvals).toBe(1);
      await until(() => !store.thread(id).busy && store.thread(id).items.some((i) => i.type === '_usage'), 'the turn to end');
      expect(answerOf(store.thread(id).items)).toContain('notes.md');
      const command = store.thread(id).items.find((i) => i.type === 'commandExecution');
      expect(command).toMatchObject({ status: 'completed' });
    }));

  it('a rename is kept, and a store of a new run reads the history back through thread/resume', () =>
    guarded(async () => {
      await store.rename(firstThread, '打招呼');
      await store.stop();
      const next = new AssistantStoreImpl();
      await next.init();
      expect(next.get().threads.find((t) => t.id === firstThread)?.name).toBe('打招呼');
      await next.openThread(firstThread);
      const items = next.thread(firstThread).items;
      expect(answerOf(items)).toBe('收到：你好 ask');
      expect(items.some((i) => i.type === 'userMessage')).toBe(true);
      await next.stop();
    }));
});
