#!/usr/bin/env node
// The live-frame wrapper: runs an MCP server (the command after "--") and relays its stdio
// line by line. After each tool call it stores a screenshot in the frames file's folder and
// appends one frame line to the frames file, so the application can show what the agent is
// doing. It also offers the scan tool: the user scans a QR code shown in the browser or on
// the desktop, announced by "qr" and "qr-done" lines.
//
//   node proxy.mjs --kind browser|desktop --frames <events.jsonl> -- <script.js or program> [args...]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

function parseArgs(argv) {
  const out = { kind: 'browser', frames: null, command: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--') { out.command = argv.slice(i + 1); break; }
    if (argv[i] === '--kind') out.kind = argv[++i] === 'desktop' ? 'desktop' : 'browser';
    else if (argv[i] === '--frames') out.frames = argv[++i];
  }
  return out;
}

const opts = parseArgs(process.argv.slice(2));
if (!opts.frames || opts.command.length === 0) {
  process.stderr.write('proxy.mjs: usage: --kind browser|desktop --frames <file> -- <command> [args...]\n');
  process.exit(2);
}
const liveDir = dirname(opts.frames);
const SCREENSHOT_TOOL = opts.kind === 'browser' ? 'browser_take_screenshot' : 'screenshot';
const SCAN_TOOL = opts.kind === 'browser' ? 'browser_ask_user_scan' : 'ask_user_scan';

// The agent's configuration names the server's script after "--" (the command itself is this
// Node.js), so a script runs with the same Node.js; anything else runs as a program.
const script = /\.(c|m)?js$/.test(opts.command[0]);
const program = script ? process.execPath : opts.command[0];
const programArgs = script ? opts.command : opts.command.slice(1);
const child = spawn(program, programArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
child.on('error', (err) => {
  process.stderr.write(`proxy.mjs: cannot start ${opts.command[0]}: ${err.message}\n`);
  process.exit(1);
});
process.on('SIGTERM', () => child.kill('SIGTERM'));

const toClient = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const toServer = (msg) => child.stdin.write(JSON.stringify(msg) + '\n');

// Client requests whose answers we watch: id → {name, thread, item}.
const toolCalls = new Map();
// Our own requests to the server: id → resolve.
const ownRequests = new Map();
// Our requests to the client (elicitations): id → resolve.
const clientRequests = new Map();
let ownSeq = 0;
let lastPage = { url: '', title: '' };

function appendLine(value) {
  try {
    mkdirSync(liveDir, { recursive: true });
    appendFileSync(opts.frames, JSON.stringify(value) + '\n');
  } catch (err) {
    process.stderr.write(`proxy.mjs: cannot append to ${opts.frames}: ${err.message}\n`);
  }
}

// The conversation and tool-call item, from the request's _meta (the agent names them there;
// keys differ between versions, so any thread or call id member is taken, also inside a JSON
// text), else from the environment.
function findMeta(value, wanted, depth = 0) {
  if (depth > 4 || value == null) return '';
  if (typeof value === 'string') {
    if (!value.startsWith('{')) return '';
    try { return findMeta(JSON.parse(value), wanted, depth + 1); } catch { return ''; }
  }
  if (typeof value !== 'object') return '';
  for (const [key, v] of Object.entries(value)) {
    if (wanted.test(key) && typeof v === 'string' && v) return v;
  }
  for (const v of Object.values(value)) {
    const found = findMeta(v, wanted, depth + 1);
    if (found) return found;
  }
  return '';
}
const THREAD_KEY = /^(codex[_/-]?)?(thread|conversation)[_-]?id$/i;
const ITEM_KEY = /^(codex[_/-]?)?(call|tool[_-]?call)[_-]?id$/i;

function pageOf(result) {
  const text = (result?.content || []).filter((c) => c?.type === 'text').map((c) => c.text).join('\n');
  const url = /Page URL:\s*(\S+)/.exec(text)?.[1];
  const title = /Page Title:\s*(.*)/.exec(text)?.[1]?.trim();
  if (url) lastPage = { url, title: title || '' };
  return lastPage;
}

function imageOf(result) {
  return (result?.content || []).find((c) => c?.type === 'image' && typeof c.data === 'string' && c.data);
}

function storeImage(image) {
  const ext = image.mimeType === 'image/jpeg' ? 'jpg' : 'png';
  const file = join(liveDir, `frame-${Date.now()}-${randomBytes(4).toString('hex')}.${ext}`);
  mkdirSync(liveDir, { recursive: true });
  writeFileSync(file, Buffer.from(image.data, 'base64'));
  return file;
}

function askServer(method, params) {
  const id = `virelo-live-${++ownSeq}`;
  return new Promise((resolve) => {
    ownRequests.set(id, resolve);
    toServer({ jsonrpc: '2.0', id, method, params });
  });
}

async function screenshot() {
  const answer = await askServer('tools/call', { name: SCREENSHOT_TOOL, arguments: {} });
  const image = imageOf(answer.result);
  return image ? storeImage(image) : null;
}

async function afterToolCall(call, message) {
  if (!call.thread) return;
  try {
    const page = opts.kind === 'browser' ? pageOf(message.result) : { url: '', title: '' };
    const closed = opts.kind === 'browser' && call.name === 'browser_close';
    if (closed) {
      appendLine({ thread: call.thread, item: call.item, kind: opts.kind, closed: true });
      return;
    }
    const own = imageOf(message.result);
    const path = own ? storeImage(own) : await screenshot();
    if (!path) return;
    appendLine({ thread: call.thread, item: call.item, kind: opts.kind, path, url: page.url, title: page.title });
  } catch (err) {
    process.stderr.write(`proxy.mjs: no frame: ${err.message}\n`);
  }
}

// The scan tool: a screenshot of the code, a "qr" line, an elicitation for the user, and
// "qr-done" once the user answered.
async function scan(id, params, call) {
  const ask = randomBytes(6).toString('hex');
  const message = typeof params?.arguments?.message === 'string' && params.arguments.message
    ? params.arguments.message : '请用手机扫描画面里的二维码';
  const path = await screenshot();
  const page = lastPage;
  if (call.thread && path) appendLine({ type: 'qr', thread: call.thread, item: call.item, kind: opts.kind, ask, path, message, url: page.url, title: page.title });
  const elicitId = `virelo-ask-${ask}`;
  const meta = { 'virelo/kind': 'qr', 'virelo/ask': ask, 'virelo/qr': path || '', 'virelo/url': page.url, 'virelo/title': page.title };
  const answer = await new Promise((resolve) => {
    clientRequests.set(elicitId, resolve);
    toClient({ jsonrpc: '2.0', id: elicitId, method: 'elicitation/create', params: {
      message, requestedSchema: { type: 'object', properties: {} }, _meta: meta,
    } });
  });
  if (call.thread) appendLine({ type: 'qr-done', thread: call.thread, ask });
  const action = answer?.result?.action || 'cancel';
  toClient({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: action === 'accept' ? '用户已扫码' : '用户没有扫码' }] } });
}

