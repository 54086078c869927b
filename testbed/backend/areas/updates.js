// The application's update endpoint and its archives, set per test with POST /__update:
// {"version", "notes", "pub_date", "archive": path, "signature_file": path} (null: no update).
// The release is offered to every version; the application decides whether it is newer.
import fs from 'node:fs';
import { sendJson } from '../lib/respond.js';

export const routes = [
  {
    method: 'GET',
    path: /^\/v1\/update\/([^/]+)\/([^/]+)\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const u = state.update;
      if (!u) {
        res.writeHead(204);
        return res.end();
      }
      const key = `${decodeURIComponent(ctx.match[1])}-${decodeURIComponent(ctx.match[2])}`;
      let signature;
      try {
        signature = Buffer.from(fs.readFileSync(u.signature_file, 'utf8'), 'utf8').toString('base64');
      } catch (e) {
        return sendJson(res, 500, { message: String(e.message) });
      }
      const release = { version: u.version, notes: u.notes ?? null, pub_date: u.pub_date ?? null, platforms: {} };
      release.platforms[key] = { url: `${state.base}/updates/archive`, signature };
      sendJson(res, 200, release);
    },
  },
  {
    method: 'GET',
    path: '/updates/archive',
    handle(state, req, res, ctx) {
      const u = state.update;
      if (!u) return sendJson(res, 404, { message: 'not found' });
      let bytes;
      try {
        bytes = fs.readFileSync(u.archive);
      } catch {
        return sendJson(res, 404, { message: 'not found' });
      }
      // "flip_byte": the archive changes by one byte after it was signed.
      if (ctx.fault && ctx.fault.flip_byte && bytes.length > 0) {
        bytes = Buffer.from(bytes);
        bytes[bytes.length >> 1] ^= 1;
      }
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bytes.length });
      res.end(bytes);
    },
  },
  {
    method: 'POST',
    path: '/__update',
    handle(state, req, res, ctx) {
      const body = ctx.json;
      if (body !== null && (typeof body !== 'object' || typeof body.version !== 'string'))
        return sendJson(res, 400, { message: 'null or {"version", "archive", "signature_file"} expected' });
      state.update = body;
      sendJson(res, 200, { ok: true });
    },
  },
];
