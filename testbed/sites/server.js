#!/usr/bin/env node
// Local stand-in for the site publishing service: the API the publishing client speaks (under
// /api/), the published sites (by their host "{id}.{domain}" or under /s/{id}/) with the data
// API of their pages, fault switches, a request log and test controls under /__. Listens on
// loopback only and prints one JSON line first: {"port", "base", "api", "domain"}. See README.md.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { Faults, Holds } from '../backend/lib/faults.js';
import { RequestLog } from '../backend/lib/log.js';
import { bearerOf, readBody, sendFault, sendJson, sendText } from '../backend/lib/respond.js';
import { serve } from '../backend/lib/serve.js';
import { handleApi } from './lib/api.js';
import { parseArgs } from './lib/args.js';
import { MAX_FILE_BYTES, Store, isId } from './lib/store.js';
import { handleVisit } from './lib/visit.js';

const MAX_BODY = 1 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The owner a bearer token stands for: a token given on the command line stands for itself;
// any other is asked of the test backend (its GET /v1/account), and remembered once known.
async function ownerOf(state, token) {
  if (!token) return null;
  if (state.tokens.has(token)) return state.tokens.get(token);
  if (!state.opts.backend) return null;
  const base = state.opts.backend.replace(/\/$/, '');
  const lib = base.startsWith('https:') ? https : http;
  const answer = await new Promise((resolve, reject) => {
    const req = lib.request(`${base}/v1/account`, { headers: { Authorization: `Bearer ${token}` }, ca: state.backendCa }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('the test backend did not answer')));
    req.end();
  });
  if (answer.status === 401 || answer.status === 403) return null;
  if (answer.status !== 200) throw new Error(`the test backend answered ${answer.status}`);
  const owner = JSON.parse(answer.body).user_id;
  if (typeof owner !== 'string') throw new Error('the test backend gave no user_id');
  state.tokens.set(token, owner);
  return owner;
}

// Which site a request visits: by its host ("{id}.{domain}", or "{id}.localhost" for a browser
// on this machine), by the path /s/{id}/…, or for the data API by the page it came from. Null
// for the service's own paths.
function visitOf(state, req, url) {
  const host = String(req.headers.host || '');
  const m = /^([a-z0-9]{10})\.(.+)$/.exec(host.toLowerCase());
  if (m) {
    const rest = m[2];
    const bare = rest.replace(/:\d+$/, '');
    if (rest === state.opts.domain || bare === state.opts.domain || bare === 'localhost') {
      return { id: m[1], rest: url.pathname, home: '/', host };
    }
  }
  const p = /^\/s\/([a-z0-9]{10})(\/.*)?$/.exec(url.pathname);
  if (p) return { id: p[1], rest: p[2] ?? '/', home: `/s/${p[1]}/`, host };
  // A page under /s/{id}/ that posts to or fetches "/_api/data/…", as pages are written for
  // their own host: the page it came from names the site.
  if (url.pathname.startsWith('/_api/')) {
    let from = null;
    try {
      from = new URL(String(req.headers.referer));
    } catch {}
    const r = from && from.host === host ? /^\/s\/([a-z0-9]{10})\//.exec(from.pathname) : null;
    if (r) return { id: r[1], rest: url.pathname, home: `/s/${r[1]}/`, host };
  }
  return null;
}

