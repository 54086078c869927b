// The relay double and the test phone together, with a minimal desktop: identification,
// pairing tickets, rooms, forwarding both ways, the faults, the controls, and the test
// backend's mount over https with a per-run CA.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { makeTls } from '../../../e2e/testbed.mjs';
import { createRelay } from '../lib/relay.js';
import { controlHandler } from '../server.js';
import { TestPhone } from '../phone.mjs';
import { TestDesktop } from './desktop.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOKEN = 'tok-relay-test';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A relay in this process on a free port: {base, control, relay, stop}.
async function startRelay() {
  const relay = createRelay({ checkToken: (t) => t === TOKEN });
  const server = http.createServer(controlHandler(relay.routes));
  server.on('upgrade', (req, socket, head) => relay.handleUpgrade(req, socket, head) || socket.destroy());
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    relay,
    base: `ws://127.0.0.1:${port}`,
    control: `http://127.0.0.1:${port}`,
    stop: () => new Promise((r) => { relay.close(); server.closeAllConnections(); server.close(r); }),
  };
}

// A relay with one desktop connected to it, for the length of `body`.
async function withDesktop(body) {
  const t = await startRelay();
  try {
    const d = new TestDesktop({ url: t.base, token: TOKEN });
    await d.connect();
    await body(t, d);
  } finally {
    await t.stop();
  }
}

async function control(base, p, body) {
  const r = await fetch(base + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
  const text = await r.text();
  return { status: r.status, body: p === '/__relay/log' ? text.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : JSON.parse(text) };
}

async function pairedPhone(t, desktop) {
  const ready = await desktop.waitFor((e) => e.t === 'ready');
  const phone = new TestPhone();
  const link = desktop.offer(t.base, ready.room);
  await sleep(50);
  const { code } = await phone.pair(link);
  await waitUntil(() => desktop.requests.has(phone.id));
  assert.equal(desktop.requests.get(phone.id).code, code);
  desktop.allow(phone.id);
  assert.deepEqual(await phone.waitPaired(), { did: desktop.id, dn: desktop.name, ok: true });
  return phone;
}

async function waitUntil(pred, ms = 5000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await sleep(10);
  }
}

test('the desktop is identified by its bearer token and X-Device, then gets "ready"', async () => {
  const t = await startRelay();
  try {
    const cases = [
      ['wrong token', { token: 'nope' }, 401],
      ['no device id', { token: TOKEN, id: 'ABCDEF0123456789' }, 400],
      ['a short device id', { token: TOKEN, id: '0123456789abcde' }, 400],
    ];
    for (const [name, opts, status] of cases) {
      await assert.rejects(new TestDesktop({ url: t.base, ...opts }).connect(), (e) => e.status === status, name);
    }
    const d = new TestDesktop({ url: t.base, token: TOKEN });
    await d.connect();
    const ready = await d.waitFor((e) => e.t === 'ready');
    assert.deepEqual(Object.keys(ready), ['paired', 'phones', 'room', 't']);
    assert.deepEqual([ready.paired, ready.phones], [[], []]);
    const log = (await control(t.control, '/__relay/log')).body;
    const up = log.filter((e) => e.event === 'upgrade');
    assert.deepEqual(up.map((e) => e.outcome), [401, 400, 400, 101]);
    assert.equal(up[3].headers['x-device'], d.id);
    assert.equal(up[3].headers['user-agent'], 'Virelo/test');
    assert.ok(log.some((e) => e.dir === 'out' && e.t === 'ready'));
  } finally {
    await t.stop();
  }
});

test('a phone pairs with a ticket once, then reaches its desktop both ways through the room', () => withDesktop(async (t, d) => {
  const phone = await pairedPhone(t, d);
  // The ticket was used up, the phone is paired at the relay and reported online.
  const state = (await control(t.control, '/__relay/state')).body;
  assert.deepEqual(state.rooms[0].paired, [phone.id]);
  assert.deepEqual(state.rooms[0].tickets, []);
  await d.waitFor((e) => e.t === 'phones' && e.online.includes(phone.id));

  assert.deepEqual(await phone.handshake(), { verified: true, transcript: phone.session.transcript });
  await waitUntil(() => d.sessions.has(phone.id));
  await phone.send({ q: 'q1', m: 'hello', p: {} });
  await phone.send({ q: 'q2', m: 'list', p: { pad: 'x'.repeat(3000) } }, { parts: 3, order: [2, 0, 1] });
  await waitUntil(() => d.messages.length === 2);
  assert.deepEqual(d.messages.map((m) => m.msg.q), ['q1', 'q2']);
  d.sendMessage(phone.id, { r: 'q1', ok: { app: '1.1.1' } });
  d.sendMessage(phone.id, { r: 'q2', ok: { threads: 'y'.repeat(5000) } }, 4);
  await waitUntil(() => phone.inbox.length === 2);
  assert.equal(phone.inbox[1].ok.threads.length, 5000);
  assert.deepEqual(phone.events.filter((e) => e.kind === 'error'), []);

  // A second phone with the same token is refused; so is one never paired.
  const late = new TestPhone();
  const room = state.rooms[0].room;
  await assert.rejects(late.connect({ base: t.base, room, token: phone.pairing.token }), /HTTP 403/);
  await assert.rejects(late.connect({ base: t.base, room }), /HTTP 403/);

  // "revoke" forgets the phone: its link stays, a new one is refused; leaving tells the desktop.
  d.send({ phone: phone.id, t: 'revoke' });
  await waitUntil(() => !t.relay.log().every((e) => e.t !== 'revoke'));
  phone.close();
  await d.waitFor((e) => e.t === 'offline' && e.to === phone.id);
  await assert.rejects(phone.connect(), /HTTP 403/);
}));

