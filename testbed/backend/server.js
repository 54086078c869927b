#!/usr/bin/env node
// Local stand-in for the managed backend. Listens on loopback only, signs with an Ed25519 key
// made for this run, and prints one JSON line first: {"port", "base", "code", "public_key",
// "token"}. See README.md for the command line, endpoints, fault switches and log format.
import fs from 'node:fs';
import { parseArgs } from './lib/args.js';
import { Faults, Holds } from './lib/faults.js';
import { createSigner, enrolmentCode, newToken } from './lib/keys.js';
import { RequestLog } from './lib/log.js';
import { readBody, sendFault, sendJson } from './lib/respond.js';
import { serve } from './lib/serve.js';
import * as account from './areas/account.js';
import * as assets from './areas/assets.js';
import * as auth from './areas/auth.js';
import * as components from './areas/components.js';
import * as control from './areas/control.js';
import * as experts from './areas/experts.js';
import * as invite from './areas/invite.js';
import * as mail from './areas/mail.js';
import * as pay from './areas/pay.js';
import * as profile from './areas/profile.js';
import * as updates from './areas/updates.js';
import { newUser } from './lib/users.js';

const AREAS = [control, profile, account, auth, invite, pay, mail, assets, components, updates, experts];
const MAX_BODY = 1 << 20;

function findRoute(state, method, pathname) {
  let pathKnown = false;
  for (const area of state.relay ? [...AREAS, state.relay] : AREAS) {
    for (const r of area.routes) {
      const match = typeof r.path === 'string' ? (r.path === pathname ? [pathname] : null) : r.path.exec(pathname);
      if (!match) continue;
      pathKnown = true;
      if (r.method === method) return { route: r, match };
    }
  }
  return { route: null, pathKnown };
}

// Stands in for the response of a request whose answer is dropped.
function swallowingResponse() {
  return { headersSent: false, statusCode: 200, writeHead() { return this; }, setHeader() {}, end() {}, write() {} };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
  const isControl = url.pathname.startsWith('/__');
  const ctx = { query: url.searchParams, json, body, fault: null, match: null };
  let record = null;
  if (!isControl) {
    ctx.fault = state.faults.take(url.pathname);
    record = state.log.add({
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      header_order: req.rawHeaders.filter((_, i) => i % 2 === 0),
      body: body.toString('utf8'),
      fault: ctx.fault ? Object.keys(ctx.fault).filter((k) => k !== 'times') : null,
    });
    res.on('finish', () => { record.status = res.statusCode; });
    res.on('close', () => { if (record.status === undefined) record.status = null; });
    const f = ctx.fault;
    if (f && f.delay_ms) await sleep(Number(f.delay_ms));
    if (f && f.hold) await state.holds.wait(url.pathname);
    if (f && f.cut) {
      record.status = null;
      req.socket.destroy();
      return;
    }
    if (f && f.status) return sendFault(res, f);
  }
  const { route, match, pathKnown } = findRoute(state, req.method, url.pathname);
  if (!route) return sendJson(res, pathKnown ? 405 : 404, { message: pathKnown ? 'method not allowed' : 'not found' });
  ctx.match = match;
  if (ctx.fault && ctx.fault.cut_after === true) {
    // The request takes effect, but its answer never leaves: the connection is cut instead.
    route.handle(state, req, swallowingResponse(), ctx);
    record.status = null;
    req.socket.destroy();
    return;
  }
  return route.handle(state, req, res, ctx);
}

// The relay double (testbed/relay) at "/v1/remote", when its package is installed; the
// desktop identifies itself with a bearer token this backend issued.
async function loadRelay(state) {
  try {
    const { createRelay } = await import('../relay/lib/relay.js');
    return createRelay({
      prefix: '/v1/remote',
      checkToken: (t) => state.tokens.has(t),
      ca: state.opts.tlsCa ? fs.readFileSync(state.opts.tlsCa, 'utf8') : undefined,
    });
  } catch (e) {
    process.stderr.write(`testbed backend: no relay at /v1/remote (${e.message})\n`);
    return null;
  }
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`testbed backend: ${e.message}\n`);
    process.exit(2);
  }
  const state = {
    opts,
    base: null,
    signer: createSigner(),
    tokens: new Map(),
    users: new Map(),
    mail: [],
    orders: new Map(),
    charges: new Map(),
    purchases: [],
    bindWindowMs: 7 * 24 * 3600 * 1000,
    log: new RequestLog(opts.log),
    faults: new Faults(),
    holds: new Holds(),
    profileMerge: null,
    profileReplace: null,
    blocked: null,
    startLine: null,
    components: opts.components ? components.loadComponents(opts.components) : {},
    update: null,
  };
  const token = opts.token || newToken();
  state.tokens.set(token, newUser(state, { id: 'u-1001' }));
  if (opts.experts) experts.loadExperts(state, opts.experts);
  state.relay = await loadRelay(state);

  // With a certificate it speaks https only: component files and manifests need it.
  // The relay's links hold the server open: they close first when the backend is told to stop.
  process.on('SIGTERM', () => state.relay && state.relay.close());
  process.on('SIGINT', () => state.relay && state.relay.close());
  const server = serve(opts, (req, res) => handle(state, req, res), ({ port, base }) => {
    state.base = base;
    const code = enrolmentCode({ api: [state.base], token, pk: opts.pk ? state.signer.publicKeyB64 : null, name: opts.name });
    state.startLine = {
      port,
      base: state.base,
      code,
      public_key: opts.pk ? state.signer.publicKeyB64 : null,
      token,
      invite_code: state.tokens.get(token).invite_code,
      platform: opts.platform,
      demo: opts.demo,
    };
    process.stdout.write(JSON.stringify(state.startLine) + '\n');
  });
  server.on('upgrade', (req, socket, head) => {
    if (!state.relay || !state.relay.handleUpgrade(req, socket, head)) socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
}

main();
