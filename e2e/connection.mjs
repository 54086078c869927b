#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: the one-click connection in the real application window. The test backend (demo
// mode, with tinyproxy and microsocks as the nodes) provides a placed account and its signed
// profile; the stand-in core and the stand-in networksetup do the rest, all on loopback.
//
//   node e2e/connection.mjs --build build [--cpu-seconds N] [--connect-runs N]
//
// With --cpu-seconds it also measures, once connected with the panel open, the CPU time the web
// process spends (the front end's benchmark: bench/frontend/cpu.sh). With --connect-runs it first
// times N connects from the click on the pill to the page showing 已连接, with the native steps
// in between, and after each the connect's networksetup calls again from a shell, the baseline
// of its system-proxy step (bench/frontend/connect.sh).
//
// Screenshots of the panel connected and disconnected, in the light and the dark theme, go to
// e2e/output/. The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, buildDir, collect, descendants, freePort, inPrivateBus, outputDir, portOpen, privateInstall, runFolder, sleep, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

if (!inPrivateBus(import.meta.url)) await main();

// A local origin: /hello answers a short text, /stream sends ~3 MB a second for `s` seconds.
function startOrigin() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/hello') return res.end('hello from the origin');
    if (url.pathname === '/stream') {
      const seconds = Number(url.searchParams.get('s') ?? '4');
      const chunk = Buffer.alloc(64 * 1024, 0x61);
      let sent = 0;
      const end = Date.now() + seconds * 1000;
      const tick = setInterval(() => {
        if (Date.now() >= end || res.destroyed) {
          clearInterval(tick);
          return res.end();
        }
        for (let i = 0; i < 5; i++) res.write(chunk);
        sent += 5 * chunk.length;
      }, 100);
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

// An HTTP request through the local mixed port (absolute-URI form); resolves with the body size.
function viaProxy(proxyPort, url) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'GET', path: url, headers: { host: new URL(url).host } }, (res) => {
      let size = 0;
      let body = '';
      res.on('data', (d) => {
        size += d.length;
        if (body.length < 200) body += d.toString();
      });
      res.on('end', () => resolve({ status: res.statusCode, size, body }));
    });
    req.on('error', reject);
    req.setTimeout(20000, () => req.destroy(new Error('timed out')));
    req.end();
  });
}

// CPU seconds (user + system) a process has used so far.
function cpuOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (100 Hz)
}

// What a web process's thread does, by its name. A thread started without a name of its own
// carries the process's: in a web process that is the allocator's scavenger, which wakes ten
// times a second while memory is being freed and walks every thread's allocation cache.
function threadRole(pid, tid, comm) {
  if (tid === String(pid)) return 'main thread (JavaScript, style, layout, paint, messages)';
  if (comm === 'JITWorker') return 'JIT compilers';
  if (comm === 'HeapHelper' || /ollector Thread$/.test(comm)) return 'garbage collector';
  if (/^WebKitWebProces/.test(comm)) return 'allocator scavenger';
  return 'IPC receiving and other threads';
}

// Run time in ms of each thread of a process so far (nanosecond counts, beyond the 10 ms ticks
// of the process's total), by thread id, with the thread's role.
function threadsOf(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      out.set(tid, { role: threadRole(pid, tid, comm), comm, ms: ns / 1e6 });
    } catch {}
  }
  return out;
}

