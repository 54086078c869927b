#!/usr/bin/env node
// The chat view in the real application window with the real agent and the test model service.
//
//   node bench/assistant/chat.mjs --build build [--deltas 5000] [--rate 200] [--streams 3]
//                                 [--items 2000] [--conversations 8] [--settle 60] [--runs 3]
//
// 1. Streamed answers of N deltas at R a second, --streams of them: the gaps between animation
//    frames while each streams (share over 50 ms, over 100 ms, the worst; aim: none over 100 ms)
//    and the web process's share of one core (aim under 40 %), beside its share at rest over
//    the same time.
// 2. Memory and reopening, --runs times: --conversations conversations of M items, opened one
//    after another after a restart (each a thread/resume), then an empty chat for --settle
//    seconds. Prints the web process's own memory (private dirty and swapped) before, after each
//    open, at the peak and at the end of each run, and the medians over the runs (aim: the end
//    within 10 % of the start), and the worst frame gaps while the page lets go of what it no
//    longer shows (after each open and after the empty chat; aim: none over 100 ms). For each
//    open: from the click to the transcript in the page and to the first frame painted after
//    it, split by the page's marks into the request going out, the agent's answer arriving, and
//    the page's own time from there (aim: our share under 120 ms). Beside it the agent alone:
//    the same program, environment, home and thread driven over its stdio without the
//    application, from thread/resume sent to its answer read.
// Figures are medians over the runs. Everything on loopback, on a private Xvfb display inside a
// private session bus. Not run by ctest.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  Children, appEnv, argOption, attachWindow, buildDir, collect, cpuSecondsOf, descendants, freePort, inPrivateBus, privateInstall, runFolder, sendInComposer, sleep, startXvfb, until,
} from '../../e2e/lib.mjs';
import { engineBin, placeAccount, startAgentServices, unlockKeyring } from '../../e2e/agent-setup.mjs';

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => argOption(argv, name);
  return {
    build: buildDir(argv),
    deltas: Number(get('--deltas') ?? 5000),
    rate: Number(get('--rate') ?? 200),
    streams: Math.max(0, Number(get('--streams') ?? 3)),
    items: Number(get('--items') ?? 2000),
    conversations: Math.max(1, Number(get('--conversations') ?? 8)),
    settle: Number(get('--settle') ?? 60),
    runs: Math.max(1, Number(get('--runs') ?? 3)),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const list = (xs, digits = 0) => xs.map((x) => x.toFixed(digits)).join(' / ');
const mib = (kib) => (kib / 1024).toFixed(0);

// The web process's own memory, in KiB: what it wrote (private dirty) and swapped, which is what
// it measures itself by and what a page's data grows. Its PSS also counts a share of the
// libraries it maps, which moves with every other WebKit process on the machine.
function ownMemory(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
  return field('Private_Dirty') + field('Swap');
}

if (!inPrivateBus(import.meta.url)) await main();

// The agent process the application runs: its program, arguments, environment and folder.
function agentProcess(appPid) {
  const agent = descendants(appPid).find((d) => {
    try {
      return fs.readFileSync(`/proc/${d.pid}/cmdline`, 'utf8').split('\0').includes('app-server');
    } catch {
      return false;
    }
  });
  if (!agent) throw new Error('no agent process under the application');
  const args = fs.readFileSync(`/proc/${agent.pid}/cmdline`, 'utf8').split('\0').filter((a, i, all) => i < all.length - 1 || a);
  const env = {};
  for (const kv of fs.readFileSync(`/proc/${agent.pid}/environ`, 'utf8').split('\0')) {
    const eq = kv.indexOf('=');
    if (eq > 0) env[kv.slice(0, eq)] = kv.slice(eq + 1);
  }
  return { pid: agent.pid, program: fs.readlinkSync(`/proc/${agent.pid}/exe`), args: args.slice(1), env, cwd: fs.readlinkSync(`/proc/${agent.pid}/cwd`) };
}

// The largest conversation log under the agent home: the long conversation's thread id.
function largestThread(codexHome) {
  let best = null;
  const walk = (dir, depth) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory() && depth < 6) walk(p, depth + 1);
      else if (e.isFile() && e.name.endsWith('.jsonl')) {
        const size = fs.statSync(p).size;
        if (!best || size > best.size) best = { size, p };
      }
    }
  };
  walk(path.join(codexHome, 'sessions'), 0);
  const id = best && /([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\.jsonl$/.exec(best.p)?.[1];
  if (!id) throw new Error('no conversation log under the agent home');
  return id;
}

// thread/resume answered by the agent on its own: milliseconds from the request written to the
// answer line read, after an initialize of its own.
async function agentResumeAlone(agent, threadId) {
  const child = spawn(agent.program, agent.args, { env: agent.env, cwd: agent.cwd, stdio: ['pipe', 'pipe', 'ignore'] });
  try {
    let buf = '';
    const waiting = new Map();
    child.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        let msg = null;
        try {
          msg = JSON.parse(line);
        } catch {}
        if (msg && waiting.has(msg.id) && (msg.result !== undefined || msg.error !== undefined)) {
          waiting.get(msg.id)({ msg, at: performance.now(), bytes: line.length });
          waiting.delete(msg.id);
        }
      }
    });
    const request = (id, method, params) => new Promise((resolve, reject) => {
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
      setTimeout(() => reject(new Error(`${method}: no answer in 60 s`)), 60000).unref();
    });
    await request(1, 'initialize', { clientInfo: { name: 'virelo-bench', version: '0' }, capabilities: { experimentalApi: true } });
    const t0 = performance.now();
    const answer = await request(2, 'thread/resume', { threadId });
    if (answer.msg.error) throw new Error(`thread/resume: ${JSON.stringify(answer.msg.error)}`);
    return { ms: answer.at - t0, bytes: answer.bytes };
  } finally {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await Promise.race([ended, sleep(10000)]);
  }
}

