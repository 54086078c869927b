#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: the settings window in the real application window. First with the test backend
// in demo mode (tinyproxy and microsocks as the nodes), the stand-in core and tools and the real
// `virelo-service`: TUN mode turned on from the network page (the administrator prompt cancelled
// once, then allowed) and a TUN connection; the health check and its copy on the clipboard; every
// page in the light and the dark theme. Then, with the test backend over https, an update offered
// by the backend installed from the about page, the window coming back on the new version.
//
//   node e2e/settings.mjs --build build [--logs-cpu-seconds N]
//
// With --logs-cpu-seconds it also measures the CPU time the web process spends with the logs
// page open on a full log of 1000 lines, at rest and while lines keep coming
// (bench/frontend/logs-cpu.sh).
//
// Screenshots go to e2e/output/settings-*.png. The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, endApp, buildDir, collect, cpuSecondsOf, descendants, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sleep, startXvfb, testSuite, until,
} from './lib.mjs';
import { hasUpdateBuild, makeTls, pidsOf, placeAccount, postTls, requestTls, startBackend, updateRelease } from './testbed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const PAGES = ['account', 'membership', 'invite', 'general', 'about', 'assistant', 'skills', 'tasks', 'remote', 'computer',
  'network', 'diagnose', 'logs'];

// Processes whose executable lies under `dir`.
function processesUnder(dir) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readlinkSync(`/proc/${d}/exe`).startsWith(dir + path.sep)) out.push(Number(d));
    } catch {}
  }
  return out;
}

const text = (wd, css) => wd.exec(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);

async function openSettings(wd) {
  if (await wd.exec('return !!document.querySelector(".settings-window")')) return;
  await wd.click('button.icon-btn[title="设置"]');
  await until(async () => wd.exec('return !!document.querySelector(".settings-window")'), 'the settings window');
}

async function closeSettings(wd) {
  await wd.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return 1;');
  await until(async () => !(await wd.exec('return !!document.querySelector(".settings-window")')), 'the settings window to close');
}

// The item is pressed again while the page has not changed: on a loaded machine a press while the
// window is still being drawn can be lost.
async function gotoPage(wd, page) {
  const shown = async () => (await wd.exec('return document.querySelector(".settings-window")?.dataset.page')) === page;
  await until(async () => {
    if (await shown()) return true;
    await wd.click(`.settings-nav-item[data-page="${page}"]`);
    return shown();
  }, `page ${page}`, 60000, 1000);
}

// The first element matching `css` whose text is `label`, clicked as a person clicks it.
async function clickText(wd, css, label) {
  const found = await wd.exec(`const el = [...document.querySelectorAll(${JSON.stringify(css)})]
      .find((e) => e.textContent.trim() === ${JSON.stringify(label)} || e.querySelector('.set-row-title')?.textContent === ${JSON.stringify(label)});
    if (!el) return false;
    el.id = 'e2e-target';
    return true;`);
  if (!found) throw new Error(`no ${css} reading ${label}`);
  await wd.click('#e2e-target');
  await wd.exec('document.getElementById("e2e-target")?.removeAttribute("id"); return 1;');
}

// The switch in the row of that title, clicked where a person clicks it (the label holds the box).
async function clickSwitch(wd, name) {
  await wd.exec(`const box = document.querySelector('input[role="switch"][aria-label=${JSON.stringify(name)}]');
    box.parentElement.id = 'e2e-switch'; return 1;`);
  await wd.click('#e2e-switch');
  await wd.exec('document.getElementById("e2e-switch")?.removeAttribute("id"); return 1;');
}

const switchState = (wd, name) =>
  wd.exec(`const b = document.querySelector('input[role="switch"][aria-label=${JSON.stringify(name)}]');
    return b ? { checked: b.checked, disabled: b.disabled } : null;`);

// Waits until the toast shows `want` (the toast replaces the previous one).
const toastShows = (wd, want, ms = 20000) =>
  until(async () => (await text(wd, '.toast')) === want, `the toast "${want}"`, ms, 50);

// The display's clipboard as another program pastes it.
function clipboardText(build, display) {
  return execFileSync(path.join(build, 'tools', 'virelo-e2e-clipboard-text'), [], {
    env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000,
  });
}

// A screenshot of the window as the display shows it. The web view's own snapshot waits for a
// new frame, which an unchanged page may not send for a long while.
async function shot(wd, file) {
  const r = await wd.rect();
  execFileSync(path.join(shotContext.build, 'tools', 'virelo-e2e-screenshot'),
    [file, String(r.x), String(r.y), String(r.width), String(r.height)],
    { env: { ...process.env, DISPLAY: shotContext.display }, stdio: 'ignore', timeout: 15000 });
}
const shotContext = { build: '', display: '' };

