// A minimal desktop for the relay's own tests: it connects as the desktop does, makes a
// pairing offer, answers pair-hello and the handshake, and opens and seals frames, so the
// relay and the test phone can be tried together without the application.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import {
  agree, b64, canon, keyPair, openSealed, pairCode, pairLink, pairingKey, seal, sessionKeys, sha256, sign, transcript, unb64, verify,
} from '../lib/channel.js';

export class TestDesktop {
  constructor({ url, token, id = crypto.randomBytes(16).toString('hex'), name = '测试的 Mac', ca, headers = {} }) {
    Object.assign(this, { url, token, id, name, ca, headers });
    this.identity = keyPair('ed25519');
    this.got = []; // envelopes from the relay
    this.waiters = [];
    this.requests = new Map(); // phone id → {code, pk, key}
    this.keys = new Map(); // phone id → paired key (bytes)
    this.pending = new Map(); // phone id → {transcript, keys}
    this.sessions = new Map(); // phone id → {recv, send, recvCounter, sendCounter, partials}
    this.messages = []; // [{phone, msg}]
  }

  connect() {
    this.ws = new WebSocket(`${this.url}/desktop`, {
      ca: this.ca,
      headers: { Authorization: `Bearer ${this.token}`, 'X-Device': this.id, 'User-Agent': 'Virelo/test', ...this.headers },
    });
    this.ws.on('message', (data) => this.receive(JSON.parse(data.toString('utf8'))));
    return new Promise((resolve, reject) => {
      this.ws.on('open', resolve);
      this.ws.on('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
      this.ws.on('error', reject);
      this.ws.on('close', (code, reason) => this.push({ t: '_close', code, reason: reason.toString() }));
    });
  }

  push(env) {
    this.got.push(env);
    for (const w of [...this.waiters]) if (w.pred(env)) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(env); }
  }

  waitFor(pred, timeout = 5000) {
    const hit = this.got.find(pred);
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      this.waiters.push(w);
      setTimeout(() => reject(new Error('desktop: nothing matching arrived')), timeout).unref();
    });
  }

  send(env) { this.ws.send(typeof env === 'string' ? env : canon(env)); }

  toPhone(phone, m) { this.send({ m, t: 'to', to: phone }); }

  // Registers a ticket and answers the link the phone scans.
  offer(relayBase, room) {
    this.secret = crypto.randomBytes(32);
    const token = b64(crypto.randomBytes(32));
    this.send({ t: 'pair', ticket: sha256(token).toString('hex'), ttl: 300 });
    return pairLink({ did: this.id, dk: b64(this.identity.raw), dn: this.name, r: relayBase, room, s: b64(this.secret), t: token, v: 1, x: Math.floor(Date.now() / 1000) + 300 });
  }

  allow(phone) {
    const r = this.requests.get(phone);
    this.keys.set(phone, r.pk);
    this.toPhone(phone, { c: b64(seal(r.key, 1, canon({ did: this.id, dn: this.name, ok: true }))), k: 'pair-ok' });
  }

  receive(env) {
    if (env.t === 'from') this.fromPhone(env.from, env.m);
    this.push(env);
  }

  fromPhone(pid, m) {
    if (m.k === 'pair-hello') {
      const key = pairingKey(this.secret);
      const plain = openSealed(key, 0, unb64(m.c));
      if (!plain) return;
      const body = JSON.parse(plain);
      if (body.pid !== pid) return;
      const pk = unb64(body.pk);
      this.requests.set(pid, { code: pairCode(this.secret, pid, pk), pk, key, name: body.name });
    } else if (m.k === 'hs1') {
      if (!this.keys.has(pid)) return this.toPhone(pid, { e: 'unpaired', k: 'hs-err' });
      const pe = unb64(m.e);
      const pn = unb64(m.n);
      if (!pe || pe.length !== 32 || !pn || pn.length !== 16) return;
      const eph = keyPair('x25519');
      const dn = crypto.randomBytes(16);
      const t = transcript({ desktopId: this.id, phoneId: pid, phoneEph: pe, desktopEph: eph.raw, phoneNonce: pn, desktopNonce: dn });
      const { phoneToDesktop, desktopToPhone } = sessionKeys({ shared: agree(eph, pe), phoneNonce: pn, desktopNonce: dn, desktopId: this.id, phoneId: pid });
      this.pending.set(pid, { t, recv: phoneToDesktop, send: desktopToPhone });
      this.toPhone(pid, { e: b64(eph.raw), k: 'hs2', n: b64(dn), sig: b64(sign(this.identity, `hs2|${t}`)) });
    } else if (m.k === 'hs3') {
      const p = this.pending.get(pid);
      this.pending.delete(pid);
      if (!p) return;
      if (!verify(this.keys.get(pid), `hs3|${p.t}`, unb64(m.sig ?? '') ?? Buffer.alloc(0))) return this.toPhone(pid, { e: 'bad-signature', k: 'hs-err' });
      this.sessions.set(pid, { recv: p.recv, send: p.send, recvCounter: 0, sendCounter: 0, partials: new Map() });
    } else if (m.k === 'e') {
      const s = this.sessions.get(pid);
      if (!s) return this.toPhone(pid, { k: 'hs-need' });
      if (m.n < s.recvCounter) return;
      const plain = openSealed(s.recv, m.n, unb64(m.c));
      if (!plain) return;
      if (m.n > s.recvCounter) {
        this.sessions.delete(pid);
        return this.toPhone(pid, { k: 'hs-need' });
      }
      s.recvCounter++;
      const body = JSON.parse(plain);
      if ('m' in body) return this.messages.push({ phone: pid, msg: body.m });
      const { id, i, n, b } = body.p;
      if (!s.partials.has(id)) s.partials.set(id, new Array(n).fill(null));
      const slots = s.partials.get(id);
      slots[i] = unb64(b);
      if (slots.every(Boolean)) {
        s.partials.delete(id);
        this.messages.push({ phone: pid, msg: JSON.parse(Buffer.concat(slots)) });
      }
    }
  }

  // Seals a message to a phone, whole or in `parts` pieces.
  sendMessage(pid, msg, parts = 1) {
    const s = this.sessions.get(pid);
    const text = Buffer.from(canon(msg));
    const plains = [];
    if (parts === 1) plains.push(canon({ m: msg }));
    else {
      const id = b64(crypto.randomBytes(9));
      const size = Math.ceil(text.length / parts);
      for (let i = 0; i < parts; i++) plains.push(canon({ p: { b: b64(text.subarray(i * size, (i + 1) * size)), i, id, n: parts } }));
    }
    for (const pt of plains) {
      const n = s.sendCounter++;
      this.toPhone(pid, { c: b64(seal(s.send, n, pt)), k: 'e', n });
    }
  }
}
