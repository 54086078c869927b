#!/usr/bin/env node
// Local stand-in for the model service: "/v1/responses" (JSON titles, streamed turns),
// "/v1/models", "/v1/pricing" and "/v1/images/generations". Listens on loopback only and prints
// one JSON line first: {"port", "base"}. See README.md for scripts, controls and the log.
import http from 'node:http';
import { RequestLog } from '../backend/lib/log.js';
import { readBody, sendJson } from '../backend/lib/respond.js';
import { bandsPng, claimedPng, solidPng } from './lib/png.js';
import { defaultTurn, titleAnswer, turnEvents } from './lib/turns.js';

const MAX_BODY = 16 << 20;
const PATHS = ['/v1/responses', '/v1/models', '/v1/pricing', '/v1/images/generations'];
const SCRIPT_KEYS = new Set(['status', 'json', 'text', 'headers', 'head_delay_ms', 'chunks', 'events', 'turn', 'cut', 'cut_after', 'times', 'event_delay_ms', 'image']);

const DEFAULT_MODELS = ['gpt-6.1-sol', 'gpt-6-luna', 'gpt-6-mini', 'gpt-image-2', 'whisper-1', 'text-embedding-3-small'];
export const DEFAULT_PRICING = {
  markup: 1.2,
  models: {
    'gpt-6.1-sol': { input: 8, cached_input: 0.8, output: 32 },
    'gpt-6-luna': { input: 2, cached_input: 0.2, output: 8 },
    'gpt-6-mini': { input: 0.5, cached_input: 0.05, output: 2 },
  },
  default_price: { input: 8, cached_input: 0.8, output: 32 },
};

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 0, log: null, exitWithStdin: false, key: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--host') opts.host = next();
    else if (a === '--log') opts.log = next();
    else if (a === '--key') opts.key = next();
    else if (a === '--exit-with-stdin') opts.exitWithStdin = true;
    else if (a === '--help') {
      process.stdout.write('usage: node server.js [--port N] [--host 127.0.0.1|localhost|::1] [--log FILE] [--key KEY] [--exit-with-stdin]\n');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
  if (!['127.0.0.1', 'localhost', '::1'].includes(opts.host)) throw new Error('--host must be a loopback address');
  return opts;
}

// Per path, a queue of scripted answers; each is used by one request (or "times" requests),
// then the next one; with none queued the path gives its default answer.
class Scripts {
  constructor() {
    this.byPath = new Map();
  }

  static check(path, list) {
    if (!path.startsWith('/')) throw new Error(`script path must start with "/": ${path}`);
    const items = Array.isArray(list) ? list : [list];
    for (const s of items) {
      if (s === null || typeof s !== 'object' || Array.isArray(s)) throw new Error(`script for ${path} must be an object`);
      for (const key of Object.keys(s)) if (!SCRIPT_KEYS.has(key)) throw new Error(`unknown script member ${key}`);
    }
    return items.map((s) => ({ ...s }));
  }

  set(spec, append) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw new Error('scripts must be an object');
    const next = append ? new Map(this.byPath) : new Map();
    for (const [path, list] of Object.entries(spec)) {
      const items = Scripts.check(path, list);
      next.set(path, append ? [...(next.get(path) || []), ...items] : items);
    }
    this.byPath = next;
  }

  take(path) {
    const queue = this.byPath.get(path);
    if (!queue || queue.length === 0) return null;
    const s = queue[0];
    if (typeof s.times === 'number' && s.times > 1) s.times -= 1;
    else queue.shift();
    return s;
  }

  toJSON() {
    return Object.fromEntries(this.byPath);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends events as server-sent events; "cut_after" N closes the connection after N of them.
async function sendEvents(res, events, script) {
  res.writeHead(script.status || 200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...(script.headers || {}) });
  // The head goes out before the first event, so a pause before it is silence after the head.
  res.flushHeaders();
  let sent = 0;
  for (const e of events) {
    if (typeof script.cut_after === 'number' && sent >= script.cut_after) {
      res.socket.destroy();
      return false;
    }
    const { delay_ms: delay, ...event } = e;
    const wait = delay ?? script.event_delay_ms ?? 0;
    if (wait > 0) await sleep(wait);
    if (res.destroyed) return false;
    res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
    sent += 1;
  }
  res.end();
  return true;
}

// image: {width, height, bands: [[r,g,b], …] (left to right; one flat colour by default),
// claim: true (a header of that size over almost no data)}.
function imagePng(image) {
  const width = Number(image.width ?? 64);
  const height = Number(image.height ?? 64);
  if (image.claim) return claimedPng(width, height);
  if (Array.isArray(image.bands) && image.bands.length) return bandsPng(width, height, image.bands);
  return solidPng(width, height);
}

function defaultAnswer(state, path, req, res, json, body) {
  switch (path) {
    case '/v1/responses':
      if (!json || typeof json !== 'object') return sendJson(res, 400, { error: { message: 'JSON body expected' } });
      if (json.stream === true) return sendEvents(res, turnEvents(defaultTurn(json), { requestBytes: body.length }), {});
      return sendJson(res, 200, titleAnswer(json));
    case '/v1/models':
      return sendJson(res, 200, { object: 'list', data: DEFAULT_MODELS.map((id) => ({ id, object: 'model', owned_by: 'testbed' })) });
    case '/v1/pricing':
      return sendJson(res, 200, DEFAULT_PRICING);
    case '/v1/images/generations':
      return sendJson(res, 200, { created: Math.floor(Date.now() / 1000), data: [{ b64_json: state.png.toString('base64') }] });
    default:
      return sendJson(res, 404, { error: { message: 'not found' } });
  }
}

