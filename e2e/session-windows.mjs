#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// Session windows in the real window system: "session_open" from the main window opens one per
// conversation at its cascade place on the primary monitor, as the window system reports it, and
// a second open of the same conversation makes no second window.
//
//   node e2e/session-windows.mjs --build build
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  Children, appEnv, attachWindow, buildDir, inPrivateBus, freePort, outputDir, runFolder, startXvfb, testSuite, until,
} from './lib.mjs';

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-session-windows-');
    const inspector = await freePort();
    const env = appEnv(run, display, inspector);
    const app = children.spawn(path.join(build, 'bin', 'virelo-desktop'), [], { env });
    const wd = await attachWindow(children, env, inspector);
    const xdo = (args) => execFileSync('xdotool', args, { env, encoding: 'utf8' }).trim();
    const screen = xdo(['getdisplaygeometry']).split(' ').map(Number);
    // The application's visible windows of the session size, by their frame's corner.
    const sessionWindows = () =>
      xdo(['search', '--onlyvisible', '--pid', String(app.pid), ''])
        .split('\n')
        .filter(Boolean)
        .map((id) => xdo(['getwindowgeometry', '--shell', id]))
        .map((g) => Object.fromEntries(g.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)])))
        .filter((g) => g.WIDTH === 560 && g.HEIGHT === 800)
        .sort((a, b) => a.X - b.X);
    const open = (threadId) =>
      wd.exec(`return window.__VIRELO_IPC__.invoke('session_open', ${JSON.stringify({ threadId })}).then(() => 'ok', (e) => 'err ' + e)`);

    await test('the first session window opens centred on the primary monitor, the second 28 px on', async () => {
      expect((await open('thread-a')) === 'ok', 'the first open');
      await until(() => sessionWindows().length === 1, 'the first session window');
      expect((await open('thread-b')) === 'ok', 'the second open');
      await until(() => sessionWindows().length === 2, 'the second session window');
      const [first, second] = sessionWindows();
      const cx = Math.round((screen[0] - 560) / 2);
      const cy = Math.round((screen[1] - 800) / 2);
      expect(first.X === cx && first.Y === cy, `first at ${first.X},${first.Y}, not ${cx},${cy}`);
      expect(second.X === cx + 28 && second.Y === cy + 28, `second at ${second.X},${second.Y}`);
    });

    await test('opening a conversation again brings its window forward instead of a new one', async () => {
      expect((await open('thread-a')) === 'ok', 'the repeated open');
      await new Promise((r) => setTimeout(r, 1000));
      expect(sessionWindows().length === 2, `${sessionWindows().length} session windows`);
      execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'), [path.join(output, 'session-windows.png')], { env });
    });
    await wd.end();
  } catch (e) {
    failSetUp(e.stack);
  } finally {
    await children.stopAll();
  }
  finish();
}
