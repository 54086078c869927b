#!/usr/bin/env node
// The relay on its own, for VIRELO_RELAY: the desktop connects to "{relay}/desktop", phones
// to "{relay}/phone", the controls answer under /__relay. Loopback only. Prints one JSON line
// first: {"port", "relay", "control", "token"}. See README.md.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRelay } from './lib/relay.js';

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 0, tokens: [], tlsCert: null, tlsKey: null, tlsCa: null, log: null, exitWithStdin: false };
  const need = (i, flag) => {
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--port': opts.port = Number(need(i, a)); i++; break;
      case '--host': opts.host = need(i, a); i++; break;
      case '--token': opts.tokens.push(need(i, a)); i++; break;
      case '--tls-cert': opts.tlsCert = need(i, a); i++; break;
      case '--tls-key': opts.tlsKey = need(i, a); i++; break;
      case '--tls-ca': opts.tlsCa = need(i, a); i++; break;
      case '--log': opts.log = need(i, a); i++; break;
      case '--exit-with-stdin': opts.exitWithStdin = true; break;
      case '--help':
        process.stdout.write('usage: node server.js [--port N] [--host 127.0.0.1] [--token T ...] [--log FILE]\n' +
          '       [--tls-cert PEM --tls-key PEM [--tls-ca PEM]] [--exit-with-stdin]\n');
        process.exit(0);
      default:
        throw new Error(`unknown argument ${a}`);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0..65535');
  if (!['127.0.0.1', 'localhost', '::1'].includes(opts.host)) throw new Error('--host must be a loopback address');
  if (!opts.tlsCert !== !opts.tlsKey) throw new Error('--tls-cert and --tls-key go together');
  return opts;
}

// Routes requests to the relay's controls, with the context shape the test backend gives.
export function controlHandler(routes) {
  return (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      let json;
      try {
        json = body.length ? JSON.parse(body.toString('utf8')) : undefined;
      } catch {
        json = undefined;
      }
      const route = routes.find((r) => r.path === url.pathname && r.method === req.method);
      if (!route) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"message":"not found"}');
        return;
      }
      try {
        await route.handle(null, req, res, { query: url.searchParams, json, body });
      } catch (e) {
        if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ message: String(e && e.message) }));
      }
    });
  };
}

function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`testbed relay: ${e.message}\n`);
    process.exit(2);
  }
  const tokens = opts.tokens.length ? opts.tokens : [`tok-${crypto.randomBytes(12).toString('hex')}`];
  const relay = createRelay({
    checkToken: (t) => tokens.includes(t),
    ca: opts.tlsCa ? fs.readFileSync(opts.tlsCa, 'utf8') : undefined,
    logFile: opts.log,
  });
  const onRequest = controlHandler(relay.routes);
  const server = opts.tlsCert
    ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, onRequest)
    : http.createServer(onRequest);
  server.on('upgrade', (req, socket, head) => {
    if (!relay.handleUpgrade(req, socket, head)) socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
  server.on('clientError', (err, socket) => socket.destroy());
  server.listen(opts.port, opts.host, () => {
    const { port } = server.address();
    const host = opts.host === '::1' ? '[::1]' : opts.host;
    const tls = !!opts.tlsCert;
    process.stdout.write(JSON.stringify({ port, relay: `${tls ? 'wss' : 'ws'}://${host}:${port}`, control: `${tls ? 'https' : 'http'}://${host}:${port}`, token: tokens[0] }) + '\n');
  });
  const stop = () => {
    relay.close();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitWithStdin) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fs.realpathSync(new URL(import.meta.url).pathname)) main();