// Every page of the window, the diagnosis once its report is there and the logs once lines are.
async function screenshotPages(wd, output, theme) {
  await openSettings(wd);
  for (const page of PAGES) {
    const listed = await wd.exec(`return !!document.querySelector('.settings-nav-item[data-page="${page}"]')`);
    if (!listed) continue; // membership is listed only while the backend has it on
    let step = 'open';
    try {
      await gotoPage(wd, page);
      step = 'wait';
      if (page === 'diagnose') await until(async () => wd.exec('return !!document.querySelector(".diag-verdict")'), 'the report', 60000, 200);
      if (page === 'logs') await until(async () => (await text(wd, '.logs')) !== '暂无日志', 'log lines', 10000);
      await sleep(300);
      step = 'screenshot';
      await shot(wd, path.join(output, `settings-${page}-${theme}.png`));
    } catch (e) {
      throw new Error(`page ${page}, ${step}: ${e.message}`);
    }
  }
}

// CPU seconds of the application's web processes over `seconds`.
async function webCpuOver(appPid, seconds) {
  const web = descendants(appPid).filter((d) => /WebKitWebProces/.test(d.comm)).map((d) => d.pid);
  const before = web.map(cpuSecondsOf);
  await sleep(seconds * 1000);
  return web.reduce((sum, pid, i) => sum + cpuSecondsOf(pid) - before[i], 0);
}

function cpuLine(what, cpu, seconds) {
  return `# cpu over ${seconds} s, ${what}: web process ${cpu.toFixed(2)} s ` +
    `(${((cpu / seconds) * 100).toFixed(2)} % of one core, ${((cpu * 60) / seconds).toFixed(2)} s per minute)`;
}

// The logs page open on a full log: a chattering core fills the application's 1000 lines, then
// the page is measured with the log at rest (disconnected) and with lines still coming.
async function measureLogsPage(wd, app, base, seconds, expect) {
  const merge = { singbox: { virelo_test: { chatter_ms: 5 } } };
  const posted = await fetch(`${base}/__profile`, { method: 'POST', body: JSON.stringify({ merge }) });
  expect(posted.ok, `the profile change: HTTP ${posted.status}`);
  const synced = await wd.invoke('sync_now');
  expect(synced.ok?.changed, `sync_now: ${JSON.stringify(synced)}`);
  const connected = await wd.invoke('connect');
  expect(!connected.err, `connect: ${connected.err}`);
  await until(async () => ((await wd.invoke('get_logs')).ok?.length ?? 0) >= 1000, 'a full log', 60000, 500);
  await sleep(2000);
  await wd.invoke('disconnect');
  // The disconnect sets off work of its own (the status, the reachability probe); let it end.
  await until(async () => (await wd.invoke('get_status')).ok?.phase === 'idle', 'phase idle', 20000, 200);
  await sleep(15000);
  await openSettings(wd);
  // For comparison: the window open on a page that polls nothing.
  await gotoPage(wd, 'general');
  await sleep(1000);
  const general = await webCpuOver(app.pid, seconds);
  console.log(cpuLine('settings window open on the general page', general, seconds));
  await gotoPage(wd, 'logs');
  await until(async () => (await text(wd, '.logs-count')) === '1000 行', 'the page to show 1000 lines', 10000);
  await sleep(2500);
  const rest = await webCpuOver(app.pid, seconds);
  console.log(cpuLine('logs page open on a full 1000-line log at rest', rest, seconds));
  // Where that goes: one get_logs round trip in the page, and whether the log moved meanwhile.
  const trip = await wd.execAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const ipc = window.__VIRELO_IPC__;
      let last = JSON.stringify(await ipc.invoke('get_logs'));
      let changed = 0;
      const n = 10;
      const t = performance.now();
      for (let i = 0; i < n; i++) {
        const text = JSON.stringify(await ipc.invoke('get_logs'));
        if (text !== last) changed++;
        last = text;
      }
      done({ ms: (performance.now() - t) / n, bytes: last.length, changed });
    })();`);
  console.log(`# get_logs in the page: ${trip.ms.toFixed(1)} ms a round trip for ${trip.bytes} bytes; ` +
    `the log changed in ${trip.changed} of 10 back-to-back calls`);
  await wd.invoke('connect');
  await sleep(2000);
  const growing = await webCpuOver(app.pid, seconds);
  console.log(cpuLine('logs page open on a full 1000-line log, about 200 new lines a second', growing, seconds));
  await wd.invoke('disconnect');
}

