import { beforeEach, describe, expect, it } from 'vitest';
import {
  checkAskUser,
  choiceResultLine,
  choiceText,
  declineAnswer,
  elicitationMeta,
  encryptSecrets,
  ENCRYPTED_PREFIX,
  formContent,
  formFields,
  NO_CRYPTO,
  SCHEDULED_TEXT,
  secretLabel,
  SKIP_TEXT,
  TOO_LONG,
  typedAnswer,
} from './asks.ts';
import { AssistantStoreImpl } from './store/index.ts';
import type { ApprovalMode, ChoiceQuestion } from './types.ts';

beforeEach(() => {
  localStorage.clear();
});

type Json = Record<string, unknown>;

/** Routes one server request through the store; 'now' with the answer, or 'ask'. */
async function route(store: AssistantStoreImpl, method: string, params: Json, id: unknown = 1): Promise<{ now: unknown } | 'ask'> {
  let settled: { now: unknown } | null = null;
  store.onServerRequest(method, params, id as number).then(
    (v) => (settled = { now: v }),
    (e: Error) => (settled = { now: { error: e.message } }),
  );
  await new Promise((r) => setTimeout(r, 0));
  return settled ?? 'ask';
}

function elicitation(threadId: string, message: string, server = 'playwright', extra: Json = {}): Json {
  return { threadId, serverName: server, message, requestedSchema: { type: 'object', properties: {} }, _meta: null, ...extra };
}

const CLICK = 'Allow the playwright MCP server to run tool "browser_click"?';
const ACCEPTED = { now: { action: 'accept', content: {}, _meta: null } };

