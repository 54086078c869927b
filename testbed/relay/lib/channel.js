// The phone's half of the secure channel, on node:crypto alone: base64url, sealing, HKDF, the
// pairing key and code, the handshake transcript and key split, and the compact sorted JSON
// that every loose-key object of remote control is written in. Independent of the desktop's
// code, so a mistake made on one side shows up against the other.
import crypto from 'node:crypto';

// Unpadded base64url.
export const b64 = (bytes) => Buffer.from(bytes).toString('base64url');

// Strict decoding: trailing "=" dropped, then only the URL-safe alphabet and no stray bits.
// Answers null for anything else (Node's own decoder accepts almost any text).
export function unb64(text) {
  if (typeof text !== 'string') return null;
  const t = text.replace(/=+$/, '');
  if (!/^[A-Za-z0-9_-]*$/.test(t) || t.length % 4 === 1) return null;
  const bytes = Buffer.from(t, 'base64url');
  return bytes.toString('base64url') === t ? bytes : null;
}

// Compact JSON with every object's keys in ascending byte order.
export function canon(value) {
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : canon(v))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined)
      .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canon(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// Four zero bytes, then the counter big-endian.
export function nonce(counter) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(BigInt(counter), 4);
  return n;
}

// ChaCha20-Poly1305, no additional data: ciphertext followed by the 16-byte tag.
export function seal(key, counter, plaintext) {
  const c = crypto.createCipheriv('chacha20-poly1305', Buffer.from(key), nonce(counter), { authTagLength: 16 });
  const body = Buffer.concat([c.update(Buffer.from(plaintext)), c.final()]);
  return Buffer.concat([body, c.getAuthTag()]);
}

// The plaintext, or null when the input is too short or the tag does not verify.
export function openSealed(key, counter, sealed) {
  const s = Buffer.from(sealed);
  if (s.length < 16) return null;
  const d = crypto.createDecipheriv('chacha20-poly1305', Buffer.from(key), nonce(counter), { authTagLength: 16 });
  d.setAuthTag(s.subarray(s.length - 16));
  try {
    return Buffer.concat([d.update(s.subarray(0, s.length - 16)), d.final()]);
  } catch {
    return null;
  }
}

export function hkdf(ikm, salt, info, length) {
  return Buffer.from(crypto.hkdfSync('sha256', Buffer.from(ikm), Buffer.from(salt), Buffer.from(info), length));
}

export const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(typeof p === 'string' ? Buffer.from(p, 'utf8') : p);
  return h.digest();
};

export const pairingKey = (secret) => hkdf(secret, Buffer.alloc(0), 'virelo-pair-v1', 32);

// The six-digit confirmation code both screens show, "ddd ddd".
export function pairCodeValue(secret, phoneId, phoneKey) {
  return sha256('virelo-pair-code-v1|', Buffer.from(secret), '|', phoneId, '|', Buffer.from(phoneKey)).readUInt32BE(0) % 1000000;
}

export function pairCode(secret, phoneId, phoneKey) {
  const v = pairCodeValue(secret, phoneId, phoneKey);
  const three = (n) => String(n).padStart(3, '0');
  return `${three(Math.floor(v / 1000))} ${three(v % 1000)}`;
}

// The pairing link's payload, or null when the text is no pairing link.
export function parsePairLink(text) {
  const m = /^virelo:\/\/pair\?d=([A-Za-z0-9_-]+)$/.exec(String(text));
  const raw = m && unb64(m[1]);
  if (!raw) return null;
  try {
    const p = JSON.parse(raw.toString('utf8'));
    return p && typeof p === 'object' && !Array.isArray(p) ? p : null;
  } catch {
    return null;
  }
}

export const pairLink = (payload) => `virelo://pair?d=${b64(canon(payload))}`;

export function transcript({ desktopId, phoneId, phoneEph, desktopEph, phoneNonce, desktopNonce }) {
  return ['virelo-hs-v1', desktopId, phoneId, b64(phoneEph), b64(desktopEph), b64(phoneNonce), b64(desktopNonce)].join('|');
}

// The 64 bytes of a handshake: 0-31 seal the phone's frames, 32-63 the desktop's.
export function sessionKeys({ shared, phoneNonce, desktopNonce, desktopId, phoneId }) {
  const keys = hkdf(shared, Buffer.concat([phoneNonce, desktopNonce]), `virelo-remote-v1|${desktopId}|${phoneId}`, 64);
  return { keys, phoneToDesktop: keys.subarray(0, 32), desktopToPhone: keys.subarray(32, 64) };
}

// Key pairs from fixed 32-byte seeds (golden vectors) or fresh ones, with their raw public keys.
const PKCS8 = {
  ed25519: Buffer.from('302e020100300506032b657004220420', 'hex'),
  x25519: Buffer.from('302e020100300506032b656e04220420', 'hex'),
};

export function keyPair(type, seed = crypto.randomBytes(32)) {
  const privateKey = crypto.createPrivateKey({ key: Buffer.concat([PKCS8[type], Buffer.from(seed)]), format: 'der', type: 'pkcs8' });
  const publicKey = crypto.createPublicKey(privateKey);
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { type, seed: Buffer.from(seed), privateKey, publicKey, raw };
}

export const publicKeyFromRaw = (type, raw) => crypto.createPublicKey({
  key: Buffer.concat([Buffer.from(type === 'ed25519' ? '302a300506032b6570032100' : '302a300506032b656e032100', 'hex'), Buffer.from(raw)]),
  format: 'der',
  type: 'spki',
});

export const sign = (pair, text) => crypto.sign(null, Buffer.from(text, 'utf8'), pair.privateKey);

export function verify(rawPublicKey, text, signature) {
  try {
    return crypto.verify(null, Buffer.from(text, 'utf8'), publicKeyFromRaw('ed25519', rawPublicKey), Buffer.from(signature));
  } catch {
    return false;
  }
}

export const agree = (pair, peerRaw) => crypto.diffieHellman({ privateKey: pair.privateKey, publicKey: publicKeyFromRaw('x25519', peerRaw) });

// A valid phone or desktop id: 16 to 64 characters of 0-9 and a-f.
export const isId = (id) => typeof id === 'string' && /^[0-9a-f]{16,64}$/.test(id);
