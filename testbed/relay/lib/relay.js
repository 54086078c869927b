// The relay: the desktop's side ("{prefix}/desktop": bearer token, X-Device, envelopes,
// pairing tickets) and the phones' side ("{prefix}/phone"), one room per desktop, a two-way
// log, fault switches and test controls under /__relay. server.js runs it alone; the test
// backend mounts it with the prefix "/v1/remote". README.md describes the wire and controls.
import fs from 'node:fs';
import { WebSocketServer } from 'ws';
import { TestPhone } from '../phone.mjs';
import { canon, isId, sha256 } from './channel.js';

const LOG_TEXT = 2048;
const STATUS_TEXT = { 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found', 500: 'Internal Server Error', 502: 'Bad Gateway', 503: 'Service Unavailable' };

// Answers an upgrade request with a plain HTTP status and closes the connection.
function refuse(socket, status, body = { message: STATUS_TEXT[status] || 'refused' }) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  socket.end(`HTTP/1.1 ${status} ${STATUS_TEXT[status] || 'Refused'}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
}

const roomOf = (desktopId) => `room-${sha256(`relay-room|${desktopId}`).toString('hex').slice(0, 16)}`;

// A fault switch set for one side ("desktop" or "phone"), used up by one per connection when
// it has a "times" count.
class Faults {
  constructor() { this.sides = {}; }

  set(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) throw new Error('faults must be an object');
    for (const [side, f] of Object.entries(spec)) {
      if (!['desktop', 'phone'].includes(side)) throw new Error(`unknown side ${side}`);
      if (f === null || typeof f !== 'object' || Array.isArray(f)) throw new Error(`faults for ${side} must be an object`);
    }
    this.sides = structuredClone(spec);
  }

  take(side) {
    const f = this.sides[side];
    if (!f) return null;
    if (typeof f.times === 'number') {
      f.times -= 1;
      if (f.times <= 0) delete this.sides[side];
    }
    return f;
  }
}

// prefix: the path before "/desktop" and "/phone"; checkToken(token) → bool; ca: the PEM text
// the test phones made through the controls trust; logFile: also append the log there.
export function createRelay({ prefix = '', checkToken, ca, logFile } = {}) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: 128 << 20 });
  // A silent relay does not even answer WebSocket pings.
  const silentWss = new WebSocketServer({ noServer: true, maxPayload: 128 << 20, autoPong: false });
  const desktops = new Map(); // desktop id → {id, room, ws, socket, headers, conn}
  const rooms = new Map(); // room → {room, desktop, paired: Set, phones: Map id → ws, tickets: Map → expires ms}
  const phones = new Map(); // test phones made through the controls: id → TestPhone
  const faults = new Faults();
  let entries = [];
  let seq = 0;
  let conns = 0;
  let clockOffset = 0;
  const now = () => Date.now() + clockOffset;
  if (logFile) fs.writeFileSync(logFile, '');

  function log(entry) {
    const record = { seq: ++seq, time_ms: Date.now(), ...entry };
    entries.push(record);
    if (logFile) fs.appendFileSync(logFile, JSON.stringify(record) + '\n');
    return record;
  }

  // A log record of one text frame: its envelope's kind and ids, the text cut at LOG_TEXT.
  function logText(dir, peer, id, text) {
    const r = { dir, peer, id, bytes: Buffer.byteLength(text), text: text.length > LOG_TEXT ? `${text.slice(0, LOG_TEXT)}…` : text };
    try {
      const v = JSON.parse(text);
      if (v && typeof v === 'object' && !Array.isArray(v)) {
        if (typeof v.t === 'string') r.t = v.t;
        const inner = peer === 'desktop' ? v.m : v;
        if (inner && typeof inner === 'object' && typeof inner.k === 'string') r.k = inner.k;
        if (inner && typeof inner === 'object' && Number.isInteger(inner.n) && r.k === 'e') r.n = inner.n;
        if (peer === 'desktop' && typeof v.to === 'string') r.to = v.to;
        if (peer === 'desktop' && typeof v.from === 'string') r.from = v.from;
      }
    } catch {
      r.json = false;
    }
    return log(r);
  }

  function room(name, desktop) {
    let r = rooms.get(name);
    if (!r) rooms.set(name, (r = { room: name, desktop, paired: new Set(), phones: new Map(), tickets: new Map() }));
    return r;
  }

  function toDesktop(d, value) {
    if (!d || !d.ws || d.ws.readyState !== 1) return false;
    const text = typeof value === 'string' ? value : canon(value);
    logText('out', 'desktop', d.id, text);
    d.ws.send(text);
    return true;
  }

  function desktopOfRoom(r) {
    const d = desktops.get(r.desktop);
    return d && d.ws ? d : null;
  }

  const online = (r) => [...r.phones.keys()];

  // ---- the desktop side ----

  function acceptDesktop(req, socket, head, url) {
    const conn = ++conns;
    const headers = { ...req.headers };
    const attempt = log({ dir: 'event', peer: 'desktop', event: 'upgrade', conn, path: url.pathname, headers, header_order: req.rawHeaders.filter((_, i) => i % 2 === 0) });
    const f = faults.take('desktop') || {};
    if (f.cut) {
      attempt.outcome = 'cut';
      socket.destroy();
      return;
    }
    if (f.status) {
      attempt.outcome = f.status;
      refuse(socket, f.status, f.json ?? f.text);
      return;
    }
    const auth = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (!auth || !checkToken(auth[1])) {
      attempt.outcome = 401;
      refuse(socket, 401, { message: 'unauthorized' });
      return;
    }
    const id = req.headers['x-device'];
    if (!isId(id)) {
      attempt.outcome = 400;
      refuse(socket, 400, { message: 'bad X-Device' });
      return;
    }
    attempt.outcome = 101;
    attempt.id = id;
    (f.silent ? silentWss : wss).handleUpgrade(req, socket, head, (ws) => {
      const old = desktops.get(id);
      if (old && old.ws) old.ws.close(4000, 'replaced');
      const name = roomOf(id);
      const r = room(name, id);
      const d = { id, room: name, ws, socket, headers, conn, silent: !!f.silent, userAgent: req.headers['user-agent'] ?? null };
      desktops.set(id, d);
      log({ dir: 'event', peer: 'desktop', id, event: 'open', conn, room: name });
      ws.on('message', (data, binary) => {
        if (binary) {
          log({ dir: 'in', peer: 'desktop', id, binary: true, bytes: data.length });
          return;
        }
        const text = data.toString('utf8');
        logText('in', 'desktop', id, text);
        if (!d.silent) fromDesktop(d, r, text);
      });
      ws.on('close', (code, reason) => {
        log({ dir: 'event', peer: 'desktop', id, event: 'close', conn, code, reason: reason.toString() });
        if (desktops.get(id) === d) d.ws = null;
      });
      ws.on('error', (e) => log({ dir: 'event', peer: 'desktop', id, event: 'error', conn, error: e.message }));
      if (f.silent) return;
      const ready = () => toDesktop(d, { paired: [...r.paired], phones: online(r), room: name, t: 'ready', ...(f.ready || {}) });
      if (!f.no_ready) {
        if (f.delay_ready_ms) setTimeout(ready, Number(f.delay_ready_ms));
        else ready();
      }
      if (f.close) {
        const { code = 1000, reason = '', after_ms = 0 } = f.close;
        setTimeout(() => ws.readyState === 1 && ws.close(code, reason), after_ms);
      }
      if (typeof f.cut_after_ms === 'number') setTimeout(() => socket.destroy(), f.cut_after_ms);
    });
  }

  function fromDesktop(d, r, text) {
    let v;
    try {
      v = JSON.parse(text);
    } catch {
      return;
    }
    if (!v || typeof v !== 'object' || Array.isArray(v)) return;
    switch (v.t) {
      case 'to': {
        const ws = typeof v.to === 'string' ? r.phones.get(v.to) : null;
        if (!ws || v.m === undefined) {
          log({ dir: 'event', peer: 'phone', id: v.to ?? null, event: 'dropped', reason: ws ? 'no "m"' : 'not connected' });
          return;
        }
        const inner = JSON.stringify(v.m);
        logText('out', 'phone', v.to, inner);
        ws.send(inner);
        return;
      }
      case 'revoke':
        if (typeof v.phone === 'string') r.paired.delete(v.phone);
        return;
      case 'pair':
        if (typeof v.ticket === 'string') r.tickets.set(v.ticket, now() + 1000 * (Number.isFinite(v.ttl) ? v.ttl : 300));
        return;
      case 'unpair':
        if (typeof v.ticket === 'string') r.tickets.delete(v.ticket);
        return;
      default:
        // "ping" and anything else: logged above, nothing to do.
    }
  }

  // ---- the phone side ----

  function acceptPhone(req, socket, head, url) {
    const id = url.searchParams.get('phone');
    const name = url.searchParams.get('room');
    const token = url.searchParams.get('token');
    const attempt = log({ dir: 'event', peer: 'phone', id, event: 'upgrade', room: name, token: token !== null });
    const f = faults.take('phone') || {};
    if (f.status) {
      attempt.outcome = f.status;
      refuse(socket, f.status, f.json ?? f.text);
      return;
    }
    const r = rooms.get(name);
    if (!isId(id) || !r) {
      attempt.outcome = isId(id) ? 404 : 400;
      refuse(socket, attempt.outcome);
      return;
    }
    if (token !== null) {
      // A pairing phone: the token must hash to a ticket of this room that is still valid.
      const ticket = sha256(token).toString('hex');
      const expires = r.tickets.get(ticket);
      if (expires === undefined || now() >= expires) {
        attempt.outcome = 403;
        refuse(socket, 403, { message: expires === undefined ? 'unknown ticket' : 'ticket expired' });
        return;
      }
      r.tickets.delete(ticket);
      r.paired.add(id);
    } else if (!r.paired.has(id)) {
      attempt.outcome = 403;
      refuse(socket, 403, { message: 'not paired' });
      return;
    }
    attempt.outcome = 101;
    wss.handleUpgrade(req, socket, head, (ws) => {
      const old = r.phones.get(id);
      r.phones.set(id, ws);
      if (old) old.close(4000, 'replaced');
      log({ dir: 'event', peer: 'phone', id, event: 'open', room: name });
      toDesktop(desktopOfRoom(r), { online: online(r), t: 'phones' });
      ws.on('message', (data, binary) => {
        if (binary) return;
        const text = data.toString('utf8');
        logText('in', 'phone', id, text);
        let m;
        try {
          m = JSON.parse(text);
        } catch {
          return;
        }
        const d = desktopOfRoom(r);
        if (!d) {
          log({ dir: 'event', peer: 'desktop', id: r.desktop, event: 'dropped', reason: 'not connected', from: id });
          return;
        }
        if (!d.silent) toDesktop(d, { from: id, m, t: 'from' });
      });
      ws.on('close', (code, reason) => {
        log({ dir: 'event', peer: 'phone', id, event: 'close', code, reason: reason.toString() });
        if (r.phones.get(id) !== ws) return;
        r.phones.delete(id);
        const d = desktopOfRoom(r);
        if (d && !d.silent) {
          toDesktop(d, { t: 'offline', to: id });
          toDesktop(d, { online: online(r), t: 'phones' });
        }
      });
      ws.on('error', () => {});
    });
  }

  // Takes an upgrade request; answers false when its path is not the relay's.
  function handleUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === `${prefix}/desktop`) acceptDesktop(req, socket, head, url);
    else if (url.pathname === `${prefix}/phone`) acceptPhone(req, socket, head, url);
    else return false;
    return true;
  }

  // ---- test controls ----

  // The desktop a control names ("desktop"), else the one connected most recently.
  function pickDesktop(body) {
    if (body && typeof body.desktop === 'string') return desktops.get(body.desktop) || null;
    return [...desktops.values()].filter((d) => d.ws).sort((a, b) => b.conn - a.conn)[0] || null;
  }

  function stateJson() {
    return {
      desktops: [...desktops.values()].map((d) => ({ id: d.id, room: d.room, connected: !!d.ws, conn: d.conn, user_agent: d.userAgent, silent: d.silent })),
      rooms: [...rooms.values()].map((r) => ({
        room: r.room, desktop: r.desktop, paired: [...r.paired], online: online(r),
        tickets: [...r.tickets].map(([ticket, expires]) => ({ ticket, expires_ms: expires })),
      })),
      phones: [...phones.values()].map((p) => ({ id: p.id, pk: p.pk, connected: !!p.ws, paired: p.paired, session: !!p.session })),
      clock_offset_ms: clockOffset,
    };
  }

  const phoneOps = {
    new: (b) => {
      const p = new TestPhone({ id: b.id, name: b.name, seed: b.seed, ca });
      phones.set(p.id, p);
      return { phone: p.id, pk: p.pk };
    },
    scan: (b, p) => p.scan(b.qr).code,
    pair: (b, p) => p.pair(b.qr, b.faults || {}),
    paired: (b, p) => p.waitPaired({ timeout: b.timeout_ms ?? 10000, since: b.since ?? 0 }),
    connect: async (b, p) => { await p.connect({ token: b.token }); return {}; },
    handshake: (b, p) => p.handshake(b.faults || {}, { timeout: b.timeout_ms ?? 10000 }),
    send: (b, p) => p.send(b.msg, b.opts || {}),
    repeat: async (b, p) => { await p.repeat(b.back ?? 1); return {}; },
    raw: async (b, p) => { await p.sendRaw(b.message); return {}; },
    request: (b, p) => p.request(b.m, b.p ?? {}, { timeout: b.timeout_ms ?? 10000 }),
    bye: async (b, p) => { await p.bye(); return {}; },
    close: (b, p) => { p.close(); return {}; },
    events: (b, p) => p.events.filter((e) => e.seq > (b.since ?? 0)),
    inbox: (b, p) => p.inbox,
    wait: (b, p) => p.waitFor((e) => e.kind === b.kind, { since: b.since ?? 0, timeout: b.timeout_ms ?? 10000 }),
  };

  const routes = [
    { method: 'GET', path: '/__relay/log', handle(_, req, res, ctx) {
      const since = Number(ctx.query.get('since') || 0);
      const text = entries.filter((e) => e.seq > since).map((e) => JSON.stringify(e) + '\n').join('');
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      res.end(text);
    } },
    { method: 'GET', path: '/__relay/state', handle: (_, req, res) => json(res, 200, stateJson()) },
    { method: 'GET', path: '/__relay/faults', handle: (_, req, res) => json(res, 200, faults.sides) },
    { method: 'POST', path: '/__relay/faults', handle(_, req, res, ctx) {
      try {
        faults.set(ctx.json ?? {});
      } catch (e) {
        return json(res, 400, { message: e.message });
      }
      json(res, 200, faults.sides);
    } },
    { method: 'POST', path: '/__relay/send', handle(_, req, res, ctx) {
      const b = ctx.json || {};
      const value = typeof b.text === 'string' ? b.text : b.json;
      if (value === undefined) return json(res, 400, { message: '"text" or "json" expected' });
      json(res, 200, { sent: toDesktop(pickDesktop(b), value) });
    } },
    { method: 'POST', path: '/__relay/close', handle(_, req, res, ctx) {
      const b = ctx.json || {};
      const d = pickDesktop(b);
      if (!d || !d.ws) return json(res, 404, { message: 'no desktop connected' });
      d.ws.close(b.code ?? 1000, b.reason ?? '');
      json(res, 200, { ok: true });
    } },
    { method: 'POST', path: '/__relay/cut', handle(_, req, res, ctx) {
      const d = pickDesktop(ctx.json || {});
      if (!d || !d.ws) return json(res, 404, { message: 'no desktop connected' });
      d.socket.destroy();
      json(res, 200, { ok: true });
    } },
    { method: 'POST', path: '/__relay/paired', handle(_, req, res, ctx) {
      const b = ctx.json || {};
      const d = pickDesktop(b);
      const name = typeof b.room === 'string' ? b.room : d ? d.room : typeof b.desktop === 'string' ? roomOf(b.desktop) : null;
      if (!name || !Array.isArray(b.paired)) return json(res, 400, { message: 'a room (or desktop) and "paired" expected' });
      room(name, d ? d.id : b.desktop).paired = new Set(b.paired.map(String));
      json(res, 200, stateJson());
    } },
    { method: 'POST', path: '/__relay/clock', handle(_, req, res, ctx) {
      clockOffset = Number((ctx.json || {}).offset_ms) || 0;
      json(res, 200, { offset_ms: clockOffset });
    } },
    { method: 'POST', path: '/__relay/reset', handle(_, req, res) {
      entries = [];
      faults.set({});
      clockOffset = 0;
      json(res, 200, { ok: true });
    } },
    { method: 'POST', path: '/__relay/phone', async handle(_, req, res, ctx) {
      const b = ctx.json || {};
      const op = phoneOps[b.op];
      if (!op) return json(res, 400, { message: `unknown op ${b.op}` });
      const p = b.op === 'new' ? null : phones.get(b.phone);
      if (b.op !== 'new' && !p) return json(res, 404, { message: 'no such phone' });
      try {
        json(res, 200, (await op(b, p)) ?? null);
      } catch (e) {
        json(res, 409, { message: e.message });
      }
    } },
  ];

  function close() {
    for (const p of phones.values()) p.close();
    for (const d of desktops.values()) if (d.ws) d.ws.terminate();
    for (const r of rooms.values()) for (const ws of r.phones.values()) ws.terminate();
  }

  return { handleUpgrade, routes, close, roomOf, phones, log: () => entries };
}

function json(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}
