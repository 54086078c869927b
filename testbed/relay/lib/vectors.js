// Golden vectors of the secure channel from fixed keys and nonces: what the test phone sends
// and what it expects the desktop to send, byte for byte. Raw bytes are hex; wire texts are
// as they travel (base64url without padding, compact JSON with sorted keys).
import { TestPhone, fixedRandom } from '../phone.mjs';
import {
  agree, b64, canon, keyPair, nonce, openSealed, pairCode, pairCodeValue, pairLink, pairingKey, seal, sessionKeys, sha256, sign,
  transcript as makeTranscript,
} from './channel.js';

const hex = (b) => Buffer.from(b).toString('hex');
const fixed = (label, n = 32) => sha256(`virelo-test-vector|${label}`).subarray(0, n);

export const DESKTOP_ID = '0123456789abcdef0123456789abcdef';
export const DESKTOP_NAME = '测试的 Mac';
export const PHONE_NAME = '测试手机';
export const RELAY = 'wss://127.0.0.1:8443/v1/remote';
export const ROOM = 'room-0001';

function desktopIdentity() {
  return keyPair('ed25519', fixed('desktop identity'));
}

function phone() {
  return new TestPhone({ id: hex(fixed('phone id', 16)), name: PHONE_NAME, seed: fixed('phone identity'), random: fixedRandom('virelo-test-vector|phone random') });
}

function pairing() {
  const desk = desktopIdentity();
  const secret = fixed('pairing secret');
  const token = b64(fixed('pairing token'));
  const expires = 1767225900;
  const payload = { did: DESKTOP_ID, dk: b64(desk.raw), dn: DESKTOP_NAME, r: RELAY, room: ROOM, s: b64(secret), t: token, v: 1, x: expires };
  const qr = pairLink(payload);
  const p = phone();
  p.scan(qr);
  const hello = p.helloMessage();
  const key = pairingKey(secret);
  const okPlain = canon({ did: DESKTOP_ID, dn: DESKTOP_NAME, ok: true });
  const denyPlain = canon({ ok: false, reason: '电脑上点了拒绝' });
  const codes = [p.id, hex(fixed('second phone id', 8)), hex(fixed('third phone id', 32))].map((id) => ({ phone_id: id, phone_key: p.pk }));
  // A phone id whose code is below 1000, so the first group is "000".
  for (let i = 0; ; i++) {
    const id = hex(sha256(`virelo-test-vector|low code|${i}`).subarray(0, 16));
    if (pairCodeValue(secret, id, p.identity.raw) < 1000) {
      codes.push({ phone_id: id, phone_key: p.pk });
      break;
    }
  }
  for (const c of codes) {
    c.value = pairCodeValue(secret, c.phone_id, p.identity.raw);
    c.code = pairCode(secret, c.phone_id, p.identity.raw);
  }
  return {
    about: 'Pairing: the offer, its link, the pairing key, confirmation codes, and the sealed pair-hello (counter 0), pair-ok and pair-deny (counter 1).',
    desktop_id: DESKTOP_ID,
    desktop_name: DESKTOP_NAME,
    desktop_identity_seed: hex(desk.seed),
    desktop_public_key: hex(desk.raw),
    secret: hex(secret),
    token,
    ticket: sha256(token).toString('hex'),
    payload,
    qr,
    pairing_key: hex(key),
    phone_id: p.id,
    phone_name: PHONE_NAME,
    phone_identity_seed: hex(p.identity.seed),
    phone_public_key: hex(p.identity.raw),
    phone_key_text: p.pk,
    codes,
    pair_hello: { plaintext: canon({ name: PHONE_NAME, pid: p.id, pk: p.pk }), message: canon(hello) },
    pair_ok: { plaintext: okPlain, message: canon({ c: b64(seal(key, 1, okPlain)), k: 'pair-ok' }) },
    pair_deny: { plaintext: denyPlain, message: canon({ c: b64(seal(key, 1, denyPlain)), k: 'pair-deny' }) },
  };
}

