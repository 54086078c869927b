// The pieces of the contract test: the real agent (`codex app-server` of the pinned package) run
// as the native side runs it, a page interface that relays its lines exactly as the shell does
// ("assistant://message" per line, `assistant_send` to its standard input), the test model
// service on loopback, and a check of every line the front end writes against the JSON schema
// the agent itself generates for its protocol.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import Ajv, { type ValidateFunction } from 'ajv';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const CODEX = path.join(
  ROOT,
  'testbed/engine/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex',
);

/**
 * A fresh folder for one run, inside the build tree: the agent's sandboxed commands fail when
 * its home or TMPDIR lie in the system temporary directory.
 */
export function runBase(): string {
  const build = process.env.VIRELO_BUILD ?? path.join(ROOT, 'build');
  const parent = path.join(build, 'assistant-contract');
  fs.mkdirSync(parent, { recursive: true });
  return fs.mkdtempSync(path.join(parent, 'run-'));
}

// ---- Schema ----------------------------------------------------------------------------------

type Json = Record<string, unknown>;

/**
 * The agent's schemas leave objects open; a member the agent does not know would pass unseen.
 * Closing every plain object schema (one with `properties` and no composition beside them)
 * makes an unknown or misspelt member fail the check.
 */
function closeObjects(node: unknown): void {
  if (Array.isArray(node)) {
    for (const n of node) closeObjects(n);
    return;
  }
  if (node === null || typeof node !== 'object') return;
  const o = node as Json;
  const composed = 'allOf' in o || 'anyOf' in o || 'oneOf' in o || '$ref' in o;
  if (o.properties && typeof o.properties === 'object' && !composed && !('additionalProperties' in o)) {
    o.additionalProperties = false;
  }
  for (const v of Object.values(o)) closeObjects(v);
}

export interface Violation {
  line: string;
  errors: string;
}

export class ProtocolSchema {
  private readonly requests = new Map<string, ValidateFunction>();
  private readonly notifications = new Map<string, ValidateFunction>();
  private readonly answers = new Map<string, ValidateFunction>();

  constructor(dir: string) {
    const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
    const load = (name: string): Json => {
      const schema = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8')) as Json;
      closeObjects(schema);
      return schema;
    };
    const byMethod = (file: string, into: Map<string, ValidateFunction>) => {
      const schema = load(file);
      for (const variant of schema.oneOf as Json[]) {
        const props = variant.properties as Json;
        const method = ((props.method as Json).enum as string[])[0]!;
        into.set(method, ajv.compile({ ...variant, definitions: schema.definitions }));
      }
    };
    byMethod('ClientRequest.json', this.requests);
    byMethod('ClientNotification.json', this.notifications);
    // The answer to a server request follows the schema named after its params: FooParams gives
    // FooResponse.json.
    const server = load('ServerRequest.json');
    for (const variant of server.oneOf as Json[]) {
      const props = variant.properties as Json;
      const method = ((props.method as Json).enum as string[])[0]!;
      const ref = String((props.params as Json).$ref ?? '');
      const file = `${ref.replace('#/definitions/', '').replace(/Params$/, 'Response')}.json`;
      if (fs.existsSync(path.join(dir, file))) this.answers.set(method, ajv.compile(load(file)));
    }
  }

  static generate(codex: string, dir: string): ProtocolSchema {
    const out = spawnSync(codex, ['app-server', 'generate-json-schema', '--experimental', '--out', dir], {
      encoding: 'utf8',
      timeout: 60_000,
    });
    if (out.status !== 0) throw new Error(`generate-json-schema failed: ${out.stderr}`);
    return new ProtocolSchema(dir);
  }

  knowsRequest(method: string): boolean {
    return this.requests.has(method);
  }

  /** Errors of one message the front end writes, or null when it is valid. */
  check(msg: Json, serverMethods: Map<string, string>): string | null {
    const method = typeof msg.method === 'string' ? msg.method : null;
    const hasId = msg.id !== undefined && msg.id !== null;
    let validate: ValidateFunction | undefined;
    let target: unknown = msg;
    if (method !== null && hasId) validate = this.requests.get(method);
    else if (method !== null) validate = this.notifications.get(method);
    else {
      const asked = serverMethods.get(JSON.stringify(msg.id));
      if (asked === undefined) return `answer to an unknown server request ${JSON.stringify(msg.id)}`;
      if ('error' in msg) return null; // a JSON-RPC error: {code, message}, no schema of its own
      validate = this.answers.get(asked);
      target = msg.result;
      if (!validate) return null;
    }
    if (!validate) return `no such method in the agent's protocol: ${method}`;
    if (validate(target)) return null;
    return JSON.stringify(validate.errors);
  }
}

// ---- The agent behind a page interface -------------------------------------------------------

interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface AgentShimOptions {
  codex: string;
  home: string;
  tmp: string;
  workspace: string;
  apiKey: string;
  schema: ProtocolSchema;
  /** Answers of the other commands the page calls (`assistant_status` and the like). */
  commands?: Record<string, (args: Json) => unknown>;
}

/**
 * Stands where the native shell stands: `assistant_start` runs the agent, `assistant_send`
 * writes a line to it, every line it prints is delivered as "assistant://message", its end as
 * "assistant://exit". Every line the page writes is checked against the agent's schema first.
 */
