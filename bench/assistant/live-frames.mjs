#!/usr/bin/env node
// From the live-frame wrapper's append to the picture painted in the picture-in-picture view of
// the real window.
//
//   node bench/assistant/live-frames.mjs --build build [--frames 40] [--gap 700]
//
// The real agent, told by the test model service, drives the real browser server (through the
// wrapper, as the application configures it) over a loopback site whose pages all look
// different, so every frame is a new picture. The benchmark watches the frames file and notes
// when each line is appended; the page notes when the picture-in-picture's <img> holding that
// frame's picture has loaded and the frame after it was painted (its load event, then the next
// animation frame). Each model answer waits --gap ms, so the appends fall anywhere in the
// watcher's 250 ms pass. Prints the median and the 95th percentile of the delays from the
// append to the <img> in the page and to the picture painted; aim: p95 under 600 ms. Loopback
// and a private Xvfb display inside a private session bus only. Not run by ctest.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  Children, appEnv, argOption, attachWindow, buildDir, collect, freePort, inPrivateBus, privateInstall, runFolder, sendInComposer, sleep, startXvfb, until,
} from '../../e2e/lib.mjs';
import { engineBin, placeAccount, scriptModel, startAgentServices, unlockKeyring } from '../../e2e/agent-setup.mjs';

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => argOption(argv, name);
  return {
    build: buildDir(argv),
    frames: Number(get('--frames') ?? 40),
    gap: Number(get('--gap') ?? 700),
  };
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * q))];
};
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A picture's fingerprint, the same for its file and for the data address showing it: the
// length of its base64 text and a piece from the middle (every PNG ends alike).
const fingerprint = (b64) => `${b64.length}:${b64.slice(Math.floor(b64.length / 2), Math.floor(b64.length / 2) + 64)}`;

