#!/usr/bin/env node
// End-to-end: conversations with the real agent in the real window. The engine package's agent,
// the test model service and the test backend (demo account) on loopback; a person's actions
// through the window: a turn with a command, renaming, stopping a slow turn, archiving and
// deleting from the sidebar.
//
//   node e2e/conversations.mjs --build build
//
// The closing line is "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sleep, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
  'x86_64-unknown-linux-musl', 'bin', 'codex');

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    if (!fs.existsSync(CODEX)) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-chats-');

    const model = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const modelOut = collect(model, path.join(output, 'conversations-model.log'));
    await modelOut.waitFor('"base"');
    const { base: modelBase } = JSON.parse(modelOut.text.split('\n')[0]);

    const { bin, dataDir } = privateInstall(build, run, {
      mixed_port: await freePort(),
      auto_connect: false,
      assistant: { base_url: modelBase, api_key: 'sk-e2e', model: 'gpt-6.1-sol', managed: false, opt_out: true },
    });
    fs.mkdirSync(path.join(dataDir, 'engine'));
    fs.symlinkSync(CODEX, path.join(dataDir, 'engine', 'codex'));

    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'conversations-demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];

    // The agent's sandbox refuses an agent home inside the temporary folder it is told about.
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = {
      ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', XDG_DATA_HOME: run.data, XDG_CONFIG_HOME: run.config,
      XDG_RUNTIME_DIR: run.runtime, VIRELO_MACOS_ROOT: run['macos-root'], VIRELO_AUTOMATION: '1',
      VIRELO_SERVICE_DIR: path.join(run.root, 'service'), WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
      VIRELO_API: base, TMPDIR: agentTmp,
    };
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'conversations-app.log'));
    const wd = await attachWindow(children, env, inspector);

    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const rows = () => js('return [...document.querySelectorAll(".sb-row .sb-row-name")].map((e) => e.textContent)');
    // Typed the way React sees typing: the native value setter, then an input event.
    const type = (text) =>
      js(
        'const box = document.querySelector(".composer textarea");' +
          'Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, arguments[0]);' +
          'box.dispatchEvent(new Event("input", { bubbles: true }));',
        [text],
      );
    const send = async (text) => {
      await type(text);
      await until(async () => (await js('return !document.querySelector(".send-btn").disabled')) === true, 'the send button');
      await wd.click('.send-btn');
    };
    // The row menus open from buttons that only show under the pointer; they are pressed here
    // through the page, as the pointer would.
    const rowMenu = async (name, entry) => {
      await js(
        'const row = [...document.querySelectorAll(".sb-row")].find((r) => r.querySelector(".sb-row-name")?.textContent === arguments[0]);' +
          'row.querySelector(".sb-row-more").click();',
        [name],
      );
      await js(
        'const item = [...document.querySelectorAll(".sb-menu .menu-item")].find((b) => b.textContent === arguments[0]);' +
          'item.click();',
        [entry],
      );
    };

    await until(async () => (await js('return !document.querySelector(".composer textarea")?.disabled')) === true, 'the assistant', 60000);

    await test('a turn with a command shows its steps block, the answer and the usage line', async () => {
      await send('[[exec:ls -la]] 看看这个文件夹');
      await until(() => has('.usage-line'), 'the usage line', 90000);
      const title = await textOf('.steps .steps-title');
      expect(title === '完成了 1 个步骤', `steps title: ${title}`);
      const answer = await textOf('.msg.agent .bubble');
      expect(answer?.startsWith('命令输出：'), `answer: ${answer}`);
      const usage = await textOf('.usage-line');
      expect(/^6\.1 Sol · 用时 .+ · \d\d:\d\d$/.test(usage ?? ''), `usage line: ${usage}`);
      const names = await rows();
      expect(names.length === 1, `sidebar rows: ${JSON.stringify(names)}`);
    });

    await test('renaming from the sidebar renames the conversation', async () => {
      const [first] = await rows();
      await rowMenu(first, '重命名');
      await js(
        'const field = document.querySelector(".sb-rename");' +
          'field.value = arguments[0];' +
          'field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));',
        ['笔记整理'],
      );
      await until(async () => (await rows()).includes('笔记整理'), 'the new name in the sidebar');
      expect((await textOf('.main-head .mh-name')) === '笔记整理', 'the new name in the head');
    });

    await test('a slowly streaming turn is stopped and says so', async () => {
      await wd.click('.sb-new');
      await send('[[slow]] 慢慢讲一个故事');
      await until(() => has('.stop-btn'), 'the stop button', 30000);
      await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').length > 0, 'the first words', 30000);
      await wd.click('.stop-btn');
      await until(async () => !(await has('.stop-btn')), 'the end of the turn', 30000);
      await js('document.querySelectorAll(".steps-head[aria-expanded=false]").forEach((b) => b.click())');
      await until(async () => ((await textOf('.chat-inner')) ?? '').includes('已停止'), '已停止 in the transcript', 10000);
      // The list from the agent, read again after the turn, still has the new name.
      await until(async () => (await rows()).length === 2, 'two conversations in the sidebar');
      expect((await rows()).includes('笔记整理'), `rows: ${JSON.stringify(await rows())}`);
    });

    await test('archiving one conversation and deleting another take them off the sidebar', async () => {
      await rowMenu('笔记整理', '归档');
      await until(async () => !(await rows()).includes('笔记整理'), 'the archived conversation gone');
      const [other] = await rows();
      await rowMenu(other, '删除');
      const confirm = await js('return [...document.querySelectorAll(".sb-menu .menu-item")].map((b) => b.textContent)');
      expect(confirm.includes('确认删除（找不回来）'), `menu after the first press: ${JSON.stringify(confirm)}`);
      await js('[...document.querySelectorAll(".sb-menu .menu-item")].find((b) => b.textContent === "确认删除（找不回来）").click()');
      await until(async () => (await rows()).length === 0, 'no conversation left');
      await sleep(300);
      expect((await textOf('.chat-empty-title')) === '我们要做什么？', 'the empty chat after the delete');
    });

    await wd.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
    finish();
  }
}