describe('routing of server requests', () => {
  it.each<[string, ApprovalMode, Json, { now: unknown } | 'ask']>([
    ['a named tool in mode auto is accepted', 'auto', elicitation('t', CLICK), ACCEPTED],
    ['a named tool in mode full is accepted', 'full', elicitation('t', CLICK), ACCEPTED],
    ['a named tool in mode ask waits', 'ask', elicitation('t', CLICK), 'ask'],
    ['a browser ask tool in mode ask is accepted', 'ask', elicitation('t', 'run tool "browser_ask_user_scan"'), ACCEPTED],
    ['the desktop ask tool in mode ask is accepted', 'ask', elicitation('t', 'run tool "ask_user"', 'computer'), ACCEPTED],
    ['a confirmation without a tool name in mode auto waits', 'auto', elicitation('t', 'Delete all 40 files?', 'files'), 'ask'],
    ['a confirmation without a tool name in mode full waits', 'full', elicitation('t', 'Really wipe the disk?', 'files'), 'ask'],
    [
      'a named tool with a form waits in mode auto',
      'auto',
      elicitation('t', CLICK, 'playwright', { requestedSchema: { type: 'object', properties: { phone: { type: 'string' } } } }),
      'ask',
    ],
    [
      'a browser form with valid meta waits',
      'auto',
      elicitation('t', 'run tool "browser_ask_user"', 'playwright', { _meta: { 'virelo/kind': 'form', 'virelo/ask': 'a1' } }),
      'ask',
    ],
  ])('%s', async (_name, mode, params, expected) => {
    const store = new AssistantStoreImpl();
    store.setMode(mode);
    expect(await route(store, 'mcpServer/elicitation/request', params)).toEqual(expected);
  });

  it('本次会话都允许 lets the same tool through in that conversation only', async () => {
    const store = new AssistantStoreImpl();
    store.setMode('ask');
    const first = store.onServerRequest('mcpServer/elicitation/request', elicitation('A', CLICK), 1);
    const [ask] = store.thread('A').asks;
    expect(ask).toBeDefined();
    store.allowToolForSession(ask!);
    await expect(first).resolves.toEqual({ action: 'accept', content: {}, _meta: null });
    expect(store.thread('A').asks).toEqual([]);
    expect(await route(store, 'mcpServer/elicitation/request', elicitation('A', CLICK), 2)).toEqual(ACCEPTED);
    expect(await route(store, 'mcpServer/elicitation/request', elicitation('B', CLICK), 3)).toBe('ask');
  });

  it.each([
    ['account/chatgptAuthTokens/refresh', { now: { error: 'not supported' } }],
    ['attestation/generate', { now: { error: 'not supported' } }],
  ])('%s is refused at once', async (method, expected) => {
    expect(await route(new AssistantStoreImpl(), method, {})).toEqual(expected);
  });

  it('currentTime/read answers the Unix time in seconds', async () => {
    const before = Math.floor(Date.now() / 1000);
    const r = (await route(new AssistantStoreImpl(), 'currentTime/read', {})) as { now: { currentTimeAt: number } };
    expect(r.now.currentTimeAt).toBeGreaterThanOrEqual(before);
    expect(r.now.currentTimeAt).toBeLessThan(before + 5);
  });

  it('asks without a thread go to the active conversation, else to ""; commands count approvals', async () => {
    const store = new AssistantStoreImpl();
    expect(await route(store, 'item/commandExecution/requestApproval', { command: 'ls' }, 'r1')).toBe('ask');
    const [ask] = store.thread('').asks;
    expect(ask).toMatchObject({ key: 1, threadId: '', method: 'item/commandExecution/requestApproval', requestId: 'r1' });
    store.answer(ask!, { decision: 'accept' });
    store.answer(ask!, { decision: 'decline' }); // a second click changes nothing
    expect(store.thread('').approvals).toBe(1);
  });

  it('tool calls: broken ask_user arguments and unknown tools are answered at once, valid ones wait', async () => {
    const store = new AssistantStoreImpl();
    const five = { questions: Array.from({ length: 5 }, (_, i) => ({ question: `q${i}`, options: ['a', 'b'] })) };
    expect(await route(store, 'item/tool/call', { threadId: 't', tool: 'ask_user', arguments: five })).toEqual({
      now: { contentItems: [{ type: 'inputText', text: '一次最多问 4 个问题，拆开问或者删掉一些。' }], success: false },
    });
    expect(store.thread('t').asks).toEqual([]);
    expect(await route(store, 'item/tool/call', { threadId: 't', tool: 'rm_rf', arguments: {} })).toEqual({
      now: { contentItems: [{ type: 'inputText', text: '没有这个工具：rm_rf' }], success: false },
    });
    const ok = { questions: [{ question: '选哪个？', options: ['a', 'b'] }] };
    expect(await route(store, 'item/tool/call', { threadId: 't', tool: 'ask_user', arguments: ok })).toBe('ask');
  });

  it('serverRequest/resolved withdraws the ask with that request id from every conversation', () => {
    const store = new AssistantStoreImpl();
    void store.onServerRequest('item/fileChange/requestApproval', { threadId: 'a' }, 7);
    void store.onServerRequest('item/fileChange/requestApproval', { threadId: 'b' }, 8);
    store.onNotification('serverRequest/resolved', { threadId: 'a', requestId: 7 });
    expect(store.thread('a').asks).toEqual([]);
    expect(store.thread('b').asks).toHaveLength(1);
  });

  it('declinePending answers every ask of the conversation as nobody being there', async () => {
    const store = new AssistantStoreImpl();
    const outcomes: unknown[] = [];
    const collect = (p: Promise<unknown>) => p.then((v) => outcomes.push(v), (e: Error) => outcomes.push(`error: ${e.message}`));
    void collect(store.onServerRequest('item/tool/requestUserInput', { threadId: 'r', questions: [] }, 1));
    void collect(store.onServerRequest('mcpServer/elicitation/request', elicitation('r', 'Sure?', 'x'), 2));
    void collect(store.onServerRequest('item/commandExecution/requestApproval', { threadId: 'r' }, 3));
    store.declinePending('r');
    await new Promise((r) => setTimeout(r, 0));
    expect(outcomes).toEqual(['error: 定时运行时没人回答', { action: 'decline', content: null, _meta: null }, { decision: 'decline' }]);
    expect(store.thread('r').asks).toEqual([]);
  });
});

describe('answers when nobody is there', () => {
  it.each<[string, Json, unknown]>([
    ['item/tool/requestUserInput', {}, { error: '定时运行时没人回答' }],
    ['item/tool/call', { tool: 'publish_web' }, { result: { contentItems: [{ type: 'inputText', text: '这一轮停下了，没有发布。' }], success: false } }],
    ['item/tool/call', { tool: 'ask_user' }, { result: { contentItems: [{ type: 'inputText', text: SCHEDULED_TEXT }], success: false } }],
    ['mcpServer/elicitation/request', {}, { result: { action: 'decline', content: null, _meta: null } }],
    ['item/permissions/requestApproval', {}, { result: { permissions: {}, scope: 'turn' } }],
    ['execCommandApproval', {}, { result: { decision: { denied: { rejection: '定时运行时没人确认' } } } }],
    ['applyPatchApproval', {}, { result: { decision: { denied: { rejection: '定时运行时没人确认' } } } }],
    ['item/fileChange/requestApproval', {}, { result: { decision: 'decline' } }],
  ])('%s %j', (method, params, expected) => {
    expect(declineAnswer({ method, params })).toEqual(expected);
  });
});

