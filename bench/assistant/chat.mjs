#!/usr/bin/env node
// The chat view in the real application window with the real agent and the test model service.
//
//   node bench/assistant/chat.mjs --build build [--deltas 5000] [--rate 200] [--items 2000]
//
// 1. A streamed answer of N deltas at R a second: the gaps between animation frames while it
//    streams (share over 50 ms, over 100 ms, the worst; aim: none over 100 ms) and the CPU time
//    of the web process per second of streaming.
// 2. A conversation of M items opened after a restart (thread/resume): from the click on its
//    sidebar row to its transcript in the page (the store's state rendered, seen by its usage
//    line) and to the first frame painted after that (aim: under 300 ms).
// Everything on loopback, on a private Xvfb display inside a private session bus. Not run by ctest.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Children, attachWindow, collect, cpuSecondsOf, descendants, freePort, inPrivateBus, privateInstall, runFolder, sleep, startXvfb, until,
} from '../../e2e/lib.mjs';
import { engineBin, placeAccount, startAgentServices, unlockKeyring } from '../../e2e/agent-setup.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  return {
    build: path.resolve(get('--build') ?? path.join(here, '..', '..', 'build')),
    deltas: Number(get('--deltas') ?? 5000),
    rate: Number(get('--rate') ?? 200),
    items: Number(get('--items') ?? 2000),
  };
}

if (!inPrivateBus(import.meta.url)) await main();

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
    const env = {
      ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_DATA_HOME: run.data, XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime, VIRELO_MACOS_ROOT: run['macos-root'], VIRELO_AUTOMATION: '1',
      VIRELO_SERVICE_DIR: path.join(run.root, 'service'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp,
    };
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
    const send = async (text) => {
      await js(
        'const box = document.querySelector(".composer textarea");' +
          'Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, arguments[0]);' +
          'box.dispatchEvent(new Event("input", { bubbles: true }));',
        [text],
      );
      await until(async () => (await js('return !document.querySelector(".send-btn").disabled')) === true, 'the send button');
      await wd.click('.send-btn');
    };
    const webProcess = () => {
      const p = descendants(app.pid).find((d) => d.comm.startsWith('WebKitWebProces'));
      if (!p) throw new Error('no web process');
      return p.pid;
    };

    await launch();
    if ((await wd.invoke('assistant_engine_install')).err) throw new Error('engine install');
    if (!(await wd.invoke('import_code', { code: first.code })).ok) throw new Error('import_code');
    await ready();

    // 1. The streamed answer.
    await js(
      'window.__gaps = []; window.__measuring = true; let last = performance.now();' +
        'const tick = (t) => { window.__gaps.push(t - last); last = t; if (window.__measuring) requestAnimationFrame(tick); };' +
        'requestAnimationFrame((t) => { last = t; requestAnimationFrame(tick); });',
    );
    const web = webProcess();
    const cpu0 = cpuSecondsOf(web);
    const t0 = Date.now();
    await send(`[[stream:${opts.deltas}:${opts.rate}]] 写一篇长文`);
    await until(() => js('return !!document.querySelector(".usage-line")'), 'the end of the streamed answer', 300000, 200);
    const seconds = (Date.now() - t0) / 1000;
    const cpu = cpuSecondsOf(web) - cpu0;
    const gaps = await js('window.__measuring = false; return window.__gaps');
    const length = await js('return document.querySelector(".msg.agent .bubble")?.innerText.length ?? 0');
    const over = (ms) => gaps.filter((g) => g > ms).length;
    const share = (n) => ((100 * n) / Math.max(1, gaps.length)).toFixed(2);
    console.log(`stream: ${opts.deltas} deltas asked at ${opts.rate}/s, answer of ${length} characters shown, ${seconds.toFixed(1)} s from send to usage line`);
    console.log(`frames: ${gaps.length}, over 50 ms: ${over(50)} (${share(over(50))} %), over 100 ms: ${over(100)}, worst ${Math.max(...gaps).toFixed(1)} ms`);
    console.log(`web process CPU: ${cpu.toFixed(2)} s over ${seconds.toFixed(1)} s (${((100 * cpu) / seconds).toFixed(1)} % of one core)`);
    if (over(100) > 0) console.log('aim missed: a frame gap over 100 ms');

    // 2. A long conversation reopened after a restart.
    await wd.click('.sb-new');
    await send(`[[messages:${opts.items - 1}]] 一段很长的历史`);
    await until(() => js('return !!document.querySelector(".usage-line")'), 'the long answer', 300000, 200);
    const name = await js('return document.querySelector(".sb-row.active .sb-row-name")?.textContent ?? null');
    await wd.end();
    app.kill('SIGTERM');
    await Promise.race([app.exited, sleep(20000)]);
    await launch();
    await ready();
    await until(async () => (await js('return [...document.querySelectorAll(".sb-row .sb-row-name")].map((e) => e.textContent)')).includes(name),
      'the long conversation in the sidebar', 30000);
    const openRow = () => wd.execAsync(
      'const done = arguments[arguments.length - 1]; const want = arguments[0];' +
        'const row = [...document.querySelectorAll(".sb-row")].find((r) => r.querySelector(".sb-row-name")?.textContent === arguments[1]);' +
        'let shown = null;' +
        'const count = () => document.querySelectorAll(".usage-line").length;' +
        'const t0 = performance.now();' +
        'const check = () => { if (shown === null && count() >= want) { shown = performance.now() - t0; obs.disconnect();' +
        '  requestAnimationFrame(() => setTimeout(() => done({ shown, painted: performance.now() - t0, count: count() }), 0)); } };' +
        'const obs = new MutationObserver(check); obs.observe(document.body, { childList: true, subtree: true });' +
        'setTimeout(() => { obs.disconnect(); done({ shown: -1, painted: -1, count: count() }); }, 25000);' +
        'row.querySelector(".sb-row-title").click(); check();',
      [1, name],
    );
    const timing = await openRow();
    const all = await js('return document.querySelectorAll("[data-item-ids]").length');
    console.log(`resume of ${opts.items} items: shown ${timing.shown.toFixed(0)} ms, first frame painted ${timing.painted.toFixed(0)} ms after the click (${all} entries in the page)`);
    if (timing.painted < 0 || timing.painted > 300) console.log('aim missed: over 300 ms to the first paint');
    // Opened again from the store's copy (no thread/resume): the view's own share of the time.
    await wd.click('.sb-new');
    await until(async () => !(await js('return !!document.querySelector(".usage-line")')), 'the empty chat');
    const again = await openRow();
    console.log(`the same conversation opened again from memory: shown ${again.shown.toFixed(0)} ms, painted ${again.painted.toFixed(0)} ms`);
    await wd.end();
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
