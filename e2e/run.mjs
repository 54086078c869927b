#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end tests of virelo-desktop in its real window.
//
//   node e2e/run.mjs --build build [--only NAME-SUBSTRING]
//
// Runs inside a private session bus (dbus-run-session), on a private Xvfb display, with its own
// data, config and runtime folders (0700), and drives the application's window through
// WebKitWebDriver connected to the application's automation server (VIRELO_AUTOMATION=1).
// Everything it started is stopped by process id at the end. Output (logs, screenshots) goes to
// e2e/output/. The closing line is "N passed, N failed"; the exit code is non-zero on failure.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Children,
  WebDriver,
  collect,
  freePort,
  hasAutomationCommands,
  inPrivateBus,
  portOpen,
  runFolder,
  sleep,
  startXvfb,
  until,
  windowPid,
  windowsNamed,
} from './lib.mjs';

if (inPrivateBus(import.meta.url)) {
  // The outer process only waits for the inner one.
} else {
  await main();
}

function options() {
  const argv = process.argv.slice(2);
  const get = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  const here = path.dirname(fileURLToPath(import.meta.url));
  const build = path.resolve(get('--build') ?? path.join(here, '..', 'build'));
  return { build, only: get('--only'), output: path.join(here, 'output') };
}

async function main() {
  const opt = options();
  const app = path.join(opt.build, 'bin', 'virelo-desktop');
  const wmClose = path.join(opt.build, 'tools', 'virelo-e2e-wm-close');
  const dragSource = path.join(opt.build, 'tools', 'virelo-e2e-drag-source');
  for (const f of [app, wmClose, dragSource])
    if (!fs.existsSync(f)) {
      console.error(`missing ${f}: build first`);
      console.log('0 passed, 1 failed');
      process.exit(1);
    }
  if (!hasAutomationCommands(opt.build)) {
    console.error(`${opt.build} has no automation commands: configure it with -DVIRELO_AUTOMATION_COMMANDS=ON and build`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  fs.mkdirSync(opt.output, { recursive: true });

  const children = new Children();
  const results = [];
  let server;
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-');
    const inspector = await freePort();
    const env = {
      ...process.env,
      DISPLAY: display,
      NO_AT_BRIDGE: '1',
      XDG_DATA_HOME: run.data,
      XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime,
      VIRELO_MACOS_ROOT: run['macos-root'],
      VIRELO_AUTOMATION: '1',
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    };
    const x = (title, visible) => windowsNamed(display, title, visible);

    // The `open` tool by its macOS path under the stand-in root: it records what it was given.
    const opened = path.join(run.root, 'opened.txt');
    fs.mkdirSync(path.join(run['macos-root'], 'usr', 'bin'), { recursive: true });
    fs.writeFileSync(path.join(run['macos-root'], 'usr', 'bin', 'open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, {
      mode: 0o755,
    });

    let appProc = children.spawn(app, [], { env });
    let appLog = collect(appProc, path.join(opt.output, 'app.log'));
    let appPid = appProc.pid;
    await until(() => portOpen(inspector), 'the automation server');

    const driverPort = await freePort();
    const driver = children.spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], { env });
    collect(driver, path.join(opt.output, 'webdriver.log'));
    const wd = new WebDriver(driverPort);
    await until(() => wd.call('GET', '/status').then((v) => v.ready), 'WebKitWebDriver');
    await wd.start();
    await until(async () => (await wd.exec('return document.readyState')) === 'complete', 'the page to load');

    // A page of another origin, for the origin check.
    const reports = [];
    const requests = [];
    server = http.createServer((req, res) => {
      requests.push(req.url);
      if (req.method === 'POST' && req.url === '/report') {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          reports.push(JSON.parse(body));
          res.end('ok');
        });
        return;
      }
      res.setHeader('content-type', 'text/html');
      res.end(`<!doctype html><title>remote</title><script>
        const post = (m) => window.__VIRELO_IPC__.post(m).then(v => ({ ok: v }), e => ({ err: e }));
        Promise.all([post({ cmd: 'session_show_main', args: {} }),
                     post({ cmd: 'plugin:event|listen', args: { event: 'session://closed' } })])
          .then(r => fetch('/report', { method: 'POST', body: JSON.stringify(r) }));
      </script>`);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const remoteUrl = `http://127.0.0.1:${server.address().port}/`;

    const test = async (name, fn) => {
      if (opt.only && !name.includes(opt.only)) return;
      const started = Date.now();
      try {
        await fn();
        results.push({ name, ok: true });
        console.log(`ok - ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        results.push({ name, ok: false });
        console.log(`not ok - ${name}: ${e.message}`);
      }
    };
    const expectEq = (actual, expected, what) => {
      if (JSON.stringify(actual) !== JSON.stringify(expected))
        throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
    };
    const closeWindow = (title) => {
      const ids = x(title);
      if (!ids.length) throw new Error(`no window "${title}"`);
      execFileSync(wmClose, [ids[0]], { env });
    };

    await test('the main window opens at 1120 x 760 with the page from the asset scheme', async () => {
      const url = await wd.url();
      if (!url.startsWith('virelo-app://localhost/')) throw new Error(`page address ${url}`);
      const rect = await wd.rect();
      expectEq([rect.width, rect.height], [1120, 760], 'window size');
      expectEq(await wd.exec('return document.title'), 'Virelo', 'page title');
      const root = await wd.exec('return document.getElementById("root").children.length');
      if (!(root > 0)) throw new Error('the front end did not render into #root');
      expectEq(x('Virelo', true).length, 1, 'visible main windows');
      const served = await wd.execAsync(
        'const done = arguments[0]; fetch("/index.html").then(r => done({ type: r.headers.get("content-type"),' +
          ' csp: r.headers.get("content-security-policy") }), e => done({ err: String(e) }));',
      );
      if (!served.type?.startsWith('text/html')) throw new Error(`content type ${served.type}`);
      if (!served.csp || !served.csp.includes("default-src 'self'") || served.csp.includes('http'))
        throw new Error(`content security policy: ${served.csp}`);
      // Nothing remote loads, even when the page asks.
      const remote = await wd.execAsync(
        'const done = arguments[arguments.length - 1];' +
          'fetch(arguments[0], { mode: "no-cors" }).then(() => done("loaded"), () => done("blocked"));',
        [`${remoteUrl}csp-probe`],
      );
      expectEq(remote, 'blocked', 'a fetch of a remote address');
      expectEq(requests.filter((u) => u === '/csp-probe').length, 0, 'requests that reached the remote server');
      await sleep(300);
      execFileSync('import', ['-window', 'root', path.join(opt.output, 'main-window.png')], { env });
    });

    await test('invoke answers, and a rejected call rejects with its text', async () => {
      expectEq(await wd.invoke('plugin:app|version'), { ok: '1.1.1' }, 'built-in command');
      expectEq(await wd.invoke('session_show_main'), { ok: null }, 'application command');
      expectEq(await wd.invoke('open_url', { url: 'ftp://example' }), { err: '只允许打开 http(s) 链接' }, 'rejection');
      expectEq(await wd.invoke('no_such_command'), { err: 'Command no_such_command not found' }, 'unknown command');
      expectEq(await wd.invoke('plugin:window|set_size', {}), { err: 'plugin:window|set_size not allowed' }, 'refused built-in');
      expectEq(
        await wd.exec('window.__VIRELO_IPC__ = null; return typeof window.__VIRELO_IPC__.invoke'),
        'function',
        'the plumbing cannot be replaced',
      );
    });

    await test('a command that blocks for 3 s leaves the window answering get_status and painting', async () => {
      // automation_block is a sync command whose body sleeps: the dispatcher runs it on the
      // blocking pool, so the page's frames and its other calls go on meanwhile.
      const r = await wd.execAsync(
        'const done = arguments[0]; const ipc = window.__VIRELO_IPC__; const t0 = performance.now();' +
          'let frames = 0, blocking = true; const paint = () => { if (blocking) { frames++; requestAnimationFrame(paint); } };' +
          'requestAnimationFrame(paint);' +
          'const blocked = ipc.invoke("automation_block", { ms: 3000 }).then(() => { blocking = false; return performance.now() - t0; });' +
          'const statuses = (async () => { const out = [];' +
          '  for (let i = 0; i < 3; i++) { const asked = performance.now() - t0; const s = await ipc.invoke("get_status");' +
          '    out.push({ asked, answered: performance.now() - t0, ok: typeof s === "object" && s !== null });' +
          '    await new Promise((res) => setTimeout(res, 1000)); }' +
          '  return out; })();' +
          'Promise.all([blocked, statuses]).then(([ended, answers]) => done({ ended, answers, frames }), (e) => done({ error: String(e) }));',
      );
      if (r.error) throw new Error(r.error);
      if (r.ended < 2900) throw new Error(`the block ended after ${r.ended} ms, before its 3 s`);
      expectEq(r.answers.length, 3, 'get_status calls');
      for (const a of r.answers) {
        expectEq(a.ok, true, 'get_status answer');
        // Asked at about 0, 1 and 2 s: each answer comes while the block still runs.
        if (a.answered >= r.ended)
          throw new Error(`get_status asked at ${Math.round(a.asked)} ms waited for the block (answered at ${Math.round(a.answered)} ms)`);
      }
      // At least one frame a second while the body slept (a blocked window paints none).
      if (r.frames < 3) throw new Error(`the page painted ${r.frames} frames during the block`);
    });

    await test('the page asks its window to collect, plainly or thoroughly, and what it has let go is gone', async () => {
      // The command reaches the calling window's page; how much sooner than by itself the page
      // then collects is the chat benchmark's memory run to show.
      // Thorough, the web process also drops its compiled code and caches as under memory
      // pressure (through the engine's own entry, looked up at run time): the page lives on.
      for (const args of [undefined, { thorough: true }]) {
        await wd.exec('window.__kept = Array.from({ length: 1 << 16 }, (_, i) => ({ i })); window.__ref = new WeakRef(window.__kept); return true');
        await wd.exec('window.__kept = null; return true');
        expectEq(await wd.invoke('collect_page_garbage', args), { ok: null }, `asked with ${JSON.stringify(args)}`);
        await until(async () => (await wd.exec('return window.__ref.deref() === undefined')) === true, 'the dropped object collected', 20000, 200);
      }
      const again = await wd.exec('return [1, 2, 3].map((x) => x * 2).join(",") + " " + document.querySelectorAll("*").length');
      if (!/^2,4,6 [1-9]/.test(again)) throw new Error(`the page after a thorough collection: ${again}`);
    });

    await test('frames inside the application page, sandboxed or same-origin, get no answers', async () => {
      await wd.exec(
        'for (const [id, sandbox] of [["e2e-sandboxed", "allow-scripts"], ["e2e-same-origin", null]]) {' +
          '  const f = document.createElement("iframe"); f.id = id;' +
          '  if (sandbox) f.setAttribute("sandbox", sandbox);' +
          '  f.srcdoc = "<!doctype html><title>frame</title><p>" + id + "</p>"; document.body.appendChild(f); }',
      );
      const refused = { err: 'command get_status is not allowed from this frame' };
      // Straight to the message handler, as a page's own script would, with no key and with a guessed one.
      const raw =
        'const done = arguments[arguments.length - 1];' +
        'window.webkit.messageHandlers.virelo.postMessage(arguments[0]).then(v => done({ ok: v }), e => done({ err: e && e.message }));';
      try {
        for (const [id, origin] of [['e2e-sandboxed', 'null'], ['e2e-same-origin', 'virelo-app://localhost']]) {
          await wd.frame(`#${id}`);
          await until(async () => (await wd.exec('return document.readyState')) === 'complete', `frame ${id} to load`);
          expectEq(await wd.exec('return self.origin'), origin, `origin of ${id}`);
          expectEq(await wd.exec('return typeof window.__VIRELO_IPC__'), 'undefined', `plumbing in ${id}`);
          expectEq(await wd.execAsync(raw, [{ cmd: 'get_status', args: {} }]), refused, `${id}: a call without key`);
          expectEq(await wd.execAsync(raw, [{ cmd: 'get_status', args: {}, key: 'f'.repeat(64) }]), refused, `${id}: a guessed key`);
          await wd.topFrame();
        }
      } finally {
        await wd.topFrame();
        await wd.exec('document.querySelectorAll("#e2e-sandboxed, #e2e-same-origin").forEach(f => f.remove())');
      }
      // The top frame's own plumbing still gets its answer.
      const status = await wd.invoke('get_status');
      if (!status.ok || typeof status.ok !== 'object') throw new Error(`get_status from the top frame: ${JSON.stringify(status)}`);
    });

    await test('events emitted natively reach listeners in the page, in order, each before the answer of the call that emitted it', async () => {
      await wd.exec('window.__events = []; window.__VIRELO_IPC__.setEventSink(e => window.__events.push(e));');
      expectEq((await wd.invoke('plugin:event|listen', { event: 'session://closed' })).ok > 0, true, 'listen');
      expectEq((await wd.invoke('plugin:event|listen', { event: 'e2e://n' })).ok > 0, true, 'listen');
      // Twenty emissions through the native side, sent without waiting for each other; each
      // answer notes whether its event had arrived.
      const seen = await wd.execAsync(
        'const done = arguments[0]; const ipc = window.__VIRELO_IPC__;' +
          'const arrived = (i) => window.__events.some(e => e.event === "e2e://n" && e.payload === i);' +
          'Promise.all(Array.from({ length: 20 }, (_, i) => ipc.invoke("plugin:event|emit", { event: "e2e://n", payload: i }).then(() => arrived(i)))).then(done);',
      );
      expectEq(seen, Array.from({ length: 20 }, () => true), 'each event before its answer');
      const got = await until(async () => {
        const evs = await wd.exec('return window.__events.filter(e => e.event === "e2e://n").map(e => e.payload)');
        return evs.length === 20 ? evs : null;
      }, 'twenty events');
      expectEq(got, Array.from({ length: 20 }, (_, i) => i), 'order of arrival');
      // A session window that closes is announced to "main" by the window-event handler.
      expectEq(await wd.invoke('automation_open_window', { label: 'session-e2e', page: 'index.html' }), { ok: null }, 'open');
      await until(() => x('session-e2e', true).length === 1, 'the session window');
      closeWindow('session-e2e');
      const closed = await until(
        () => wd.exec('return window.__events.filter(e => e.event === "session://closed").map(e => e.payload)').then((v) => (v.length ? v : null)),
        'session://closed',
      );
      expectEq(closed, ['session-e2e'], 'session://closed payload');
      expectEq(x('session-e2e').length, 0, 'session windows left');
    });

    await test('links to the web open in the system browser, and the page stays', async () => {
      const before = await wd.url();
      await wd.exec(
        'const a = document.createElement("a"); a.href = "https://example.invalid/page?q=1"; a.id = "e2e-link";' +
          'a.textContent = "link"; document.body.appendChild(a);',
      );
      const el = await wd.call('POST', wd.s('/element'), { using: 'css selector', value: '#e2e-link' });
      await wd.call('POST', wd.s(`/element/${Object.values(el)[0]}/click`), {});
      const text = await until(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'), 'the open tool');
      expectEq(text.trim().split('\n'), ['https://example.invalid/page?q=1'], 'opened addresses');
      // open_url hands the address over as one argument, blanks and all.
      expectEq(await wd.invoke('open_url', { url: 'https://example.invalid/a b' }), { ok: null }, 'open_url');
      await until(() => fs.readFileSync(opened, 'utf8').trim().split('\n').length === 2, 'the second address');
      expectEq(fs.readFileSync(opened, 'utf8').trim().split('\n')[1], 'https://example.invalid/a b', 'one argument');
      // A script navigation away from the app's origin is refused as well.
      await wd.exec('window.location.href = "http://127.0.0.1:9/elsewhere"');
      await sleep(300);
      expectEq(await wd.url(), before, 'page address');
      await wd.exec('document.getElementById("e2e-link").remove()');
    });

    await test('a file dropped onto the window reaches the page as a drop event, never opened', async () => {
      const file = path.join(run.root, 'dropped file.txt');
      fs.writeFileSync(file, 'dropped');
      const source = children.spawn(dragSource, [file], { env });
      await until(() => x('drag-source', true).length === 1, 'the drag source window');
      const before = await wd.url();
      await wd.exec('window.__drops = []; window.__VIRELO_IPC__.setEventSink(e => window.__drops.push(e));');
      for (const event of ['drag://enter', 'drag://drop']) await wd.invoke('plugin:event|listen', { event });
      const xdo = (...a) => execFileSync('xdotool', a, { env });
      xdo('mousemove', '60', '60');
      xdo('mousedown', '1');
      for (const [px, py] of [[70, 70], [90, 90], [200, 200], [500, 400], [700, 500]]) {
        xdo('mousemove', String(px), String(py));
        await sleep(50);
      }
      // Keep moving over the page until it has seen the drag come in, then drop.
      let step = 0;
      await until(async () => {
        xdo('mousemove', String(700 + (step++ % 2)), '500');
        return wd.exec('return window.__drops.some(e => e.event === "drag://enter")');
      }, 'drag://enter', 10000, 100);
      xdo('mouseup', '1');
      const drops = await until(
        () => wd.exec('return window.__drops.filter(e => e.event === "drag://drop")').then((v) => (v.length ? v : null)),
        'drag://drop',
      );
      expectEq(drops[0].payload.paths, [file], 'dropped paths');
      const enters = await wd.exec('return window.__drops.filter(e => e.event === "drag://enter").length');
      expectEq(enters, 1, 'drag://enter events');
      await sleep(300);
      expectEq(await wd.url(), before, 'page address');
      source.kill('SIGTERM');
    });

    await test('a command from a page of another origin is refused', async () => {
      expectEq(await wd.invoke('automation_open_window', { label: 'session-remote', page: remoteUrl }), { ok: null }, 'open');
      const report = await until(() => reports[0], 'the remote page to report');
      expectEq(report[0], { err: 'command session_show_main is not allowed from this page' }, 'application command');
      expectEq(report[1], { err: 'command plugin:event|listen is not allowed from this page' }, 'built-in command');
      closeWindow('session-remote');
      await until(() => x('session-remote').length === 0, 'the remote window to close');
    });

    await test('closing the main window hides it and the process lives on', async () => {
      closeWindow('Virelo');
      await until(() => x('Virelo', true).length === 0, 'the main window to hide');
      await sleep(500);
      if (appProc.exitCode !== null) throw new Error('the application ended');
      expectEq(x('Virelo').length, 1, 'main windows (hidden)');
      expectEq(await wd.exec('return document.visibilityState'), 'hidden', 'page visibility');
    });

    await test('a second launch hands its arguments to the first and exits 0', async () => {
      const second = children.spawn(app, ['--session', 'abc_DEF-123'], { env });
      collect(second, path.join(opt.output, 'second-launch.log'));
      const { code } = await Promise.race([second.exited, sleep(15000).then(() => ({ code: 'timeout' }))]);
      expectEq(code, 0, 'exit status of the second launch');
      // No such conversation exists, so the running instance shows its main window.
      await until(() => x('Virelo', true).length === 1, 'the main window to show again');
      await until(async () => (await wd.exec('return document.visibilityState')) === 'visible', 'a visible page');
      if (appProc.exitCode !== null) throw new Error('the first instance ended');
    });

    await test('a session link given to a second launch reaches the running instance', async () => {
      closeWindow('Virelo');
      await until(() => x('Virelo', true).length === 0, 'the main window to hide');
      const second = children.spawn(app, ['virelo-desktop://session/abc'], { env });
      const { code } = await Promise.race([second.exited, sleep(15000).then(() => ({ code: 'timeout' }))]);
      expectEq(code, 0, 'exit status of the second launch');
      // The link is handled as opened; with no such conversation the main window comes forward.
      await until(() => x('Virelo', true).length === 1, 'the main window to show again');
    });

    await test('get_settings and set_settings round trip through the bridge, and get_status answers', async () => {
      const before = await wd.invoke('get_settings');
      if (!before.ok) throw new Error(`get_settings: ${JSON.stringify(before)}`);
      expectEq(before.ok.assistant.api_key, '', 'the API key never leaves through the bridge');
      const changed = { ...before.ok, mode: 'global', mixed_port: 18123, auto_connect: false };
      expectEq(await wd.invoke('set_settings', { settings: changed }), { ok: null }, 'set_settings');
      const after = await wd.invoke('get_settings');
      expectEq([after.ok.mode, after.ok.mixed_port, after.ok.auto_connect], ['global', 18123, false], 'settings read back');
      const bad = await wd.invoke('set_settings', { settings: { ...changed, mixed_port: 'x' } });
      if (!bad.err || !bad.err.includes('invalid args `settings` for command `set_settings`'))
        throw new Error(`a wrongly typed member: ${JSON.stringify(bad)}`);
      const status = await wd.invoke('get_status');
      if (!status.ok || status.ok.phase !== 'idle') throw new Error(`get_status: ${JSON.stringify(status)}`);
      // The members reach the page in the report's own order, nested objects included: the
      // order is read in the page itself, and compared with the report's fixture.
      const keyTree = (o) =>
        Object.entries(o).map(([k, v]) => (v && typeof v === 'object' && !Array.isArray(v) ? [k, keyTree(v)] : k));
      const inPage = await wd.execAsync(
        `const keyTree = ${keyTree.toString()}; const done = arguments[arguments.length - 1];` +
          'window.__VIRELO_IPC__.invoke("get_status").then((v) => done(keyTree(v)), (e) => done({ err: e }));',
        [],
      );
      const fixture = JSON.parse(
        fs.readFileSync(fileURLToPath(new URL('../src/app/testdata/status_fresh.json', import.meta.url)), 'utf8'),
      );
      expectEq(inPage, keyTree(fixture), 'get_status members in order on the page');
      const file = JSON.parse(fs.readFileSync(path.join(run.data, 'com.virelo.desktop', 'settings.json'), 'utf8'));
      expectEq(file.mixed_port, 18123, 'settings.json on disk');
    });

    await test('restart runs the exit path, and local storage survives it', async () => {
      const value = `v${Date.now()}`;
      await wd.exec(`localStorage.setItem("virelo.e2e", "${value}")`);
      // No answer comes: the application restarts.
      // The page may go before the script's own answer does.
      await wd.exec('setTimeout(() => window.__VIRELO_IPC__.invoke("assistant_restart"), 100); return true');
      await Promise.race([appProc.exited, sleep(15000).then(() => Promise.reject(new Error('the old instance did not end')))]);
      await wd.end();
      const ids = await until(() => (x('Virelo').length ? x('Virelo') : null), 'the new instance window');
      appPid = windowPid(display, ids[0]);
      children.adopt(appPid);
      await until(() => portOpen(inspector), 'the new automation server', 60000);
      await until(() => wd.start().then(() => true), 'a session with the new instance');
      await until(async () => (await wd.exec('return document.readyState')) === 'complete', 'the page to load');
      expectEq(await wd.exec('return localStorage.getItem("virelo.e2e")'), value, 'stored value');
      expectEq((await wd.invoke('plugin:app|version')).ok, '1.1.1', 'invoke in the new instance');
      const settings = await wd.invoke('get_settings');
      if (opt.only === undefined || 'get_settings and set_settings'.includes(opt.only))
        expectEq([settings.ok.mode, settings.ok.mixed_port], ['global', 18123], 'settings after the restart');
    });

    await wd.end();
    void appLog;
  } catch (e) {
    console.log(`not ok - set-up: ${e.message}`);
    results.push({ name: 'set-up', ok: false });
  } finally {
    server?.close();
    await children.stopAll();
  }
  const passed = results.filter((r) => r.ok).length;
  const failed = results.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed || !passed ? 1 : 0);
}
