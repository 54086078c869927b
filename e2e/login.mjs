#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: e-mail login and logout in the real application window. A fresh data directory,
// the test backend in demo mode (tinyproxy and microsocks as the nodes), the stand-in core and
// the stand-in networksetup; everything on loopback. The one-time code is read from the test
// backend's mail log, as a person would read their mail.
//
//   node e2e/login.mjs --build build
//
// The closing line is "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-login-');
    const mixedPort = await freePort();
    // A fresh installation but for a free mixed port; auto-connect keeps its default (on).
    const { bin, dataDir } = privateInstall(build, run, { mixed_port: mixedPort });

    // No --data: the demo places no account, so the login below is the only way in.
    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'login-demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
    expect(base, 'the test backend address in the demo output');
    const backendState = await (await fetch(`${base}/__state`)).json();

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_API: base });
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'login-app.log'));
    const wd = await attachWindow(children, env, inspector);
    const status = async () => (await wd.invoke('get_status')).ok;
    const files = ['account.json', 'profile.json', 'profile.meta.json', 'config.json'];
    const present = () => files.filter((f) => fs.existsSync(path.join(dataDir, f)));

    const email = 'e2e-login@example.com';
    await test('e-mail login with an invitation code stores the account and the profile, and auto-connect connects', async () => {
      expect(present().length === 0, `a fresh data directory: ${present()}`);
      const started = await wd.invoke('email_login_start', { email: `  ${email} ` });
      expect(started.ok && started.ok.unconfirmed === false && started.ok.resend_after === 60, `start: ${JSON.stringify(started)}`);
      const mail = await (await fetch(`${base}/__mail`)).json();
      const code = mail.filter((m) => m.to === email).at(-1)?.code;
      expect(/^\d{6}$/.test(code ?? ''), `a code in the mail log: ${JSON.stringify(mail)}`);
      const verified = await wd.invoke('email_login_verify', { email, code, invite: backendState.invite_code, inviteSource: 'manual' });
      expect(verified.ok, `verify: ${JSON.stringify(verified)}`);
      expect(verified.ok.created === true && verified.ok.invite?.ok === true, `the login result: ${JSON.stringify(verified.ok)}`);
      const account = JSON.parse(fs.readFileSync(path.join(dataDir, 'account.json'), 'utf8'));
      expect(account.endpoints[0] === base && account.token && account.device_id.length === 32, `account.json: ${JSON.stringify(account)}`);
      expect(fs.existsSync(path.join(dataDir, 'profile.json')) && fs.existsSync(path.join(dataDir, 'profile.meta.json')), 'profile files');
      const s = await until(async () => {
        const v = await status();
        return v && v.phase === 'connected' ? v : null;
      }, 'phase connected', 20000, 100);
      expect(s.mixed_port === mixedPort, `mixed port ${s.mixed_port}`);
      const bound = await (await fetch(`${base}/__account`, { method: 'POST', body: JSON.stringify({ email }) })).json();
      expect(bound.bound?.code === backendState.invite_code, `the invitation is bound: ${JSON.stringify(bound.bound)}`);
      await wd.screenshot(path.join(output, 'login-connected.png'));
    });

    await test('the account commands answer through the window', async () => {
      const account = await wd.invoke('get_account');
      expect(account.ok?.email === email && account.ok.line, `get_account: ${JSON.stringify(account)}`);
      const check = await wd.invoke('invite_check', { code: '012345' });
      expect(check.ok === false, `a malformed code: ${JSON.stringify(check)}`);
      const order = await wd.invoke('pay_order', { id: 'a/b' });
      expect(order.err === '订单号不对', `pay_order: ${JSON.stringify(order)}`);
      const synced = await wd.invoke('sync_now');
      expect(synced.ok && synced.ok.changed === false, `sync_now: ${JSON.stringify(synced)}`);
    });

    await test('logout leaves phase idle, no profile and none of the four files', async () => {
      const out = await wd.invoke('logout');
      expect(out.ok === null, `logout: ${JSON.stringify(out)}`);
      const s = await status();
      expect(s.phase === 'idle', `phase ${s.phase}`);
      expect(s.has_profile === false && s.profile === null, `profile in the status: ${s.has_profile} ${JSON.stringify(s.profile)}`);
      expect(present().length === 0, `files left: ${present()}`);
      expect(fs.existsSync(path.join(dataDir, 'settings.json')), 'settings.json stays');
      const again = await wd.invoke('logout');
      expect(again.ok === null, 'a second logout is harmless');
      const account = await wd.invoke('get_account');
      expect(account.err === '还没有导入激活码', `get_account after logout: ${JSON.stringify(account)}`);
    });
    await wd.end();
    demo.stdin.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
  }
  finish();
}