// Pages that differ in colour and number, so no two screenshots are the same picture.
function startSite() {
  const server = http.createServer((req, res) => {
    const n = /^\/page\/(\d+)$/.exec(req.url ?? '')?.[1];
    if (n === undefined) {
      res.writeHead(404).end();
      return;
    }
    const hue = (Number(n) * 47) % 360;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>第 ${n} 页</title><body style="margin:0;background:hsl(${hue} 60% 40%);color:#fff;font:96px sans-serif">` +
      `<h1 style="padding:${40 + (Number(n) % 7) * 20}px">第 ${n} 页</h1></body>`);
  });
  server.unref();
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

// The lines appended to the frames file, each with the time it was first seen. Polled every
// 2 ms, so a time is at most that late.
function watchFrames(file) {
  const seen = [];
  let offset = 0;
  let rest = '';
  const timer = setInterval(() => {
    let size;
    try {
      size = fs.statSync(file).size;
    } catch {
      return;
    }
    if (size < offset) offset = 0;
    if (size === offset) return;
    const at = Date.now();
    const fd = fs.openSync(file, 'r');
    const buf = Buffer.alloc(size - offset);
    fs.readSync(fd, buf, 0, buf.length, offset);
    fs.closeSync(fd);
    offset = size;
    rest += buf.toString('utf8');
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const l of lines) {
      try {
        const f = JSON.parse(l);
        // The wrapper writes the picture before its line; read it now, before any clean-up.
        if (f.path && !f.type) seen.push({ ...f, at, print: fingerprint(fs.readFileSync(f.path).toString('base64')) });
      } catch {}
    }
  }, 2);
  return { seen, stop: () => clearInterval(timer) };
}

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const opts = options();
  const children = new Children();
  let failed = false;
  let watcher;
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) throw new Error('the engine package is not installed (scripts/setup)');
    // The agent refuses a home or temporary folder under /tmp for its sandboxed commands.
    const scratch = path.join(opts.build, 'agent-scratch');
    fs.mkdirSync(scratch, { recursive: true });
    process.env.TMPDIR = scratch;
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-live-');
    const { modelInfo, first, tls } = await startAgentServices(children, run);
    const { bin, dataDir } = privateInstall(opts.build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home') });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);
    const site = await startSite();

    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app);
    const wd = await attachWindow(children, env, inspector, 20000);
    const js = (body, args = []) => wd.exec(body, args);
    if ((await wd.invoke('assistant_engine_install')).err) throw new Error('engine install');
    if (!(await wd.invoke('import_code', { code: first.code })).ok) throw new Error('import_code');
    await until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
      'the assistant', 120000);
    const send = (words) => sendInComposer(wd, words);
    const turnOver = () => until(async () => (await js('return !!document.querySelector(".send-btn") && !document.querySelector(".stop-btn")')) === true
      && !(await js('return document.body.innerText')).includes('工作中'), 'the end of the turn', 120000, 200);

    // Full access: the browser tools run without asking. A first message takes the
    // conversation's title request, so the scripted answers below all go to the turn.
    await wd.click('button.mode-pill');
    await until(() => js('return [...document.querySelectorAll("button,[role=menuitem],[role=menuitemradio]")].some(b => b.textContent.includes("不设沙箱"))'), 'the mode menu', 5000);
    await js('[...document.querySelectorAll("button,[role=menuitem],[role=menuitemradio]")].find(b => b.textContent.includes("不设沙箱")).click()');
    await send('你好');
    await until(async () => (await js('return document.body.innerText')).includes('收到：你好'), 'the first answer', 120000);
    await turnOver();

    // The page's side: every picture the picture-in-picture's <img> takes, with the time its
    // load event came and the time the frame after it was painted (a task queued from the
    // animation frame runs once that frame is out).
    await js(
      'window.__pip = []; const seen = new WeakMap();' +
        'const now = () => performance.timeOrigin + performance.now();' +
        'const note = (img) => { const src = img.getAttribute("src") || ""; if (!src.startsWith("data:") || seen.get(img) === src) return; seen.set(img, src);' +
        '  const placed = now(); const b64 = src.slice(src.indexOf(",") + 1);' +
        '  const print = b64.length + ":" + b64.slice(Math.floor(b64.length / 2), Math.floor(b64.length / 2) + 64);' +
        '  const painted = () => { const loaded = now(); requestAnimationFrame(() => setTimeout(() => window.__pip.push({ print, placed, loaded, painted: now() }), 0)); };' +
        '  if (img.complete && img.naturalWidth > 0) painted(); else img.addEventListener("load", painted, { once: true }); };' +
        'const scan = () => { for (const img of document.querySelectorAll(".pip .pip-img")) note(img); };' +
        'new MutationObserver(scan).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["src"] });',
    );
    // The page's clock against ours: the round trip with the least time in flight.
    let offset = 0;
    let best = Infinity;
    for (let i = 0; i < 10; i++) {
      const t0 = Date.now();
      const page = await js('return performance.timeOrigin + performance.now()');
      const t1 = Date.now();
      if (t1 - t0 < best) {
        best = t1 - t0;
        offset = page - (t0 + t1) / 2;
      }
    }

    watcher = watchFrames(path.join(dataDir, 'live', 'events.jsonl'));
    // Page 0 starts the browser and is not counted; the last answer waits so that the last
    // frame is shown before the turn ends and the picture-in-picture goes.
    const calls = [];
    for (let i = 0; i <= opts.frames; i++) {
      calls.push({ turn: { call: { name: 'browser_navigate', namespace: 'mcp__playwright', arguments: { url: `${site}/page/${i}` }, call_id: `call_bench_${i}` } },
        head_delay_ms: i === 0 ? 0 : opts.gap });
    }
    calls.push({ turn: { text: '都看完了' }, head_delay_ms: 3000 });
    await scriptModel(modelInfo, { '/v1/responses': calls });
    await send('把这些页面都打开看看');
    await until(() => watcher.seen.some((f) => f.item === `call_bench_${opts.frames}`), `${opts.frames} frames`, 60000 + opts.frames * (opts.gap + 3000), 200);
    await sleep(2500);
    const shown = await js('return window.__pip');
    await turnOver();
    watcher.stop();

    const toImg = [];
    const toPainted = [];
    let missing = 0;
    for (const f of watcher.seen) {
      if (f.item === 'call_bench_0' || !f.item.startsWith('call_bench_')) continue;
      const s = shown.find((p) => p.print === f.print);
      if (!s) {
        missing++;
        continue;
      }
      toImg.push(s.placed - offset - f.at);
      toPainted.push(s.painted - offset - f.at);
    }
    const counted = watcher.seen.filter((f) => f.item.startsWith('call_bench_') && f.item !== 'call_bench_0').length;
    console.log(`frames: ${counted} appended, ${toPainted.length} shown in the picture-in-picture, answers ${opts.gap} ms apart (clocks matched within ${best} ms)`);
    if (toPainted.length) {
      console.log(`append to the picture-in-picture's <img> taking it: median ${median(toImg).toFixed(0)} ms, p95 ${quantile(toImg, 0.95).toFixed(0)} ms`);
      console.log(`append to that picture loaded and painted: median ${median(toPainted).toFixed(0)} ms, p95 ${quantile(toPainted, 0.95).toFixed(0)} ms, worst ${Math.max(...toPainted).toFixed(0)} ms (aim: p95 under 600 ms)`);
      if (quantile(toPainted, 0.95) >= 600) console.log('aim missed: p95 not under 600 ms');
    }
    if (missing || counted < opts.frames) {
      console.log(`${missing} frames never shown, ${opts.frames - counted} never appended`);
      failed = true;
    }
    await wd.end();
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    watcher?.stop();
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