async function demoRun(build, output, children, display, { test, expect }, logsCpuSeconds) {
  const run = runFolder('virelo-e2e-settings-');
  const mixedPort = await freePort();
  const { bin, dataDir } = privateInstall(build, run, { auto_connect: false, mixed_port: mixedPort, mode: 'rule' });
  // Launchd jobs of this stand-in root end with this process, even when its teardown never runs.
  fs.writeFileSync(path.join(run['macos-root'], 'var', 'standin', 'owner.json'), JSON.stringify({ pid: process.pid, start: 0 }));
  const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin',
    '--profile-merge', JSON.stringify({ singbox: { virelo_test: {} } })], { stdio: ['pipe', 'pipe', 'pipe'] });
  const demoOut = collect(demo, path.join(output, 'settings-demo.log'));
  await demoOut.waitFor('\nready');

  const inspector = await freePort();
  const env = appEnv(run, display, inspector);
  const launch = async (extraEnv = {}) => {
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env: { ...env, ...extraEnv } });
    collect(app, path.join(output, 'settings-app.log'));
    const wd = await attachWindow(children, env, inspector);
    await until(async () => (await wd.exec('return document.body.innerText')).includes('未连接'), 'the workspace');
    return { app, wd };
  };
  const faults = path.join(run['macos-root'], 'var', 'standin', 'faults.json');
  const settingsFile = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));

  let { app, wd } = await launch();
  const status = async () => (await wd.invoke('get_status')).ok;
  try {
    await test('turning TUN on: a cancelled prompt leaves it off with the cancellation text, an allowed one installs the service', async () => {
      await openSettings(wd);
      await gotoPage(wd, 'network');
      const before = await status();
      expect(!before.service.installed, `a fresh service directory: ${JSON.stringify(before.service)}`);
      fs.writeFileSync(faults, JSON.stringify({ faults: [{ tool: 'osascript', verb: 'do shell script', cancel: true, times: 1 }] }));
      await clickSwitch(wd, 'TUN 模式');
      await toastShows(wd, '已取消授权');
      const off = await until(async () => {
        const s = await switchState(wd, 'TUN 模式');
        return s && !s.disabled ? s : null;
      }, 'the switch to settle');
      expect(off.checked === false, 'the switch stays off after the cancelled prompt');
      expect(settingsFile().tun !== true, 'settings.json keeps tun off');
      expect(!(await status()).service.installed, 'no service after the cancelled prompt');
      await shot(wd, path.join(output, 'settings-network-tun-cancelled-light.png'));

      await clickSwitch(wd, 'TUN 模式');
      await until(async () => (await switchState(wd, 'TUN 模式'))?.checked === true, 'the switch to turn on', 60000, 100);
      const s = await until(async () => {
        const v = await status();
        return v.service.installed && v.service.running ? v : null;
      }, 'the service installed and running', 30000, 200);
      // The settings are saved once the service answers, which on a loaded machine can come after
      // the status first shows it running.
      await until(() => settingsFile().tun === true, 'settings.json to have tun on', 30000, 200);
      expect(s.tun === true || (await status()).tun === true, 'the status has tun on');
      const desc = await wd.exec('return [...document.querySelectorAll(".set-row")].find(r => r.textContent.includes("TUN 模式"))?.querySelector(".set-row-desc")?.textContent');
      expect(desc?.startsWith('接管全部流量。系统服务已安装'), `the row reads: ${desc}`);
    });

    await test('connecting shows a TUN connection in the panel, through the real service', async () => {
      await closeSettings(wd);
      await wd.click('.sb-pill .sb-act');
      const s = await until(async () => {
        const v = await status();
        return v.phase === 'connected' && v.tun_active ? v : null;
      }, 'a TUN connection', 60000, 200);
      // The core runs under the installed service, not as the application's child.
      const serviceDir = path.join(run.root, 'service');
      const underService = processesUnder(serviceDir);
      expect(underService.length > 0, `processes running from ${serviceDir}: none (service ${JSON.stringify(s.service)})`);
      await until(async () => (await text(wd, '.sb-pill-text'))?.includes('已连接 · TUN'), 'the pill to say 已连接 · TUN');
      await wd.click('.sb-pill-main');
      await until(async () => wd.exec('return !!document.querySelector(".net-panel")'), 'the network panel');
      try {
        const tun = await wd.exec('return [...document.querySelectorAll(".net-panel .seg-item")].find(b => b.textContent.includes("TUN"))?.getAttribute("aria-pressed") ?? null');
        expect(tun === 'true', `the panel's TUN takeover button: aria-pressed ${tun}`);
        await shot(wd, path.join(output, 'settings-panel-tun-light.png'));
      } finally {
        await wd.click('.sb-pill-main');
        await until(async () => !(await wd.exec('return !!document.querySelector(".net-panel")')), 'the network panel to close');
      }
    });

    await test('the health check runs, and 复制 puts its report on the clipboard', async () => {
      await openSettings(wd);
      await gotoPage(wd, 'network');
      await clickText(wd, '.set-row.as-button', '网络体检');
      await until(async () => (await wd.exec('return document.querySelector(".settings-window")?.dataset.page')) === 'diagnose', 'the diagnosis page');
      await until(async () => wd.exec('return !!document.querySelector(".diag-verdict")'), 'the report', 60000, 200);
      const summary = await text(wd, '.diag-summary');
      const count = await text(wd, '.diag-count');
      await wd.click('.diag-verdict .link');
      await toastShows(wd, '体检报告已复制');
      const copied = clipboardText(build, display);
      const lines = copied.split('\n');
      expect(lines[0] === `【维洛通Virelo 网络体检】${summary}`, `first line: ${lines[0]}`);
      expect(lines[1] === count, `second line ${lines[1]}, on the page ${count}`);
      expect(lines.some((l) => /^— .+ —$/.test(l)), 'group headings in the copy');
      fs.writeFileSync(path.join(output, 'settings-diagnosis-copy.txt'), copied);
    });

    await test('every page in the light theme', () => screenshotPages(wd, output, 'light'));

    await test('turning TUN off and removing the service from the network page', async () => {
      await closeSettings(wd);
      if ((await status()).phase !== 'idle') await wd.click('.sb-pill .sb-act');
      await until(async () => (await status()).phase === 'idle', 'phase idle', 20000, 100);
      await openSettings(wd);
      await gotoPage(wd, 'network');
      await clickSwitch(wd, 'TUN 模式');
      await until(async () => settingsFile().tun === false, 'settings.json tun off');
      await until(async () => wd.exec('return [...document.querySelectorAll(".set-row")].some(r => r.textContent.includes("不再需要 TUN 时可以卸载"))'), 'the uninstall row');
      await clickText(wd, '.set-row button', '卸载');
      await toastShows(wd, '系统服务已卸载', 30000);
      expect(!(await status()).service.installed, 'the service is gone');
    });

    // A second start in the dark theme, for the screenshots.
    await endApp(app, wd, inspector);
    ({ app, wd } = await launch({ GTK_THEME: 'Adwaita:dark' }));
    await test('every page in the dark theme', async () => {
      const dark = await wd.exec('return matchMedia("(prefers-color-scheme: dark)").matches');
      if (!dark) console.log('# note: the web view did not report a dark preference under GTK_THEME=Adwaita:dark');
      await screenshotPages(wd, output, 'dark');
    });
    if (logsCpuSeconds > 0) {
      const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
      await test(`the logs page's CPU time over ${logsCpuSeconds} s`, () => measureLogsPage(wd, app, base, logsCpuSeconds, expect));
    }
  } finally {
    // Whatever happened above, leave no root service on the fixed port for the next suite.
    if ((await wd.invoke('get_status').catch(() => null))?.ok?.service?.installed) await wd.invoke('uninstall_service').catch(() => null);
    try {
      execFileSync(path.join(run['macos-root'], 'bin', 'launchctl'), ['bootout', 'system/com.virelo.service'],
        { env: { ...process.env, VIRELO_MACOS_ROOT: run['macos-root'] }, stdio: 'ignore', timeout: 20000 });
    } catch {
      // nothing loaded
    }
    await wd.end();
    app.kill('SIGTERM');
    await Promise.race([app.exited, sleep(20000)]);
    demo.stdin.end();
  }
}

