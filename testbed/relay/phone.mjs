// A test phone: scans a pairing link, shows its code, pairs, runs the signed handshake, seals,
// chunks and opens frames, and speaks the phone request protocol, all on node:crypto (see
// lib/channel.js). It reaches the desktop through the relay's phone side like a real phone,
// and has switches for the faults a phone can commit. README.md lists the calls and events.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import {
  agree, b64, canon, isId, keyPair, openSealed, pairCode, pairingKey, parsePairLink, seal, sessionKeys, sha256, sign,
  transcript as makeTranscript, unb64, verify,
} from './lib/channel.js';

// A source of "random" bytes that repeats: each call takes the next bytes of SHA-256 over the
// label and a counter. The golden vectors and reproducible tests use it.
export function fixedRandom(label) {
  let i = 0;
  return (n) => {
    const out = [];
    let have = 0;
    while (have < n) {
      const block = sha256(`${label}|${i++}`);
      out.push(block);
      have += block.length;
    }
    return Buffer.concat(out).subarray(0, n);
  };
}

export const PHONE_KINDS = ['pair-ok', 'pair-deny', 'hs2', 'hs-err', 'hs-need', 'e', 'bye'];

export class TestPhone {
  // id: the phone id (default: 32 hex digits from the key); name: sent in pair-hello;
  // seed: the identity key's 32-byte seed (hex or bytes); random: a byte source; ca: PEM the
  // phone trusts for wss.
  constructor({ id, name = '测试手机', seed, random = crypto.randomBytes, ca } = {}) {
    this.random = random;
    this.identity = keyPair('ed25519', seed === undefined ? random(32) : Buffer.from(seed, typeof seed === 'string' ? 'hex' : undefined));
    this.pk = b64(this.identity.raw);
    this.id = id ?? sha256(`phone|${this.pk}`).toString('hex').slice(0, 32);
    this.name = name;
    this.ca = ca;
    this.desktop = null; // {did, dk (bytes), dn, r, room}: learned from the pairing link
    this.pairing = null; // {secret, key, code, token}
    this.paired = false; // a pair-ok arrived
    this.ws = null;
    this.pendingHs = []; // hs1 sent, hs2 not yet seen: [{eph, nonce, call, index}]
    this.hsCalls = 0;
    this.hsFaults = {};
    this.callTranscripts = [];
    this.lastTranscript = null;
    this.session = null; // {transcript, send, recv, sendCounter, recvCounter, partials}
    this.sentFrames = []; // the inner "e" messages sent, as texts, for repeats
    this.events = []; // everything that happened, oldest first: {seq, at, kind, ...}
    this.inbox = []; // whole application messages from the desktop
    this.waiters = [];
    this.seq = 0;
    this.q = 0;
  }

  note(kind, detail = {}) {
    const ev = { seq: ++this.seq, at: Date.now(), kind, ...detail };
    this.events.push(ev);
    for (const w of [...this.waiters]) {
      if (w.pred(ev)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(ev);
      }
    }
    return ev;
  }

