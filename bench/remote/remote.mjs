#!/usr/bin/env node
// Remote control's paths timed in the real window, with a test phone in this process talking
// through the test backend's relay double over wss on loopback.
//
//   node bench/remote/remote.mjs --build build [--pairings 5] [--requests 200] [--handshakes 20] [--big 3]
//
// - pairing: `remote_pair_begin` (what 配对 asks) to the phone's pair-ok, the decision made
//   as soon as the status lists the ask (a person's reading time left out);
// - request: a phone frame (a sealed "hello" request) through the relay to "remote://message" in
//   the page, the phone handler's answer sealed back to the phone: median and p95 (aim: p95
//   under 50 ms);
// - big message: a 24 MiB message from the page, sealed in 64 parts, relayed and joined by the
//   phone (MB/s);
// - handshake: hs1 to the session up (hs2 checked, hs3 sent, the first answer back).
// Loopback and a private Xvfb display inside a private session bus only. Not run by ctest.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import {
  Children, appEnv, argOption, attachWindow, buildDir, collect, endApp, freePort, inPrivateBus, privateInstall, runFolder, startXvfb, until,
} from '../../e2e/lib.mjs';
import { agentScratch, placeAccount, startAgentServices, unlockKeyring } from '../../e2e/agent-setup.mjs';
import { requestTls } from '../../e2e/testbed.mjs';
import { TestPhone } from '../../testbed/relay/phone.mjs';

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const line = (name, xs) => console.log(`${name}: median ${ms(median(xs))}, p95 ${ms(quantile(xs, 0.95))}, min ${ms(Math.min(...xs))}, max ${ms(Math.max(...xs))} (${xs.length} runs)`);