// --- The update from the about page -------------------------------------------------------

async function updateRun(build, output, children, display, { test, expect }) {
  expect(hasUpdateBuild(build), 'the test build (next program, test key)');
  const run = runFolder('virelo-e2e-settings-update-');
  const tls = makeTls(run.root);
  const { bin, archive, signature, version } = updateRelease(build, run);
  const { backend, first } = await startBackend(children, tls);
  const ca = fs.readFileSync(tls.ca);

  // An account with its signed profile, so the window opens on the workspace.
  const dataDir = path.join(run.data, 'com.virelo.desktop');
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dataDir, 'settings.json'), JSON.stringify({ auto_connect: false, mixed_port: await freePort() }, null, 2));
  const profile = await requestTls(first.base, '/v1/profile', { headers: { authorization: `Bearer ${first.token}` }, ca });
  expect(profile.status === 200, `the profile: HTTP ${profile.status}`);
  fs.writeFileSync(path.join(dataDir, 'profile.json'), profile.body, { mode: 0o600 });
  placeAccount(dataDir, first, profile.headers.etag ?? null);
  const control = (p, body) => postTls(first.base, p, body, ca);
  await control('/__update', { version, notes: '更新说明', pub_date: '2026-12-24T08:00:00Z', archive, signature_file: signature });
  // A slow archive, so the progress texts can be seen on the page.
  await control('/__faults', { '/updates/archive': { delay_ms: 1500 } });

  const inspector = await freePort();
  const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca });
  const attach = () => attachWindow(children, env, inspector);
  const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
  collect(app, path.join(output, 'settings-update-app.log'));
  let wd = await attach();
  const status = async () => (await wd.invoke('get_status')).ok;
  try {
    await test('an update offered by the backend installs from the about page, and the window comes back on the new version', async () => {
      const before = (await until(() => status().catch(() => null), 'the status')).app_version;
      await until(async () => wd.exec('return !!document.querySelector("button.icon-btn[title=\\"设置\\"]")'), 'the workspace', 60000);
      await openSettings(wd);
      await gotoPage(wd, 'about');
      await clickText(wd, '.set-row button', '检查更新');
      await toastShows(wd, `发现新版本 ${version}`);
      await until(async () => wd.exec(`return [...document.querySelectorAll(".set-row-title")].some(t => t.textContent === "发现新版本 ${version}")`), 'the offer row');
      await shot(wd, path.join(output, 'settings-about-offer-light.png'));
      await wd.exec('const b = [...document.querySelectorAll(".set-row button")].find(x => x.textContent === "更新并重启"); b.id = "e2e-install"; return 1;');
      await wd.click('#e2e-install');
      // From the click on, the button stays disabled, and the page shows the progress.
      const disabled = await wd.exec('return document.getElementById("e2e-install")?.disabled ?? null');
      expect(disabled === true, `the install button right after the click: disabled ${disabled}`);
      const labels = new Set();
      await until(async () => {
        const label = await wd.exec('return document.getElementById("e2e-install")?.textContent ?? null').catch(() => null);
        if (label) labels.add(label);
        return !(await status().catch(() => null));
      }, 'the old instance to go', 60000, 50);
      console.log(`# progress labels seen: ${[...labels].join(', ')}`);
      expect([...labels].some((l) => l.startsWith('正在')), `a progress label on the button: ${[...labels]}`);
      await wd.end().catch(() => null);
      app.kill('SIGKILL'); // the exited instance's handle; the new instance is not our child
      // A failed attach is tried again; the last one's error goes into the message.
      await until(async () => {
        wd = await attach();
        return true;
      }, 'the restarted instance', 120000, 500);
      for (const pid of pidsOf(path.join(bin, 'virelo-desktop'))) children.adopt(pid);
      const s = await until(() => status().catch(() => null), 'get_status after the restart', 60000);
      expect(s.app_version === version && s.app_version !== before, `app_version ${s.app_version}, before ${before}`);
      await until(async () => wd.exec('return !!document.querySelector("button.icon-btn[title=\\"设置\\"]")'), 'the workspace again', 60000);
      await openSettings(wd);
      await gotoPage(wd, 'about');
      const desc = await text(wd, '.set-row .set-row-desc');
      expect(desc?.startsWith(version), `the about page reads ${desc}`);
      await shot(wd, path.join(output, 'settings-about-updated-light.png'));
    });
  } finally {
    await wd.end();
    backend.stdin.end();
  }
}

async function main() {
  const argv = process.argv.slice(2);
  const logsCpuSeconds = argv.includes('--logs-cpu-seconds') ? Number(argv[argv.indexOf('--logs-cpu-seconds') + 1]) : 0;
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const suite = testSuite();
  try {
    const display = await startXvfb(children);
    Object.assign(shotContext, { build, display });
    await demoRun(build, output, children, display, suite, logsCpuSeconds);
    await updateRun(build, output, children, display, suite);
  } catch (e) {
    suite.failSetUp(e.stack ?? e.message);
  } finally {
    await children.stopAll();
  }
  suite.finish();
}

// Last, so that everything above is defined when it runs.
if (!inPrivateBus(import.meta.url)) await main();
