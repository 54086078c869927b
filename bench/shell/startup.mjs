#!/usr/bin/env node
// Start-up cost of the shell, against what WebKitGTK itself costs.
//
//   node bench/shell/startup.mjs --build build [--runs 5]
//
// For virelo-desktop and for the floor (bench/shell/floor.cpp: a bare WebKitGTK window whose
// in-memory page sends one message and gets one reply), launched in turn on a private Xvfb
// display inside a private session bus, it prints the time from process start to the first
// answered call, and after the last launch of each the resident (RSS) and proportional (PSS)
// memory of the process and of its web processes after 10 s idle. Not run by ctest.
//
// Both print "startup step NAME MS" lines on the wall clock (src/shell/startup_marks.h): the
// median moment of each step after the process started, side by side, says where the
// difference goes.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Children, collect, descendants, inPrivateBus, memoryOf, runFolder, sleep, startXvfb } from '../../e2e/lib.mjs';

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  const here = path.dirname(fileURLToPath(import.meta.url));
  return {
    build: path.resolve(get('--build') ?? path.join(here, '..', '..', 'build')),
    runs: Number(get('--runs') ?? 5),
    idle: Number(get('--idle-ms') ?? 10000),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mib = (kib) => (kib / 1024).toFixed(1);

// The steps a start passes, by the first line naming each, in ms after `at`; the served files
// by kind (the page, its scripts, its style sheets).
function steps(text, at) {
  const found = new Map();
  for (const m of text.matchAll(/^startup step (.+) (\d+\.\d+)$/gm)) {
    let name = m[1];
    if (name.startsWith('served ')) {
      const file = name.slice('served '.length);
      name = /\.js$/.test(file) ? 'served the first script' : /\.css$/.test(file) ? 'served the first style sheet' : /^\/?$|\.html$/.test(file) ? 'served the page' : 'served ' + file;
    }
    if (!found.has(name)) found.set(name, Number(m[2]) - at);
  }
  return found;
}

async function launch(children, program, env, measureMemory, idleMs) {
  const wall = Date.now();
  const started = performance.now();
  const child = children.spawn(program, [], { env });
  const out = collect(child);
  await out.waitFor('first invoke answered', 30000);
  const ms = performance.now() - started;
  const marks = steps(out.text, wall);
  let memory = null;
  if (measureMemory) {
    await sleep(idleMs);
    const own = memoryOf(child.pid);
    const web = { rss: 0, pss: 0, count: 0 };
    for (const d of descendants(child.pid)) {
      if (!/^WebKit/.test(d.comm)) continue;
      try {
        const m = memoryOf(d.pid);
        web.rss += m.rss;
        web.pss += m.pss;
        web.count++;
      } catch {}
    }
    memory = { own, web };
  }
  child.kill('SIGTERM');
  await Promise.race([child.exited, sleep(3000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  await child.exited;
  return { ms, memory, marks };
}

async function main() {
  const opt = options();
  const children = new Children();
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-');
    const base = {
      ...process.env,
      DISPLAY: display,
      NO_AT_BRIDGE: '1',
      XDG_DATA_HOME: run.data,
      XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime,
      VIRELO_MACOS_ROOT: run['macos-root'],
      VIRELO_BENCH_STARTUP: '1',
    };
    const kinds = {
      app: path.join(opt.build, 'bin', 'virelo-desktop'),
      floor: path.join(opt.build, 'bench', 'virelo-bench-shell-floor'),
    };
    const times = { app: [], floor: [] };
    const marks = { app: [], floor: [] };
    const memory = {};
    for (let i = 0; i < opt.runs; i++) {
      for (const kind of ['floor', 'app']) {
        const last = i === opt.runs - 1;
        const r = await launch(children, kinds[kind], base, last, opt.idle);
        times[kind].push(r.ms);
        marks[kind].push(r.marks);
        if (r.memory) memory[kind] = r.memory;
      }
    }
    console.log('launch  virelo-desktop  floor   (ms from process start to the first answered call)');
    for (let i = 0; i < opt.runs; i++)
      console.log(`${String(i + 1).padEnd(8)}${times.app[i].toFixed(0).padStart(14)}  ${times.floor[i].toFixed(0).padStart(5)}`);
    const mApp = median(times.app);
    const mFloor = median(times.floor);
    console.log(`median  ${mApp.toFixed(0).padStart(14)}  ${mFloor.toFixed(0).padStart(5)}   ratio ${(mApp / mFloor).toFixed(2)} (aim <= 1.10)`);
    const order = ['main', 'app context', 'gtk', 'web context', 'window', 'setup', 'loop', 'served the page',
      'served the first style sheet', 'served the first script', 'called', 'answered'];
    const at = (kind, name) => {
      const xs = marks[kind].map((m) => m.get(name)).filter((x) => x !== undefined);
      return xs.length ? median(xs) : undefined;
    };
    const cell = (x) => (x === undefined ? '-' : x.toFixed(1)).padStart(9);
    console.log('step (median ms after the process started)   virelo-desktop    floor');
    for (const name of order) console.log(`  ${name.padEnd(44)}${cell(at('app', name))}${cell(at('floor', name))}`);
    console.log(`memory after ${opt.idle / 1000} s idle, MiB        RSS      PSS`);
    for (const kind of ['app', 'floor']) {
      const m = memory[kind];
      const name = kind === 'app' ? 'virelo-desktop' : 'floor';
      console.log(`  ${(name + ' process').padEnd(30)}${mib(m.own.rss).padStart(7)}  ${mib(m.own.pss).padStart(7)}`);
      console.log(`  ${(`  its ${m.web.count} web processes`).padEnd(30)}${mib(m.web.rss).padStart(7)}  ${mib(m.web.pss).padStart(7)}`);
    }
    const delta = (memory.app.own.rss - memory.floor.own.rss) / 1024;
    console.log(`  application process over the floor: ${delta.toFixed(1)} MiB RSS (aim <= 25)`);
  } finally {
    await children.stopAll();
  }
}

if (!inPrivateBus(import.meta.url)) await main();