// The most one message to a phone may take: 64 parts of 384 KiB.
const MAX_MESSAGE = 64 * 393_216;

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const opt = (name, fallback) => Number(argOption(argv, name) ?? fallback);
  const pairings = opt('--pairings', 5);
  const requests = opt('--requests', 200);
  const handshakes = opt('--handshakes', 20);
  const bigRuns = opt('--big', 3);
  const children = new Children();
  const logs = path.join(build, 'bench-logs');
  fs.mkdirSync(logs, { recursive: true });
  try {
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('vb-remote-');
    const { first, tls } = await startAgentServices(children, run);
    const ca = fs.readFileSync(tls.ca, 'utf8');
    const { bin, dataDir } = privateInstall(build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(logs, 'remote-bench-app.log'));
    const wd = await attachWindow(children, env, inspector);
    const call = async (cmd, args = {}) => {
      const r = await wd.invoke(cmd, args);
      if (r.err !== undefined) throw new Error(`${cmd}: ${JSON.stringify(r.err)}`);
      return r.ok;
    };
    // The phone handler answers once the assistant is set up.
    await call('assistant_engine_install');
    await call('import_code', { code: first.code });
    await until(async () => (await wd.exec('const b = document.querySelector(".composer textarea"); return !!b && !b.disabled')) === true, 'the assistant', 180000);
    await call('remote_set_enabled', { on: true });
    await until(async () => (await call('remote_status')).state === 'online', 'the relay link', 60000);

    // The page's one event sink belongs to the page, so the ask is seen by polling the status
    // and decided at once: the figure carries at most one poll of the status on top.
    const decide = async (phone) => {
      await until(async () => (await call('remote_status')).asking.some((a) => a.id === phone), 'the pairing ask', 30000, 5);
      await call('remote_pair_decide', { phone, allow: true });
    };

    const relayLog = async (since) => (await requestTls(first.base, `/__relay/log?since=${since}`, { ca })).body.toString('utf8')
      .trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const relayState = async () => JSON.parse((await requestTls(first.base, '/__relay/state', { ca })).body.toString('utf8'));
    const pairTimes = [];
    let phone = null;
    for (let i = 0; i < pairings; i++) {
      const p = new TestPhone({ name: `手机 ${i + 1}`, ca });
      const t0 = performance.now();
      const offer = await call('remote_pair_begin');
      // The ticket goes to the relay after the offer is answered: a camera is never that quick,
      // so the phone waits until the relay holds it (part of the figure).
      const token = JSON.parse(Buffer.from(new URL(offer.qr).searchParams.get('d'), 'base64url').toString('utf8')).t;
      const ticket = crypto.createHash('sha256').update(token).digest('hex');
      await until(async () => (await relayState()).rooms.some((r) => r.tickets.some((t) => t.ticket === ticket)), 'the ticket at the relay', 30000, 2);
      await p.pair(offer.qr);
      await decide(p.id);
      const answer = await p.waitPaired({ timeout: 30000 });
      pairTimes.push(performance.now() - t0);
      if (!answer.ok) throw new Error(`pairing ${i + 1}: ${JSON.stringify(answer)}`);
      if (phone) phone.close();
      phone = p;
    }
    line('pairing (配对 to pair-ok)', pairTimes);

    const hsTimes = [];
    const upTimes = [];
    for (let i = 0; i < handshakes; i++) {
      const t0 = performance.now();
      const h = await phone.handshake({}, { timeout: 30000 });
      const t1 = performance.now();
      if (!h.verified) throw new Error(`handshake: ${JSON.stringify(h)}`);
      const a = await phone.request('hello', {}, { timeout: 30000 });
      if (a.err !== undefined) throw new Error(`hello: ${a.err}`);
      hsTimes.push(t1 - t0);
      upTimes.push(performance.now() - t0);
    }
    line('handshake (hs1 to hs3 sent)', hsTimes);
    line('handshake (hs1 to the first answer)', upTimes);

    const rtts = [];
    for (let i = 0; i < requests + 10; i++) {
      const t0 = performance.now();
      const a = await phone.request('hello', {}, { timeout: 30000 });
      if (a.err !== undefined) throw new Error(`hello: ${a.err}`);
      if (i >= 10) rtts.push(performance.now() - t0);
    }
    line('phone request to its answer (through remote://message)', rtts);
    console.log(`  aim p95 < 50 ms: ${quantile(rtts, 0.95) < 50 ? 'met' : 'missed'}`);

    // The page builds the message itself, so the 24 MiB never cross the WebDriver link.
    const padding = MAX_MESSAGE - JSON.stringify({ ev: 'bench', p: '' }).length;
    const bigTimes = [];
    const acceptTimes = [];
    const spans = [];
    for (let i = 0; i < bigRuns; i++) {
      const logFrom = (await relayLog(0)).at(-1)?.seq ?? 0;
      const before = phone.inbox.length;
      const t0 = performance.now();
      let accepted = 0;
      const sent = wd.execAsync(
        'const done = arguments[arguments.length - 1]; const msg = { ev: "bench", p: "x".repeat(arguments[1]) };' +
          'window.__VIRELO_IPC__.invoke("remote_send", { phone: arguments[0], msg }).then(() => done(null), (e) => done(String(e)));',
        [phone.id, padding],
      ).then((v) => {
        accepted = performance.now() - t0;
        return v;
      });
      await until(() => phone.inbox.length > before, 'the big message joined on the phone', 120000, 5);
      const dt = performance.now() - t0;
      const err = await sent;
      if (err) throw new Error(`remote_send: ${err}`);
      const got = phone.inbox[phone.inbox.length - 1];
      if (got.ev !== 'bench' || got.p.length !== padding) throw new Error('the big message arrived changed');
      bigTimes.push(dt);
      // When the relay took the desktop's first and last part (its own clock).
      const parts = (await relayLog(logFrom)).filter((e) => e.dir === 'in' && e.peer === 'desktop' && e.t === 'to' && e.bytes > 100_000);
      if (parts.length > 0) spans.push({ n: parts.length, first: parts[0].time_ms, last: parts.at(-1).time_ms });
      acceptTimes.push(accepted);
    }
    const mb = MAX_MESSAGE / 1e6;
    console.log(`24 MiB message page → sealed → relayed → joined: median ${ms(median(bigTimes))}, ${(mb / (median(bigTimes) / 1000)).toFixed(1)} MB/s ` +
      `(best ${(mb / (Math.min(...bigTimes) / 1000)).toFixed(1)} MB/s, ${bigTimes.length} runs; remote_send answered the page after ${ms(median(acceptTimes))})`);
    for (const sp of spans) console.log(`  the relay took ${sp.n} parts from the desktop over ${ms(sp.last - sp.first)}`);

    phone.close();
    await endApp(app, wd, inspector);
  } finally {
    await children.stopAll();
  }
}
