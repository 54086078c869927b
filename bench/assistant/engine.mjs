#!/usr/bin/env node
// The assistant's line path and the real agent's start, in the real application window.
//
//   node bench/assistant/engine.mjs --build build [--lines 20000] [--bytes 300] [--runs 5]
//
// 1. A stand-in engine (flood-engine.mjs) writes N lines of B bytes at once; each reaches the
//    page as one "assistant://message" event. Prints lines/s (first written to last received)
//    and the mean and 95th-percentile delay from writing to the page's listener, and checks
//    that every line arrived once and in order. Beside it, in the same run, the same engine
//    piped straight into a Node.js reader (the plain pipe), the floor of any line path. Each
//    figure is the median of --bursts runs (3 unless told). Then one line of --big bytes (a
//    long conversation's resume answer), its delay into the page beside the plain pipe's.
// 2. The pinned agent: from `assistant_start` to the answer of `initialize` sent right after
//    it, over several runs (stopped in between); prints each and the median.
// Everything on loopback, on a private Xvfb display inside a private session bus. Not run by ctest.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Children, appEnv, argOption, attachWindow, buildDir, collect, freePort, inPrivateBus, privateInstall, runFolder, startXvfb, until,
} from '../../e2e/lib.mjs';
import { engineBin, unlockKeyring } from '../../e2e/agent-setup.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => argOption(argv, name);
  return {
    build: buildDir(argv),
    lines: Number(get('--lines') ?? 20000),
    bytes: Number(get('--bytes') ?? 300),
    runs: Number(get('--runs') ?? 5),
    bursts: Math.max(1, Number(get('--bursts') ?? 3)),
    big: Number(get('--big') ?? 500000),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The figures of one burst from rows of [seq, written at, received at] (ms since the epoch).
function burstFigures(rows, expected) {
  const inOrder = rows.length === expected && rows.every((r, i) => r[0] === i);
  const delays = rows.map((r) => r[2] - r[1]).sort((a, b) => a - b);
  const mean = delays.reduce((a, b) => a + b, 0) / Math.max(1, delays.length);
  const seconds = (rows[rows.length - 1][2] - rows[0][1]) / 1000;
  return { n: rows.length, inOrder, rate: rows.length / seconds, seconds, mean, p95: delays[Math.floor(delays.length * 0.95)] };
}

// The same engine's burst read straight from its pipe by this process: what the lines cost
// without the application between.
function plainPipeBurst(opts, what = 'go', lines = opts.lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(here, 'flood-engine.mjs')], {
      env: { ...process.env, BENCH_LINES: String(opts.lines), BENCH_BYTES: String(opts.bytes), BENCH_BIG: String(opts.big) },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    const rows = [];
    let buf = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      const at = performance.timeOrigin + performance.now();
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const m = JSON.parse(buf.slice(0, nl));
        buf = buf.slice(nl + 1);
        rows.push([m.seq, m.t, at]);
      }
      if (rows.length >= lines) child.stdin.end();
    });
    child.once('exit', () => (rows.length ? resolve(burstFigures(rows, lines)) : reject(new Error('the plain pipe gave no lines'))));
    child.stdin.write(`${what}\n`);
  });
}

