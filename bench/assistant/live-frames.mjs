#!/usr/bin/env node
// From a desktop tool call through the live-frame wrapper to the picture in the real window.
//
//   node bench/assistant/live-frames.mjs --build build [--frames 40] [--gap 700]
//
// The wrapper (resources/live/proxy.mjs) runs in front of our desktop-control server and writes
// into the application's own frames file. For each tool call the benchmark notes when it was
// sent; the page notes when the frame's event arrived and when its picture, read through
// `assistant_read_image` as the picture-in-picture reads it, was decoded. Calls are spaced by
// --gap ms so that they fall anywhere in the watcher's 250 ms pass. Prints the median and the
// 95th percentile of both delays. Loopback and a private Xvfb display only. Not run by ctest.
import { spawn } from 'node:child_process';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Children, attachWindow, collect, freePort, inPrivateBus, privateInstall, runFolder, startXvfb, until } from '../../e2e/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, '..', '..');

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  return {
    build: path.resolve(get('--build') ?? path.join(source, 'build')),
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const opts = options();
  const children = new Children();
  let failed = false;
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-live-');
    const { bin, dataDir } = privateInstall(opts.build, run, { auto_connect: false, mixed_port: await freePort() });
    const frames = path.join(dataDir, 'live', 'events.jsonl');
    fs.mkdirSync(path.dirname(frames), { recursive: true });
    const inspector = await freePort();
    const env = {
      ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_DATA_HOME: run.data, XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime, VIRELO_MACOS_ROOT: run['macos-root'], VIRELO_AUTOMATION: '1',
      VIRELO_SERVICE_DIR: path.join(run.root, 'service'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      HOME: path.join(run.root, 'home'),
    };
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'virelo-test', env, stdio: ['pipe', 'ignore', 'ignore'] });
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app);
    const wd = await attachWindow(children, env, inspector, 20000);
    await wd.exec(
      'window.__frames = []; window.__VIRELO_IPC__.setEventSink(e => { if (e.event !== "assistant-live-frame") return;' +
        ' const got = performance.timeOrigin + performance.now(); const f = e.payload;' +
        ' window.__VIRELO_IPC__.invoke("assistant_read_image", { path: f.path }).then(url => { const img = new Image(); img.src = url;' +
        ' return img.decode().then(() => window.__frames.push({ item: f.item, got, shown: performance.timeOrigin + performance.now() })); })' +
        '.catch(() => window.__frames.push({ item: f.item, got, shown: -1 })); });',
    );
    if (!((await wd.invoke('plugin:event|listen', { event: 'assistant-live-frame' })).ok > 0)) throw new Error('listen');

    const wrapper = spawn(process.execPath, [
      path.join(source, 'resources', 'live', 'proxy.mjs'), '--kind', 'desktop', '--frames', frames, '--',
      process.execPath, path.join(source, 'resources', 'mcp', 'computer-use', 'node_modules', '@zavora-ai', 'computer-use-mcp', 'dist', 'launch.js'),
    ], { stdio: ['pipe', 'pipe', 'inherit'] });
    const answers = new Map();
    createInterface({ input: wrapper.stdout }).on('line', (l) => {
      try {
        const m = JSON.parse(l);
        if (m.id !== undefined) answers.set(m.id, m);
      } catch {}
    });
    const send = (m) => wrapper.stdin.write(JSON.stringify(m) + '\n');
    send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} });
    await until(async () => answers.has(0), 'the wrapped server', 10000, 20);

    const sent = new Map();
    for (let i = 1; i <= opts.frames; i++) {
      const item = `call-${i}`;
      sent.set(item, Date.now());
      send({ jsonrpc: '2.0', id: i, method: 'tools/call', params: { name: 'click', arguments: {}, _meta: { callId: item, threadId: 'bench' } } });
      await sleep(opts.gap);
    }
    await until(async () => (await wd.exec('return window.__frames.length')) >= opts.frames, `${opts.frames} frames`, 30000, 100);
    const got = await wd.exec('return window.__frames');
    wrapper.kill();
    const toEvent = [];
    const toPicture = [];
    for (const f of got) {
      const t0 = sent.get(f.item);
      if (t0 === undefined || f.shown < 0) {
        failed = true;
        continue;
      }
      toEvent.push(f.got - t0);
      toPicture.push(f.shown - t0);
    }
    console.log(`frames: ${got.length} of ${opts.frames}, ${opts.gap} ms apart`);
    console.log(`tool call to the frame's event in the page: median ${median(toEvent).toFixed(0)} ms, p95 ${quantile(toEvent, 0.95).toFixed(0)} ms`);
    console.log(`tool call to the picture decoded in the page: median ${median(toPicture).toFixed(0)} ms, p95 ${quantile(toPicture, 0.95).toFixed(0)} ms (aim: p95 under 600 ms)`);
    await wd.end();
  } catch (e) {
    console.log(`benchmark failed: ${e.message}`);
    failed = true;
  } finally {
    await children.stopAll();
  }
  process.exit(failed ? 1 : 0);
}