test('an expired or withdrawn ticket admits no phone', () => withDesktop(async (t, d) => {
  const { room } = await d.waitFor((e) => e.t === 'ready');
  const cases = [
    ['expired', async () => { await control(t.control, '/__relay/clock', { offset_ms: 301000 }); }],
    ['unpaired', async (ticket) => { d.send({ t: 'unpair', ticket }); await sleep(50); }],
  ];
  for (const [name, spoil] of cases) {
    const link = d.offer(t.base, room);
    await sleep(50);
    const phone = new TestPhone();
    phone.scan(link);
    const ticket = (await control(t.control, '/__relay/state')).body.rooms[0].tickets.at(-1).ticket;
    await spoil(ticket);
    await assert.rejects(phone.connect({ token: phone.pairing.token }), /HTTP 403/, name);
    await control(t.control, '/__relay/clock', { offset_ms: 0 });
  }
}));

test('the phone notices the desktop\'s faults and commits its own', () => withDesktop(async (t, d) => {
  const phone = await pairedPhone(t, d);
  // Faults of the handshake: each answered by the desktop as the channel rules say.
  const cases = [
    ['a short key', { eLength: 31 }, { silent: true }],
    ['no signature', { noSig: true }, 'bad-signature'],
    ['another key', { otherKey: true }, 'bad-signature'],
    ['two hs1, signed over the first', { hs1Count: 2, stale: true }, 'bad-signature'],
    ['a good one', {}, null],
  ];
  for (const [name, faults, want] of cases) {
    const since = phone.seq;
    const r = await phone.handshake(faults, { timeout: want?.silent ? 300 : 5000 });
    if (want?.silent) {
      assert.deepEqual(r, want, name);
      continue;
    }
    assert.equal(r.verified, true, name);
    if (want) assert.equal((await phone.waitFor((e) => e.kind === 'hs-err', { since })).error, want, name);
    else await waitUntil(() => d.sessions.has(phone.id));
  }
  // Frames: a bad tag is not opened (and uses up no counter), a repeat is dropped, parts of
  // messages interleave, a real jump ends the session.
  await phone.send({ q: 'a' }, { badTag: true });
  await phone.send({ q: 'b' });
  await phone.repeat();
  await phone.send({ q: 'x', pad: 'x'.repeat(100) }, { parts: 2, order: [1], chunkId: 'AAAAAAAAAAAA' });
  await phone.send({ q: 'y', pad: 'y'.repeat(100) }, { parts: 2, chunkId: 'BBBBBBBBBBBB' });
  await phone.send({ q: 'x', pad: 'x'.repeat(100) }, { parts: 2, order: [0], chunkId: 'AAAAAAAAAAAA' });
  await phone.send({ q: 'c' }, { counter: 9 });
  await phone.waitFor((e) => e.kind === 'hs-need');
  assert.deepEqual(d.messages.map((m) => m.msg.q), ['b', 'y', 'x']);
  // The desktop's faults: a frame with the wrong counter and one that does not open.
  await phone.handshake();
  await waitUntil(() => d.sessions.has(phone.id));
  const s = d.sessions.get(phone.id);
  s.sendCounter = 1;
  d.sendMessage(phone.id, { r: 'skipped' });
  s.sendCounter = 0;
  s.send = Buffer.alloc(32);
  d.sendMessage(phone.id, { r: 'wrong key' });
  await waitUntil(() => phone.events.filter((e) => e.kind === 'error').length === 2);
  assert.deepEqual(phone.events.filter((e) => e.kind === 'error').map((e) => e.error), ['frame counter 1, expected 0', 'frame 0 does not open']);
}));

