// Signed component manifests and the component files they point at, with Range support so
// downloads can resume; set per test with POST /__components. See README.md.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { sendJson, sendSigned } from '../lib/respond.js';

const KINDS = { engine: '/v1/assistant/engine/', voice: '/v1/voice/engine/' };
const digests = new Map(); // "path|mtime|size" -> sha256 hex, so big files are hashed once

function fileFacts(path) {
  const st = fs.statSync(path);
  const key = `${path}|${st.mtimeMs}|${st.size}`;
  let sha = digests.get(key);
  if (!sha) {
    const h = crypto.createHash('sha256');
    const fd = fs.openSync(path, 'r');
    try {
      const buf = Buffer.allocUnsafe(1 << 20);
      for (;;) {
        const n = fs.readSync(fd, buf, 0, buf.length, null);
        if (n <= 0) break;
        h.update(buf.subarray(0, n));
      }
    } finally {
      fs.closeSync(fd);
    }
    sha = h.digest('hex');
    digests.set(key, sha);
  }
  return { sha256: sha, size: st.size };
}

// The manifest text for one configured component: members in the order the application
// writes them, optional ones as null.
function manifestText(state, kind, entry) {
  if (typeof entry.raw === 'string') return entry.raw;
  const files = entry.files.map((f, i) => {
    const plain = fileFacts(f.path);
    const gz = f.gzip_path ? fileFacts(f.gzip_path) : null;
    return {
      name: f.name,
      url: f.url ?? `${state.base}/files/${kind}/${i}/${encodeURIComponent(f.name)}${gz ? '.gz' : ''}`,
      sha256: f.sha256 ?? plain.sha256,
      size: f.size ?? plain.size,
      compression: gz ? 'gzip' : null,
      download_sha256: gz ? (f.download_sha256 ?? gz.sha256) : null,
      download_size: gz ? (f.download_size ?? gz.size) : null,
    };
  });
  return JSON.stringify({ platform: entry.platform ?? state.opts.platform, version: entry.version ?? '1.0.0', files }, null, 2);
}

// One "bytes=A-" or "bytes=A-B" range, or null when the header is absent or not of that form.
function parseRange(header, size) {
  if (typeof header !== 'string') return null;
  const m = /^bytes=(\d+)-(\d*)$/.exec(header.trim());
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  return { start, end };
}

function serveFile(req, res, path, fault) {
  let size;
  try {
    size = fs.statSync(path).size;
  } catch {
    return sendJson(res, 404, { message: 'not found' });
  }
  const range = fault && fault.ignore_range ? null : parseRange(req.headers.range, size);
  let start = 0;
  let end = size - 1;
  const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes' };
  if (range) {
    if (range.start >= size || range.start > range.end) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}`, 'Content-Length': 0 });
      return res.end();
    }
    start = range.start;
    end = range.end;
    headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
  }
  const length = end - start + 1;
  headers['Content-Length'] = length;
  res.writeHead(range ? 206 : 200, headers);
  if (length <= 0) return res.end();
  // "cut_after": N sends N bytes of the body and then drops the connection; "hold_after": N
  // sends N bytes and then keeps the connection open, silent, until the client goes.
  const cutAfter = fault && Number.isInteger(fault.cut_after) ? fault.cut_after : null;
  const holdAfter = fault && Number.isInteger(fault.hold_after) ? fault.hold_after : null;
  const stop = cutAfter !== null ? cutAfter : holdAfter;
  const last = stop !== null ? Math.min(end, start + stop - 1) : end;
  const stream = fs.createReadStream(path, { start, end: last, highWaterMark: 1 << 20 });
  stream.on('error', () => res.destroy());
  if (holdAfter !== null) {
    stream.pipe(res, { end: false });
  } else if (cutAfter !== null) {
    stream.pipe(res, { end: false });
    // end() flushes what was written before it closes, so the client gets exactly N bytes.
    stream.on('end', () => req.socket.end());
  } else {
    stream.pipe(res);
  }
}

export const routes = [
  {
    method: 'GET',
    path: /^\/v1\/(assistant|voice)\/engine\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const kind = ctx.match[1] === 'assistant' ? 'engine' : 'voice';
      const platform = decodeURIComponent(ctx.match[2]);
      const entry = state.components[kind];
      if (!entry || platform !== state.opts.platform) return sendJson(res, 404, { message: 'not published' });
      let text;
      try {
        text = manifestText(state, kind, entry);
      } catch (e) {
        return sendJson(res, 500, { message: String(e.message) });
      }
      // "append": text added after signing (the signature no longer covers the body).
      const fault = ctx.fault || {};
      if (typeof fault.append === 'string') {
        const sig = state.signer.sign(Buffer.from(text, 'utf8'));
        const bytes = Buffer.from(text + fault.append, 'utf8');
        res.writeHead(200, { 'Content-Type': 'application/json', 'X-Virelo-Signature': sig, 'Content-Length': bytes.length });
        return res.end(bytes);
      }
      sendSigned(req, res, text, { signer: state.opts.pk ? state.signer : null, fault });
    },
  },
  {
    method: 'GET',
    path: /^\/files\/(engine|voice)\/(\d+)\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const entry = state.components[ctx.match[1]];
      const f = entry && Array.isArray(entry.files) ? entry.files[Number(ctx.match[2])] : null;
      if (!f) return sendJson(res, 404, { message: 'not found' });
      const gz = decodeURIComponent(ctx.match[3]).endsWith('.gz') && f.gzip_path;
      serveFile(req, res, gz ? f.gzip_path : f.path, ctx.fault);
    },
  },
  {
    // {"engine": entry|null, "voice": entry|null}; a entry is {"version", "platform"?, "files":
    // [{"name", "path", "gzip_path"?, "url"?, "sha256"?, "size"?, "download_sha256"?,
    // "download_size"?}]} or {"raw": "manifest text"}. Members left out stay as they were.
    method: 'POST',
    path: '/__components',
    handle(state, req, res, ctx) {
      const body = ctx.json;
      if (body === null || typeof body !== 'object' || Array.isArray(body)) return sendJson(res, 400, { message: 'object expected' });
      for (const kind of Object.keys(KINDS)) {
        if (!(kind in body)) continue;
        const entry = body[kind];
        if (entry !== null && typeof entry.raw !== 'string' && !Array.isArray(entry.files))
          return sendJson(res, 400, { message: `${kind}: "files" or "raw" expected` });
        state.components[kind] = entry;
      }
      sendJson(res, 200, { ok: true });
    },
  },
];

// --components FILE: the same object as POST /__components, read at start.
export function loadComponents(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}
