// The assistant's surroundings shared by the suites and benchmarks that run the real agent:
// the test model service, the test backend over TLS offering the pinned agent package as its
// engine component and pointing its managed profile at the model service, and an account
// placed in the data folder as an enrolment leaves it. Everything on loopback.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The programs of the pinned agent package (installed by scripts/setup).
export const engineBin = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
  'x86_64-unknown-linux-musl', 'bin');

// A private CA and a server certificate for 127.0.0.1 in `dir`.
export function makeTls(dir) {
  const ssl = (args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl(['req', '-x509', ...key, '-keyout', path.join(dir, 'ca.key'), '-out', path.join(dir, 'ca.pem'), '-days', '2',
    '-subj', '/CN=Virelo test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  ssl(['req', ...key, '-keyout', path.join(dir, 'server.key'), '-out', path.join(dir, 'server.csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  ssl(['x509', '-req', '-in', path.join(dir, 'server.csr'), '-CA', path.join(dir, 'ca.pem'), '-CAkey', path.join(dir, 'ca.key'),
    '-CAcreateserial', '-out', path.join(dir, 'server.pem'), '-days', '2', '-extfile', path.join(dir, 'server.ext')]);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

export function postTls(base, p, body, ca) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request(base + p, { method: 'POST', ca, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`${p}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// The first line a testbed server prints: its address.
export function firstLine(child) {
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))));
    });
    child.on('exit', () => reject(new Error('a testbed server ended')));
  });
}

export const enginePlatform = () =>
  `${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}-unknown-linux-gnu`;

// The model service and the test backend (with its engine component), started as children.
// Returns {model, modelInfo, backend, first (the backend's first line), tls, ca}.
export async function startAgentServices(children, run, { modelLog } = {}) {
  const tls = makeTls(run.root);
  const ca = fs.readFileSync(tls.ca);
  const modelArgs = [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'];
  if (modelLog) modelArgs.push('--log', modelLog);
  const model = children.spawn(process.execPath, modelArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
  const modelInfo = await firstLine(model);
  const platform = enginePlatform();
  const backend = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'backend', 'server.js'), '--port', '0',
    '--tls-cert', tls.cert, '--tls-key', tls.key, '--platform', platform, '--model-base', modelInfo.base, '--exit-with-stdin'],
  { stdio: ['pipe', 'pipe', 'pipe'] });
  const first = await firstLine(backend);
  await postTls(first.base, '/__components', {
    engine: {
      version: '0.177.3',
      platform,
      files: [
        { name: 'codex', path: path.join(engineBin, 'codex') },
        { name: 'codex-code-mode-host', path: path.join(engineBin, 'codex-code-mode-host') },
        { name: 'node', path: fs.realpathSync(process.execPath) },
      ],
    },
  }, ca);
  return { model, modelInfo, backend, first, tls, ca };
}

// The account of the test backend in the data folder, as an enrolment leaves it.
export function placeAccount(dataDir, first) {
  fs.writeFileSync(path.join(dataDir, 'account.json'), JSON.stringify({
    endpoints: [first.base], token: first.token, public_key: first.public_key, name: 'e2e', etag: null,
    device_id: '0123456789abcdef0123456789abcdef',
  }, null, 2), { mode: 0o600 });
}

// The credential store the API key goes to: an unlocked keyring on this run's private bus (it
// ends with the bus).
export function unlockKeyring(env) {
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'virelo-test', env, stdio: ['pipe', 'ignore', 'ignore'] });
}

// Scripts the model service's next answers ({path: [script, …]}); `append` keeps the queue.
export async function scriptModel(modelInfo, scripts, append = false) {
  const r = await fetch(`${modelInfo.root}/__scripts${append ? '?append=1' : ''}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(scripts),
  });
  if (!r.ok) throw new Error(`scripts: ${r.status}`);
}
