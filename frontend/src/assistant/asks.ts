// The logic of approvals and questions: which server requests are answered at once and which
// wait for the user, the "ask_user" argument rules and answer texts, typed answers, the form
// fields of an elicitation and the encryption of its secret fields, and the answers given when
// nobody is there.
import type {
  ApprovalMode,
  AskRecord,
  ChoicePick,
  ChoiceQuestion,
  DynamicToolCallItem,
  ElicitationMeta,
  FormField,
  FormFieldType,
} from './types.ts';

export const SKIP_TEXT = '用户跳过了这个问题，没有选。按你自己的判断继续，或者换个方式问。';
export const SCHEDULED_TEXT =
  '这是定时运行，没人在电脑前回答。按你自己的判断选一个最稳妥的继续，并在结果里说明你替用户选了什么。';
export const CHOICE_HEAD = '用户的选择：';
export const NOTHING_PICKED = '（没选，你自己定）';
export const OTHER = '其他';

export const ACCEPT = { action: 'accept', content: {}, _meta: null } as const;
export const DECLINE = { action: 'decline', content: null, _meta: null } as const;
export const CANCEL = { action: 'cancel', content: null, _meta: null } as const;

export const BROWSER_ASK_TOOLS = new Set([
  'playwright/browser_ask_user_scan',
  'playwright/browser_ask_user',
  'playwright/browser_ask_user_act',
  'computer/ask_user_scan',
  'computer/ask_user',
]);

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/** Cuts to at most `n` code points. */
function cut(s: string, n: number): string {
  const chars = Array.from(s);
  return chars.length <= n ? s : chars.slice(0, n).join('');
}

export function toolResult(message: string, success: boolean) {
  return { contentItems: [{ type: 'inputText', text: message }], success };
}

// ---- Elicitations ----------------------------------------------------------------------------

/** "{server}/{tool}" when the message names a tool after the words run tool, else null. */
export function toolKey(params: Record<string, unknown>): string | null {
  const message = text(params.message) ?? '';
  const m = /run tool\s*"([^"]+)"/.exec(message);
  if (!m) return null;
  return `${text(params.serverName) ?? ''}/${m[1]}`;
}

export function elicitationMeta(params: Record<string, unknown>): ElicitationMeta | null {
  const raw = params._meta;
  if (raw === null || typeof raw !== 'object') return null;
  const m = raw as Record<string, unknown>;
  const kind = m['virelo/kind'];
  const ask = m['virelo/ask'];
  if ((kind !== 'qr' && kind !== 'form' && kind !== 'act') || typeof ask !== 'string') return null;
  const secret = Array.isArray(m['virelo/secret']) ? (m['virelo/secret'] as unknown[]).filter((s): s is string => typeof s === 'string') : [];
  const submitRaw = text(m['virelo/submit'])?.trim() ?? '';
  const url = text(m['virelo/url']);
  let host: string | null = null;
  if (url !== null) {
    try {
      const u = new URL(url);
      if (u.protocol === 'http:' || u.protocol === 'https:') host = u.host;
    } catch {
      host = null;
    }
  }
  return {
    kind,
    ask,
    qr: text(m['virelo/qr']),
    secret,
    submit: submitRaw === '' ? null : submitRaw,
    url,
    host,
    title: text(m['virelo/title']),
    app: text(m['virelo/app']),
    key: text(m['virelo/key']),
  };
}

/** Whether a label asks for a secret; 淘口令 (a shopping share code) is not one. */
export function secretLabel(label: string): boolean {
  if (/密码|支付码|安全码/.test(label)) return true;
  if (label.replace(/淘口令/g, '').includes('口令')) return true;
  if (/\b(pin|cvv|cvc)\b/i.test(label)) return true;
  return /password|passcode/i.test(label);
}