export class AgentShim {
  readonly sent: Json[] = [];
  readonly received: Json[] = [];
  readonly violations: Violation[] = [];
  readonly stderr: string[] = [];
  private child: ChildProcess | null = null;
  private sink: ((e: ShellEvent) => void) | null = null;
  private readonly listeners = new Map<string, number>();
  private readonly serverMethods = new Map<string, string>();
  private nextId = 1;
  private nextEvent = 1;

  constructor(private readonly opts: AgentShimOptions) {}

  install(): void {
    Object.defineProperty(globalThis, 'window', { value: globalThis, configurable: true, writable: true });
    const ipc = {
      label: 'main',
      invoke: (cmd: string, args?: unknown) => this.invoke(cmd, (args ?? {}) as Json),
      setEventSink: (fn: ((e: ShellEvent) => void) | null) => {
        this.sink = fn;
      },
    };
    Object.defineProperty(globalThis, '__VIRELO_IPC__', { value: ipc, configurable: true, writable: true });
  }

  private deliver(event: string, payload: unknown): void {
    if (!this.listeners.has(event)) return;
    this.sink?.({ event, id: this.nextEvent++, payload });
  }

  private async invoke(cmd: string, args: Json): Promise<unknown> {
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = this.nextId++;
        this.listeners.set(String(args.event), id);
        return id;
      }
      case 'plugin:event|unlisten':
        if (this.listeners.get(String(args.event)) === args.eventId) this.listeners.delete(String(args.event));
        return null;
      case 'assistant_start':
        this.start();
        return null;
      case 'assistant_send':
        return this.send(String(args.line));
      case 'assistant_stop':
        await this.stop();
        return null;
    }
    const answer = this.opts.commands?.[cmd];
    if (answer) return answer(args);
    throw `Command ${cmd} not found`;
  }

  private start(): void {
    if (this.child) return;
    const env: NodeJS.ProcessEnv = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: this.opts.home,
      CODEX_HOME: this.opts.home,
      TMPDIR: this.opts.tmp,
      QEL_API_KEY: this.opts.apiKey,
      RUST_LOG: 'warn',
    };
    const child = spawn(this.opts.codex, ['app-server'], { cwd: this.opts.workspace, env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child = child;
    readline.createInterface({ input: child.stdout! }).on('line', (line) => {
      if (line.trim() === '') return;
      try {
        const msg = JSON.parse(line) as Json;
        this.received.push(msg);
        if (typeof msg.method === 'string' && msg.id !== undefined && msg.id !== null) {
          this.serverMethods.set(JSON.stringify(msg.id), msg.method);
        }
      } catch {
        // Relayed as it is: the client drops what does not parse.
      }
      this.deliver('assistant://message', line);
    });
    readline.createInterface({ input: child.stderr! }).on('line', (line) => this.stderr.push(line));
    child.on('exit', (code) => {
      if (this.child !== child) return;
      this.child = null;
      this.deliver('assistant://exit', code);
    });
  }

  private send(line: string): Promise<null> {
    const child = this.child;
    if (!child || !child.stdin) return Promise.reject('助手未在运行');
    const msg = JSON.parse(line) as Json;
    this.sent.push(msg);
    const errors = this.opts.schema.check(msg, this.serverMethods);
    if (errors !== null) this.violations.push({ line, errors });
    return new Promise((resolve, reject) => {
      child.stdin!.write(`${line}\n`, (err) => (err ? reject('写入助手进程失败') : resolve(null)));
    });
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child) return;
    // A stop emits no exit event, as the native side does.
    this.child = null;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
  }
}

// ---- The test model service ------------------------------------------------------------------

export interface ModelService {
  base: string;
  root: string;
  child: ChildProcess;
  script(queues: unknown): Promise<void>;
  log(): Promise<Json[]>;
  close(): Promise<void>;
}

export async function startModelService(): Promise<ModelService> {
  const child = spawn(process.execPath, [path.join(ROOT, 'testbed/model/server.js'), '--exit-with-stdin'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const first = await new Promise<string>((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout! });
    rl.once('line', (l) => resolve(l));
    child.once('exit', (code) => reject(new Error(`test model service ended with ${code}`)));
  });
  const { base, root } = JSON.parse(first) as { base: string; root: string };
  return {
    base,
    root,
    child,
    async script(queues) {
      const res = await fetch(`${root}/__scripts`, { method: 'POST', body: JSON.stringify(queues) });
      if (!res.ok) throw new Error(`scripts refused: ${res.status} ${await res.text()}`);
    },
    async log() {
      const text = await (await fetch(`${root}/__log`)).text();
      return text
        .split('\n')
        .filter((l) => l.trim() !== '')
        .map((l) => JSON.parse(l) as Json);
    },
    async close() {
      const gone = new Promise((r) => child.once('exit', r));
      child.stdin?.end();
      child.kill('SIGTERM');
      await gone;
    },
  };
}

/** The agent's configuration for a test run: our endpoint, and nothing that reaches outside. */
export function writeAgentConfig(home: string, base: string, model: string): void {
  const q = (s: string) => JSON.stringify(s);
  const text = [
    '# Written by the contract test.',
    `model = ${q(model)}`,
    'model_provider = "qel"',
    'check_for_update_on_startup = false',
    '',
    '[model_providers.qel]',
    'name = "QEL"',
    `base_url = ${q(base)}`,
    'wire_api = "responses"',
    'env_key = "QEL_API_KEY"',
    '',
    '[features]',
    'goals = true',
    'plugins = false',
    'remote_plugin = false',
    'apps = false',
    '',
    '[analytics]',
    'enabled = false',
    '',
  ].join('\n');
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(home, 'config.toml'), text);
}