const SCAN_DEFINITION = {
  name: SCAN_TOOL,
  description: 'Ask the user to scan the QR code now shown on screen with their phone; waits until they are done.',
  inputSchema: { type: 'object', properties: { message: { type: 'string', description: 'what the user should scan and why' } } },
};

createInterface({ input: process.stdin }).on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { child.stdin.write(line + '\n'); return; }
  if (msg && msg.id !== undefined && clientRequests.has(msg.id) && !msg.method) {
    const resolve = clientRequests.get(msg.id);
    clientRequests.delete(msg.id);
    resolve(msg);
    return;
  }
  if (msg?.method === 'tools/call') {
    const meta = msg.params?._meta;
    const call = {
      name: msg.params?.name || '',
      thread: findMeta(meta, THREAD_KEY) || process.env.CODEX_THREAD_ID || '',
      // The agent's item for a tool call carries the call id; its "itemId" is the model's own.
      item: (typeof meta?.callId === 'string' && meta.callId) || findMeta(meta, ITEM_KEY) || '',
    };
    if (call.name === SCAN_TOOL) { scan(msg.id, msg.params, call); return; }
    toolCalls.set(msg.id, call);
  }
  child.stdin.write(line + '\n');
}).on('close', () => child.stdin.end());

createInterface({ input: child.stdout }).on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { process.stdout.write(line + '\n'); return; }
  if (msg && msg.id !== undefined && ownRequests.has(msg.id) && !msg.method) {
    const resolve = ownRequests.get(msg.id);
    ownRequests.delete(msg.id);
    resolve(msg);
    return;
  }
  // The wrapped server's tool list gains the scan tool.
  if (msg?.result && Array.isArray(msg.result.tools) && !msg.result.tools.some((t) => t.name === SCAN_TOOL)) {
    msg.result.tools.push(SCAN_DEFINITION);
    line = JSON.stringify(msg);
  }
  process.stdout.write(line + '\n');
  if (msg && msg.id !== undefined && toolCalls.has(msg.id) && !msg.method) {
    const call = toolCalls.get(msg.id);
    toolCalls.delete(msg.id);
    afterToolCall(call, msg);
  }
});