// CPU seconds of the web processes under the application over `seconds`, and the web
// processes' time by thread role in ms. The garbage collector starts its marking threads anew
// for each collection and they end soon after, so the task list is looked at four times a
// second: the collections seen are counted, and the time of threads that ended before the last
// look is the process's total less what the threads still there ran.
async function webCpuOver(appPid, seconds) {
  const web = descendants(appPid).filter((d) => /WebKitWebProces|WebKitWebProcess/.test(d.comm)).map((d) => d.pid);
  const before = web.map(cpuOf);
  const threadsBefore = web.map(threadsOf);
  const appBefore = cpuOf(appPid);
  const seen = web.map((pid, i) => new Set(threadsBefore[i].keys()));
  let collections = 0;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await sleep(Math.min(250, Math.max(0, end - Date.now())));
    web.forEach((pid, i) => {
      let fresh = false;
      try {
        for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
          if (seen[i].has(tid)) continue;
          seen[i].add(tid);
          try {
            if (threadRole(pid, tid, fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim()) === 'garbage collector') fresh = true;
          } catch {}
        }
      } catch {}
      if (fresh) collections++;
    });
  }
  const roles = {};
  let live = 0;
  web.forEach((pid, i) => {
    for (const [tid, t] of threadsOf(pid)) {
      const ms = t.ms - (threadsBefore[i].get(tid)?.ms ?? 0);
      roles[t.role] = (roles[t.role] ?? 0) + ms;
      live += ms;
    }
  });
  const total = web.reduce((sum, pid, i) => sum + cpuOf(pid) - before[i], 0);
  const ended = total * 1000 - live;
  if (ended > 0) roles['threads that ended meanwhile (the collector\'s markers, JIT compilers)'] = ended;
  return { web: total, app: cpuOf(appPid) - appBefore, roles, collections };
}

function byRole(roles) {
  return Object.entries(roles).sort((a, b) => b[1] - a[1]).map(([r, ms]) => `${r} ${ms.toFixed(0)} ms`).join(', ');
}

function share(cpu, seconds) {
  return `${((cpu / seconds) * 100).toFixed(2)} %`;
}

