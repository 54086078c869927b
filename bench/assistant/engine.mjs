#!/usr/bin/env node
// The assistant's line path and the real agent's start, in the real application window.
//
//   node bench/assistant/engine.mjs --build build [--lines 20000] [--bytes 300] [--runs 5]
//
// 1. A stand-in engine (flood-engine.mjs) writes N lines of B bytes at once; each reaches the
//    page as one "assistant://message" event. Prints lines/s (first written to last received)
//    and the mean and 95th-percentile delay from writing to the page's listener, and checks
//    that every line arrived once and in order.
// 2. The pinned agent: from `assistant_start` to the answer of `initialize` sent right after
//    it, over several runs (stopped in between); prints each and the median.
// Everything on loopback, on a private Xvfb display inside a private session bus. Not run by ctest.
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
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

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
      BENCH_LINES: String(opts.lines), BENCH_BYTES: String(opts.bytes),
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
    let r = await wd.invoke('assistant_start');
    if (r.err) throw new Error(`assistant_start: ${r.err}`);
    await wd.invoke('assistant_send', { line: 'go' });
    await until(async () => (await wd.exec('return window.__lines.length')) >= opts.lines, `${opts.lines} lines`, 120000, 200);
    const figures = await wd.exec(
      'const rows = window.__lines.map(([at, p]) => { const m = JSON.parse(p); return [m.seq, m.t, at, p.length]; });' +
        'let inOrder = rows.every((r, i) => r[0] === i); const delays = rows.map(r => r[2] - r[1]).sort((a, b) => a - b);' +
        'const mean = delays.reduce((a, b) => a + b, 0) / delays.length;' +
        'return { n: rows.length, inOrder, bytes: rows[0][3], first: rows[0][1], last: rows[rows.length - 1][2], mean, p95: delays[Math.floor(delays.length * 0.95)] };',
    );
    const seconds = (figures.last - figures.first) / 1000;
    console.log(`lines: ${figures.n} of ${figures.bytes} bytes, in order: ${figures.inOrder}`);
    console.log(`lines/s: ${(figures.n / seconds).toFixed(0)} (${seconds.toFixed(2)} s from the first written to the last received)`);
    console.log(`delay, written to received: mean ${figures.mean.toFixed(1)} ms, p95 ${figures.p95.toFixed(1)} ms`);
    if (!figures.inOrder || figures.n !== opts.lines) failed = true;
    await wd.invoke('assistant_stop');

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