async function main() {
  const opts = options();
  const children = new Children();
  let failed = false;
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) throw new Error('the engine package is not installed (scripts/setup)');
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-chat-');
    const { modelInfo, first, tls } = await startAgentServices(children, run);
    const { bin, dataDir } = privateInstall(opts.build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    // The agent's sandbox refuses an agent home inside the temporary folder it is told about.
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);

    let app;
    let wd;
    const launch = async () => {
      app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
      collect(app);
      wd = await attachWindow(children, env, inspector, 20000);
    };
    const js = (body, args = []) => wd.exec(body, args);
    const ready = () =>
      until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 90000);
    const send = (text) => sendInComposer(wd, text);
    const webProcess = () => {
      const p = descendants(app.pid).find((d) => d.comm.startsWith('WebKitWebProces'));
      if (!p) throw new Error('no web process');
      return p.pid;
    };

    await launch();
    if ((await wd.invoke('assistant_engine_install')).err) throw new Error('engine install');
    if (!(await wd.invoke('import_code', { code: first.code })).ok) throw new Error('import_code');
    await ready();

    // Frame gaps from now on, each as [the time its frame began, the gap], until taken; answers
    // the page's time at the start.
    const watchFrames = () => js(
      'window.__frames = []; window.__watching = true; let last = performance.now();' +
        'const tick = (t) => { window.__frames.push([t, t - last]); last = t; if (window.__watching) requestAnimationFrame(tick); };' +
        'requestAnimationFrame((t) => { last = t; requestAnimationFrame(tick); }); return performance.now()',
    );
    const takeFrames = () => js('window.__watching = false; return window.__frames');

    // 1. Streamed answers, beside the web process at rest.
    const web = webProcess();
    const streams = [];
    for (let r = 0; r < opts.streams; r++) {
      if (r > 0) {
        await wd.click('.sb-new');
        await until(async () => !(await js('return !!document.querySelector(".usage-line")')), 'the empty chat');
      }
      const sent = await watchFrames();
      const cpu0 = cpuSecondsOf(web);
      const t0 = Date.now();
      await send(`[[stream:${opts.deltas}:${opts.rate}]] 写一篇长文`);
      await until(() => js('return !!document.querySelector(".usage-line")'), 'the end of the streamed answer', 300000, 200);
      const seconds = (Date.now() - t0) / 1000;
      const cpu = cpuSecondsOf(web) - cpu0;
      const frames = await takeFrames();
      const gaps = frames.map(([, gap]) => gap);
      const late = frames.filter(([, gap]) => gap > 100).map(([at]) => Math.round(at - sent));
      const length = await js('return document.querySelector(".msg.agent .bubble")?.innerText.length ?? 0');
      const over = (ms) => gaps.filter((g) => g > ms).length;
      streams.push({ seconds, share: (100 * cpu) / seconds, frames: gaps.length, over50: over(50), over100: over(100), worst: Math.max(...gaps), length, late });
    }
    if (streams.length > 0) {
      await sleep(2000);
      const rest0 = cpuSecondsOf(web);
      const restSeconds = Math.min(30, median(streams.map((s) => s.seconds)));
      await sleep(restSeconds * 1000);
      const restShare = (100 * (cpuSecondsOf(web) - rest0)) / restSeconds;
      console.log(`stream: ${opts.deltas} deltas asked at ${opts.rate}/s, ${opts.streams} answers of ${list(streams.map((s) => s.length))} characters shown, ${list(streams.map((s) => s.seconds), 1)} s from send to usage line`);
      console.log(`frames: ${list(streams.map((s) => s.frames))}, over 50 ms: ${list(streams.map((s) => s.over50))}, over 100 ms: ${list(streams.map((s) => s.over100))}, worst ${list(streams.map((s) => s.worst), 1)} ms`);
      console.log(`web process while streaming: ${list(streams.map((s) => s.share), 1)} % of one core, median ${median(streams.map((s) => s.share)).toFixed(1)} % (aim under 40 %); at rest over ${restSeconds.toFixed(0)} s: ${restShare.toFixed(1)} %`);
      if (streams.some((s) => s.over100 > 0)) {
        console.log(`aim missed: a frame gap over 100 ms, ending at ${streams.map((s) => s.late.join(', ') || '-').join(' / ')} ms after the send`);
      }
    }

    // 2. Long conversations, opened one after another after a restart.
    const names = [];
    for (let c = 0; c < opts.conversations; c++) {
      await wd.click('.sb-new');
      await until(async () => !(await js('return !!document.querySelector(".usage-line")')), 'the empty chat');
      await send(`[[messages:${opts.items - 1}]] 一段很长的历史 ${c + 1}`);
      await until(() => js('return !!document.querySelector(".usage-line")'), 'the long answer', 300000, 200);
      await until(async () => (await js('return document.querySelector(".sb-row.active .sb-row-name")?.textContent ?? null')) !== null, 'the new row');
      names.push(await js('return document.querySelector(".sb-row.active .sb-row-name").textContent'));
    }
    const openRow = (name) => wd.execAsync(
      'const done = arguments[arguments.length - 1]; const want = arguments[0];' +
        'const row = [...document.querySelectorAll(".sb-row")].find((r) => r.querySelector(".sb-row-name")?.textContent === arguments[1]);' +
        'performance.clearMarks();' +
        'let shown = null;' +
        'const count = () => document.querySelectorAll(".usage-line").length;' +
        'const t0 = performance.now();' +
        'const at = (name) => { const m = performance.getEntriesByName(name, "mark").at(-1); return m ? m.startTime - t0 : -1; };' +
        'const check = () => { if (shown === null && count() >= want) { shown = performance.now() - t0; obs.disconnect();' +
        '  requestAnimationFrame(() => setTimeout(() => done({ shown, painted: performance.now() - t0, count: count(),' +
        '    asked: at("assistant:resume-asked"), arrived: at("assistant:long-line"), answered: at("assistant:resume-answered"), stored: at("assistant:resume-stored") }), 0)); } };' +
        'const obs = new MutationObserver(check); obs.observe(document.body, { childList: true, subtree: true });' +
        'setTimeout(() => { obs.disconnect(); done({ shown: -1, painted: -1, count: count() }); }, 25000);' +
        'row.querySelector(".sb-row-title").click(); check();',
      [1, name],
    );
    const memoryRuns = [];
    const opens = [];
    const letGo = { afterOpen: [], afterEmpty: [] };
    let again = null;
    for (let run = 0; run < opts.runs; run++) {
      await wd.end();
      app.kill('SIGTERM');
      await Promise.race([app.exited, sleep(20000)]);
      await launch();
      await ready();
      await until(async () => {
        const rows = await js('return [...document.querySelectorAll(".sb-row .sb-row-name")].map((e) => e.textContent)');
        return names.every((n) => rows.includes(n));
      }, 'the long conversations in the sidebar', 30000);
      const web2 = webProcess();
      await sleep(3000);
      const before = ownMemory(web2);
      const after = [];
      for (const name of names) {
        const t = await openRow(name);
        if (t.painted < 0) throw new Error(`the conversation ${name} did not show`);
        opens.push(t);
        await watchFrames();
        const stored = await js('return performance.getEntriesByName("assistant:resume-stored", "mark").at(-1)?.startTime ?? performance.now()');
        // Every entry rendered (the view adds them a slice a frame), then the memory it holds.
        let entries = -1;
        await until(async () => {
          const n = await js('return document.querySelectorAll(".chat-inner > *").length');
          const still = n === entries;
          entries = n;
          return still;
        }, 'every entry', 30000, 500);
        // The worst frame from 1.5 s to 5 s after the items arrived: the letting go, not the render.
        await until(async () => (await js('return performance.now()')) > stored + 5000, 'five seconds after the items', 30000, 200);
        const frames = await takeFrames();
        letGo.afterOpen.push(Math.max(0, ...frames.filter(([at]) => at > stored + 1500 && at < stored + 5000).map(([, gap]) => gap)));
        after.push(ownMemory(web2));
      }
      again = await openRow(names[names.length - 1]);
      await wd.click('.sb-new');
      await watchFrames();
      await until(async () => !(await js('return !!document.querySelector(".usage-line")')), 'the empty chat');
      const watched = Math.min(10, opts.settle);
      await sleep(watched * 1000);
      const emptyGaps = (await takeFrames()).map(([, gap]) => gap);
      letGo.afterEmpty.push({ worst: Math.max(0, ...emptyGaps), over50: emptyGaps.filter((g) => g > 50).length, watched });
      await sleep((opts.settle - watched) * 1000);
      const end = ownMemory(web2);
      const peak = Math.max(before, ...after);
      memoryRuns.push({ before, peak, end });
      console.log(`memory of the web process, run ${run + 1} (private dirty and swapped, MiB): before ${mib(before)}; after each open ${after.map(mib).join(', ')}; peak +${mib(peak - before)}; ${opts.settle} s after an empty chat ${mib(end)} (${(((end - before) / before) * 100).toFixed(1)} % above the start)`);
    }
    const mm = (key) => median(memoryRuns.map((r) => r[key]));
    const above = memoryRuns.map((r) => ((r.end - r.before) / r.before) * 100);
    console.log(`memory of the web process over ${memoryRuns.length} runs (medians, MiB): start ${mib(mm('before'))}, peak +${mib(mm('peak') - mm('before'))}, ${opts.settle} s after an empty chat ${mib(mm('end'))}: ${list(above, 1)} % above the start, median ${median(above).toFixed(1)} % (aim within 10 %)`);

    console.log(`frames while the page lets go: the worst gap 1.5-5 s after each open's items arrived ${list(letGo.afterOpen)} ms, median ${median(letGo.afterOpen).toFixed(0)} ms; in the ${letGo.afterEmpty[0].watched} s after the empty chat the worst ${list(letGo.afterEmpty.map((e) => e.worst))} ms, over 50 ms ${list(letGo.afterEmpty.map((e) => e.over50))} (aim: none over 100 ms)`);

    const pageShare = (t) => (t.asked >= 0 ? t.asked : 0) + (t.painted - t.arrived);
    const m = (key) => median(opens.map((t) => t[key]));
    console.log(`resume of ${opts.items} items, ${opens.length} conversations: first frame painted ${list(opens.map((t) => t.painted))} ms after the click, median ${m('painted').toFixed(0)} ms`);
    console.log(`  medians from the click: request sent ${m('asked').toFixed(0)}, the answer's line in the page ${m('arrived').toFixed(0)}, parsed ${m('answered').toFixed(0)}, in the store ${m('stored').toFixed(0)}, shown ${m('shown').toFixed(0)}, painted ${m('painted').toFixed(0)} ms`);
    console.log(`  the page's own time (click to request, answer's arrival to paint): ${list(opens.map(pageShare))} ms, median ${median(opens.map(pageShare)).toFixed(0)} ms`);
    console.log(`the last conversation opened again from memory: shown ${again.shown.toFixed(0)} ms, painted ${again.painted.toFixed(0)} ms`);
    const agent = agentProcess(app.pid);
    await wd.end();
    app.kill('SIGTERM');
    await Promise.race([app.exited, sleep(20000)]);
    // The thread allows one writer: the application's agent must be gone first.
    await until(() => !fs.existsSync(`/proc/${agent.pid}`), 'the application\'s agent ending', 20000, 50);
    const threadId = largestThread(agent.env.CODEX_HOME);
    const alone = [];
    for (let i = 0; i < 3; i++) alone.push(await agentResumeAlone(agent, threadId));
    const ms = alone.map((a) => a.ms);
    const agentMs = median(ms);
    console.log(`the agent alone (same program, home and thread, no application): thread/resume answered in ${list(ms)} ms, median ${agentMs.toFixed(0)} ms, ${(alone[0].bytes / 1024).toFixed(0)} KB`);
    console.log(`the application's share of the resume: the page's own ${median(opens.map(pageShare)).toFixed(0)} ms (aim under 120); first paint less the agent alone ${Math.max(0, m('painted') - agentMs).toFixed(0)} ms of ${m('painted').toFixed(0)} ms; the answer's way out of the agent into the page ${Math.max(0, m('arrived') - m('asked') - agentMs).toFixed(0)} ms beyond the agent alone`);
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