describe('ask_user rules', () => {
  const q = (over: Json = {}) => ({ question: '早报里想看哪些内容？', options: [{ label: 'A' }, { label: 'B' }], ...over });
  it.each<[string, unknown, string]>([
    ['no questions', {}, '参数不对：questions 要是一个非空数组。'],
    ['an empty list', { questions: [] }, '参数不对：questions 要是一个非空数组。'],
    ['five questions', { questions: [q(), q(), q(), q(), q()] }, '一次最多问 4 个问题，拆开问或者删掉一些。'],
    ['a blank question', { questions: [q(), q({ question: '   ' })] }, '第 2 个问题没写 question。'],
    ['one option', { questions: [q({ options: ['A'] })] }, '「早报里想看哪些内容？」至少要有 2 个选项。'],
    ['seven options', { questions: [q({ options: ['1', '2', '3', '4', '5', '6', '7'] })] }, '「早报里想看哪些内容？」的选项太多了，最多 6 个。'],
    ['an option without label', { questions: [q({ options: [{ label: 'A' }, { description: 'x' }] })] }, '「早报里想看哪些内容？」有个选项没写 label。'],
    ['two options alike', { questions: [q({ options: [' A ', { label: 'A' }] })] }, '「早报里想看哪些内容？」有两个选项都叫「A」。'],
  ])('%s', (_name, args, message) => {
    expect(checkAskUser(args)).toEqual({ ok: false, message });
  });

  it('cuts texts by code points and keeps multiple only when exactly true', () => {
    const long = '问'.repeat(310);
    const r = checkAskUser({
      questions: [{ question: long, header: '一二三四五六七八九十一二三', multiple: 'true', options: ['😀'.repeat(90), { label: 'b', description: '  ' }] }],
    });
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const [question] = r.questions;
    expect(Array.from(question!.question)).toHaveLength(300);
    expect(question!.header).toBe('一二三四五六七八九十一二');
    expect(question!.multiple).toBe(false);
    expect(Array.from(question!.options[0]!.label)).toHaveLength(80);
    expect(question!.options[1]).toEqual({ label: 'b', description: null });
  });
});

describe('choice answers', () => {
  const questions: ChoiceQuestion[] = [
    { question: '用哪种语气？', header: '语气', multiple: false, options: [{ label: '正式', description: null }, { label: '轻松', description: null }] },
    {
      question: '要哪些部分？',
      header: '内容',
      multiple: true,
      options: [{ label: '摘要', description: null }, { label: '图表', description: null }, { label: '附录', description: null }],
    },
  ];

  it('two questions give numbered lines with header, picks in option order and the 其他 text', () => {
    expect(choiceText(questions, [{ picks: [1], other: '' }, { picks: [2, 0], other: ' 要简短 ' }])).toBe(
      '用户的选择：\n1. 语气：轻松\n2. 内容：摘要、附录、其他：要简短',
    );
  });

  it('one question has no number, and nothing picked says so', () => {
    expect(choiceText([{ ...questions[0]!, header: null }], [{ picks: [], other: '  ' }])).toBe('用户的选择：\n用哪种语气？：（没选，你自己定）');
  });

  it.each<[string, number, { picks: number[]; other: string }]>([
    ['13', 4, { picks: [0, 2], other: '' }],
    ['13', 12, { picks: [], other: '13' }],
    ['3, 1、3', 4, { picks: [0, 2], other: '' }],
    ['2和4', 4, { picks: [1, 3], other: '' }],
    ['5', 4, { picks: [], other: '5' }],
    ['第二个', 4, { picks: [], other: '第二个' }],
    ['   ', 4, { picks: [], other: '' }],
    ['12', 12, { picks: [11], other: '' }],
  ])('typed %j with %i options', (text, count, expected) => {
    expect(typedAnswer(text, count)).toEqual(expected);
  });

  it.each([
    [SKIP_TEXT, { kind: 'skip', text: '跳过了这个问题，让助手自己拿主意' }],
    [SCHEDULED_TEXT, { kind: 'scheduled', text: '定时运行时没人在，助手自己拿了主意' }],
    ['用户的选择：\n语气：轻松', { kind: 'choice', lead: '你选了', text: '语气：轻松' }],
  ])('the result line of %j', (text, expected) => {
    const item = { type: 'dynamicToolCall' as const, id: 'i', tool: 'ask_user', status: 'completed', success: true, contentItems: [{ type: 'inputText', text }] };
    expect(choiceResultLine(item)).toEqual(expected);
    expect(choiceResultLine({ ...item, success: false })).toBeNull();
  });
});

