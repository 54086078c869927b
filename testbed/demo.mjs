#!/usr/bin/env node
// The demo set-up behind scripts/run: two real upstream proxies on loopback (tinyproxy as an
// http node, microsocks as a socks node), the test backend in demo mode with those nodes, and,
// when the data directory has no account yet (or one this demo placed), the account and the
// signed profile placed there as an import would leave them. Prints the enrolment code, then one line "ready". Everything
// it started stops when it gets SIGTERM or SIGINT (or, with --exit-with-stdin, when its
// standard input closes).
//
//   node testbed/demo.mjs --data ~/.local/share/com.virelo.desktop
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const dataDir = argv.includes('--data') ? argv[argv.indexOf('--data') + 1] : null;
const children = [];

function stopAll() {
  for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
}
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => { stopAll(); process.exit(0); });
if (argv.includes('--exit-with-stdin')) {
  process.stdin.on('end', () => { stopAll(); process.exit(0); });
  process.stdin.resume();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function start(cmd, args, opts = {}) {
  const c = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  children.push(c);
  c.on('error', (e) => console.error(`demo: ${cmd}: ${e.message}`));
  return c;
}

async function waitPort(port, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((r) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); r(true); });
      s.on('error', () => r(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'virelo-demo-'));
// The proxies' configuration goes with the demo, however it ends.
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));
const httpPort = await freePort();
const socksPort = await freePort();
fs.writeFileSync(path.join(tmp, 'tinyproxy.conf'),
  `Port ${httpPort}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Critical\n`);
start('/usr/bin/tinyproxy', ['-d', '-c', path.join(tmp, 'tinyproxy.conf')]);
start('/usr/bin/microsocks', ['-i', '127.0.0.1', '-p', String(socksPort)]);
await waitPort(httpPort);
await waitPort(socksPort);

// The model service the managed profile's assistant points at.
const model = start(process.execPath, [path.join(here, 'model', 'server.js')]);
model.stderr.pipe(process.stderr);
const modelInfo = await new Promise((resolve, reject) => {
  const rl = readline.createInterface({ input: model.stdout });
  rl.once('line', (l) => resolve(JSON.parse(l)));
  model.once('exit', () => reject(new Error('the test model service ended')));
});

const backend = start(process.execPath, [path.join(here, 'backend', 'server.js'), '--demo',
  '--upstream', `http:${httpPort}`, '--upstream', `socks:${socksPort}`, '--model-base', modelInfo.base]);
backend.stderr.pipe(process.stderr);
const first = await new Promise((resolve, reject) => {
  const rl = readline.createInterface({ input: backend.stdout });
  rl.once('line', (l) => resolve(JSON.parse(l)));
  backend.once('exit', () => reject(new Error('the test backend ended')));
});

// The key and the port are new at every run, so an account this demo placed earlier is
// replaced; an account the user made some other way is left alone.
const marker = dataDir && path.join(dataDir, 'demo-account.json');
// Tests may change the served profile first (a JSON object deep-merged into it).
if (argv.includes('--profile-merge')) {
  const merge = JSON.parse(argv[argv.indexOf('--profile-merge') + 1]);
  await fetch(`${first.base}/__profile`, { method: 'POST', body: JSON.stringify({ merge }) });
}
if (dataDir && (!fs.existsSync(path.join(dataDir, 'account.json')) || fs.existsSync(marker))) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const res = await fetch(`${first.base}/v1/profile`, { headers: { authorization: `Bearer ${first.token}` } });
  if (res.status !== 200) throw new Error(`profile: HTTP ${res.status}`);
  const body = Buffer.from(await res.arrayBuffer());
  const account = {
    endpoints: [first.base],
    token: first.token,
    public_key: first.public_key,
    name: JSON.parse(body.toString('utf8')).name ?? null,
    etag: res.headers.get('etag'),
    device_id: crypto.randomBytes(16).toString('hex'),
  };
  // The profile is kept byte for byte as signed; the metadata is derived again at start-up.
  fs.writeFileSync(path.join(dataDir, 'profile.json'), body, { mode: 0o600 });
  fs.writeFileSync(path.join(dataDir, 'account.json'), JSON.stringify(account, null, 2) + '\n', { mode: 0o600 });
  fs.writeFileSync(marker, JSON.stringify({ placed_by: 'testbed/demo.mjs', base: first.base }) + '\n');
  console.log(`demo: placed an account and its signed profile in ${dataDir}`);
}
console.log(`demo: test backend at ${first.base}; nodes: http 127.0.0.1:${httpPort}, socks 127.0.0.1:${socksPort}`);
console.log(`demo: test model service at ${modelInfo.base}`);
console.log(`demo: enrolment code: ${first.code}`);
console.log('ready');