// The benchmark figure: CPU time of the web processes and of the application while the panel
// stays open on a live connection, as a share of one core; then where that time goes, found by
// changing one thing at a time: the page's own work per status reply (timed in the page), the
// DOM changes the replies caused (each one costs a style, layout and paint pass), the cost of
// one get_status round trip in the web process (extra calls at ten a second), and the panel
// folded away.
async function measureWebCpu(wd, appPid, seconds) {
  // At rest: the download before this has ended and its speeds have fallen back to zero, so the
  // DOM changes counted below are the page's own and not the tail of that transfer.
  await until(async () => {
    const v = await wd.execAsync('const done = arguments[arguments.length - 1]; window.__VIRELO_IPC__.invoke("get_status").then(done)');
    return v.up_speed === 0 && v.down_speed === 0;
  }, 'the speeds back at zero', 15000, 250);
  // Then quiet: the counters of the transfer's last connections and the speed figures still move
  // for some seconds after the speeds first read zero; the window is at rest once its page has
  // gone 10 s without a DOM change.
  await wd.exec(`window.__benchLastChange = Date.now();
    window.__benchQuiet = new MutationObserver(() => { window.__benchLastChange = Date.now(); });
    window.__benchQuiet.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
  await until(async () => (await wd.exec('return Date.now() - window.__benchLastChange')) >= 10000,
    'the page to go 10 s without a change', 90000, 500);
  const settled = await wd.exec('window.__benchQuiet.disconnect(); return Date.now() - window.__benchLastChange');
  console.log(`# at rest: no DOM change for ${(settled / 1000).toFixed(1)} s before the measurement`);
  await wd.exec(`window.__benchMutations = 0;
    window.__benchWhere = {};
    window.__benchObserver = new MutationObserver((list) => {
      window.__benchMutations += list.length;
      for (const m of list) {
        // Where each change lands: the nearest element with a class, and the kind of change.
        let e = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        while (e && !e.className) e = e.parentElement;
        const at = (e ? String(e.className).split(' ')[0] : 'body') + ' ' + m.type + (m.attributeName ? ':' + m.attributeName : '');
        window.__benchWhere[at] = (window.__benchWhere[at] ?? 0) + 1;
      }
    });
    window.__benchObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
  const open = await webCpuOver(appPid, seconds);
  const mutations = await wd.exec('window.__benchObserver.disconnect(); return window.__benchMutations');
  const where = await wd.exec('return window.__benchWhere');
  console.log(`# cpu over ${seconds} s, panel open and connected: web process ${open.web.toFixed(2)} s ` +
    `(${share(open.web, seconds)} of one core, ${(open.web * 60 / seconds).toFixed(2)} s per minute); ` +
    `application ${open.app.toFixed(2)} s (${share(open.app, seconds)}); ` +
    `the web process's time by thread: ${byRole(open.roles)} (${open.collections} garbage collections seen)`);

  const js = await wd.execAsync(`const done = arguments[arguments.length - 1];
    const ipc = window.__VIRELO_IPC__;
    ipc.invoke('get_status').then(async (v) => {
      // What the poll does with a reply: its text, compared with the last one.
      let last = JSON.stringify(v);
      const n = 2000;
      let t = performance.now();
      for (let i = 0; i < n; i++) { const text = JSON.stringify(v); if (text !== last) last = text; }
      const perReply = (performance.now() - t) / n;
      const trips = 50;
      t = performance.now();
      for (let i = 0; i < trips; i++) await ipc.invoke('get_status');
      done({ perReply, trip: (performance.now() - t) / trips, bytes: last.length });
    });`);
  const part = Math.max(10, Math.round(seconds / 2));
  // Beside the cost, which members of the reply change while nothing happens: each change is
  // a render of the panel and the pill.
  await wd.exec(`window.__benchCalls = 0; window.__benchChanged = {}; window.__benchLast = null;
    window.__benchLoad = setInterval(() => window.__VIRELO_IPC__.invoke('get_status').then((v) => {
      JSON.stringify(v); window.__benchCalls++;
      const last = window.__benchLast;
      // Compared with their members sorted, as the poll compares them.
      const text = (x) => JSON.stringify(x, (_k, y) => y && typeof y === 'object' && !Array.isArray(y)
        ? Object.fromEntries(Object.keys(y).sort().map((n) => [n, y[n]])) : y);
      if (last) for (const k of Object.keys(v)) if (text(v[k]) !== text(last[k])) window.__benchChanged[k] = (window.__benchChanged[k] ?? 0) + 1;
      window.__benchLast = v; }), 100);`);
  const loaded = await webCpuOver(appPid, part);
  const calls = await wd.exec('clearInterval(window.__benchLoad); return window.__benchCalls');
  const changed = await wd.exec('return window.__benchChanged');
  const perCall = calls > 0 ? Math.max(0, loaded.web - (open.web * part) / seconds) / calls : 0;
  // Ten calls a second share their wake-ups; what one call a second costs, as the poll makes it,
  // is a second call a second, half a second after each poll, that changes nothing on the page.
  await wd.exec(`window.__benchSecond = setTimeout(() => {
    window.__benchSecond = setInterval(() => window.__VIRELO_IPC__.invoke('plugin:app|version'), 1000); }, 500);`);
  const second = await webCpuOver(appPid, part);
  await wd.exec('clearTimeout(window.__benchSecond); clearInterval(window.__benchSecond)');
  const secondShare = Math.max(0, second.web - (open.web * part) / seconds) / part * 100;
  await wd.click('.sb-pill-main'); // fold the panel
  const folded = await webCpuOver(appPid, part);
  await wd.click('.sb-pill-main');
  // The page with every animation and transition stopped, and with the focus taken off
  // whatever holds it (a blinking caret repaints twice a second): what moving pixels cost.
  await sleep(1000); // past the caret's turn after the click above
  const focused = await wd.exec(`const e = document.activeElement;
    return e && e !== document.body ? e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ')[0] : '') : 'none'`);
  const running = await wd.exec(`return document.getAnimations().map((a) => (a.animationName ?? a.transitionProperty ?? 'script') + ' ' + a.playState)
    .filter((n, i, all) => all.indexOf(n) === i).join(' ') || 'none'`);
  // Stopped together, then each alone: getAnimations() does not list every moving thing.
  const stopped = async (rule) => {
    await wd.exec(`const s = document.createElement('style'); s.id = '__benchStill';
      s.textContent = arguments[0]; document.head.append(s);`, [`*, *::before, *::after { ${rule} }`]);
    const cpu = await webCpuOver(appPid, part);
    await wd.exec(`document.getElementById('__benchStill').remove()`);
    return cpu;
  };
  const still = await stopped('animation: none !important; transition: none !important;');
  const noAnimations = await stopped('animation: none !important;');
  const noTransitions = await stopped('transition: none !important;');
  await wd.exec(`document.activeElement?.blur?.();`);
  const unfocused = await webCpuOver(appPid, part);
  // What one DOM change costs the web process (style, layout, paint): a scratch text node in
  // the pill's subline, changed four times a second, against the same page left alone.
  await wd.exec(`const n = document.createElement('span'); n.id = '__benchTick';
    document.querySelector('.sb-pill-sub')?.append(n);
    window.__benchTicks = 0;
    window.__benchTicker = setInterval(() => { n.textContent = String(window.__benchTicks++ % 10); }, 250);`);
  const ticking = await webCpuOver(appPid, part);
  const ticks = await wd.exec(`clearInterval(window.__benchTicker); document.getElementById('__benchTick')?.remove();
    return window.__benchTicks`);
  const perChange = ticks > 0 ? Math.max(0, ticking.web - unfocused.web) / ticks : 0;
  // The same change in a contained 12 px box of its own: what any rendering update costs,
  // whatever the page around it.
  await wd.exec(`const n = document.createElement('span'); n.id = '__benchTick';
    n.style.cssText = 'position:fixed;left:0;top:0;width:12px;height:12px;contain:strict;font-size:9px';
    document.body.append(n);
    window.__benchTicks = 0;
    window.__benchTicker = setInterval(() => { n.textContent = String(window.__benchTicks++ % 10); }, 250);`);
  const boxed = await webCpuOver(appPid, part);
  const boxTicks = await wd.exec(`clearInterval(window.__benchTicker); document.getElementById('__benchTick')?.remove();
    return window.__benchTicks`);
  const perBoxChange = boxTicks > 0 ? Math.max(0, boxed.web - unfocused.web) / boxTicks : 0;
  // The same web process with no page of ours: what WebKit, the automation session and the
  // window cost by themselves.
  let blank = null;
  const url = await wd.url();
  try {
    await wd.call('POST', wd.s('/url'), { url: 'about:blank' });
    if ((await wd.url()) === 'about:blank') blank = await webCpuOver(appPid, part);
  } finally {
    await wd.call('POST', wd.s('/url'), { url });
    await until(async () => (await wd.exec('return document.readyState')) === 'complete', 'the page again');
    await until(async () => (await wd.exec('return document.querySelector(".sb-pill-label")?.textContent ?? ""')).startsWith('已连接'), 'the pill again');
    await wd.click('.sb-pill-main');
    await until(async () => (await wd.exec('return !!document.querySelector(".net-panel")')), 'the network panel again');
  }
  const pollShare = (perCall + js.perReply / 1000) * 100; // one reply a second
  const rest = Math.max(0, (open.web / seconds) * 100 - pollShare);
  console.log(`# where it goes: one get_status round trip costs the web process ${(perCall * 1000).toFixed(2)} ms of CPU ` +
    `(${pollShare.toFixed(2)} % at one a second; ${js.trip.toFixed(2)} ms wall time, ${js.bytes} bytes); ` +
    `a second round trip each second adds ${secondShare.toFixed(2)} % (by thread: ${byRole(second.roles)}); ` +
    `the poll's JavaScript ${(js.perReply * 1000).toFixed(0)} µs per reply; ` +
    `DOM changes in ${seconds} s: ${mutations} (style, layout and painting run only after one` +
    `${mutations ? '; at ' + Object.entries(where).map(([k, n]) => `${k} ×${n}`).join(', ') : ''}); ` +
    `status members that changed in ${part} s: ${Object.entries(changed).map(([k, n]) => `${k} ×${n}`).join(', ') || 'none'}; ` +
    `the rest, the web process's own timers and main loop: ${rest.toFixed(2)} %; ` +
    `with the panel folded: ${share(folded.web, part)}; ` +
    `running animations: ${running}; with animations and transitions stopped: ${share(still.web, part)} ` +
    `(animations alone: ${share(noAnimations.web, part)}, transitions alone: ${share(noTransitions.web, part)}); ` +
    `focus on ${focused}, with it taken off: ${share(unfocused.web, part)}; ` +
    `one small text change costs ${(perChange * 1000).toFixed(2)} ms of CPU in the pill, ` +
    `${(perBoxChange * 1000).toFixed(2)} ms in a contained box of its own` +
    (blank ? `; the same web process on an empty page (WebKit, the window and the automation session alone): ${share(blank.web, part)} ` +
      `(by thread: ${byRole(blank.roles)})` : ''));
}

// One connect timed in the page: the click and the moment the pill's label reads 已连接, both
// on the page's wall clock, which the application's "connect step NAME MS" lines share.
function timedConnectScript() {
  return `
  const done = arguments[arguments.length - 1];
  const pill = document.querySelector('.sb-pill');
  const connected = () => (pill.querySelector('.sb-pill-label')?.textContent ?? '').startsWith('已连接');
  let timer;
  const observer = new MutationObserver(() => {
    if (!connected()) return;
    observer.disconnect();
    clearTimeout(timer);
    done({ clicked, shown: Date.now() });
  });
  observer.observe(pill, { subtree: true, childList: true, characterData: true });
  timer = setTimeout(() => (observer.disconnect(), done({ clicked, shown: null })), 20000);
  const clicked = Date.now();
  pill.querySelector('.sb-act').click();
`;
}

// The stretches of one connect, from the click and the steps the application printed.
function connectSteps() {
  return [
  ['to the command', 'begin'],
  ['rule-sets', 'rule-sets'],
  ['core check', 'checked'],
  ['core version', 'version'],
  ['start', 'started'],
  ['the wait for the core', 'answered'],
  ['mode', 'mode'],
  ['system proxy', 'connected'],
  ];
}

function connectBreakdown(output, clicked, shown) {
  const marks = new Map();
  for (const m of output.matchAll(/^connect step (\S+) (\d+)$/gm)) {
    const at = Number(m[2]);
    if (at >= clicked - 5) marks.set(m[1], at);
  }
  const parts = [];
  let from = clicked;
  for (const [name, mark] of connectSteps()) {
    const at = marks.get(mark);
    if (at === undefined) continue;
    parts.push([name, at - from]);
    from = at;
  }
  parts.push(['the status refresh and render', shown - from]);
  return parts;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

// The stand-in networksetup calls of the last connect, from the call log: the service list
// and then the proxies and bypass domains of each service, in the order the connect made them.
function lastEnableCalls(macosRoot) {
  const enabling = new Set(['-setwebproxy', '-setsecurewebproxy', '-setsocksfirewallproxy', '-setproxybypassdomains']);
  const calls = fs.readFileSync(path.join(macosRoot, 'var', 'standin', 'calls.log'), 'utf8').trim().split('\n')
    .map((l) => JSON.parse(l)).filter((c) => c.tool === 'networksetup');
  for (let i = calls.length - 2; i >= 0; i--) {
    if (calls[i].argv[0] !== '-listallnetworkservices' || !enabling.has(calls[i + 1].argv[0])) continue;
    let end = i + 1;
    while (end < calls.length && enabling.has(calls[end].argv[0])) end++;
    return calls.slice(i, end).map((c) => c.argv);
  }
  throw new Error('no connect in the stand-in call log');
}

// The same calls one after another from a shell, as a baseline for the connect's system-proxy
// step: the time between the shell's own clock readings before the first and after the last,
// in ms. The proxies are switched off again afterwards (untimed), as a disconnect leaves them.
function shellCalls(macosRoot, env, calls) {
  const tool = path.join(macosRoot, 'usr', 'sbin', 'networksetup');
  const q = (a) => `'${String(a).replaceAll("'", "'\\''")}'`;
  const line = (argv) => `${q(tool)} ${argv.map(q).join(' ')} >/dev/null || exit 1`;
  const services = [...new Set(calls.filter((a) => a[0] === '-setwebproxy').map((a) => a[1]))];
  const off = services.flatMap((svc) => ['-setwebproxystate', '-setsecurewebproxystate', '-setsocksfirewallproxystate'].map((v) => [v, svc, 'off']));
  const script = ['s=$(date +%s%N)', ...calls.map(line), 'e=$(date +%s%N)', ...off.map(line), 'echo $(( (e - s) / 1000 ))'].join('\n');
  return Number(execFileSync('/bin/sh', ['-c', script], { env, encoding: 'utf8' }).trim()) / 1000;
}

async function timeConnects(wd, appOut, status, runs, shell) {
  const totals = [];
  const parts = [];
  const baseline = [];
  for (let i = 0; i < runs; i++) {
    const r = await wd.execAsync(timedConnectScript());
    if (r.shown === null) throw new Error(`connect ${i + 1}: the page did not show 已连接`);
    await sleep(100); // the last step line may still be on its way through the pipe
    const breakdown = connectBreakdown(appOut.text, r.clicked, r.shown);
    totals.push(r.shown - r.clicked);
    parts.push(breakdown);
    console.log(`# connect ${i + 1}: ${r.shown - r.clicked} ms from the click to 已连接 (` +
      breakdown.map(([n, ms]) => `${n} ${ms}`).join(', ') + ')');
    await wd.click('.sb-pill .sb-act');
    await until(async () => (await status(wd)).phase === 'idle', 'phase idle', 15000, 50);
    // The pill's label may now carry the reachability probe's verdict; its button says 连接.
    await until(async () => (await wd.exec('return document.querySelector(".sb-pill .sb-act").textContent')) === '连接', 'the button to say 连接');
    // Between two connects, under the same load: the connect's networksetup calls from a shell.
    const calls = lastEnableCalls(shell.macosRoot);
    const ms = shellCalls(shell.macosRoot, shell.env, calls);
    baseline.push(ms);
    console.log(`# the same ${calls.length} networksetup calls from a shell: ${ms.toFixed(1)} ms`);
    await sleep(300);
  }
  const names = parts[0].map(([n]) => n);
  const medians = names.map((n) => [n, median(parts.map((p) => p.find(([m]) => m === n)?.[1] ?? 0))]);
  console.log(`# connect, median of ${runs}: ${median(totals)} ms from the click on the pill to the page showing 已连接 ` +
    `(first, as a new user sees it: ${totals[0]} ms); median per stretch: ` + medians.map(([n, ms]) => `${n} ${ms}`).join(', '));
  const step = median(parts.map((p) => p.find(([m]) => m === 'system proxy')?.[1] ?? 0));
  const shellMedian = median(baseline);
  console.log(`# system proxy, median of ${runs}: ${step} ms in the connect, ${shellMedian.toFixed(1)} ms for the same calls ` +
    `from a shell (${(step / shellMedian).toFixed(2)}×)`);
}

async function main() {
  const argv = process.argv.slice(2);
  const cpuSeconds = argv.includes('--cpu-seconds') ? Number(argv[argv.indexOf('--cpu-seconds') + 1]) : 0;
  const connectRuns = argv.includes('--connect-runs') ? Number(argv[argv.indexOf('--connect-runs') + 1]) : 0;
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  let origin;
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-conn-');
    const mixedPort = await freePort();
    const { bin, dataDir } = privateInstall(build, run, { auto_connect: false, mixed_port: mixedPort, mode: 'rule' });

    origin = await startOrigin();
    const originUrl = `http://origin.localhost:${origin.address().port}`;

    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin',
      '--profile-merge', JSON.stringify({ singbox: { virelo_test: {} } })], { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'connection-demo.log'));
    await demoOut.waitFor('\nready');

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, connectRuns > 0 ? { VIRELO_BENCH_CONNECT: '1' } : {});
    const launch = async (extraEnv = {}) => {
      const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env: { ...env, ...extraEnv } });
      const appOut = collect(app, path.join(output, 'connection-app.log'));
      const wd = await attachWindow(children, env, inspector);
      return { app, wd, appOut };
    };
    const status = async (wd) => (await wd.invoke('get_status')).ok;
    const networksetup = () => {
      const f = path.join(run['macos-root'], 'var', 'standin', 'networksetup.json');
      return fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : { services: [] };
    };

    let { app, wd, appOut } = await launch();
    await until(async () => (await wd.exec('return document.body.innerText')).includes('未连接'), 'the connection pill');
    await wd.click('.sb-pill-main'); // open the network panel
    await until(async () => (await wd.exec('return !!document.querySelector(".net-panel")')), 'the network panel');
    await wd.screenshot(path.join(output, 'panel-disconnected-light.png'));
    if (connectRuns > 0) await test(`${connectRuns} timed connects`, () => timeConnects(wd, appOut, status, connectRuns, { macosRoot: run['macos-root'], env }));

    await test('one click on the panel connects, and the panel shows the phase, node and moving speeds', async () => {
      const clicked = Date.now();
      await wd.click('.sb-pill .sb-act');
      const s = await until(async () => {
        const v = await status(wd);
        return v && v.phase === 'connected' ? v : null;
      }, 'phase connected', 15000, 50);
      console.log(`# connected ${Date.now() - clicked} ms after the click, mixed port ${s.mixed_port}, node ${s.node}`);
      expect(s.mixed_port === mixedPort, `mixed port ${s.mixed_port}, expected ${mixedPort}`);
      const hello = await viaProxy(s.mixed_port, `${originUrl}/hello`);
      expect(hello.status === 200 && hello.body.includes('hello from the origin'), `through the mixed port: ${JSON.stringify(hello)}`);
      const services = networksetup().services.filter((x) => x.enabled !== false);
      expect(services.length > 0 && services.every((x) => x.web_proxy?.enabled && x.web_proxy.port === s.mixed_port),
        `system proxy on for every enabled service: ${JSON.stringify(services)}`);
      const download = viaProxy(s.mixed_port, `${originUrl}/stream?s=4`);
      const moving = await until(async () => {
        const text = await wd.exec('return document.querySelector(".net-speeds")?.innerText ?? ""');
        const v = await status(wd);
        // The panel's own figure, not only the status reply, must have moved off zero.
        return v.down_speed > 0 && /↓ [1-9]/.test(text) ? { text, v } : null;
      }, 'a moving download speed', 8000, 200);
      console.log(`# panel speeds: ${moving.text.replace(/\s+/g, ' ')}`);
      await wd.screenshot(path.join(output, 'panel-connected-light.png'));
      const done = await download;
      expect(done.size > 1_000_000, `download size ${done.size}`);
      if (cpuSeconds > 0) await measureWebCpu(wd, app.pid, cpuSeconds);
    });

    await test('picking another node and switching the mode take effect in the running core', async () => {
      const before = await status(wd);
      const other = before.nodes.map((n) => n.name).find((n) => n !== before.node && n !== 'AUTO');
      expect(other, `another node in ${JSON.stringify(before.nodes)}`);
      await wd.click(`select.net-select option[value="${other}"]`);
      await until(async () => (await status(wd)).node === other, `node ${other}`);
      const hello = await viaProxy(before.mixed_port, `${originUrl}/hello`);
      expect(hello.status === 200, `through ${other}: ${hello.status}`);
      await wd.click('.net-row .seg-item:nth-child(2)');
      await until(async () => (await status(wd)).mode === 'global', 'mode global');
      const settings = JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));
      expect(settings.mode === 'global', `settings.json mode ${settings.mode}`);
    });

    await test('one click disconnects: the system proxy goes off and the core stops', async () => {
      const s = await status(wd);
      await wd.click('.sb-pill .sb-act');
      await until(async () => (await status(wd)).phase === 'idle', 'phase idle', 15000, 50);
      const services = networksetup().services;
      expect(services.every((x) => !x.web_proxy?.enabled), `system proxy off: ${JSON.stringify(services)}`);
      const refused = await new Promise((r) => {
        const c = net.connect(s.mixed_port, '127.0.0.1', () => (c.end(), r(false)));
        c.on('error', () => r(true));
      });
      expect(refused, 'nothing listens on the mixed port any more');
      await until(async () => (await wd.exec('return document.body.innerText')).includes('未连接'), 'the pill to say 未连接');
      await wd.screenshot(path.join(output, 'panel-disconnected-light-after.png'));
    });

    // Killed while connected: the core and the system proxy outlive the application, and the
    // next start clears both. That next start is in the dark theme, for its screenshots.
    const coresNow = () => fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '') === path.join(bin, 'sing-box');
      } catch {
        return false;
      }
    });
    await test('killing the application while connected, then starting it again, leaves no system proxy on and no stray core', async () => {
      await wd.click('.sb-pill .sb-act');
      await until(async () => (await status(wd)).phase === 'connected', 'phase connected', 15000, 50);
      await wd.end();
      app.kill('SIGKILL');
      await until(() => app.exitCode !== null || app.signalCode !== null, 'the application to die', 10000);
      expect(coresNow().length === 1, `the core outlives the killed application: ${coresNow().length}`);
      expect(networksetup().services.some((x) => x.web_proxy?.enabled), 'the system proxy is still on');
      await until(async () => !(await portOpen(inspector)), 'the automation server to go', 10000);
      ({ app, wd } = await launch({ GTK_THEME: 'Adwaita:dark' }));
      await until(async () => coresNow().length === 0, 'the leftover core to be stopped', 10000);
      const services = networksetup().services;
      expect(services.every((x) => !x.web_proxy?.enabled && !x.secure_web_proxy?.enabled && !x.socks_proxy?.enabled),
        `system proxy off after the restart: ${JSON.stringify(services)}`);
      expect(!fs.existsSync(path.join(dataDir, 'sysproxy.on')), 'sysproxy.on removed');
      expect((await status(wd)).phase === 'idle', 'the restarted application is idle');
    });
    await test('the panel in the dark theme, connected and disconnected', async () => {
      await until(async () => (await wd.exec('return document.body.innerText')).includes('未连接'), 'the connection pill');
      await wd.click('.sb-pill-main');
      await until(async () => (await wd.exec('return !!document.querySelector(".net-panel")')), 'the network panel');
      const dark = await wd.exec('return matchMedia("(prefers-color-scheme: dark)").matches');
      await wd.screenshot(path.join(output, 'panel-disconnected-dark.png'));
      await wd.click('.sb-pill .sb-act');
      await until(async () => (await status(wd)).phase === 'connected', 'phase connected', 15000, 50);
      await sleep(1200);
      await wd.screenshot(path.join(output, 'panel-connected-dark.png'));
      await wd.click('.sb-pill .sb-act');
      await until(async () => (await status(wd)).phase === 'idle', 'phase idle', 15000, 50);
      if (!dark) console.log('# note: the web view did not report a dark preference under GTK_THEME=Adwaita:dark');
    });
    await test('SIGTERM to the connected application runs the exit path: system proxy off, marker gone, no core', async () => {
      await wd.click('.sb-pill .sb-act');
      await until(async () => (await status(wd)).phase === 'connected', 'phase connected', 15000, 50);
      expect(coresNow().length === 1, `one core while connected: ${coresNow().length}`);
      expect(fs.existsSync(path.join(dataDir, 'sysproxy.on')), 'sysproxy.on while connected');
      await wd.end();
      app.kill('SIGTERM');
      const ended = await Promise.race([app.exited, sleep(20000).then(() => null)]);
      expect(ended, 'the application to end after SIGTERM');
      expect(ended.code === 0, `exit status ${JSON.stringify(ended)}, expected 0 as from the tray's 退出`);
      const services = networksetup().services;
      expect(services.every((x) => !x.web_proxy?.enabled && !x.secure_web_proxy?.enabled && !x.socks_proxy?.enabled),
        `system proxy off: ${JSON.stringify(services)}`);
      expect(!fs.existsSync(path.join(dataDir, 'sysproxy.on')), 'sysproxy.on removed');
      expect(coresNow().length === 0, `cores left: ${coresNow().length}`);
    });
    await wd.end();
    demo.stdin.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    origin?.close();
    await children.stopAll();
  }
  finish();
}
