#!/usr/bin/env node
// End-to-end: an application update in the real window. The test backend (https with a CA
// made for this run, trusted by the test build) offers the build's second program, one patch
// version later, packed as a tar.gz and signed with minisign under the build tree's test key.
// Through `invoke`: check_update offers it, install_update downloads, verifies and installs it
// while get_status walks the stages, and the program restarts from the new tree with the new
// app_version.
//
//   node e2e/update.mjs --build build
//
// The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, runFolder, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

if (!inPrivateBus(import.meta.url)) await main();

function makeTls(dir) {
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

// A control request to the test backend, trusting this run's CA.
function post(base, p, body, ca) {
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

// The program one patch version later than the project's, as the test build's second program has it.
function nextVersion() {
  const cmake = fs.readFileSync(path.join(here, '..', 'CMakeLists.txt'), 'utf8');
  const [, major, minor, patch] = /project\(virelo VERSION (\d+)\.(\d+)\.(\d+)/.exec(cmake);
  return `${major}.${minor}.${Number(patch) + 1}`;
}

// Processes whose executable is this file: the restarted instance is no child of ours.
function pidsOf(exe) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`) === exe) out.push(Number(d));
    } catch {}
  }
  return out;
}

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    const next = path.join(build, 'next', 'virelo-desktop');
    const keyDir = path.join(build, 'test-keys');
    expect(fs.existsSync(next) && fs.existsSync(path.join(keyDir, 'updater.key')), 'the test build (next program, test key)');
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-update-');
    const tls = makeTls(run.root);

    // The installed tree and the release tree: the same sidecars, the program one version apart.
    const bin = path.join(run.root, 'app', 'bin');
    const release = path.join(run.root, 'release');
    for (const dir of [bin, release]) fs.mkdirSync(dir, { recursive: true });
    for (const f of ['sing-box', 'virelo-service']) {
      for (const dir of [bin, release]) fs.copyFileSync(path.join(build, 'bin', f), path.join(dir, f));
    }
    fs.copyFileSync(path.join(build, 'bin', 'virelo-desktop'), path.join(bin, 'virelo-desktop'));
    fs.copyFileSync(next, path.join(release, 'virelo-desktop'));
    for (const dir of [bin, release]) for (const f of fs.readdirSync(dir)) fs.chmodSync(path.join(dir, f), 0o755);
    const archive = path.join(run.root, 'update.tar.gz');
    execFileSync('tar', ['-czf', archive, '-C', release, '.']);
    execFileSync('minisign', ['-S', '-s', path.join(keyDir, 'updater.key'), '-m', archive, '-x', `${archive}.minisig`, '-t', 'virelo e2e'],
      { stdio: 'ignore' });
    fs.cpSync(path.join(build, 'macos-root'), run['macos-root'], { recursive: true });

    const backend = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'backend', 'server.js'), '--port', '0',
      '--tls-cert', tls.cert, '--tls-key', tls.key, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const first = await new Promise((resolve, reject) => {
      let buf = '';
      backend.stdout.on('data', (d) => {
        buf += d;
        if (buf.includes('\n')) resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))));
      });
      backend.on('exit', () => reject(new Error('the test backend ended')));
    });
    const ca = fs.readFileSync(tls.ca);
    const version = nextVersion();

    const dataDir = path.join(run.data, 'com.virelo.desktop');
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ auto_connect: false, mixed_port: await freePort() }, null, 2));
    fs.writeFileSync(path.join(dataDir, 'account.json'), JSON.stringify({
      endpoints: [first.base], token: first.token, public_key: first.public_key, name: 'e2e', etag: null,
      device_id: '0123456789abcdef0123456789abcdef',
    }, null, 2), { mode: 0o600 });
    await post(first.base, '/__update', { version, notes: '更新说明', pub_date: '2026-12-24T08:00:00Z',
      archive, signature_file: `${archive}.minisig` }, ca);
    await post(first.base, '/__faults', { '/updates/archive': { delay_ms: 1500 } }, ca);

    const inspector = await freePort();
    const env = {
      ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_DATA_HOME: run.data, XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime, VIRELO_MACOS_ROOT: run['macos-root'], VIRELO_AUTOMATION: '1',
      VIRELO_SERVICE_DIR: path.join(run.root, 'service'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      VIRELO_TEST_CA_FILE: tls.ca,
    };
    const attach = () => attachWindow(children, env, inspector, 20000);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'update-app.log'));
    let wd = await attach();
    const status = async () => (await wd.invoke('get_status')).ok;

    await test('check_update offers the next version', async () => {
      const r = await wd.invoke('check_update');
      expect(r.ok && r.ok.available === true && r.ok.version === version, `check_update: ${JSON.stringify(r)}`);
      const s = await status();
      expect(s.update.available && s.update.version === version, `stored: ${JSON.stringify(s.update)}`);
    });

    await test('install_update walks the stages and the program restarts from the new tree', async () => {
      const before = (await status()).app_version;
      // Fire and forget: the call never answers, the process restarts.
      await wd.exec('window.__VIRELO_IPC__.invoke("install_update").catch(e => { window.__installError = String(e); }); return 1;');
      const stages = new Set();
      await until(async () => {
        const s = await status().catch(() => null);
        if (!s) return true;  // the old instance is gone
        if (s.update.stage) stages.add(s.update.stage);
        const err = await wd.exec('return window.__installError ?? null').catch(() => null);
        if (err) throw new Error(`install_update: ${err}`);
        return false;
      }, 'the restart', 30000, 20);
      console.log(`# stages seen: ${[...stages].join(', ')}`);
      expect(stages.has('download'), `stages ${[...stages]}`);
      await wd.end();
      app.kill('SIGKILL');  // the exited instance's handle; the new instance is not our child
      await until(async () => {
        try {
          wd = await attach();
          return true;
        } catch {
          return false;
        }
      }, 'the restarted instance', 30000, 500);
      const s = await until(() => status().catch(() => null), 'get_status after the restart', 15000);
      expect(s.app_version === version && s.app_version !== before, `app_version ${s.app_version}, before ${before}`);
      expect(!s.update.installing, `fresh status: ${JSON.stringify(s.update)}`);
      expect(fs.existsSync(path.join(bin, 'virelo-desktop')) && !fs.existsSync(`${bin}.new`), 'the installed tree');
      for (const pid of pidsOf(path.join(bin, 'virelo-desktop'))) children.adopt(pid);
    });
    await wd.end();
  } catch (e) {
    failSetUp(e.stack);
  } finally {
    await children.stopAll();
  }
  finish();
}