  // The first event after `since` (a seq) that matches; rejects after `timeout` ms.
  waitFor(pred, { timeout = 10000, since = 0 } = {}) {
    const done = this.events.find((e) => e.seq > since && pred(e));
    if (done) return Promise.resolve(done);
    return new Promise((resolve, reject) => {
      const w = { pred: (e) => e.seq > since && pred(e), resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`phone ${this.id}: no matching event within ${timeout} ms`));
      }, timeout);
      this.waiters.push(w);
    });
  }

  // ---- the relay link ----

  // Connects to the relay's phone side of the desktop's room; with the pairing token while
  // the phone is not paired yet. Resolves once open; rejects with the refusal's status.
  connect({ base = this.desktop?.r, room = this.desktop?.room, token } = {}) {
    if (!base || !room) throw new Error('phone: no relay address or room (scan a pairing link first)');
    const url = new URL(`${base.replace(/\/+$/, '')}/phone`);
    url.searchParams.set('room', room);
    url.searchParams.set('phone', this.id);
    if (token) url.searchParams.set('token', token);
    const ws = new WebSocket(url, { ca: this.ca });
    this.ws = ws;
    return new Promise((resolve, reject) => {
      ws.on('unexpected-response', (req, res) => {
        this.note('refused', { status: res.statusCode });
        reject(new Error(`relay refused the phone (HTTP ${res.statusCode})`));
        req.destroy();
      });
      ws.on('open', () => {
        this.note('connected');
        resolve();
      });
      ws.on('error', (e) => {
        this.note('link-error', { error: e.message });
        reject(e);
      });
      ws.on('close', (code, reason) => {
        if (this.ws === ws) this.ws = null;
        this.note('disconnected', { code, reason: reason.toString() });
      });
      ws.on('message', (data, binary) => {
        if (!binary) this.receive(data.toString('utf8'));
      });
    });
  }

  close() {
    if (this.ws) this.ws.close(1000, 'bye');
  }

  // Sends one inner message (a JSON value, or a text as it stands).
  sendRaw(message) {
    const text = typeof message === 'string' ? message : canon(message);
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(new Error('phone: not connected'));
    this.note('sent', { text: text.length > 4096 ? `${text.slice(0, 4096)}…` : text });
    return new Promise((resolve, reject) => ws.send(text, (e) => (e ? reject(e) : resolve())));
  }

  // ---- pairing ----

  // The pair-hello for the scanned offer (a pure step: no sending). Switches: pid (another
  // id in the body), pk (another key text), otherSecret (sealed with a key from another code).
  helloMessage({ pid = this.id, pk = this.pk, name = this.name, otherSecret = false } = {}) {
    const key = otherSecret ? pairingKey(this.random(32)) : this.pairing.key;
    const plaintext = canon({ name, pid, pk });
    return { c: b64(seal(key, 0, plaintext)), k: 'pair-hello' };
  }

  // Reads a pairing link: learns the desktop, works out the code. Answers {code, offer}.
  scan(link) {
    const offer = parsePairLink(link);
    if (!offer) throw new Error('phone: not a pairing link');
    const dk = unb64(offer.dk);
    const secret = unb64(offer.s);
    if (!dk || dk.length !== 32 || !secret || secret.length !== 32 || !isId(offer.did) || typeof offer.r !== 'string' || typeof offer.room !== 'string' || typeof offer.t !== 'string') {
      throw new Error('phone: the pairing link is missing a member');
    }
    this.desktop = { did: offer.did, dk, dn: offer.dn, r: offer.r, room: offer.room };
    this.pairing = { secret, key: pairingKey(secret), code: pairCode(secret, this.id, this.identity.raw), token: offer.t, expires: offer.x };
    this.note('scanned', { code: this.pairing.code, did: offer.did, dn: offer.dn });
    return { code: this.pairing.code, offer };
  }

  // Scans, connects with the token (unless already connected) and sends pair-hello.
  async pair(link, faults = {}) {
    const { code } = this.scan(link);
    if (!this.ws) await this.connect({ token: this.pairing.token });
    await this.sendRaw(this.helloMessage(faults));
    return { code };
  }

  // The answer to the pair-hello: {ok, reason} or {ok, did, dn}.
  async waitPaired({ timeout = 10000, since = 0 } = {}) {
    const ev = await this.waitFor((e) => e.kind === 'pair-ok' || e.kind === 'pair-deny', { timeout, since });
    return ev.body;
  }

  // ---- handshake ----

  hs1Message({ eph, nonce, eLength = 32 }) {
    return { e: b64(eph.raw.subarray(0, eLength)), k: 'hs1', n: b64(nonce) };
  }

  // The hs3 for an hs2 (pure): checks the desktop's signature, derives the keys. Switches:
  // noSig, otherKey (signed with a key that was never paired), stale (signed over an earlier
  // transcript). Answers {message, session, verified}.
  hs3For(hs, hs2, { noSig = false, otherKey = false, stale = false } = {}) {
    const desktopEph = unb64(hs2.e);
    const desktopNonce = unb64(hs2.n);
    const sig = unb64(hs2.sig);
    if (!desktopEph || desktopEph.length !== 32 || !desktopNonce || desktopNonce.length !== 16 || !sig) throw new Error('phone: malformed hs2');
    const t = makeTranscript({ desktopId: this.desktop.did, phoneId: this.id, phoneEph: hs.eph.raw, desktopEph, phoneNonce: hs.nonce, desktopNonce });
    const verified = verify(this.desktop.dk, `hs2|${t}`, sig);
    const shared = agree(hs.eph, desktopEph);
    const { keys, phoneToDesktop, desktopToPhone } = sessionKeys({ shared, phoneNonce: hs.nonce, desktopNonce, desktopId: this.desktop.did, phoneId: this.id });
    const signer = otherKey ? keyPair('ed25519', this.random(32)) : this.identity;
    const over = stale && hs.staleTranscript ? hs.staleTranscript : t;
    const message = noSig ? { k: 'hs3' } : { k: 'hs3', sig: b64(sign(signer, `hs3|${over}`)) };
    const session = { transcript: t, keys, send: phoneToDesktop, recv: desktopToPhone, sendCounter: 0, recvCounter: 0, partials: new Map() };
    return { message, session, verified, shared };
  }

  // Runs hs1 → hs2 → hs3. Switches: eLength (31 for a short key), hs1Count (2: two hs1 in a
  // row, answered for the last), and those of hs3For; stale with two hs1 signs over the first.
  // Answers {verified, transcript} once hs3 is sent (the desktop answers a bad one with
  // hs-err), or {error} for hs-err, or {silent: true} when no hs2 came within `timeout`.
  async handshake(faults = {}, { timeout = 10000 } = {}) {
    if (!this.desktop) throw new Error('phone: not paired with any desktop');
    const since = this.seq;
    const count = faults.hs1Count ?? 1;
    const call = ++this.hsCalls;
    this.hsFaults = faults;
    this.callTranscripts = [];
    this.pendingHs = [];
    for (let i = 0; i < count; i++) {
      const hs = { eph: keyPair('x25519', this.random(32)), nonce: this.random(16), call, index: i };
      this.pendingHs.push(hs);
      await this.sendRaw(this.hs1Message({ ...hs, eLength: faults.eLength ?? 32 }));
    }
    let ev;
    try {
      for (let i = 0; i < count; i++) {
        const after = ev ? ev.seq : since;
        ev = await this.waitFor((e) => (e.kind === 'hs2' && e.call === call && e.index === i) || e.kind === 'hs-err', { timeout, since: after });
        if (ev.kind === 'hs-err') return { error: ev.error };
      }
    } catch {
      return { silent: true };
    }
    return { verified: ev.verified, transcript: ev.transcript };
  }

  // ---- frames ----

  // The sealed inner message for one plaintext. Switches: counter (announced and sealed with
  // this value instead of the next one; the next counter follows it), sealCounter (sealed
  // with another counter than announced: a forged frame), badTag. A forged or damaged frame
  // uses up no counter, so the next good frame carries the same one.
  frame(plaintext, { counter, sealCounter, badTag = false } = {}) {
    const s = this.session;
    const n = counter ?? s.sendCounter;
    if (sealCounter === undefined && !badTag) s.sendCounter = n + 1;
    const sealed = seal(s.send, sealCounter ?? n, plaintext);
    if (badTag) sealed[sealed.length - 1] ^= 1;
    return { c: b64(sealed), k: 'e', n };
  }

  // The plaintexts of one application message: whole, or in `parts` pieces of its JSON text
  // (near-equal by bytes) sent in `order` (all of them by default, or only some: several
  // messages' parts can then be interleaved under their own `chunkId`s); `count` overrides
  // the announced part count.
  plaintexts(msg, { parts = 1, order, count, chunkId } = {}) {
    if (parts <= 1 && count === undefined) return [canon({ m: msg })];
    const text = Buffer.from(canon(msg), 'utf8');
    const id = chunkId ?? b64(this.random(9));
    const size = Math.ceil(text.length / parts);
    const pieces = [];
    for (let i = 0; i < parts; i++) pieces.push(text.subarray(i * size, Math.min(text.length, (i + 1) * size)));
    const n = count ?? parts;
    const all = pieces.map((b, i) => canon({ p: { b: b64(b), i, id, n } }));
    return (order ?? pieces.map((_, i) => i)).map((i) => all[i]);
  }

  // Seals and sends an application message; the switches of plaintexts and frame apply (frame
  // switches to the first frame only). `plaintext` sends that text as the one frame instead.
  async send(msg, opts = {}) {
    if (!this.session) throw new Error('phone: no session');
    const texts = opts.plaintext !== undefined ? [opts.plaintext] : this.plaintexts(msg, opts);
    const sent = [];
    for (let i = 0; i < texts.length; i++) {
      const f = this.frame(texts[i], i === 0 ? opts : {});
      const text = canon(f);
      this.sentFrames.push(text);
      sent.push(f.n);
      await this.sendRaw(text);
    }
    return { counters: sent };
  }

  // Sends an earlier frame again as it was (the last one by default).
  repeat(back = 1) {
    return this.sendRaw(this.sentFrames[this.sentFrames.length - back]);
  }

  // A phone request {q, m, p}; resolves to the answer {r, ok} or {r, err}.
  async request(m, p = {}, { timeout = 10000 } = {}) {
    const q = `q${++this.q}-${this.id.slice(0, 6)}`;
    const since = this.seq;
    await this.send({ m, p, q });
    const ev = await this.waitFor((e) => e.kind === 'message' && e.msg && typeof e.msg === 'object' && e.msg.r === q, { timeout, since });
    return ev.msg;
  }

  bye() {
    this.session = null;
    return this.sendRaw({ k: 'bye' });
  }

  // ---- what the desktop sends ----

  receive(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return this.note('error', { error: 'not JSON', text });
    }
    if (!m || typeof m !== 'object' || !PHONE_KINDS.includes(m.k)) return this.note('error', { error: 'unknown message', text });
    switch (m.k) {
      case 'pair-ok':
      case 'pair-deny': {
        const sealed = this.pairing && unb64(m.c);
        const plain = sealed && openSealed(this.pairing.key, 1, sealed);
        if (!plain) return this.note('error', { error: `${m.k} does not open`, text });
        const body = JSON.parse(plain.toString('utf8'));
        if (m.k === 'pair-ok') this.paired = true;
        return this.note(m.k, { body, plaintext: plain.toString('utf8') });
      }
      case 'hs2': {
        const hs = this.pendingHs.shift();
        if (!hs) return this.note('error', { error: 'hs2 without hs1', text });
        let r;
        try {
          r = this.hs3For(hs, m, {});
        } catch (e) {
          return this.note('error', { error: e.message, text });
        }
        // stale signs over the first transcript of this call, or over the previous call's.
        hs.staleTranscript = this.callTranscripts[0] ?? this.lastTranscript;
        this.callTranscripts.push(r.session.transcript);
        // The phone answers the newest hs2 of a handshake call; its faults decide the hs3.
        if (this.pendingHs.length === 0) {
          this.lastTranscript = r.session.transcript;
          this.answerHs2(hs, m);
        }
        return this.note('hs2', { call: hs.call, index: hs.index, verified: r.verified, transcript: r.session.transcript });
      }
      case 'hs-err':
        this.session = null;
        this.pendingHs = [];
        return this.note('hs-err', { error: m.e });
      case 'hs-need':
        this.session = null;
        return this.note('hs-need');
      case 'bye':
        this.session = null;
        return this.note('bye');
      case 'e':
        return this.receiveFrame(m, text);
    }
    return null;
  }

  answerHs2(hs, hs2) {
    const faults = this.hsFaults ?? {};
    const r = this.hs3For(hs, hs2, faults);
    if (!r.verified) {
      this.note('error', { error: 'hs2 signature does not verify' });
      return;
    }
    this.session = r.session;
    this.sendRaw(r.message).catch(() => {});
  }

  receiveFrame(m, text) {
    const s = this.session;
    if (!s) return this.note('error', { error: 'frame without a session', text });
    const sealed = unb64(m.c);
    if (!Number.isInteger(m.n) || !sealed) return this.note('error', { error: 'malformed frame', text });
    if (m.n !== s.recvCounter) return this.note('error', { error: `frame counter ${m.n}, expected ${s.recvCounter}`, n: m.n });
    const plain = openSealed(s.recv, m.n, sealed);
    if (!plain) return this.note('error', { error: `frame ${m.n} does not open`, n: m.n });
    s.recvCounter += 1;
    let body;
    try {
      body = JSON.parse(plain.toString('utf8'));
    } catch {
      return this.note('error', { error: 'frame plaintext is not JSON', n: m.n });
    }
    if (body && 'm' in body) return this.deliver(body.m, { n: m.n, bytes: plain.length });
    const p = body && body.p;
    if (!p || typeof p.id !== 'string' || !Number.isInteger(p.i) || !Number.isInteger(p.n) || !unb64(p.b)) {
      return this.note('error', { error: 'frame is neither "m" nor "p"', n: m.n });
    }
    const part = unb64(p.b);
    this.note('part', { n: m.n, id: p.id, i: p.i, of: p.n, bytes: part.length });
    let slots = s.partials.get(p.id);
    if (!slots) s.partials.set(p.id, (slots = new Array(p.n).fill(null)));
    slots[p.i] = part;
    if (slots.some((x) => x === null)) return null;
    s.partials.delete(p.id);
    const joined = Buffer.concat(slots);
    return this.deliver(JSON.parse(joined.toString('utf8')), { n: m.n, bytes: joined.length, parts: slots.length, chunkId: p.id });
  }

  deliver(msg, detail) {
    this.inbox.push(msg);
    return this.note('message', { msg, ...detail });
  }
}
