// The committed golden vectors are what the test phone makes now, and they hold together:
// every sealed text opens, every signature verifies, the codes are the codes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { b64, canon, nonce, openSealed, pairCode, parsePairLink, pairingKey, unb64, verify } from '../lib/channel.js';
import { makeVectors, render } from '../lib/vectors.js';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'vectors');
const read = (name) => JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
const bytes = (h) => Buffer.from(h, 'hex');

test('the committed vectors are current (node testbed/relay/vectors.mjs rewrites them)', () => {
  for (const [name, content] of Object.entries(makeVectors())) {
    assert.equal(fs.readFileSync(path.join(dir, name), 'utf8'), render(content), name);
  }
});

test('pairing: the link carries the payload, the hello opens at 0, ok and deny at 1', () => {
  const v = read('pairing.json');
  assert.deepEqual(parsePairLink(v.qr), v.payload);
  assert.equal(Buffer.from(v.qr.slice('virelo://pair?d='.length), 'base64url').toString(), canon(v.payload));
  const key = pairingKey(bytes(v.secret));
  assert.equal(key.toString('hex'), v.pairing_key);
  const cases = [['pair_hello', 0], ['pair_ok', 1], ['pair_deny', 1]];
  for (const [name, counter] of cases) {
    const m = JSON.parse(v[name].message);
    assert.equal(openSealed(key, counter, unb64(m.c)).toString(), v[name].plaintext, name);
    assert.equal(openSealed(key, 1 - counter, unb64(m.c)), null, `${name} with the other counter`);
  }
  assert.ok(v.codes.some((c) => c.value < 1000 && c.code.startsWith('000 ')));
  for (const c of v.codes) assert.equal(pairCode(bytes(v.secret), c.phone_id, unb64(c.phone_key)), c.code);
});

test('handshake: both signatures verify over their texts only', () => {
  const v = read('handshake.json');
  const hs2 = JSON.parse(v.hs2);
  const hs3 = JSON.parse(v.hs3);
  assert.ok(verify(bytes(v.desktop_public_key), v.hs2_signed_text, unb64(hs2.sig)));
  assert.ok(verify(bytes(v.phone_public_key), v.hs3_signed_text, unb64(hs3.sig)));
  assert.ok(!verify(bytes(v.phone_public_key), v.hs2_signed_text, unb64(hs3.sig)));
  assert.equal(v.phone_key_text, b64(bytes(v.phone_public_key)));
  assert.equal(v.derived, v.desktop_recv_key + v.desktop_send_key);
});

test('frames: the nonce rule and every sealed frame', () => {
  assert.equal(nonce(1).toString('hex'), `${'00'.repeat(11)}01`);
  assert.equal(nonce(258).toString('hex').slice(-4), '0102');
  const v = read('frames.json');
  assert.deepEqual(v.frames.map((f) => f.counter), [0, 1, 258, 0, 1, 258, 2]);
  for (const f of v.frames) {
    const m = JSON.parse(f.message);
    assert.equal(m.n, f.counter);
    assert.equal(openSealed(bytes(f.key), f.counter, unb64(m.c)).toString(), f.plaintext);
    assert.equal(unb64(m.c).length, Buffer.byteLength(f.plaintext) + 16);
  }
});

test('chunks: three parts in the order 2, 0, 1 join to the message', () => {
  const v = read('chunks.json');
  const parts = v.frames.map((f) => JSON.parse(openSealed(bytes(v.key), JSON.parse(f.message).n, unb64(JSON.parse(f.message).c)).toString()).p);
  assert.deepEqual(parts.map((p) => p.i), v.order);
  assert.ok(parts.every((p) => p.n === 3 && p.id === v.chunk_id));
  const joined = Buffer.concat([...parts].sort((a, b) => a.i - b.i).map((p) => unb64(p.b))).toString();
  assert.equal(joined, v.message_text);
});
