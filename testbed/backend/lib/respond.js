// Answers: plain JSON, fault answers, and signed bodies (Ed25519 over the exact bytes sent).
import crypto from 'node:crypto';

export function sendJson(res, status, value, headers = {}) {
  const body = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

// The request's body, refused past `maxBytes`.
export function readBody(req, maxBytes) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > maxBytes) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function sendText(res, status, text, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

// The answer a fault with "status" gives instead of the normal one.
export function sendFault(res, fault) {
  const headers = fault.headers || {};
  if (fault.json !== undefined) return sendJson(res, fault.status, fault.json, headers);
  if (fault.text !== undefined) return sendText(res, fault.status, String(fault.text), headers);
  res.writeHead(fault.status, { 'Content-Length': 0, ...headers });
  res.end();
}

export function etagOf(bytes) {
  return '"' + crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 24) + '"';
}

// Changes exactly one byte: the first space becomes a tab (the JSON stays valid), or, without
// a space, the last byte has its low bit flipped.
export function tamperOneByte(bytes) {
  const out = Buffer.from(bytes);
  const i = out.indexOf(0x20);
  if (i >= 0) out[i] = 0x09;
  else if (out.length > 0) out[out.length - 1] ^= 1;
  return out;
}

// Sends `text` signed with the run's key, applying the signature faults. Returns what was sent.
export function sendSigned(req, res, text, { signer, fault, extraHeaders = {} }) {
  fault = fault || {};
  let bytes = Buffer.from(fault.replace_body !== undefined ? String(fault.replace_body) : text, 'utf8');
  const headers = { 'Content-Type': 'application/json', ...extraHeaders };
  const etag = etagOf(bytes);
  headers.ETag = etag;
  const inm = req.headers['if-none-match'];
  if (inm !== undefined && inm === etag && !fault.replace_body) {
    res.writeHead(304, { ETag: etag });
    res.end();
    return { status: 304 };
  }
  if (signer && !fault.no_signature) {
    let sig = Buffer.from(signer.sign(bytes), 'base64');
    if (fault.bad_signature) sig[sig.length - 1] ^= 0x01;
    headers[fault.signature_header || 'X-Virelo-Signature'] = sig.toString('base64');
  }
  if (fault.tamper) bytes = tamperOneByte(bytes);
  if (fault.no_etag) delete headers.ETag;
  Object.assign(headers, fault.headers || {});
  headers['Content-Length'] = bytes.length;
  res.writeHead(200, headers);
  res.end(bytes);
  return { status: 200, etag };
}

export function bearerOf(req) {
  const h = req.headers.authorization || '';
  return h.startsWith('Bearer ') ? h.slice(7) : null;
}
