#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// Session windows in the real window system, with the real agent and the test model service,
// tried as a new user would: 在单独窗口打开 from the conversation menu opens the conversation at
// its cascade place on the primary monitor (read from the window system), the next 28 px on, and
// a repeated open makes no second window; a message sent in the session window is answered there
// and in the main window; 钉到桌面 writes the launcher bundle, whose script, run in a mount
// namespace with the stand-in osascript and open at /usr/bin, brings the window back (closed, or
// behind the main window) while the application runs; with 12 windows open a 13th is refused with the limit's text; a logout in the
// main window shows the logged-out text in the session window; and with the application ended
// the launcher's script starts it with "--session", its window told that the main window is
// logged out. Screenshots go to e2e/output.
//
//   node e2e/session-windows.mjs --build build
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  Children, attachWindow, buildDir, endApp, inPrivateBus, outputDir, runFolder, sendInComposer, shotWindow, sleep, startXvfb, testSuite,
  toSessionWindow, until,
} from './lib.mjs';
import { engineBin } from './agent-setup.mjs';
import { openChat, startWithAgent } from './fixtures.mjs';

const LIMIT_TEXT = '没打开：会话窗口开得太多了（12 个），先关掉几个';
const LOGGED_OUT_TEXT = '主界面已经退出登录了。到主界面重新登录以后，再从这里打开。';
const APP_ID = 'com.virelo.desktop';

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  // The application a launcher started: detached in a session of its own, so ended here by its id.
  let launched = null;
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-session-windows-');
    const started = await startWithAgent(children, build, run, display, { logs: output, tag: 'session-windows' });
    const { app, wd, env, bin, inspector, standinState } = started;
    const js = (body, args = []) => wd.exec(body, args);
    const xdo = (args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
    const screen = xdo(['getdisplaygeometry']).split(' ').map(Number);
    const cx = Math.round((screen[0] - 560) / 2);
    const cy = Math.round((screen[1] - 800) / 2);
    // The visible windows of a process, and those at the session size, by their frame's corner.
    const visibleWindows = (pid = app.pid) => {
      let ids = '';
      try {
        ids = xdo(['search', '--onlyvisible', '--pid', String(pid), '']);
      } catch {
        return [];
      }
      return ids.split('\n').filter(Boolean).flatMap((id) => {
        try {
          const g = xdo(['getwindowgeometry', '--shell', id]);
          return [{ id, ...Object.fromEntries(g.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)])) }];
        } catch {
          return []; // gone meanwhile
        }
      });
    };
    // The main window: wider than a session window, and not the root (which the search may name).
    const mainWindow = () => visibleWindows().find((g) => g.WIDTH > 560 && g.WIDTH < screen[0]);
    const sessionWindows = (pid = app.pid) =>
      visibleWindows(pid).filter((g) => g.WIDTH === 560 && g.HEIGHT === 800).sort((a, b) => a.X - b.X || a.Y - b.Y);
    // Whether window a stands in front of window b: xwininfo lists the root's children top first.
    const above = (a, b) => {
      const order = execFileSync('xwininfo', ['-root', '-children'], { env, encoding: 'utf8' })
        .split('\n').map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)?.[1]).filter(Boolean).map((h) => String(parseInt(h, 16)));
      const [i, j] = [order.indexOf(String(a)), order.indexOf(String(b))];
      return i >= 0 && j >= 0 && i < j;
    };
    const shot = (name) => shotWindow(build, display, wd, path.join(output, `session-windows-${name}.png`))
      .catch((e) => console.log(`# screenshot ${name}: ${e.message}`));
    const bodyText = () => js('return document.body.innerText');

    // WebDriver's windows: the main one, and a session window found by the conversation it shows.
    const mainHandle = await wd.call('GET', wd.s('/window'));
    const toMain = () => wd.call('POST', wd.s('/window'), { handle: mainHandle });
    const toSession = (tid) => toSessionWindow(wd, tid, mainHandle);

    // A sidebar row by its conversation's first message (the row's tooltip) or its name, and its
    // menu pressed through the page as the pointer would.
    const ROW = 'const row = [...document.querySelectorAll(".sb-row")].find((r) => { const t = r.querySelector(".sb-row-title");' +
      ' return !!t && ((t.title ?? "").includes(arguments[0]) || t.textContent.includes(arguments[0])); });';
    const rowMenu = async (text, entry) => {
      await until(() => js(`${ROW} if (!row) return false; row.querySelector(".sb-row-more").click(); return true;`, [text]), `the row of ${text}`);
      await until(() => js('return !!document.querySelector(".sb-menu .menu-item")'), 'the conversation menu');
      await js('[...document.querySelectorAll(".sb-menu .menu-item")].find((b) => b.textContent === arguments[0]).click()', [entry]);
    };
    const openRow = (text) => until(() => js(`${ROW} if (!row) return false; row.querySelector(".sb-row-title").click(); return true;`, [text]),
      `the row of ${text}`);
    const rowCount = () => js('return document.querySelectorAll(".sb-row").length');
    const answered = (text) => js(
      'return [...document.querySelectorAll(".msg.agent .bubble")].some((b) => b.textContent.includes(arguments[0]))', [text]);
    const open = (threadId) =>
      js(`return window.__VIRELO_IPC__.invoke('session_open', ${JSON.stringify({ threadId })}).then(() => 'ok', (e) => 'err ' + e)`);

    // Two conversations of the new user; the first goes into its own window.
    await openChat(wd);
    await wd.click('.sb-new');
    await sendInComposer(wd, '再开一个会话');
    await until(() => answered('收到：再开一个会话'), 'the second conversation\'s answer', 90000);
    await until(async () => (await rowCount()) === 2, 'two conversations in the sidebar', 30000);
    let tid = null;

    await test('在单独窗口打开 opens the conversation centred on the primary monitor, with its transcript', async () => {
      await rowMenu('你好', '在单独窗口打开');
      await until(() => sessionWindows().length === 1, 'the session window', 60000);
      const [first] = sessionWindows();
      expect(first.X === cx && first.Y === cy, `first at ${first.X},${first.Y}, not ${cx},${cy}`);
      const h = await until(async () => {
        for (const handle of await wd.call('GET', wd.s('/window/handles'))) if (handle !== mainHandle) return handle;
        return null;
      }, 'the session window under WebDriver', 60000, 500);
      await wd.call('POST', wd.s('/window'), { handle: h });
      tid = await until(() => js('return document.querySelector(".session-shell")?.dataset.session ?? null'), 'the session app', 60000);
      await until(() => answered('收到：你好'), 'the transcript in the session window', 60000);
      await until(() => js('const b = document.querySelector(".composer textarea"); return !!b && !b.disabled'), 'the composer', 60000);
      await shot('transcript');
    });

    await test('the next session window opens 28 px on, and opening one again makes no second window', async () => {
      await toMain();
      expect((await open('thread-b')) === 'ok', 'the second open');
      await until(() => sessionWindows().length === 2, 'the second session window', 60000);
      const second = sessionWindows()[1];
      expect(second.X === cx + 28 && second.Y === cy + 28, `second at ${second.X},${second.Y}`);
      await rowMenu('你好', '在单独窗口打开');
      await sleep(2000);
      expect(sessionWindows().length === 2, `${sessionWindows().length} session windows`);
    });

    await test('a message sent in the session window is answered there and in the main window', async () => {
      await toSession(tid);
      await sendInComposer(wd, '从单独窗口问一句');
      await until(() => answered('收到：从单独窗口问一句'), 'the answer in the session window', 90000);
      await shot('answered');
      await toMain();
      await openRow('你好');
      await until(() => answered('收到：从单独窗口问一句'), 'the answer in the main window', 60000);
      await shot('answered-main');
    });

    let bundle = null;
    const osascriptJson = path.join(standinState, 'osascript.json');
    const launchedLog = () => {
      try {
        return fs.readFileSync(path.join(standinState, 'launched.log'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    };
    fs.writeFileSync(path.join(standinState, 'open.json'), JSON.stringify({ bundles: { [APP_ID]: path.join(bin, 'virelo-desktop') } }));
    // The launcher's script with the stand-ins at /usr/bin/osascript and /usr/bin/open, seen only in
    // a mount namespace of its own: /usr/bin gets an overlay with two empty files, the stand-ins are
    // bound onto them, and the script runs as Finder would run the bundle's executable.
    const overlay = path.join(run.root, 'usr-bin');
    const runLauncher = (script) => {
      fs.rmSync(overlay, { recursive: true, force: true });
      fs.mkdirSync(path.join(overlay, 'upper'), { recursive: true });
      fs.mkdirSync(path.join(overlay, 'work'));
      for (const tool of ['osascript', 'open']) fs.writeFileSync(path.join(overlay, 'upper', tool), '');
      const tools = path.join(run['macos-root'], 'usr', 'bin');
      return execFileSync('unshare', ['-m', 'sh', '-c',
        'set -e; mount --make-rprivate /; ' +
          'mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$1/upper,workdir=$1/work" /usr/bin; ' +
          'mount --bind "$2/osascript" /usr/bin/osascript; mount --bind "$2/open" /usr/bin/open; exec "$3"',
        'launcher', overlay, tools, script], { env, encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'] });
    };

    await test('钉到桌面 writes the launcher bundle, and its script brings the window back while the application runs', async () => {
      await toSession(tid);
      await until(() => js('return !document.querySelector(\'button[aria-label="钉到桌面"]\').disabled'), 'the pin button');
      await wd.click('button[aria-label="钉到桌面"]');
      const toast = await until(async () => {
        const t = await bodyText();
        return /已放到桌面：(.+?)。双击就打开这个会话，也可以拖进程序坞/.exec(t);
      }, 'the pinned toast', 60000);
      await shot('pinned');
      bundle = path.join(env.HOME, 'Desktop', `${toast[1]}.app`);
      const contents = path.join(bundle, 'Contents');
      expect(fs.existsSync(contents), `no bundle at ${bundle}`);
      const plist = fs.readFileSync(path.join(contents, 'Info.plist'), 'utf8');
      expect(plist.includes(`  <key>VireloSession</key><string>${tid}</string>`), `Info.plist: ${plist}`);
      expect(plist.includes(`<key>CFBundleIdentifier</key><string>${APP_ID}.session.${tid}</string>`), 'the bundle identifier');
      expect(fs.readFileSync(path.join(contents, 'PkgInfo'), 'utf8') === 'APPL????', 'PkgInfo');
      const script = path.join(contents, 'MacOS', 'virelo-session');
      expect((fs.statSync(script).mode & 0o777) === 0o755, `script mode ${(fs.statSync(script).mode & 0o777).toString(8)}`);
      const icns = fs.readFileSync(path.join(contents, 'Resources', 'icon.icns'));
      expect(icns.subarray(0, 4).toString('latin1') === 'icns' && icns.readUInt32BE(4) === icns.length, 'the icon file\'s header');

      // Closed, and brought back by the launcher through the running application's link.
      await toMain();
      const mine = sessionWindows()[0];
      execFileSync(path.join(build, 'tools', 'virelo-e2e-wm-close'), [mine.id], { env });
      await until(() => sessionWindows().length === 1, 'the session window to close', 60000);
      fs.writeFileSync(osascriptJson, JSON.stringify({ running_apps: [APP_ID] }));
      const before = launchedLog().length;
      runLauncher(script);
      // The window is the running application's: the launched second start handed the link over.
      await until(() => sessionWindows().length === 2, 'the session window again', 90000);
      const link = launchedLog().slice(before);
      expect(link.length === 1 && link[0].argv.includes(`virelo-desktop://session/${tid}`), `launched: ${JSON.stringify(link)}`);
      await toSession(tid);
      await until(() => answered('收到：从单独窗口问一句'), 'the transcript again', 60000);

      // Open but behind the main window, it is brought in front of it.
      const name = await js('return document.querySelector(".session-name")?.textContent ?? ""');
      const own = sessionWindows().find((g) => xdo(['getwindowname', g.id]) === name);
      const main = mainWindow();
      expect(own && main, 'the session window and the main window by their names and sizes');
      xdo(['windowraise', main.id]);
      await until(() => above(main.id, own.id), 'the main window in front', 10000);
      runLauncher(script);
      await until(() => above(own.id, main.id), 'the session window in front again', 60000);
      expect(sessionWindows().length === 2, `${sessionWindows().length} session windows`);
    });

    await test('with 12 session windows open a 13th conversation is refused with the limit', async () => {
      await toMain();
      for (let i = 0; sessionWindows().length < 12 && i < 12; i++) {
        expect((await open(`extra-${i}`)) === 'ok', `open extra-${i}`);
        await until(() => sessionWindows().length >= Math.min(12, 3 + i), `session window ${3 + i}`, 60000);
      }
      await until(() => sessionWindows().length === 12, 'twelve session windows', 60000);
      await rowMenu('再开一个会话', '在单独窗口打开');
      await until(async () => (await bodyText()).includes(LIMIT_TEXT), 'the limit toast', 30000);
      // The main window in front of the session windows, for the toast's screenshot.
      xdo(['windowraise', mainWindow().id]);
      await shot('limit');
      await sleep(1000);
      expect(sessionWindows().length === 12, `${sessionWindows().length} session windows`);
    });

    await test('a logout in the main window shows the logged-out text in the session window', async () => {
      await toMain();
      await js('document.querySelector(\'button[aria-label="设置"]\').click()');
      await until(() => js('return !!document.querySelector(".settings-window")'), 'the settings window');
      await js('document.querySelector(\'.settings-nav-item[data-page="network"]\').click()');
      const press = (label) => until(() => js(
        'const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);' +
          'if (!b) return false; b.click(); return true;', [label]), `a button "${label}"`, 30000);
      await press('退出');
      await press('确认退出');
      await until(() => js('return !!document.querySelector(".onboarding-form")'), 'the onboarding screen', 60000);
      await toSession(tid);
      await until(async () => (await bodyText()).includes(LOGGED_OUT_TEXT), 'the logged-out text', 60000);
      expect(await js('return [...document.querySelectorAll("button")].some((b) => b.textContent === "打开主界面")'), 'the way to the main window');
      // The other session windows closed, so that this one shows whole.
      const name = await js('return document.querySelector(".session-name")?.textContent ?? ""');
      for (const g of sessionWindows()) if (xdo(['getwindowname', g.id]) !== name) execFileSync(path.join(build, 'tools', 'virelo-e2e-wm-close'), [g.id], { env });
      await until(() => sessionWindows().length === 1, 'the other session windows to close', 60000);
      xdo(['windowraise', sessionWindows()[0].id]);
      await sleep(500);
      await shot('logged-out');
    });

    await test('with the application ended the launcher\'s script starts it with "--session"', async () => {
      expect(bundle !== null, 'a bundle from the pin');
      await toMain();
      await endApp(app, wd, inspector);
      fs.writeFileSync(osascriptJson, JSON.stringify({ running_apps: [] }));
      const before = launchedLog().length;
      runLauncher(path.join(bundle, 'Contents', 'MacOS', 'virelo-session'));
      const start = await until(() => launchedLog()[before] ?? null, 'the start in launched.log', 30000);
      launched = start.pid;
      expect(JSON.stringify(start.argv) === JSON.stringify(['--session', tid]), `argv: ${JSON.stringify(start.argv)}`);
      const cmdline = fs.readFileSync(`/proc/${start.pid}/cmdline`, 'utf8').split('\0').filter(Boolean).slice(1);
      if (JSON.stringify(cmdline) !== JSON.stringify(['--session', tid])) {
        // An empty command line is a process that has already ended: what it said is the cause.
        let state = 'gone';
        try {
          state = /^State:\s*(.*)$/m.exec(fs.readFileSync(`/proc/${start.pid}/status`, 'utf8'))?.[1] ?? state;
        } catch {}
        const said = fs.readdirSync(standinState).filter((f) => f.startsWith('open-'))
          .map((f) => fs.readFileSync(path.join(standinState, f), 'utf8').slice(-3000)).join('\n');
        // Without a "starting" line of its own it handed its launch to an instance it found.
        let log = '';
        try {
          log = fs.readFileSync(path.join(run.data, 'com.virelo.desktop', 'app.log'), 'utf8').split('\n').slice(-8).join('\n');
        } catch {}
        throw new Error(`cmdline: ${JSON.stringify(cmdline)}, the process ${state}; its output:\n${said}\nthe log's end:\n${log}`);
      }
      await until(() => sessionWindows(start.pid).length === 1, 'its session window', 120000, 500);
      const [w] = sessionWindows(start.pid);
      expect(w.X === cx && w.Y === cy, `at ${w.X},${w.Y}`);
      // Started without a profile, the main window answers the session window that it is logged out.
      const again = await attachWindow(children, env, inspector);
      try {
        await toSessionWindow(again, tid);
        await until(async () => (await again.exec('return document.body.innerText')).includes(LOGGED_OUT_TEXT), 'the logged-out text', 60000);
      } finally {
        await again.end();
      }
      execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'), [path.join(output, 'session-windows-started.png')], { env });
    });
  } catch (e) {
    failSetUp(e.stack);
  } finally {
    if (launched !== null) {
      try {
        process.kill(launched, 'SIGTERM');
        await until(() => !fs.existsSync(`/proc/${launched}`), 'the launched application to end', 60000).catch(() => {
          process.kill(launched, 'SIGKILL');
        });
      } catch {}
    }
    await children.stopAll();
  }
  finish();
}