export function formFields(params: Record<string, unknown>, meta: ElicitationMeta | null = elicitationMeta(params)): FormField[] {
  const schema = params.requestedSchema;
  if (schema === null || typeof schema !== 'object') return [];
  const s = schema as { properties?: unknown; required?: unknown };
  if (s.properties === null || typeof s.properties !== 'object') return [];
  const required = new Set(Array.isArray(s.required) ? s.required.filter((r): r is string => typeof r === 'string') : []);
  const secretKeys = new Set(meta?.secret ?? []);
  const fields: FormField[] = [];
  for (const [key, raw] of Object.entries(s.properties as Record<string, unknown>)) {
    const p = (raw !== null && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
    const label = text(p.title) ?? key;
    const description = text(p.description);
    let type: FormFieldType = 'string';
    let options: { value: string; label: string }[] = [];
    if (Array.isArray(p.enum)) {
      type = 'enum';
      const names = Array.isArray(p.enumNames) ? p.enumNames : [];
      options = p.enum.map((v, i) => {
        const name = names[i];
        return { value: String(v), label: typeof name === 'string' && name !== '' ? name : String(v) };
      });
    } else if (Array.isArray(p.oneOf)) {
      type = 'enum';
      options = (p.oneOf as Record<string, unknown>[]).map((o) => ({
        value: String(o?.const),
        label: text(o?.title) ?? String(o?.const),
      }));
    } else if (p.type === 'boolean' || p.type === 'number' || p.type === 'integer') {
      type = p.type;
    }
    fields.push({
      key,
      label,
      hint: description !== null && description !== '' ? description : null,
      type,
      options,
      required: required.has(key),
      secret: type === 'string' && (secretKeys.has(key) || secretLabel(label)),
    });
  }
  return fields;
}

export function needsForm(params: Record<string, unknown>): boolean {
  const meta = elicitationMeta(params);
  return meta !== null || formFields(params, meta).length > 0;
}

export interface ElicitationContext {
  /** The conversation's approval mode. */
  mode: ApprovalMode;
  /** Whether the user allowed this tool key for the conversation. */
  allowed: (key: string) => boolean;
  /** Whether the browser ask with this id is already over (its QR code was scanned). */
  askDone: (askId: string) => boolean;
}

/**
 * The answer to give an elicitation at once, or null when it waits for the user. Outside mode
 * "ask" only a named tool's permission prompt goes through unseen: a server's own confirmation
 * without a tool name (a check before something destructive) always reaches the user.
 */
export function elicitationNow(params: Record<string, unknown>, ctx: ElicitationContext): unknown {
  const meta = elicitationMeta(params);
  if (meta !== null && ctx.askDone(meta.ask)) return { ...CANCEL };
  if (needsForm(params)) return null;
  const key = toolKey(params);
  if (key === null) return null;
  if (BROWSER_ASK_TOOLS.has(key) || ctx.mode !== 'ask' || ctx.allowed(key)) return { ...ACCEPT, content: {} };
  return null;
}

// ---- Form answers ----------------------------------------------------------------------------

export const NO_CRYPTO = '这台电脑上没法加密，密码请直接在浏览器里输入';
export const TOO_LONG = '内容太长了（最多 190 个字节），请直接在浏览器里输入';
export const SECRET_MAX_BYTES = 190;
export const ENCRYPTED_PREFIX = 'virelo-enc:';

/** The answer content from the entered texts (checkbox values are "true" or "false"). */
export function formContent(fields: FormField[], values: Record<string, string>): Record<string, unknown> {
  const content: Record<string, unknown> = {};
  for (const f of fields) {
    const v = values[f.key] ?? '';
    if (f.type === 'boolean') content[f.key] = v === 'true';
    else if (f.type === 'number' || f.type === 'integer') {
      if (v.trim() !== '') content[f.key] = Number(v);
    } else if (v !== '' || f.required) content[f.key] = v;
  }
  return content;
}

function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/**
 * Replaces every non-empty secret value with "virelo-enc:" and its RSA-OAEP (SHA-256)
 * ciphertext under the tool's public key, so that the agent and the model only ever see the
 * encrypted form. Without a key in valid meta the content is returned unchanged.
 */
export async function encryptSecrets(
  content: Record<string, unknown>,
  fields: FormField[],
  meta: ElicitationMeta | null,
  subtle: SubtleCrypto | null = globalThis.crypto?.subtle ?? null,
): Promise<Record<string, unknown>> {
  if (meta === null || meta.key === null) return content;
  const secrets = fields.filter((f) => f.secret && typeof content[f.key] === 'string' && content[f.key] !== '');
  if (secrets.length === 0) return content;
  if (!subtle) throw new Error(NO_CRYPTO);
  const encoder = new TextEncoder();
  const plain = secrets.map((f) => encoder.encode(content[f.key] as string));
  if (plain.some((b) => b.length > SECRET_MAX_BYTES)) throw new Error(TOO_LONG);
  const key = await subtle.importKey('spki', base64ToBytes(meta.key), { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt']);
  const out = { ...content };
  for (let i = 0; i < secrets.length; i++) {
    const sealed = await subtle.encrypt({ name: 'RSA-OAEP' }, key, plain[i]!);
    out[secrets[i]!.key] = ENCRYPTED_PREFIX + bytesToBase64(new Uint8Array(sealed));
  }
  return out;
}

// ---- ask_user --------------------------------------------------------------------------------

export type AskUserCheck = { ok: true; questions: ChoiceQuestion[] } | { ok: false; message: string };

export const MAX_QUESTIONS = 4;
export const MIN_OPTIONS = 2;
export const MAX_OPTIONS = 6;

/** Checks the arguments of an "ask_user" call; the first broken rule gives the message. */
export function checkAskUser(args: unknown): AskUserCheck {
  const raw = args !== null && typeof args === 'object' ? (args as Record<string, unknown>).questions : undefined;
  if (!Array.isArray(raw) || raw.length === 0) return { ok: false, message: '参数不对：questions 要是一个非空数组。' };
  if (raw.length > MAX_QUESTIONS) return { ok: false, message: `一次最多问 ${MAX_QUESTIONS} 个问题，拆开问或者删掉一些。` };
  const questions: ChoiceQuestion[] = [];
  for (let n = 1; n <= raw.length; n++) {
    const item = (raw[n - 1] !== null && typeof raw[n - 1] === 'object' ? raw[n - 1] : {}) as Record<string, unknown>;
    const q = cut((text(item.question) ?? '').trim(), 300);
    if (q === '') return { ok: false, message: `第 ${n} 个问题没写 question。` };
    const opts = item.options;
    if (!Array.isArray(opts) || opts.length < MIN_OPTIONS) return { ok: false, message: `「${q}」至少要有 ${MIN_OPTIONS} 个选项。` };
    if (opts.length > MAX_OPTIONS) return { ok: false, message: `「${q}」的选项太多了，最多 ${MAX_OPTIONS} 个。` };
    const options: ChoiceQuestion['options'] = [];
    const labels = new Set<string>();
    for (const o of opts) {
      const rec = (o !== null && typeof o === 'object' ? o : {}) as Record<string, unknown>;
      const label = cut((typeof o === 'string' ? o : (text(rec.label) ?? '')).trim(), 80);
      if (label === '') return { ok: false, message: `「${q}」有个选项没写 label。` };
      if (labels.has(label)) return { ok: false, message: `「${q}」有两个选项都叫「${label}」。` };
      labels.add(label);
      const description = cut((typeof o === 'string' ? '' : (text(rec.description) ?? '')).trim(), 200);
      options.push({ label, description: description === '' ? null : description });
    }
    const header = cut((text(item.header) ?? '').trim(), 12);
    questions.push({ question: q, header: header === '' ? null : header, multiple: item.multiple === true, options });
  }
  return { ok: true, questions };
}

/** The choice of one question: picked labels in option order, then the 其他 text. */
export function choiceOf(question: ChoiceQuestion, pick: ChoicePick): string {
  const parts = question.options.filter((_o, i) => pick.picks.includes(i)).map((o) => o.label);
  if (pick.other.trim() !== '') parts.push(`${OTHER}：${pick.other.trim()}`);
  return parts.length === 0 ? NOTHING_PICKED : parts.join('、');
}

/** The answer text of a choice card. */
export function choiceText(questions: ChoiceQuestion[], picks: ChoicePick[]): string {
  const many = questions.length > 1;
  const lines = questions.map((q, i) => {
    const pick = picks[i] ?? { picks: [], other: '' };
    return `${many ? `${i + 1}. ` : ''}${q.header ?? q.question}：${choiceOf(q, pick)}`;
  });
  return `${CHOICE_HEAD}\n${lines.join('\n')}`;
}

/** Whether a question of a choice card is answered: a pick or a non-blank 其他 text. */
export function answered(pick: ChoicePick): boolean {
  return pick.picks.length > 0 || pick.other.trim() !== '';
}

/**
 * Reads a free-text answer (from a phone) against one question: option numbers ("1,3", "13"
 * for options 1 and 3 when there are at most 9) become picks, anything else is the 其他 text.
 */
export function typedAnswer(input: string, optionCount: number): ChoicePick {
  const t = input.trim();
  if (t === '') return { picks: [], other: '' };
  if (/^[0-9\s,，、;；和及]+$/.test(t)) {
    let numbers = t.split(/[^0-9]+/).filter((s) => s !== '');
    if (numbers.length === 1 && numbers[0]!.length >= 2 && optionCount <= 9) numbers = numbers[0]!.split('');
    const values = numbers.map(Number);
    if (values.length > 0 && values.every((v) => v >= 1 && v <= optionCount)) {
      return { picks: [...new Set(values)].sort((a, b) => a - b).map((v) => v - 1), other: '' };
    }
  }
  return { picks: [], other: t };
}

export type ChoiceResultLine = { kind: 'skip'; text: string } | { kind: 'scheduled'; text: string } | { kind: 'choice'; lead: string; text: string };

/** The line a finished "ask_user" call shows in the transcript, or null when it shows none. */
export function choiceResultLine(item: DynamicToolCallItem): ChoiceResultLine | null {
  if (item.tool !== 'ask_user' || item.success === false) return null;
  const answer = item.contentItems?.find((c) => typeof c.text === 'string')?.text;
  if (answer === undefined || answer === '') return null;
  if (answer === SKIP_TEXT) return { kind: 'skip', text: '跳过了这个问题，让助手自己拿主意' };
  if (answer === SCHEDULED_TEXT) return { kind: 'scheduled', text: '定时运行时没人在，助手自己拿了主意' };
  const rest = answer.startsWith(`${CHOICE_HEAD}\n`) ? answer.slice(CHOICE_HEAD.length + 1) : answer;
  return { kind: 'choice', lead: '你选了', text: rest };
}

// ---- Nobody there ----------------------------------------------------------------------------

export type Settlement = { result: unknown } | { error: string };

/** How an ask is settled when nobody is there to answer it (a stopped scheduled run). */
export function declineAnswer(ask: Pick<AskRecord, 'method' | 'params'>): Settlement {
  switch (ask.method) {
    case 'item/tool/requestUserInput':
      return { error: '定时运行时没人回答' };
    case 'item/tool/call':
      return ask.params.tool === 'publish_web'
        ? { result: toolResult('这一轮停下了，没有发布。', false) }
        : { result: toolResult(SCHEDULED_TEXT, false) };
    case 'mcpServer/elicitation/request':
      return { result: { ...DECLINE } };
    case 'item/permissions/requestApproval':
      return { result: { permissions: {}, scope: 'turn' } };
    case 'execCommandApproval':
    case 'applyPatchApproval':
      return { result: { decision: { denied: { rejection: '定时运行时没人确认' } } } };
    default:
      return { result: { decision: 'decline' } };
  }
}
