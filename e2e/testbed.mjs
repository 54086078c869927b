// The project's test servers as the suites start them: a private CA for the test backend's
// https, requests that trust only that CA, the backend's start, and the signed release the
// update suites offer. Everything on loopback.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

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

// A request to a test server over https, trusting this run's CA only.
export function requestTls(base, p, { method = 'GET', body, headers = {}, ca }) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : JSON.stringify(body);
    const h = { ...headers, ...(data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {}) };
    const req = https.request(base + p, { method, ca, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(data ?? undefined);
  });
}

// A control request (POST, JSON) that must answer 200.
export async function postTls(base, p, body, ca) {
  const r = await requestTls(base, p, { method: 'POST', body, ca });
  if (r.status !== 200) throw new Error(`${p}: ${r.status}`);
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

// The test backend over https with `tls`, as a child (the test phones its relay drives trust
// the same CA); resolves to {backend, first}.
export async function startBackend(children, tls, args = []) {
  const backend = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'backend', 'server.js'), '--port', '0',
    '--tls-cert', tls.cert, '--tls-key', tls.key, '--tls-ca', tls.ca, ...args, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'pipe'] });
  return { backend, first: await firstLine(backend) };
}

// The site service double as a child, letting in the accounts of the test backend whose first
// line is `first` (over https with `tls`, the backend's CA); resolves to {sites, first}. Its
// first line's `api` is the application's VIRELO_SITES_API.
export async function startSites(children, first, tls, args = []) {
  const sites = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'sites', 'server.js'), '--port', '0',
    '--backend', first.base, ...(tls ? ['--backend-ca', tls.ca] : []), ...args, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'pipe'] });
  return { sites, first: await firstLine(sites) };
}

// The account of the test backend in the data folder, as an enrolment leaves it.
export function placeAccount(dataDir, first, etag = null) {
  fs.writeFileSync(path.join(dataDir, 'account.json'), JSON.stringify({
    endpoints: [first.base], token: first.token, public_key: first.public_key, name: 'e2e', etag,
    device_id: '0123456789abcdef0123456789abcdef',
  }, null, 2), { mode: 0o600 });
}

// The program one patch version later than the project's, as the test build's second program has it.
export function nextVersion() {
  const cmake = fs.readFileSync(path.join(here, '..', 'CMakeLists.txt'), 'utf8');
  const [, major, minor, patch] = /project\(virelo VERSION (\d+)\.(\d+)\.(\d+)/.exec(cmake);
  return `${major}.${minor}.${Number(patch) + 1}`;
}

// Processes whose executable is this file: a restarted instance is no child of ours.
export function pidsOf(exe) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`) === exe) out.push(Number(d));
    } catch {}
  }
  return out;
}

// The installed tree (run.root/app/bin, this build's programs) and the release one version
// later, packed as a tar.gz and signed with the build tree's test key; the stand-in macOS
// root copied into the run. Returns {bin, archive, signature, version}.
export function updateRelease(build, run) {
  const next = path.join(build, 'next', 'virelo-desktop');
  const keyDir = path.join(build, 'test-keys');
  const bin = path.join(run.root, 'app', 'bin');
  const release = path.join(run.root, 'release');
  for (const dir of [bin, release]) fs.mkdirSync(dir, { recursive: true });
  for (const f of ['sing-box', 'virelo-service', 'virelo-agent-keeper']) for (const dir of [bin, release]) fs.copyFileSync(path.join(build, 'bin', f), path.join(dir, f));
  fs.copyFileSync(path.join(build, 'bin', 'virelo-desktop'), path.join(bin, 'virelo-desktop'));
  fs.copyFileSync(next, path.join(release, 'virelo-desktop'));
  // The web-process extension travels with the program, in the installed tree and in the update.
  const extensions = path.join(build, 'bin', 'web-extensions');
  if (fs.existsSync(extensions)) for (const dir of [bin, release]) fs.cpSync(extensions, path.join(dir, 'web-extensions'), { recursive: true });
  for (const dir of [bin, release]) for (const f of fs.readdirSync(dir)) fs.chmodSync(path.join(dir, f), 0o755);
  const archive = path.join(run.root, 'update.tar.gz');
  execFileSync('tar', ['-czf', archive, '-C', release, '.']);
  const signature = `${archive}.minisig`;
  execFileSync('minisign', ['-S', '-s', path.join(keyDir, 'updater.key'), '-m', archive, '-x', signature, '-t', 'virelo e2e'],
    { stdio: 'ignore' });
  fs.cpSync(path.join(build, 'macos-root'), run['macos-root'], { recursive: true });
  return { bin, archive, signature, version: nextVersion() };
}

// Whether the build holds what updateRelease needs.
export function hasUpdateBuild(build) {
  return fs.existsSync(path.join(build, 'next', 'virelo-desktop')) && fs.existsSync(path.join(build, 'test-keys', 'updater.key'));
}