async function play(state, script, req, res, json, body) {
  if (script.head_delay_ms) await sleep(Number(script.head_delay_ms));
  if (script.cut === true) {
    req.socket.destroy();
    return;
  }
  if (script.image) {
    const b64 = imagePng(script.image).toString('base64');
    return sendJson(res, script.status ?? 200, { created: Math.floor(Date.now() / 1000), data: [{ b64_json: b64 }] }, script.headers || {});
  }
  if (script.turn || script.events) {
    const events = script.events || turnEvents(script.turn, { requestBytes: body.length });
    return sendEvents(res, events, script);
  }
  if (script.chunks) {
    res.writeHead(script.status || 200, { 'Content-Type': 'application/octet-stream', ...(script.headers || {}) });
    res.flushHeaders();
    for (const [i, c] of script.chunks.entries()) {
      if (typeof script.cut_after === 'number' && i >= script.cut_after) {
        res.socket.destroy();
        return;
      }
      const piece = typeof c === 'string' ? { data: c } : c;
      if (piece.delay_ms) await sleep(piece.delay_ms);
      if (res.destroyed) return;
      res.write(piece.data);
    }
    res.end();
    return;
  }
  if (script.status !== undefined || script.json !== undefined || script.text !== undefined) {
    const status = script.status ?? 200;
    const headers = script.headers || {};
    if (script.json !== undefined) return sendJson(res, status, script.json, headers);
    const text = String(script.text ?? '');
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text), ...headers });
    res.end(text);
    return;
  }
  return defaultAnswer(state, new URL(req.url, 'http://127.0.0.1').pathname, req, res, json, body);
}

function control(state, path, req, res, url, json) {
  if (req.method === 'GET' && path === '/__log') {
    const since = Number(url.searchParams.get('since') || 0);
    const text = state.log.lines(Number.isFinite(since) ? since : 0);
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson', 'Content-Length': Buffer.byteLength(text) });
    return res.end(text);
  }
  if (req.method === 'GET' && path === '/__scripts') return sendJson(res, 200, state.scripts.toJSON());
  if (req.method === 'POST' && path === '/__scripts') {
    try {
      state.scripts.set(json ?? {}, url.searchParams.get('append') === '1');
    } catch (e) {
      return sendJson(res, 400, { message: e.message });
    }
    return sendJson(res, 200, state.scripts.toJSON());
  }
  if (req.method === 'POST' && path === '/__reset') {
    state.log.clear();
    state.scripts.set({});
    return sendJson(res, 200, { ok: true });
  }
  if (req.method === 'GET' && path === '/__state') return sendJson(res, 200, state.startLine);
  return sendJson(res, 404, { message: 'no such control' });
}

async function handle(state, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const body = await readBody(req, MAX_BODY);
  let json;
  if (body.length > 0) {
    try {
      json = JSON.parse(body.toString('utf8'));
    } catch {
      json = undefined;
    }
  }
  if (url.pathname.startsWith('/__')) return control(state, url.pathname, req, res, url, json);
  // Clients address the base ".../v1"; a request to the bare path counts as the same one.
  const path = PATHS.includes(url.pathname) ? url.pathname : PATHS.find((p) => p === `/v1${url.pathname}`) || url.pathname;
  const script = state.scripts.take(path);
  const record = state.log.add({
    method: req.method,
    path,
    query: url.search,
    headers: req.headers,
    header_order: req.rawHeaders.filter((_, i) => i % 2 === 0),
    body: body.toString('utf8'),
    script: script ? Object.keys(script).filter((k) => k !== 'times') : null,
  });
  res.on('finish', () => { record.status = res.statusCode; });
  res.on('close', () => { if (record.status === undefined) record.status = null; });
  if (state.opts.key && req.headers.authorization !== `Bearer ${state.opts.key}` && !script) {
    return sendJson(res, 401, { error: { message: 'invalid api key' } });
  }
  const expected = path === '/v1/models' || path === '/v1/pricing' ? 'GET' : 'POST';
  if (PATHS.includes(path) && req.method !== expected && !script) return sendJson(res, 405, { error: { message: 'method not allowed' } });
  if (script) return play(state, script, req, res, json, body);
  return defaultAnswer(state, path, req, res, json, body);
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`testbed model: ${e.message}\n`);
    process.exit(2);
  }
  const state = { opts, log: new RequestLog(opts.log), scripts: new Scripts(), png: solidPng(64, 64), startLine: null };
  const server = http.createServer((req, res) => {
    handle(state, req, res).catch((e) => {
      if (!res.headersSent) sendJson(res, 500, { message: String(e && e.message) });
      else res.destroy();
    });
  });
  server.on('clientError', (err, socket) => socket.destroy());
  server.listen(opts.port, opts.host, () => {
    const { port } = server.address();
    const host = opts.host === '::1' ? '[::1]' : opts.host;
    state.startLine = { port, base: `http://${host}:${port}/v1`, root: `http://${host}:${port}` };
    process.stdout.write(JSON.stringify(state.startLine) + '\n');
  });
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitWithStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
}

main();