const show = (xs, digits = 0) => xs.map((x) => x.toFixed(digits)).join(' / ');

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const opts = options();
  const children = new Children();
  let failed = false;
  try {
    const scratch = path.join(opts.build, 'agent-scratch');
    fs.mkdirSync(scratch, { recursive: true });
    process.env.TMPDIR = scratch;  // the agent refuses the system temporary folder
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-engine-');
    const { bin, dataDir } = privateInstall(opts.build, run, { auto_connect: false, mixed_port: await freePort() });
    const engineDir = path.join(dataDir, 'engine');
    fs.mkdirSync(engineDir);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, {
      HOME: path.join(run.root, 'home'), VIRELO_RESOURCE_DIR: path.join(run.root, 'no-resources'),
      BENCH_LINES: String(opts.lines), BENCH_BYTES: String(opts.bytes), BENCH_BIG: String(opts.big),
    });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app);
    const wd = await attachWindow(children, env, inspector, 20000);
    const set = await wd.invoke('assistant_set_config', { config: { base_url: 'http://127.0.0.1:9/v1', api_key: 'sk-bench', model: 'gpt-testbed' } });
    if (set.err) throw new Error(`assistant_set_config: ${set.err}`);
    await wd.exec(
      'window.__lines = []; window.__VIRELO_IPC__.setEventSink(e => { if (e.event === "assistant://message") ' +
        'window.__lines.push([performance.timeOrigin + performance.now(), e.payload]); });',
    );
    if (!((await wd.invoke('plugin:event|listen', { event: 'assistant://message' })).ok > 0)) throw new Error('listen');

    // 1. The line path.
    const shim = path.join(engineDir, 'codex');
    fs.writeFileSync(shim, `#!${fs.realpathSync(process.execPath)}\nimport(${JSON.stringify(path.join(here, 'flood-engine.mjs'))});\n`, { mode: 0o755 });
    // The engine started, asked for `what`, and its `lines` lines seen by the page: [seq, written at, received at].
    const pageBurst = async (what, lines) => {
      await wd.exec('window.__lines = [];');
      const r = await wd.invoke('assistant_start');
      if (r.err) throw new Error(`assistant_start: ${r.err}`);
      await wd.invoke('assistant_send', { line: what });
      await until(async () => (await wd.exec('return window.__lines.length')) >= lines, `${lines} lines`, 120000, lines > 1 ? 200 : 20);
      const rows = await wd.exec('return window.__lines.map(([at, p]) => { const m = JSON.parse(p); return [m.seq, m.t, at]; })');
      await wd.invoke('assistant_stop');
      return burstFigures(rows, lines);
    };
    const page = [];
    for (let b = 0; b < opts.bursts; b++) page.push(await pageBurst('go', opts.lines));
    const pipe = [];
    for (let b = 0; b < opts.bursts; b++) pipe.push(await plainPipeBurst(opts));
    const med = (list, key) => median(list.map((f) => f[key]));
    console.log(`lines: ${page[0].n} of ${opts.bytes} bytes, ${opts.bursts} bursts, every line once and in order: ${page.every((f) => f.inOrder)}`);
    console.log(`lines/s into the page: ${show(page.map((f) => f.rate))}; median ${med(page, 'rate').toFixed(0)}`);
    console.log(`lines/s, plain pipe into Node.js: ${show(pipe.map((f) => f.rate))}; median ${med(pipe, 'rate').toFixed(0)}`);
    console.log(`ratio to the plain pipe: ${(med(page, 'rate') / med(pipe, 'rate')).toFixed(2)} (aim at least 0.5)`);
    console.log(`delay, written to received, into the page: mean ${show(page.map((f) => f.mean), 1)} ms (median ${med(page, 'mean').toFixed(1)}, aim under 50), p95 median ${med(page, 'p95').toFixed(1)} ms`);
    console.log(`delay, plain pipe: mean ${show(pipe.map((f) => f.mean), 1)} ms (median ${med(pipe, 'mean').toFixed(1)}), p95 median ${med(pipe, 'p95').toFixed(1)} ms`);
    if (!page.every((f) => f.inOrder && f.n === opts.lines)) failed = true;
    const bigPage = [];
    const bigPipe = [];
    for (let b = 0; b < opts.bursts; b++) {
      bigPage.push((await pageBurst('big', 1)).mean);
      bigPipe.push((await plainPipeBurst(opts, 'big', 1)).mean);
    }
    console.log(`one line of ${(opts.big / 1024).toFixed(0)} KB, written to received: into the page ${show(bigPage, 1)} ms, median ${median(bigPage).toFixed(1)}; plain pipe ${show(bigPipe, 1)} ms, median ${median(bigPipe).toFixed(1)}`);

    // 2. The real agent's start.
    if (!fs.existsSync(path.join(engineBin, 'codex'))) {
      console.log('agent start: skipped, the engine package is not installed (scripts/setup)');
    } else {
      fs.rmSync(shim);
      fs.symlinkSync(path.join(engineBin, 'codex'), shim);
      const times = [];
      for (let i = 0; i < opts.runs; i++) {
        await wd.exec('window.__lines = [];');
        const ms = await wd.execAsync(
          'const done = arguments[0]; const ipc = window.__VIRELO_IPC__; const t0 = performance.now();' +
            'ipc.invoke("assistant_start").then(() => ipc.invoke("assistant_send", { line: JSON.stringify({ id: 1, method: "initialize", params: { clientInfo: { name: "bench", version: "1" } } }) }))' +
            '.then(() => { const tick = () => { if (window.__lines.some(([, p]) => JSON.parse(p).id === 1)) done(performance.now() - t0); else setTimeout(tick, 2); }; tick(); })' +
            '.catch(e => done(-1));',
        );
        if (ms < 0) throw new Error('the agent did not start');
        times.push(ms);
        await wd.invoke('assistant_stop');
      }
      console.log(`agent start to initialize answer: ${times.map((t) => t.toFixed(0)).join(', ')} ms; median ${median(times).toFixed(0)} ms`);
    }
    await wd.end();
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
