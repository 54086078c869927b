#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: scheduled tasks in the real window with the real agent and the test model
// service. The model proposes a task through schedule_task, the card creates it, the task runs
// on time with the stand-in caffeinate held around it, the wake-up switch installs the service
// through the stand-in administrator prompt and the stand-in pmset records the wake-up, quitting
// cancels it, and after a restart the card and the run read as they ended.
//
//   node e2e/tasks.mjs --build build
//
// The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, endApp, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sendInComposer, sleep, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
  'x86_64-unknown-linux-musl', 'bin', 'codex');

const pad = (n) => String(n).padStart(2, '0');
const localText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;

// Our stand-in caffeinate children that watch `pid`.
function caffeinates(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      continue;
    }
    if (argv[0]?.endsWith('/usr/bin/caffeinate') && argv.slice(1).join(' ') === `-i -s -w ${pid}`) out.push(Number(name));
  }
  return out;
}

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  let wd = null;
  let app = null;
  let run = null;
  try {
    if (!fs.existsSync(CODEX)) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    const display = await startXvfb(children);
    run = runFolder('virelo-e2e-tasks-');

    const model = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const modelOut = collect(model, path.join(output, 'tasks-model.log'));
    await modelOut.waitFor('"base"');
    const { base: modelBase, root: modelRoot } = JSON.parse(modelOut.text.split('\n')[0]);
    const script = (spec) =>
      fetch(`${modelRoot}/__scripts?append=1`, { method: 'POST', body: JSON.stringify(spec) }).then((r) => {
        if (!r.ok) throw new Error(`scripts refused: ${r.status}`);
      });

    const { bin, dataDir } = privateInstall(build, run, {
      mixed_port: await freePort(),
      auto_connect: false,
      autostart: true,
      assistant: { base_url: modelBase, api_key: 'sk-e2e', model: 'gpt-6.1-sol', managed: false, opt_out: true },
    });
    fs.mkdirSync(path.join(dataDir, 'engine'));
    fs.symlinkSync(CODEX, path.join(dataDir, 'engine', 'codex'));
    // Launchd jobs of this stand-in root end with this process, even when its teardown never runs.
    fs.writeFileSync(path.join(run['macos-root'], 'var', 'standin', 'owner.json'), JSON.stringify({ pid: process.pid, start: 0 }));

    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'tasks-demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];

    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_API: base, TMPDIR: agentTmp });
    const launch = async (tag) => {
      app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
      collect(app, path.join(output, `tasks-app-${tag}.log`));
      wd = await attachWindow(children, env, inspector);
      // The composer must be there first: before the page has drawn it, "not disabled" holds too.
      await until(async () => (await wd.exec('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 90000);
    };
    const quit = async () => {
      await endApp(app, wd, inspector);
    };
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const send = (text) => sendInComposer(wd, text);
    const clickText = async (css, label) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);' +
          'if (!el) return false; el.id = "e2e-target"; return true;',
        [css, label],
      );
      if (!found) throw new Error(`no ${css} reading ${label}`);
      await wd.click('#e2e-target');
      await js('document.getElementById("e2e-target")?.removeAttribute("id"); return 1;');
    };
    const taskFile = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'assistant-tasks.json'), 'utf8'));
    const pmset = () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(run['macos-root'], 'var', 'standin', 'pmset.json'), 'utf8')).events ?? [];
      } catch {
        return [];
      }
    };
    // Asks the model to call schedule_task in the open conversation with these arguments.
    // The turn is let finish first, so the transcript no longer moves under the pointer.
    const propose = async (args, words) => {
      await script({ '/v1/responses': [{ turn: { call: { name: 'schedule_task', arguments: args } } }] });
      await send(words);
      await until(async () => !(await has('.stop-btn')), 'the turn with the tool call to end', 90000);
    };
    const toastText = () => textOf('.toast');

    await launch('first');
    // A first message opens the conversation (and takes the title request), so the scripted
    // call below is the agent's own turn.
    await send('你好');
    await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').startsWith('收到：'), 'the first answer', 90000);

    // A once task at the start of a minute at least a minute ahead.
    const due = new Date(Math.ceil((Date.now() + 75_000) / 60_000) * 60_000);
    const onceName = '一分钟后提醒';
    await test('the model calls schedule_task and the card shows', async () => {
      await propose(
        { action: 'create', name: onceName, prompt: '说一句到点了', mode: 'new', schedule: { type: 'once', at: localText(due) } },
        '一分钟后提醒我一下',
      );
      await until(() => has('.task-card .task-card-confirm'), 'the task card', 90000);
      expect((await textOf('.task-card .task-card-name')) === onceName, `card name: ${await textOf('.task-card .task-card-name')}`);
      expect(((await textOf('.task-card .task-card-head')) ?? '').includes('新的定时任务'), 'the card is a new task');
    });

    await test('创建 makes the task', async () => {
      await wd.click('.task-card .task-card-confirm');
      await until(async () => ((await textOf('.task-card .task-card-head')) ?? '').includes('已创建'), 'the card to read 已创建');
      await until(async () => (await js('return [...document.querySelectorAll(".sb-task-row .sb-task-name")].map((e) => e.textContent)')).includes(onceName), 'the task in the sidebar');
      await until(() => taskFile().tasks.some((t) => t.name === onceName), 'the task in assistant-tasks.json');
      const task = taskFile().tasks.find((t) => t.name === onceName);
      expect(task.nextRunAt === due.getTime(), `next run ${task.nextRunAt}, wanted ${due.getTime()}`);
    });

    await test('the once task runs on time with caffeinate held around it, then 有新结果', async () => {
      // Due within three minutes: the keep-awake child is there before the run.
      await until(() => caffeinates(app.pid).length === 1, 'the stand-in caffeinate watching the app', 30000, 200);
      await until(() => {
        const t = taskFile().tasks.find((x) => x.name === onceName);
        return t.runs.length > 0 ? t : null;
      }, 'the run to start', due.getTime() - Date.now() + 60000, 250);
      const started = taskFile().tasks.find((x) => x.name === onceName).runs[0];
      expect(started.at >= due.getTime() && started.at - due.getTime() < 25000, `started ${started.at - due.getTime()} ms after its time`);
      expect(started.trigger === 'schedule', `trigger ${started.trigger}`);
      const ended = await until(() => {
        const r = taskFile().tasks.find((x) => x.name === onceName).runs[0];
        return r.endedAt !== null ? r : null;
      }, 'the run to end', 120000, 250);
      expect(ended.status === 'done', `run status ${ended.status}: ${ended.note}`);
      await until(() => caffeinates(app.pid).length === 0, 'caffeinate released after the run', 30000, 200);
      await until(async () => (await textOf('.sb-task-row.fresh .sb-task-tag')) === '新结果', 'the sidebar to show 新结果', 30000);
      expect((await js('return document.querySelector(".sb-task-row.fresh")?.title')) === `${onceName} · 做完了，点开看结果`, 'the row title');
    });

    await test('睡眠时叫醒电脑 installs the service and pmset records a wake 90 s before a later task', async () => {
      const later = new Date(Date.now() + 2 * 3_600_000);
      const hhmm = `${pad(later.getHours())}:${pad(later.getMinutes())}`;
      // Still in the first conversation: the run opened one of its own beside it.
      await propose({ action: 'create', name: '晚点汇总', prompt: '汇总一下', mode: 'new', schedule: { type: 'daily', times: [hhmm] } }, '每天这个点帮我汇总');
      await until(async () => (await js('return document.querySelectorAll(".task-card .task-card-confirm").length')) === 1, 'the second card', 90000);
      await wd.click('.task-card .task-card-confirm');
      await until(() => taskFile().tasks.some((t) => t.name === '晚点汇总'), 'the second task saved', 15000).catch(async (e) => {
        throw new Error(`${e.message}; toast: ${await toastText()}; transcript end: ${((await textOf('.chat-inner')) ?? '').slice(-400)}`);
      });
      const nextRunAt = taskFile().tasks.find((t) => t.name === '晚点汇总').nextRunAt;

      await wd.click('button.icon-btn[title="设置"]');
      await until(() => has('.settings-window'), 'the settings window');
      await wd.click('.settings-nav-item[data-page="tasks"]');
      await until(() => has('.task-wake-install'), 'the install button of the wake-up row', 30000);
      await wd.click('.task-wake-install');
      await until(() => pmset().some((e) => e.type === 'wake' && e.owner === 'Virelo'), 'a wake-up in the stand-in pmset', 90000, 250);
      const wake = pmset().find((e) => e.type === 'wake');
      expect(wake.epoch === Math.floor((nextRunAt - 90_000) / 1000), `wake at ${wake.epoch}, task at ${nextRunAt / 1000}`);
      await until(async () => ((await textOf('.task-wake-desc')) ?? '').includes('叫醒电脑（比任务早一分半）'), 'the row to name the wake-up', 30000);
    });

    await test('quitting cancels the wake-up', async () => {
      await quit();
      expect(pmset().filter((e) => e.type === 'wake').length === 0, `pmset still holds ${JSON.stringify(pmset())}`);
      expect(caffeinates(app.pid).length === 0, 'no caffeinate left');
    });

    await test('after a restart the card reads 已创建 and the run reads as it ended', async () => {
      await launch('second');
      const first = taskFile().tasks.find((t) => t.name === onceName);
      expect(first.runs[0].status === 'done', `stored run: ${JSON.stringify(first.runs[0])}`);
      await until(async () => (await js('return document.querySelectorAll(".sb-row .sb-row-name").length')) >= 2, 'the conversations');
      // The conversation with the cards is the oldest one with our first message.
      const names = await js('return [...document.querySelectorAll(".sb-row .sb-row-name")].map((e) => e.textContent)');
      let found = false;
      for (const name of names) {
        await clickText('.sb-row .sb-row-name', name);
        await sleep(1500);
        if (await has('.task-card')) {
          found = true;
          break;
        }
      }
      expect(found, `no conversation shows a task card: ${JSON.stringify(names)}`);
      await until(async () => ((await textOf('.task-card .task-card-head')) ?? '').includes('已创建'), 'the restored card to read 已创建', 30000);
      // Its unseen result opens first (the run's conversation, with the run chip); then the row
      // opens the detail.
      await clickText('.sb-task-row .sb-task-name', onceName);
      await until(async () => ((await textOf('.run-chip')) ?? '').startsWith(`定时任务「${onceName}」`), 'the run chip of the result', 30000);
      await until(async () => !(await has('.sb-task-row.fresh')), 'the result seen');
      await clickText('.sb-task-row .sb-task-name', onceName);
      await until(() => has('.task-detail .task-run'), 'the detail with its run', 15000);
      const runText = (await textOf('.task-detail .task-run')) ?? '';
      expect(runText.includes('完成'), `the run reads: ${runText}`);
    });
  } catch (e) {
    failSetUp(e instanceof Error ? e.stack ?? e.message : String(e));
  } finally {
    // Leave no root service on the fixed port for the next suite.
    if (wd) await wd.invoke('uninstall_service').catch(() => null);
    if (run) {
      try {
        execFileSync(path.join(run['macos-root'], 'bin', 'launchctl'), ['bootout', 'system/com.virelo.service'],
          { env: { ...process.env, VIRELO_MACOS_ROOT: run['macos-root'] }, stdio: 'ignore', timeout: 20000 });
      } catch {
        // nothing loaded
      }
    }
    await wd?.end().catch(() => {});
    app?.kill('SIGTERM');
    await children.stopAll?.();
    finish();
  }
}

if (!inPrivateBus(import.meta.url)) await main();