// A fault for this path: the exact path first, then with the site id as "{id}", then (for a
// file) any file of the site as "/api/sites/{id}/files/*".
function faultFor(state, path) {
  const generic = path.replace(/^(\/api\/sites\/|\/s\/)[a-z0-9]{10}(?=\/|$)/, '$1{id}');
  return state.faults.take(path) ?? (generic !== path ? state.faults.take(generic) : null) ??
    (/^\/api\/sites\/\{id\}\/files\//.test(generic) ? state.faults.take('/api/sites/{id}/files/*') : null);
}

function controlRoutes(state) {
  return {
    'GET /__log': (req, res, ctx) => {
      const since = Number(ctx.query.get('since') || 0);
      sendText(res, 200, state.log.lines(Number.isFinite(since) ? since : 0), { 'Content-Type': 'application/x-ndjson' });
    },
    'GET /__faults': (req, res) => sendJson(res, 200, state.faults.toJSON()),
    'POST /__faults': (req, res, ctx) => {
      try {
        state.faults.set(ctx.json ?? {});
      } catch (e) {
        return sendJson(res, 400, { message: e.message });
      }
      sendJson(res, 200, state.faults.toJSON());
    },
    'POST /__release': (req, res, ctx) => {
      const path = ctx.json && typeof ctx.json.path === 'string' ? ctx.json.path : undefined;
      sendJson(res, 200, { released: state.holds.release(path) });
    },
    // Clears the log, the faults and the holds; {"sites": true} also drops every site.
    'POST /__reset': (req, res, ctx) => {
      state.log.clear();
      state.faults.set({});
      state.holds.release();
      if (ctx.json && ctx.json.sites === true) state.store.sites.clear();
      sendJson(res, 200, { ok: true });
    },
    'GET /__state': (req, res) => sendJson(res, 200, state.startLine),
    // Every site with its owner, files, pending upload and data, for a test to look at.
    'GET /__sites': (req, res) => sendJson(res, 200, {
      sites: [...state.store.sites.values()].map((s) => ({
        ...state.store.view(s),
        owner: s.owner,
        paths: [...s.files.keys()],
        upload: s.upload && { version: s.upload.version, files: [...s.upload.manifest.keys()], received: [...s.upload.received.keys()], public: s.upload.public },
        data: Object.fromEntries(s.data),
      })),
    }),
    // {"id", "disabled": bool}: what the service's administrators do to a site.
    'POST /__sites': (req, res, ctx) => {
      const body = ctx.json || {};
      const site = isId(body.id) ? state.store.sites.get(body.id) : null;
      if (!site) return sendJson(res, 404, { message: 'no such site' });
      if (typeof body.disabled === 'boolean') site.disabled = body.disabled;
      sendJson(res, 200, state.store.view(site));
    },
    // {"token", "owner"}: one more accepted token (a second account in a test).
    'POST /__tokens': (req, res, ctx) => {
      const body = ctx.json || {};
      if (typeof body.token !== 'string' || typeof body.owner !== 'string') return sendJson(res, 400, { message: 'token and owner expected' });
      state.tokens.set(body.token, body.owner);
      sendJson(res, 200, { ok: true });
    },
  };
}

function bodyLimit(req, url) {
  return req.method === 'PUT' && url.pathname.startsWith('/api/') ? MAX_FILE_BYTES + 1024 : MAX_BODY;
}

async function handle(state, req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  let body;
  try {
    body = await readBody(req, bodyLimit(req, url));
  } catch {
    return sendJson(res, 413, { message: 'body too large' });
  }
  let json;
  if (body.length > 0 && req.method !== 'PUT') {
    try {
      json = JSON.parse(body.toString('utf8'));
    } catch {
      json = undefined;
    }
  }
  const ctx = { query: url.searchParams, json, body, owner: null };
  const visit = visitOf(state, req, url);
  if (!visit && url.pathname.startsWith('/__')) {
    const control = state.controls[`${req.method} ${url.pathname}`];
    return control ? control(req, res, ctx) : sendJson(res, 404, { message: 'not found' });
  }

  const fault = faultFor(state, visit ? `/s/${visit.id}${visit.rest}` : url.pathname);
  const record = state.log.add({
    method: req.method,
    host: req.headers.host ?? null,
    path: url.pathname,
    query: url.search,
    site: visit ? visit.id : null,
    headers: req.headers,
    body: req.method === 'PUT' ? null : body.toString('utf8'),
    body_bytes: body.length,
    fault: fault ? Object.keys(fault).filter((k) => k !== 'times') : null,
  });
  res.on('finish', () => { record.status = res.statusCode; });
  res.on('close', () => { if (record.status === undefined) record.status = null; });
  if (fault && fault.delay_ms) await sleep(Number(fault.delay_ms));
  if (fault && fault.hold) await state.holds.wait(url.pathname);
  if (fault && fault.cut) {
    record.status = null;
    req.socket.destroy();
    return;
  }
  if (fault && fault.status) return sendFault(res, fault);

  try {
    ctx.owner = await ownerOf(state, bearerOf(req));
  } catch (e) {
    return sendJson(res, 503, { message: `账号服务连不上：${e.message}` });
  }
  if (visit) return handleVisit(state, req, res, ctx, visit);
  if (!url.pathname.startsWith('/api/')) return sendJson(res, 404, { message: 'not found' });
  if (!ctx.owner) return sendJson(res, 401, { message: '登录已失效，请重新登录' });
  if (fault && fault.cut_after === true) {
    // The request takes effect, but its answer never leaves: the connection is cut instead.
    const swallow = { headersSent: false, statusCode: 200, writeHead() { return this; }, setHeader() {}, end() {}, write() {} };
    handleApi(state, req, swallow, ctx, url.pathname.slice(4));
    record.status = null;
    req.socket.destroy();
    return;
  }
  return handleApi(state, req, res, ctx, url.pathname.slice(4));
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`testbed sites: ${e.message}\n`);
    process.exit(2);
  }
  const state = {
    opts,
    store: new Store(opts.domain),
    tokens: new Map(opts.tokens.map((t) => [t, t])),
    backendCa: opts.backendCa ? fs.readFileSync(opts.backendCa) : undefined,
    log: new RequestLog(opts.log),
    faults: new Faults(),
    holds: new Holds(),
    startLine: null,
  };
  state.controls = controlRoutes(state);
  serve(opts, (req, res) => handle(state, req, res), ({ port, base }) => {
    state.startLine = { port, base, api: `${base}/api/`, domain: opts.domain };
    process.stdout.write(JSON.stringify(state.startLine) + '\n');
  });
}

main();
