#!/usr/bin/env node
// Session windows in the real application window with the real agent and the test model service.
//
//   node bench/workspace/session-windows.mjs --build build [--items 2000] [--runs 5]
//                                            [--deltas 2000] [--rate 200] [--streams 3]
//
// 1. `session_open` of a conversation of --items items, from the call in the main window to the
//    first frame the new window paints with the transcript in it (aim under 500 ms), split by the
//    session page's own marks into the page starting (its time origin), the first state with the
//    conversation arriving from the main window, and the paint. --runs openings, the window closed
//    between them.
// 2. With 12 session windows open, each showing a conversation of its own, streamed answers of N
//    deltas at R a second in the main window, --streams of them: the gaps between the main
//    window's animation frames while each streams (aim: none over 100 ms), in a new conversation
//    and in one a session window shows.
// Figures are medians over the runs. Everything on loopback, on a private Xvfb display inside a
// private session bus. Not run by ctest.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import {
  Children, argOption, buildDir, inPrivateBus, runFolder, sendInComposer, sleep, startXvfb, toSessionWindow, until,
} from '../../e2e/lib.mjs';
import { engineBin } from '../../e2e/agent-setup.mjs';
import { startWithAgent } from '../../e2e/fixtures.mjs';

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => argOption(argv, name);
  return {
    build: buildDir(argv),
    items: Number(get('--items') ?? 2000),
    runs: Math.max(3, Number(get('--runs') ?? 5)),
    deltas: Number(get('--deltas') ?? 2000),
    rate: Number(get('--rate') ?? 200),
    streams: Math.max(3, Number(get('--streams') ?? 3)),
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const list = (xs, digits = 0) => xs.map((x) => x.toFixed(digits)).join(' / ');

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const opts = options();
  const children = new Children();
  let failed = false;
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) throw new Error('the engine package is not installed (scripts/setup)');
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-session-windows-');
    const logs = path.join(run.root, 'logs');
    fs.mkdirSync(logs);
    const { app, wd, env } = await startWithAgent(children, opts.build, run, display, { logs, tag: 'bench' });
    const js = (body, args = []) => wd.exec(body, args);
    const xdo = (args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
    const sessionWindows = () => {
      let ids = '';
      try {
        ids = xdo(['search', '--onlyvisible', '--pid', String(app.pid), '']);
      } catch {
        return [];
      }
      return ids.split('\n').filter(Boolean).filter((id) => {
        try {
          return /Geometry: 560x800/.test(xdo(['getwindowgeometry', id]));
        } catch {
          return false;
        }
      });
    };
    const mainHandle = await wd.call('GET', wd.s('/window'));
    const toMain = () => wd.call('POST', wd.s('/window'), { handle: mainHandle });
    const toSession = (tid) => toSessionWindow(wd, tid, mainHandle);
    const usageLines = () => js('return document.querySelectorAll(".usage-line").length');
    const newChat = async () => {
      await wd.click('.sb-new');
      await until(async () => (await usageLines()) === 0, 'the empty chat');
    };
    const turn = async (text) => {
      const before = await usageLines();
      await sendInComposer(wd, text);
      await until(async () => (await usageLines()) > before && !(await js('return !!document.querySelector(".stop-btn")')),
        'the answer', 300000, 200);
    };
    // The conversations' ids, newest last: the agent's logs under its home, by the order they came.
    const codexHome = (await wd.invoke('assistant_status')).ok.codex_home;
    const threadIds = () => {
      const found = [];
      const walk = (dir, depth) => {
        let entries = [];
        try {
          entries = fs.readdirSync(dir, { withFileTypes: true });
        } catch {
          return;
        }
        for (const e of entries) {
          const p = path.join(dir, e.name);
          if (e.isDirectory() && depth < 3) walk(p, depth + 1);
          const id = e.isFile() && /^rollout-.{19}-([0-9a-f-]{36})\.jsonl$/.exec(e.name)?.[1];
          if (id) found.push({ id, at: fs.statSync(p).birthtimeMs || fs.statSync(p).ctimeMs });
        }
      };
      walk(path.join(codexHome, 'sessions'), 0);
      return found.sort((a, b) => a.at - b.at).map((f) => f.id);
    };
    const closeAll = async () => {
      for (const id of sessionWindows()) execFileSync(path.join(opts.build, 'tools', 'virelo-e2e-wm-close'), [id], { env });
      await until(() => sessionWindows().length === 0, 'the session windows to close', 60000, 200);
    };

    // 1. The opening of a long conversation.
    await turn(`[[messages:${opts.items - 1}]] 一段很长的历史`);
    const long = threadIds().at(-1);
    const opens = [];
    for (let r = 0; r < opts.runs; r++) {
      await toMain();
      const call = await wd.execAsync(
        'const done = arguments[arguments.length - 1]; const t0 = performance.timeOrigin + performance.now();' +
          'window.__VIRELO_IPC__.invoke("session_open", { threadId: arguments[0] })' +
          '.then(() => done({ t0, back: performance.timeOrigin + performance.now() - t0 }), (e) => done({ err: String(e) }));',
        [long],
      );
      if (call.err) throw new Error(`session_open: ${call.err}`);
      await toSession(long);
      const got = await until(() => js(
        'const at = (n) => performance.getEntriesByName(n, "mark").at(-1)?.startTime ?? null;' +
          'const painted = at("session:painted"); if (painted === null) return null;' +
          'return { origin: performance.timeOrigin, boot: at("session:boot"), hello: at("session:hello"), state: at("session:state"), linked: at("session:linked"), painted,' +
          '  entries: document.querySelectorAll(".chat-inner > *").length };'), 'the painted transcript', 60000, 100);
      const page = got.origin - call.t0;
      await toMain();
      const host = await js(
        'const at = (n) => performance.getEntriesByName(n, "mark").at(-1)?.startTime ?? null;' +
          'return { origin: performance.timeOrigin, hello: at("session-host:hello"), built: at("session-host:built"), sent: at("session-host:sent") };');
      const inMain = (t) => host.origin + t - call.t0;
      opens.push({
        back: call.back, page, boot: page + got.boot, hello: page + got.hello, hostHello: inMain(host.hello), built: inMain(host.built),
        sent: inMain(host.sent), state: page + got.state, linked: page + got.linked, painted: page + got.painted, entries: got.entries,
      });
      await closeAll();
    }
    const m = (key) => median(opens.map((o) => o[key]));
    console.log(`session_open of a conversation of ${opts.items} items, ${opens.length} runs: the transcript painted ${list(opens.map((o) => o.painted))} ms after the call, median ${m('painted').toFixed(0)} ms (aim under 500 ms)`);
    console.log(`  medians from the call: answered ${m('back').toFixed(0)}, the page's start ${m('page').toFixed(0)}, its script ${m('boot').toFixed(0)}, hello ${m('hello').toFixed(0)}, ` +
      `at the host ${m('hostHello').toFixed(0)}, the first state built ${m('built').toFixed(0)} and handed to the shell ${m('sent').toFixed(0)}, in the page ${m('state').toFixed(0)}, ` +
      `applied ${m('linked').toFixed(0)}, painted ${m('painted').toFixed(0)} ms; entries drawn in the first frame ${list(opens.map((o) => o.entries))}`);
    if (m('painted') >= 500) console.log('aim missed: session_open to the painted transcript');

    // 2. Streaming in the main window beside 12 session windows.
    await toMain();
    const shown = [long];
    while (shown.length < 12) {
      await newChat();
      await turn(`[[messages:20]] 会话 ${shown.length + 1}`);
      const ids = threadIds();
      shown.push(ids.at(-1));
    }
    for (const tid of shown) {
      const opened = await wd.invoke('session_open', { threadId: tid });
      if (opened.err) throw new Error(`session_open: ${opened.err}`);
    }
    await until(() => sessionWindows().length === 12, 'twelve session windows', 120000, 500);
    for (const tid of shown) {
      await toSession(tid);
      await until(() => js('return performance.getEntriesByName("session:painted", "mark").length > 0'), `the window of ${tid} linked`, 120000, 200);
    }
    await toMain();
    const stream = async () => {
      await js(
        // Each measurement's loop of its own: one left from the last ends at its next frame.
        'const gen = (window.__gen = (window.__gen ?? 0) + 1); window.__gaps = []; let last = performance.now();' +
          'const tick = (t) => { if (window.__gen !== gen) return; window.__gaps.push(t - last); last = t; requestAnimationFrame(tick); };' +
          'requestAnimationFrame((t) => { last = t; requestAnimationFrame(tick); });',
      );
      const t0 = Date.now();
      await turn(`[[stream:${opts.deltas}:${opts.rate}]] 写一篇长文`);
      const gaps = await js('window.__gen += 1; return window.__gaps');
      const over = (ms) => gaps.filter((g) => g > ms).length;
      return { seconds: (Date.now() - t0) / 1000, frames: gaps.length, over50: over(50), over100: over(100), worst: Math.max(...gaps) };
    };
    const report = (what, runs) => {
      console.log(`${what}: ${opts.deltas} deltas asked at ${opts.rate}/s, ${runs.length} answers, ${list(runs.map((s) => s.seconds), 1)} s each`);
      console.log(`  frames ${list(runs.map((s) => s.frames))}, over 50 ms ${list(runs.map((s) => s.over50))}, over 100 ms ${list(runs.map((s) => s.over100))} (aim none), worst ${list(runs.map((s) => s.worst), 1)} ms, median worst ${median(runs.map((s) => s.worst)).toFixed(1)} ms`);
      if (runs.some((s) => s.over100 > 0)) console.log(`aim missed: a frame gap over 100 ms (${what})`);
    };
    const fresh = [];
    for (let r = 0; r < opts.streams; r++) {
      await newChat();
      fresh.push(await stream());
    }
    report('streamed in a new conversation, 12 session windows open', fresh);
    // The conversation of the last window, which mirrors the stream as well.
    const watched = [];
    const last = shown.at(-1);
    const names = await js('return [...document.querySelectorAll(".sb-row .sb-row-title")].map((t) => t.title)');
    const index = names.findIndex((t) => t.includes('会话 12'));
    if (index < 0) throw new Error(`no row of ${last}`);
    await js('document.querySelectorAll(".sb-row .sb-row-title")[arguments[0]].click()', [index]);
    await until(async () => (await usageLines()) > 0, 'the conversation shown');
    for (let r = 0; r < opts.streams; r++) watched.push(await stream());
    report('streamed in a conversation a session window shows, 12 open', watched);
    await sleep(500);
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
