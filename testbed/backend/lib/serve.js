// A testbed server on loopback: a handler's failure answers 500, a certificate makes it speak
// https only, SIGTERM and SIGINT stop it, and with `exitWithStdin` it ends when standard input
// closes (tests hold a pipe, so a dying test never leaves the server behind).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { sendJson } from './respond.js';

// `handle(req, res)` returns a promise; `onListening({port, base})` runs once it listens.
export function serve(opts, handle, onListening) {
  const onRequest = (req, res) => {
    handle(req, res).catch((e) => {
      if (!res.headersSent) sendJson(res, 500, { message: String(e && e.message) });
      else res.destroy();
    });
  };
  const server = opts.tlsCert
    ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, onRequest)
    : http.createServer(onRequest);
  server.on('clientError', (err, socket) => socket.destroy());
  server.listen(opts.port, opts.host, () => {
    const { port } = server.address();
    const host = opts.host === '::1' ? '[::1]' : opts.host;
    onListening({ port, base: `${opts.tlsCert ? 'https' : 'http'}://${host}:${port}` });
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitWithStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
  return server;
}
