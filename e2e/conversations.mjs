#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: conversations with the real agent in the real window, tried as a new user would.
// The engine comes from the test backend through `assistant_engine_install`, the endpoint from
// the backend's managed profile (an enrolment code), the answers from the test model service.
// Through the window: a command in mode 先问我 approved on its card, with its steps block, answer,
// usage line and automatic title; renaming, a slow turn stopped and another steered, archiving
// and deleting from the sidebar; and, after the application restarts, a conversation reopened
// with its usage. Screenshots go to e2e/output.
//
//   node e2e/conversations.mjs --build build
//
// The closing line is "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sendInComposer, sleep, startXvfb, testSuite, until,
} from './lib.mjs';
import { engineBin, placeAccount, startAgentServices, unlockKeyring } from './agent-setup.mjs';
import { titleAnswer } from '../testbed/model/lib/turns.js';


if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-chats-');
    const { modelInfo, first, tls } = await startAgentServices(children, run, { modelLog: path.join(output, 'conversations-model.log') });
    const modelLog = async () =>
      (await (await fetch(`${modelInfo.root}/__log`)).text()).trim().split('\n').filter(Boolean).map((l) => {
        const r = JSON.parse(l);
        try {
          r.body = JSON.parse(r.body);
        } catch {}
        return r;
      });

    const { bin, dataDir } = privateInstall(build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);

    // The agent's sandbox refuses an agent home inside the temporary folder it is told about.
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);

    let app;
    let wd;
    let launches = 0;
    const launch = async () => {
      launches += 1;
      app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
      collect(app, path.join(output, `conversations-app-${launches}.log`));
      wd = await attachWindow(children, env, inspector);
    };
    const shot = (name) => wd.screenshot(path.join(output, `conversations-${name}.png`)).catch((e) => console.log(`# screenshot ${name}: ${e.message}`));
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const rows = () => js('return [...document.querySelectorAll(".sb-row .sb-row-name")].map((e) => e.textContent)');
    const send = (text) => sendInComposer(wd, text);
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

    const ready = () =>
      until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 90000);
    const bubbles = (css) => js('return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)', [css]);
    const expandSteps = () => js('document.querySelectorAll(".steps-head[aria-expanded=false]").forEach((b) => b.click())');

    await launch();

    await test('the engine installs and the managed endpoint starts the assistant in the window', async () => {
      const installed = await wd.invoke('assistant_engine_install');
      expect(installed.ok === null, `install: ${JSON.stringify(installed)}`);
      const imported = await wd.invoke('import_code', { code: first.code });
      expect(imported.ok, `import_code: ${JSON.stringify(imported)}`);
      await ready();
      await shot('ready');
      const s = (await wd.invoke('assistant_status')).ok;
      expect(s.managed && s.base_url === modelInfo.base, `status: ${s.managed} ${s.base_url}`);
      // A file the command below lists, in the folder a new conversation works in.
      fs.mkdirSync(s.default_cwd, { recursive: true });
      fs.writeFileSync(path.join(s.default_cwd, 'notes.md'), '# 笔记\n');
    });

    await test('in mode 先问我 a command waits for its card, and 允许 runs it to the answer and usage line', async () => {
      await wd.click('.mode-pill');
      await js('[...document.querySelectorAll(".menu .menu-item")].find((b) => b.querySelector(".menu-item-label")?.textContent.startsWith("先问我")).click()');
      expect((await textOf('.mode-pill .pill-label')) === '先问我', `mode: ${await textOf('.mode-pill .pill-label')}`);
      await send('[[ask:ls]] 看看这个文件夹');
      await until(() => has('.ask-card'), 'the approval card', 90000);
      const title = await textOf('.ask-card .ask-title');
      expect(title?.includes('助手想查看文件夹，允许吗？'), `card: ${title} (${await textOf('.ask-card')})`);
      await shot('approval');
      await js('[...document.querySelectorAll(".ask-card .ask-buttons button")].find((b) => b.textContent === "允许").click()');
      await until(() => has('.usage-line'), 'the usage line', 90000);
      expect(!(await has('.ask-card')), 'the card is gone');
      const steps = await textOf('.steps .steps-title');
      expect(steps === '完成了 1 个步骤', `steps title: ${steps}`);
      const answer = await textOf('.msg.agent .bubble');
      expect(answer?.startsWith('命令输出：') && answer.includes('notes.md'), `answer: ${answer}`);
      const usage = await textOf('.usage-line');
      expect(/^6\.1 Sol · 用时 .+ · \d\d:\d\d$/.test(usage ?? ''), `usage line: ${usage}`);
      const credits = await js('return [...document.querySelectorAll(".usage-line span")].map((e) => e.title).join("\\n")');
      expect(/本轮消耗 \d+\.\d\d 积分（约 ¥[\d.]+）/.test(credits) && /2 次模型请求/.test(credits), `usage tooltip: ${credits}`);
      // The agent ran it and sent its output back: the model's second request carries it.
      const outputs = (await modelLog()).filter((r) => r.path.endsWith('/responses') && r.body?.stream === true)
        .flatMap((r) => r.body.input ?? []).filter((i) => i.type === 'function_call_output');
      expect(outputs.some((o) => JSON.stringify(o.output).includes('notes.md')), 'the output went back to the model');
      await expandSteps();
      await shot('answer');
    });

    await test('the automatic title arrives in the sidebar and the head', async () => {
      const asked = await until(async () => (await modelLog()).find((r) => r.path.endsWith('/responses') && r.body?.stream !== true && r.status === 200),
        'the title request', 30000);
      const expected = titleAnswer(asked.body).output[0].content[0].text.trim();
      await until(async () => (await rows()).includes(expected), `the title ${expected} in the sidebar`, 30000);
      expect((await textOf('.main-head .mh-name')) === expected, `head: ${await textOf('.main-head .mh-name')}`);
    });

    await test('renaming from the sidebar renames the conversation', async () => {
      const [name] = await rows();
      await rowMenu(name, '重命名');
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
      await expandSteps();
      await until(async () => ((await textOf('.chat-inner')) ?? '').includes('已停止'), '已停止 in the transcript', 10000);
      await shot('stopped');
      // The list from the agent, read again after the turn, still has the new name.
      await until(async () => (await rows()).length === 2, 'two conversations in the sidebar', 30000);
      expect((await rows()).includes('笔记整理'), `rows: ${JSON.stringify(await rows())}`);
    });

    await test('a message sent while a slow turn streams steers it: one turn answers both', async () => {
      await wd.click('.sb-new');
      await send('[[slow]] 讲讲今天的安排');
      await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').length > 0, 'the first words', 30000);
      expect(await has('.stop-btn'), 'the turn runs');
      await send('补充：只说上午');
      await until(async () => (await expandSteps(), (await bubbles('.msg.agent .bubble')).some((t) => t.startsWith('收到：补充：只说上午'))),
        'the answer to the steer', 60000);
      await until(async () => !(await has('.stop-btn')), 'the end of the turn', 30000);
      await expandSteps();
      const agent = await bubbles('.msg.agent .bubble');
      // The agent takes the new message in at once: the first answer ends where it was.
      expect(agent.length === 2 && agent[0].trim() !== '' && '收到：讲讲今天的安排'.startsWith(agent[0].trim()), `answers: ${JSON.stringify(agent)}`);
      // One turn: a single usage line for both messages, and no stop note.
      expect((await js('return document.querySelectorAll(".usage-line").length')) === 1, 'one usage line');
      expect(!((await textOf('.chat-inner')) ?? '').includes('已停止'), 'not stopped');
      const users = await bubbles('.msg.user .bubble');
      expect(users.length === 2, `user messages: ${JSON.stringify(users)}`);
      await shot('steered');
      await until(async () => (await rows()).length === 3, 'three conversations in the sidebar', 30000);
    });

    let kept = null;
    await test('archiving one conversation and deleting another take them off the sidebar', async () => {
      const names = await rows();
      await rowMenu('笔记整理', '归档');
      await until(async () => !(await rows()).includes('笔记整理'), 'the archived conversation gone');
      // The stopped one goes; the steered one (the newest, listed first) stays for the restart.
      const [steered, stopped] = await rows();
      await rowMenu(stopped, '删除');
      const confirm = await js('return [...document.querySelectorAll(".sb-menu .menu-item")].map((b) => b.textContent)');
      expect(confirm.includes('确认删除（找不回来）'), `menu after the first press: ${JSON.stringify(confirm)}`);
      await js('[...document.querySelectorAll(".sb-menu .menu-item")].find((b) => b.textContent === "确认删除（找不回来）").click()');
      await until(async () => JSON.stringify(await rows()) === JSON.stringify([steered]), `only ${steered} left (of ${JSON.stringify(names)})`);
      kept = steered;
    });

    await test('after a restart the conversation reopens from the agent with its usage', async () => {
      expect(kept, 'a conversation was kept');
      await wd.end();
      app.kill('SIGTERM');
      const ended = await Promise.race([app.exited, sleep(20000).then(() => null)]);
      expect(ended, 'the application ends after SIGTERM');
      await launch();
      await ready();
      await until(async () => (await rows()).includes(kept), 'the kept conversation in the sidebar', 30000);
      await js(
        'const row = [...document.querySelectorAll(".sb-row")].find((r) => r.querySelector(".sb-row-name")?.textContent === arguments[0]);' +
          'row.querySelector(".sb-row-title").click();',
        [kept],
      );
      await until(async () => (await expandSteps(), (await bubbles('.msg.agent .bubble')).some((t) => t.startsWith('收到：补充：只说上午'))),
        'the answers read back', 30000);
      const users = await bubbles('.msg.user .bubble');
      expect(users.some((t) => t.includes('讲讲今天的安排')) && users.some((t) => t.includes('补充：只说上午')), `user messages: ${JSON.stringify(users)}`);
      await until(() => has('.usage-line'), 'the usage line read back', 10000);
      const credits = await js('return [...document.querySelectorAll(".usage-line span")].map((e) => e.title).join("\\n")');
      expect(/积分/.test(credits), `usage tooltip: ${credits}`);
      await shot('reopened');
    });

    await wd.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
    finish();
  }
}