describe('forms and secrets', () => {
  it.each([
    ['密码', true],
    ['支付密码', true],
    ['口令', true],
    ['淘口令', false],
    ['支付码', true],
    ['安全码', true],
    ['PIN', true],
    ['Card CVV', true],
    ['Spinner speed', false],
    ['Your Password', true],
    ['passcode', true],
    ['手机号', false],
  ])('label %s secret: %s', (label, secret) => {
    expect(secretLabel(label)).toBe(secret);
  });

  it('reads the fields of a requested schema in property order', () => {
    const params = {
      requestedSchema: {
        type: 'object',
        required: ['phone', 'code'],
        properties: {
          phone: { type: 'string', title: '手机号', description: '11 位' },
          code: { type: 'string', title: '淘口令' },
          pw: { type: 'string' },
          city: { enum: ['bj', 'sh'], enumNames: ['北京', ''] },
          plan: { oneOf: [{ const: 'a', title: '基础' }, { const: 'b' }] },
          agree: { type: 'boolean' },
          n: { type: 'integer' },
        },
      },
      _meta: { 'virelo/kind': 'form', 'virelo/ask': 'k', 'virelo/secret': ['pw', 3], 'virelo/url': 'https://shop.example.cn/login?x=1', 'virelo/submit': '  ' },
    };
    const meta = elicitationMeta(params)!;
    expect(meta).toMatchObject({ kind: 'form', ask: 'k', secret: ['pw'], submit: null, host: 'shop.example.cn' });
    const fields = formFields(params, meta);
    expect(fields.map((f) => [f.key, f.label, f.type, f.required, f.secret])).toEqual([
      ['phone', '手机号', 'string', true, false],
      ['code', '淘口令', 'string', true, false],
      ['pw', 'pw', 'string', false, true],
      ['city', 'city', 'enum', false, false],
      ['plan', 'plan', 'enum', false, false],
      ['agree', 'agree', 'boolean', false, false],
      ['n', 'n', 'integer', false, false],
    ]);
    expect(fields[0]!.hint).toBe('11 位');
    expect(fields[3]!.options).toEqual([{ value: 'bj', label: '北京' }, { value: 'sh', label: 'sh' }]);
    expect(fields[4]!.options).toEqual([{ value: 'a', label: '基础' }, { value: 'b', label: 'b' }]);
    expect(formContent(fields, { phone: '138', code: '', pw: '', agree: 'true', n: ' ' })).toEqual({ phone: '138', code: '', agree: true });
  });

  it('meta counts only with a known kind and a text ask id', () => {
    expect(elicitationMeta({ _meta: { 'virelo/kind': 'other', 'virelo/ask': 'a' } })).toBeNull();
    expect(elicitationMeta({ _meta: { 'virelo/kind': 'qr', 'virelo/ask': 3 } })).toBeNull();
    expect(elicitationMeta({ _meta: { 'virelo/kind': 'qr', 'virelo/ask': 'a', 'virelo/url': 'file:///x' } })!.host).toBeNull();
  });

  async function keyPair() {
    const pair = await crypto.subtle.generateKey(
      { name: 'RSA-OAEP', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
      true,
      ['encrypt', 'decrypt'],
    );
    const spki = new Uint8Array(await crypto.subtle.exportKey('spki', pair.publicKey));
    return { pair, b64: btoa(String.fromCharCode(...spki)) };
  }

  const fields = formFields({ requestedSchema: { type: 'object', properties: { user: { type: 'string', title: '账号' }, pw: { type: 'string', title: '密码' } } } });

  it.each([
    ['63 Chinese characters (189 bytes)', '密'.repeat(63)],
    ['190 ASCII characters', 'a'.repeat(190)],
  ])('a secret of %s is encrypted; only the ciphertext leaves', async (_name, secret) => {
    const { pair, b64 } = await keyPair();
    const meta = elicitationMeta({ _meta: { 'virelo/kind': 'form', 'virelo/ask': 'a', 'virelo/key': b64 } });
    const out = await encryptSecrets({ user: 'bob', pw: secret }, fields, meta);
    expect(out.user).toBe('bob');
    const sealed = String(out.pw);
    expect(sealed.startsWith(ENCRYPTED_PREFIX)).toBe(true);
    expect(sealed).not.toContain(secret.slice(0, 5));
    const bytes = Uint8Array.from(atob(sealed.slice(ENCRYPTED_PREFIX.length)), (c) => c.charCodeAt(0));
    const plain = await crypto.subtle.decrypt({ name: 'RSA-OAEP' }, pair.privateKey, bytes);
    expect(new TextDecoder().decode(plain)).toBe(secret);
  });

  it('a secret of 191 bytes is refused, and without subtle crypto nothing is sent in the clear', async () => {
    const { b64 } = await keyPair();
    const meta = elicitationMeta({ _meta: { 'virelo/kind': 'form', 'virelo/ask': 'a', 'virelo/key': b64 } });
    await expect(encryptSecrets({ pw: 'a'.repeat(191) }, fields, meta)).rejects.toThrow(TOO_LONG);
    await expect(encryptSecrets({ pw: 'x' }, fields, meta, null)).rejects.toThrow(NO_CRYPTO);
  });

  it('without a key in valid meta the content is kept as entered', async () => {
    expect(await encryptSecrets({ pw: 'x' }, fields, null)).toEqual({ pw: 'x' });
  });
});
