// A scripted agent behind the fake shell, for the assistant store's tests: it answers the
// assistant commands, reads the lines the page writes through `assistant_send`, answers requests
// from a table per method (or holds them), and plays notifications and server requests back as
// "assistant://message" lines.
import type { AssistantStatus } from '../src/assistant/api.ts';
import { fakeBridge, type FakeBridge } from './fake-bridge.ts';

type Json = Record<string, unknown>;
export type Handler = (params: Json) => unknown;

export interface SentRequest {
  id: number;
  method: string;
  params: Json;
}

interface Held {
  request: SentRequest;
  resolve: (result: unknown) => void;
  reject: (message: string) => void;
}

export function status(over: Partial<AssistantStatus> = {}): AssistantStatus {
  return {
    running: false,
    binary_version: '0.177.3',
    binary_error: null,
    node_path: '/usr/bin/node',
    mcp_playwright: true,
    mcp_computer_use: false,
    mcp_imagegen: false,
    computer: {
      enabled: true,
      full_tools: true,
      pointer: true,
      real_browser: true,
      allowed_apps: [],
      blocked_apps: [],
      confirm_destructive: false,
    },
    instructions: '用中文回答。',
    codex_home: '/home/u/.virelo/codex',
    default_cwd: '/home/u/Virelo',
    base_url: 'http://127.0.0.1:9/v1',
    model: 'gpt-6.1-sol',
    cwd: '',
    has_key: true,
    managed: true,
    managed_available: true,
    projects: [],
    ...over,
  };
}

export class FakeAgent {
  readonly fake: FakeBridge;
  readonly requests: SentRequest[] = [];
  readonly answers: Json[] = [];
  readonly notifications: Json[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly holding = new Set<string>();
  readonly held: Held[] = [];
  private threadSeq = 0;
  private turnSeq = 0;

  constructor(st: AssistantStatus = status()) {
    this.fake = fakeBridge();
    this.fake
      .answer('assistant_status', () => st)
      .answer('assistant_start', null)
      .answer('assistant_stop', null)
      .answer('collect_page_garbage', null)
      .answer('assistant_list_models', [])
      .fail('assistant_pricing', 'no pricing')
      .fail('assistant_title', 'not managed')
      .answer('assistant_set_config', false)
      .answer('assistant_send', (args: unknown) => {
        this.onLine((args as { line: string }).line);
        return null;
      });
    this.on('initialize', () => ({ userAgent: 'codex' }));
    this.on('thread/list', () => ({ data: [] }));
    this.on('model/list', () => ({ data: [] }));
    this.on('thread/start', () => ({ thread: { id: `thr-${++this.threadSeq}` } }));
    this.on('turn/start', () => ({ turn: { id: `turn-${++this.turnSeq}` } }));
    this.on('turn/steer', () => ({}));
    this.on('turn/interrupt', () => ({}));
    this.on('thread/name/set', () => ({}));
    this.on('thread/archive', () => ({}));
    this.on('thread/delete', () => ({}));
    this.on('thread/compact/start', () => ({}));
    this.on('thread/resume', (p) => ({ thread: { id: p.threadId, cwd: '/w', turns: [] } }));
  }

  /** Answers `method` with what the handler returns; a thrown text becomes an error response. */
  on(method: string, handler: Handler): this {
    this.holding.delete(method);
    this.handlers.set(method, handler);
    return this;
  }

  /** Leaves requests of `method` unanswered; settle them through `held`. */
  hold(method: string): this {
    this.holding.add(method);
    return this;
  }

  take(method: string): Held {
    const at = this.held.findIndex((h) => h.request.method === method);
    if (at < 0) throw new Error(`no held ${method}`);
    return this.held.splice(at, 1)[0]!;
  }

  sent(method: string): SentRequest[] {
    return this.requests.filter((r) => r.method === method);
  }

  /** Plays one line to the page. */
  line(msg: unknown): void {
    this.fake.emit('assistant://message', JSON.stringify(msg));
  }

  notify(method: string, params: Json): void {
    this.line({ method, params });
  }

  /** Plays a server request; resolves with the page's answer ({result} or {error}). */
  async serverRequest(id: unknown, method: string, params: Json): Promise<Json> {
    const before = this.answers.length;
    this.line({ id, method, params });
    for (let i = 0; i < 200; i++) {
      const hit = this.answers.slice(before).find((a) => JSON.stringify(a.id) === JSON.stringify(id));
      if (hit) return hit;
      await new Promise((r) => setTimeout(r, 0));
    }
    throw new Error(`no answer to ${method}`);
  }

  /** The answer to a server request, once the page has written it. */
  answerTo(id: unknown): Json | undefined {
    return this.answers.find((a) => JSON.stringify(a.id) === JSON.stringify(id));
  }

  exit(code: number | null): void {
    this.fake.emit('assistant://exit', code);
  }

  private onLine(line: string): void {
    const msg = JSON.parse(line) as Json;
    if (typeof msg.method === 'string' && typeof msg.id === 'number') {
      const request: SentRequest = { id: msg.id, method: msg.method, params: (msg.params ?? {}) as Json };
      this.requests.push(request);
      const respond = (body: Json) => setTimeout(() => this.line({ id: request.id, ...body }), 0);
      const resolve = (result: unknown) => respond({ result });
      const reject = (message: string) => respond({ error: { code: -32000, message } });
      if (this.holding.has(request.method)) {
        this.held.push({ request, resolve, reject });
        return;
      }
      const handler = this.handlers.get(request.method);
      if (!handler) {
        reject(`unknown method ${request.method}`);
        return;
      }
      try {
        Promise.resolve(handler(request.params)).then(resolve, (e: unknown) => reject(String(e)));
      } catch (e) {
        reject(e instanceof Error ? e.message : String(e));
      }
    } else if (typeof msg.method === 'string') {
      this.notifications.push(msg);
    } else {
      this.answers.push(msg);
    }
  }
}

/** Lets pending promise chains and zero-delay timers run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