test('fault switches shape the desktop\'s next connections', async () => {
  const t = await startRelay();
  try {
    const attempt = async (fault) => {
      await control(t.control, '/__relay/faults', { desktop: fault });
      const d = new TestDesktop({ url: t.base, token: TOKEN });
      try {
        await d.connect();
      } catch (e) {
        return { refused: e.status ?? e.code ?? e.message };
      }
      await sleep(150);
      d.ws.ping();
      await sleep(100);
      const got = d.got;
      d.ws.terminate();
      return { got: got.map((e) => e.t), closes: got.filter((e) => e.t === '_close').map((e) => [e.code, e.reason]) };
    };
    assert.deepEqual(await attempt({ status: 401, times: 1 }), { refused: 401 });
    assert.deepEqual((await attempt({})).got, ['ready']);
    assert.deepEqual(await attempt({ silent: true }), { got: [], closes: [] });
    assert.deepEqual((await attempt({ close: { code: 1000, reason: 'bye', after_ms: 20 } })).closes, [[1000, 'bye']]);
    assert.deepEqual((await attempt({ cut_after_ms: 20 })).closes, [[1006, '']]);
    assert.deepEqual(await attempt({ cut: true }), { refused: 'ECONNRESET' });
    await control(t.control, '/__relay/faults', { desktop: { ready: { paired: ['ABCDEF0123456789ab', 'short'] } } });
    const d = new TestDesktop({ url: t.base, token: TOKEN });
    await d.connect();
    assert.deepEqual((await d.waitFor((e) => e.t === 'ready')).paired, ['ABCDEF0123456789ab', 'short']);
    // Forged envelopes go to the desktop as they stand; close ends its link with code and reason.
    const forged = '{"from":"0123456789abcdef","m":{"k":"e","n":9,"c":"AAAA"},"t":"from"}';
    assert.deepEqual((await control(t.control, '/__relay/send', { text: forged })).body, { sent: true });
    await d.waitFor((e) => e.t === 'from' && e.m.n === 9);
    await control(t.control, '/__relay/close', { code: 4001, reason: '维护' });
    assert.deepEqual(await d.waitFor((e) => e.t === '_close').then((e) => [e.code, e.reason]), [4001, '维护']);
  } finally {
    await t.stop();
  }
});

test('the test backend carries the relay at /v1/remote over https, with its token; test phones come through controls', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'virelo-relay-test-'));
  const tls = makeTls(dir);
  const backend = spawn(process.execPath, [path.join(here, '..', '..', 'backend', 'server.js'), '--tls-cert', tls.cert, '--tls-key', tls.key,
    '--tls-ca', tls.ca, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const first = await new Promise((resolve) => backend.stdout.once('data', (b) => resolve(JSON.parse(String(b).split('\n')[0]))));
    const ca = fs.readFileSync(tls.ca);
    const wss = first.base.replace('https://', 'wss://') + '/v1/remote';
    await assert.rejects(new TestDesktop({ url: wss, token: 'nope', ca }).connect(), (e) => e.status === 401);
    const d = new TestDesktop({ url: wss, token: first.token, ca });
    await d.connect();
    const { room } = await d.waitFor((e) => e.t === 'ready');
    const link = d.offer(wss, room);
    // The controls drive a test phone living in the backend's process.
    const req = (body) => postJson(`${first.base}/__relay/phone`, body, ca);
    const made = await req({ op: 'new', name: '后台里的手机' });
    const { code } = await req({ op: 'pair', phone: made.phone, qr: link });
    await waitUntil(() => d.requests.has(made.phone));
    assert.equal(d.requests.get(made.phone).code, code);
    assert.equal(d.requests.get(made.phone).name, '后台里的手机');
    d.allow(made.phone);
    assert.deepEqual(await req({ op: 'paired', phone: made.phone }), { did: d.id, dn: d.name, ok: true });
    assert.equal((await req({ op: 'handshake', phone: made.phone })).verified, true);
    await waitUntil(() => d.sessions.has(made.phone));
    await req({ op: 'send', phone: made.phone, msg: { m: 'hello', p: {}, q: 'q1' } });
    await waitUntil(() => d.messages.length === 1);
  } finally {
    backend.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A control request over https, trusting the run's CA only.
function postJson(url, body, ca) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const r = https.request(url, { method: 'POST', ca, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
    });
    r.on('error', reject);
    r.end(data);
  });
}

test('the relay runs on its own, printing where it listens and the token it takes', async () => {
  const child = spawn(process.execPath, [path.join(here, '..', 'server.js'), '--token', TOKEN, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const first = await new Promise((resolve) => child.stdout.once('data', (b) => resolve(JSON.parse(String(b).split('\n')[0]))));
    assert.equal(first.token, TOKEN);
    assert.match(first.relay, /^ws:\/\/127\.0\.0\.1:\d+$/);
    const d = new TestDesktop({ url: first.relay, token: TOKEN });
    await d.connect();
    await d.waitFor((e) => e.t === 'ready');
    assert.equal((await control(first.control, '/__relay/state')).body.desktops[0].id, d.id);
    d.ws.close();
  } finally {
    child.stdin.end();
  }
});