function handshake() {
  const desk = desktopIdentity();
  const p = phone();
  p.desktop = { did: DESKTOP_ID, dk: desk.raw, dn: DESKTOP_NAME, r: RELAY, room: ROOM };
  const hs = { eph: keyPair('x25519', fixed('phone ephemeral')), nonce: fixed('phone nonce', 16) };
  const dEph = keyPair('x25519', fixed('desktop ephemeral'));
  const dNonce = fixed('desktop nonce', 16);
  const t = makeTranscript({ desktopId: DESKTOP_ID, phoneId: p.id, phoneEph: hs.eph.raw, desktopEph: dEph.raw, phoneNonce: hs.nonce, desktopNonce: dNonce });
  const shared = agree(dEph, hs.eph.raw);
  const hs2 = { e: b64(dEph.raw), k: 'hs2', n: b64(dNonce), sig: b64(sign(desk, `hs2|${t}`)) };
  const r = p.hs3For(hs, hs2);
  if (!r.verified || !r.shared.equals(shared) || r.session.transcript !== t) throw new Error('vectors: the phone does not agree with itself');
  const { keys } = sessionKeys({ shared, phoneNonce: hs.nonce, desktopNonce: dNonce, desktopId: DESKTOP_ID, phoneId: p.id });
  return {
    about: 'One handshake: hs1, hs2, hs3 with fixed ephemeral keys and nonces; the transcript, both signatures, the shared secret and the 64 derived bytes (0-31 open the phone\'s frames, 32-63 seal the desktop\'s).',
    desktop_id: DESKTOP_ID,
    desktop_identity_seed: hex(desk.seed),
    desktop_public_key: hex(desk.raw),
    phone_id: p.id,
    phone_identity_seed: hex(p.identity.seed),
    phone_public_key: hex(p.identity.raw),
    phone_key_text: p.pk,
    phone_ephemeral_seed: hex(hs.eph.seed),
    phone_ephemeral_public: hex(hs.eph.raw),
    phone_nonce: hex(hs.nonce),
    desktop_ephemeral_seed: hex(dEph.seed),
    desktop_ephemeral_public: hex(dEph.raw),
    desktop_nonce: hex(dNonce),
    hs1: canon(p.hs1Message(hs)),
    transcript: t,
    hs2_signed_text: `hs2|${t}`,
    hs2: canon(hs2),
    hs3_signed_text: `hs3|${t}`,
    hs3: canon(r.message),
    shared_secret: hex(shared),
    hkdf_salt: hex(Buffer.concat([hs.nonce, dNonce])),
    hkdf_info: `virelo-remote-v1|${DESKTOP_ID}|${p.id}`,
    derived: hex(keys),
    desktop_recv_key: hex(keys.subarray(0, 32)),
    desktop_send_key: hex(keys.subarray(32, 64)),
  };
}

function frames(hsv) {
  const phoneKey = Buffer.from(hsv.desktop_recv_key, 'hex');
  const deskKey = Buffer.from(hsv.desktop_send_key, 'hex');
  const one = (direction, key, n, plaintext) => {
    const sealed = seal(key, n, plaintext);
    return { direction, key: hex(key), counter: n, nonce: hex(nonce(n)), plaintext, sealed: hex(sealed), message: canon({ c: b64(sealed), k: 'e', n }) };
  };
  const list = [];
  for (const n of [0, 1, 258]) list.push(one('phone-to-desktop', phoneKey, n, canon({ m: { m: 'hello', p: {}, q: `q${n}` } })));
  for (const n of [0, 1, 258]) list.push(one('desktop-to-phone', deskKey, n, canon({ m: { ok: { app: '1.1.1' }, r: `q${n}` } })));
  list.push(one('phone-to-desktop', phoneKey, 2, ''));
  return {
    about: 'Sealed frames with the handshake\'s keys: ChaCha20-Poly1305, nonce four zero bytes and the counter big-endian, no additional data; sealed = ciphertext then tag. The last one is an empty plaintext (the tag alone).',
    frames: list,
  };
}

function chunks(hsv) {
  const p = phone();
  p.session = { send: Buffer.from(hsv.desktop_recv_key, 'hex'), recv: Buffer.from(hsv.desktop_send_key, 'hex'), sendCounter: 0, recvCounter: 0, partials: new Map() };
  const msg = { m: 'send', p: { cid: 'c-1', text: '分三片发的一条消息，'.repeat(6), thread: '' }, q: 'q-chunked' };
  const chunkId = b64(fixed('chunk id', 9));
  const order = [2, 0, 1];
  const plaintexts = p.plaintexts(msg, { parts: 3, order, chunkId });
  const sent = plaintexts.map((pt) => ({ plaintext: pt, message: canon(p.frame(pt)) }));
  // Check that the pieces open and join back into the message.
  const joined = Buffer.concat(plaintexts.map((pt) => JSON.parse(pt).p).sort((a, b) => a.i - b.i).map((x) => Buffer.from(x.b, 'base64url')));
  if (joined.toString('utf8') !== canon(msg)) throw new Error('vectors: chunks do not join');
  for (const [i, s] of sent.entries()) {
    const f = JSON.parse(s.message);
    if (openSealed(p.session.send, f.n, Buffer.from(f.c, 'base64url')).toString('utf8') !== plaintexts[i]) throw new Error('vectors: a chunk does not open');
  }
  return {
    about: 'A message from the phone in three parts sent in the order 2, 0, 1 with the counters 0, 1, 2, sealed with the desktop\'s receive key (handshake.json). Joined in index order the parts are message_text.',
    key: hsv.desktop_recv_key,
    message: msg,
    message_text: canon(msg),
    chunk_id: chunkId,
    order,
    frames: sent,
  };
}

// {file name: content} for vectors/.
export function makeVectors() {
  const hs = handshake();
  return {
    'pairing.json': pairing(),
    'handshake.json': hs,
    'frames.json': frames(hs),
    'chunks.json': chunks(hs),
  };
}

export const render = (v) => `${JSON.stringify(v, null, 2)}\n`;
