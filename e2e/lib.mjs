// Shared pieces of the end-to-end runner and the shell benchmark: private displays, run folders,
// free ports, child processes stopped by process id, a plain WebDriver client over fetch, and
// the suites' common set-up: private installs, the window session and the pass/fail tally.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value or `ms` pass; throws with `what` on timeout. A limit
// bounds a fault and is no measure: suites run side by side and beside other builds, so it
// holds with the machine loaded to twice its cores.
export async function until(fn, what, ms = 30000, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(every);
  }
}

// A free TCP port on 127.0.0.1, chosen by the system.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A free TCP port on 127.0.0.1 below the ephemeral range, for a port a program is configured with
// and binds later (a mixed port): one from freePort() may meanwhile become the source port of an
// outgoing connection, and the program then takes another.
export async function freeListenPort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.on('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port });
    c.on('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

// Whether a build carries the test-only automation commands (a product build has none); the
// runners that open windows through them say how to configure the build instead of failing later.
export function hasAutomationCommands(build) {
  let cache;
  try {
    cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  } catch {
    return false;
  }
  return /^VIRELO_AUTOMATION_COMMANDS:BOOL=(ON|1|TRUE|YES)$/im.test(cache);
}

// Run folders hold private copies of the programs (hundreds of MB each): they go when the
// suite ends well, and stay for a look when it fails.
const runFolders = [];
process.on('exit', (code) => {
  if (code !== 0) return;
  for (const root of runFolders) {
    try {
      fs.rmSync(root, { recursive: true, force: true });
    } catch {
      // a folder still in use stays; it is only a copy
    }
  }
});

// A private run folder with the XDG folders of one application run, each 0700.
export function runFolder(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  runFolders.push(root);
  fs.chmodSync(root, 0o700);
  const dirs = {};
  for (const name of ['data', 'config', 'macos-root']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  // The runtime folder holds the single-instance socket, whose whole path must fit the 108 bytes
  // of a socket address: it stays in /tmp whatever the temporary folder is (a suite's scratch
  // folder under a deep build folder would not fit).
  dirs.runtime = fs.mkdtempSync('/tmp/virelo-rt-');
  runFolders.push(dirs.runtime);
  fs.chmodSync(dirs.runtime, 0o700);
  return { root, ...dirs };
}

// Children we started, stopped by their process ids at the end.
export class Children {
  constructor() {
    this.list = [];
  }
  spawn(cmd, args, opts = {}) {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.list.push(child);
    return child;
  }
  // Also for processes that are not our children (a restarted instance).
  adopt(pid) {
    this.list.push({ pid, adopted: true });
  }
  async stopAll() {
    for (const c of [...this.list].reverse()) await stop(c);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function stop(c) {
  if (!c.pid) return;
  if (!c.adopted && c.exitCode !== null) return;
  if (!alive(c.pid)) return;
  try {
    process.kill(c.pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline) {
    if (c.adopted ? !alive(c.pid) : c.exitCode !== null || c.signalCode !== null) return;
    await sleep(50);
  }
  try {
    process.kill(c.pid, 'SIGKILL');
  } catch {}
}

// Starts Xvfb on a display of its own; resolves with ":N". The number is claimed through the X
// lock file in /tmp (an explicit display takes it atomically, and a second server for the same
// number ends at once), never through -displayfd alone: that only tries to bind the display's
// abstract socket, which is per network namespace, so suites run in namespaces of their own all
// got :0 and shared its socket path in /tmp.
export async function startXvfb(children) {
  const start = 100 + (process.pid % 400);
  for (let i = 0; i < 400; i++) {
    const n = 100 + ((start - 100 + i) % 400);
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const x = children.spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    x.stderr.on('data', (d) => (err = (err + d).slice(-2000)));
    const lockedByIt = () => {
      try {
        return Number(fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim()) === x.pid;
      } catch {
        return false;
      }
    };
    const state = await until(() => (x.exitCode !== null || x.signalCode !== null ? 'ended'
      : lockedByIt() && fs.existsSync(`/tmp/.X11-unix/X${n}`) ? 'ready' : false), 'Xvfb to start', 60000, 50);
    if (state === 'ready') return `:${n}`;
    if (!/already active|already running|Cannot establish any listening sockets/.test(err)) throw new Error(`Xvfb ended: ${err.trim()}`);
  }
  throw new Error('Xvfb found no free display');
}

// Lines of a child's output, kept, with waiters for a pattern.
export function collect(child, file) {
  const out = { text: '', waiters: [] };
  const sink = file ? fs.createWriteStream(file) : null;
  const feed = (d) => {
    out.text += d.toString();
    if (sink) sink.write(d);
    const still = [];
    for (const w of out.waiters) {
      if (out.text.includes(w.pattern)) w.resolve();
      else still.push(w);
    }
    out.waiters = still;
  };
  child.stdout?.on('data', feed);
  child.stderr?.on('data', feed);
  out.waitFor = (pattern, ms = 60000) =>
    new Promise((resolve, reject) => {
      if (out.text.includes(pattern)) return resolve();
      const t = setTimeout(() => reject(new Error(`no "${pattern}" in output`)), ms);
      out.waiters.push({ pattern, resolve: () => (clearTimeout(t), resolve()) });
    });
  return out;
}

// Plain WebDriver over HTTP.
export class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.session = null;
  }
  async call(method, p, body) {
    const r = await fetch(this.base + p, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
    return j.value;
  }
  async start() {
    const v = await this.call('POST', '/session', { capabilities: {} });
    this.session = v.sessionId;
    return v;
  }
  async end() {
    if (!this.session) return;
    try {
      await this.call('DELETE', `/session/${this.session}`);
    } catch {}
    this.session = null;
  }
  s(p) {
    return `/session/${this.session}${p}`;
  }
  url() {
    return this.call('GET', this.s('/url'));
  }
  rect() {
    return this.call('GET', this.s('/window/rect'));
  }
  exec(script, args = []) {
    return this.call('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, args = []) {
    return this.call('POST', this.s('/execute/async'), { script, args });
  }
  // Elements by CSS selector, clicked the way a person clicks (WebDriver's element click).
  async find(css) {
    const v = await this.call('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  async click(css) {
    const id = await this.find(css);
    return this.call('POST', this.s(`/element/${id}/click`), {});
  }
  // Scripts run in the frame the selector names until topFrame() goes back up.
  async frame(css) {
    const id = await this.find(css);
    return this.call('POST', this.s('/frame'), { id: { 'element-6066-11e4-a52e-4f735466cecf': id } });
  }
  topFrame() {
    return this.call('POST', this.s('/frame'), { id: null });
  }
  async screenshot(file) {
    const b64 = await this.call('GET', this.s('/screenshot'));
    fs.writeFileSync(file, Buffer.from(b64, 'base64'));
  }
  // invoke() through the page's own plumbing: {ok: value} or {err: text}.
  invoke(cmd, args = {}) {
    return this.execAsync(
      'const done = arguments[arguments.length - 1];' +
        'window.__VIRELO_IPC__.invoke(arguments[0], arguments[1]).then(v => done({ ok: v }), e => done({ err: e }));',
      [cmd, args],
    );
  }
}

// X windows by exact title, optionally only the visible ones.
export function windowsNamed(display, title, onlyVisible = false) {
  const args = ['search'];
  if (onlyVisible) args.push('--onlyvisible');
  args.push('--name', `^${title}$`);
  // xdotool reads every window's properties and dies on an X error when one of them goes away
  // meanwhile (a window another step just closed): that is asked again, while no match (exit 1,
  // nothing on stderr) is an empty list.
  for (let attempt = 0; ; attempt++) {
    try {
      return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
        .split('\n')
        .filter(Boolean);
    } catch (err) {
      if (!/X Error|BadWindow/.test(String(err.stderr ?? '')) || attempt >= 10) return [];
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  }
}

export function windowPid(display, id) {
  return Number(
    execFileSync('xdotool', ['getwindowpid', id], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim(),
  );
}

// Resident and proportional memory of a process, in KiB, from /proc.
export function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  let pss = rss;
  try {
    pss = Number(/Pss:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? rss);
  } catch {}
  return { rss, pss };
}

// Every descendant of a process, with its command name.
export function descendants(pid) {
  const parent = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      parent.set(Number(e), { ppid, comm });
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [child, info] of parent) if (info.ppid === p) (out.push({ pid: child, comm: info.comm }), walk(child));
  };
  walk(pid);
  return out;
}

// Re-runs this script inside a private session bus (dbus-run-session) unless it runs there.
export function inPrivateBus(scriptUrl) {
  if (process.env.VIRELO_IN_PRIVATE_BUS === '1') return false;
  const child = spawn('dbus-run-session', ['--', process.execPath, new URL(scriptUrl).pathname, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, VIRELO_IN_PRIVATE_BUS: '1' },
  });
  child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
  return true;
}

// The build folder from "--build DIR", else build/ beside e2e/.
// The value after `name` on the command line, or `fallback`.
export function argOption(argv, name, fallback) {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
}

export function buildDir(argv) {
  return path.resolve(argOption(argv, '--build', path.join(here, '..', 'build')));
}

// e2e/output, where logs and screenshots go.
export function outputDir() {
  const output = path.join(here, 'output');
  fs.mkdirSync(output, { recursive: true });
  return output;
}

// Named tests reported as "ok - ..." or "not ok - ...", and `finish` closing with
// "N passed, N failed" and the exit status: failing when anything failed or nothing passed.
export function testSuite() {
  const results = [];
  const test = async (name, fn) => {
    const started = Date.now();
    try {
      await fn();
      results.push(true);
      console.log(`ok - ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      results.push(false);
      console.log(`not ok - ${name}: ${e.message}`);
    }
  };
  const expect = (cond, what) => {
    if (!cond) throw new Error(what);
  };
  const failSetUp = (text) => {
    console.log(`not ok - set-up: ${text}`);
    results.push(false);
  };
  const finish = () => {
    const passed = results.filter(Boolean).length;
    const failed = results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed || !passed ? 1 : 0);
  };
  return { test, expect, failSetUp, finish };
}

export function copyExecutable(from, to) {
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
}

// Private copies of the program and its sidecars (start-up stops every core whose executable
// is the sing-box beside the program, so nothing else's core is touched), the stand-in macOS
// root, and a data folder holding `settings`. Returns the program folder and the data folder.
export function privateInstall(build, run, settings) {
  const bin = path.join(run.root, 'bin');
  fs.mkdirSync(bin);
  for (const f of ['virelo-desktop', 'sing-box', 'virelo-service', 'virelo-agent-keeper']) copyExecutable(path.join(build, 'bin', f), path.join(bin, f));
  // The web-process extension the program finds beside itself.
  const extensions = path.join(build, 'bin', 'web-extensions');
  if (fs.existsSync(extensions)) fs.cpSync(extensions, path.join(bin, 'web-extensions'), { recursive: true });
  fs.cpSync(path.join(build, 'macos-root'), run['macos-root'], { recursive: true });
  const dataDir = path.join(run.data, 'com.virelo.desktop');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify(settings, null, 2));
  return { bin, dataDir };
}

// The environment of an application run in `run` on `display`, its web inspector on `inspector`;
// `extra` adds or overrides variables.
export function appEnv(run, display, inspector, extra = {}) {
  return {
    ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_DATA_HOME: run.data, XDG_CONFIG_HOME: run.config,
    XDG_RUNTIME_DIR: run.runtime, VIRELO_MACOS_ROOT: run['macos-root'], VIRELO_AUTOMATION: '1',
    VIRELO_SERVICE_DIR: path.join(run.root, 'service'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, ...extra,
  };
}

// Ends an application run started by `Children.spawn` and waits until it is really gone: the
// process has exited and its automation server's port is closed. A next launch made while the old
// one is still shutting down would hand itself over to it as a second instance and never open a
// window, so a slow exit on a loaded machine is waited for, not raced.
export async function endApp(app, wd, inspector, ms = 90000) {
  if (wd) await wd.end().catch(() => {});
  app.kill('SIGTERM');
  const ended = await Promise.race([app.exited, sleep(ms).then(() => null)]);
  if (!ended) throw new Error(`the application did not end within ${ms / 1000} s of SIGTERM`);
  await until(async () => !(await portOpen(inspector)), 'the automation server to go', 10000);
}

// A WebDriver session on the application's window once its automation server answers on
// `inspector`, with the page loaded. An application starting beside other suites' web processes
// on a loaded machine can take tens of seconds to its automation server.
export async function attachWindow(children, env, inspector, serverMs = 60000) {
  await until(() => portOpen(inspector), 'the automation server', serverMs);
  const driverPort = await freePort();
  children.spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], { env });
  const wd = new WebDriver(driverPort);
  await until(() => wd.call('GET', '/status').then((v) => v.ready).catch(() => false), 'WebKitWebDriver', 60000);
  // A session the application's window dropped while it loaded is made again.
  await until(async () => {
    if (!wd.session) await wd.start();
    try {
      return (await wd.exec('return document.readyState')) === 'complete';
    } catch (e) {
      if (/invalid session id/.test(e.message)) wd.session = null;
      throw e;
    }
  }, 'the page', 60000);
  return wd;
}

// Switches `wd` to the session window that shows conversation `tid`, trying every window but
// `skip` (the main one), and returns its handle.
export function toSessionWindow(wd, tid, skip = null, ms = 60000) {
  return until(async () => {
    for (const h of await wd.call('GET', wd.s('/window/handles'))) {
      if (h === skip) continue;
      await wd.call('POST', wd.s('/window'), { handle: h });
      const shown = await wd.exec('return document.querySelector(".session-shell")?.dataset.session ?? null').catch(() => null);
      if (shown === tid) return h;
    }
    return null;
  }, `the session window of ${tid} under WebDriver`, ms, 300);
}

// Sets the composer's text the way React sees typing (the native value setter, then an input
// event), waits for the send button and sends it. The text is typed again while the box does not
// hold it: the composer may be drawn anew meanwhile (a conversation opening), with an empty box.
export async function sendInComposer(wd, text) {
  await until(async () => (await wd.exec(
    'const box = document.querySelector(".composer textarea");' +
      'if (!box) return false;' +
      'if (box.value !== arguments[0]) {' +
      '  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, arguments[0]);' +
      '  box.dispatchEvent(new Event("input", { bubbles: true }));' +
      '}' +
      'const button = document.querySelector(".send-btn");' +
      'return !!button && !button.disabled;',
    [text],
  )) === true, 'the send button');
  await wd.click('.send-btn');
}

// The window as the display shows it, saved as a PNG. WebKitWebDriver's own screenshot waits
// for a new frame, which a still page may not send for half a minute.
export async function shotWindow(build, display, wd, file) {
  const r = await wd.rect();
  execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'),
    [file, String(r.x), String(r.y), String(r.width), String(r.height)],
    { env: { ...process.env, DISPLAY: display }, stdio: 'ignore', timeout: 15000 });
}

// CPU seconds (user + system) a process has used so far.
export function cpuSecondsOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100; // utime and stime, in clock ticks of 100 Hz
}
