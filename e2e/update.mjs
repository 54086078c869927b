#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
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
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, runFolder, startXvfb, testSuite, until,
} from './lib.mjs';
import { hasUpdateBuild, makeTls, pidsOf, placeAccount, postTls, startBackend, updateRelease } from './testbed.mjs';

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    expect(hasUpdateBuild(build), 'the test build (next program, test key)');
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-update-');
    const tls = makeTls(run.root);
    // The installed tree and the release tree: the same sidecars, the program one version apart.
    const { bin, archive, signature, version } = updateRelease(build, run);
    const { first } = await startBackend(children, tls);
    const ca = fs.readFileSync(tls.ca);

    const dataDir = path.join(run.data, 'com.virelo.desktop');
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ auto_connect: false, mixed_port: await freePort() }, null, 2));
    placeAccount(dataDir, first);
    await postTls(first.base, '/__update', { version, notes: '更新说明', pub_date: '2026-12-24T08:00:00Z',
      archive, signature_file: signature }, ca);
    await postTls(first.base, '/__faults', { '/updates/archive': { delay_ms: 1500 } }, ca);

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca });
    const attach = () => attachWindow(children, env, inspector);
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
      }, 'the restart', 90000, 20);
      console.log(`# stages seen: ${[...stages].join(', ')}`);
      expect(stages.has('download'), `stages ${[...stages]}`);
      await wd.end();
      app.kill('SIGKILL');  // the exited instance's handle; the new instance is not our child
      // A failed attach is tried again; the last one's error goes into the message.
      await until(async () => {
        wd = await attach();
        return true;
      }, 'the restarted instance', 120000, 500);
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
