#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: the assistant's engine in the real application window, driven through `invoke`
// and the page's event listener. The engine is installed from the test backend (the pinned
// agent package and this machine's Node.js), the managed profile points the endpoint at the
// test model service, and the real agent answers a turn. Everything on loopback.
//
//   node e2e/assistant-engine.mjs --build build
//
// The agent refuses to run its commands under the system temporary folder, so this run's
// folders (and the application's TMPDIR) lie in the build tree. The closing line is
// "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, buildDir, collect, descendants, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sleep, startXvfb, testSuite, until,
} from './lib.mjs';
import { agentScratch, engineBin, placeAccount, startAgentServices, unlockKeyring } from './agent-setup.mjs';

if (!inPrivateBus(import.meta.url)) await main();

// Processes running a program of the engine folder (the agent, its helpers, Node.js for the
// MCP servers), and the browser on this run's profile, whoever their parent is.
function engineProcesses(engineDir, browserDir) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${d}/exe`);
      const cmdline = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (exe.startsWith(engineDir + path.sep) || cmdline.includes(browserDir)) out.push({ pid: Number(d), exe });
    } catch {}
  }
  return out;
}

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    expect(fs.existsSync(path.join(engineBin, 'codex')), 'the engine package (scripts/setup)');
    agentScratch(build);  // the run folder, and the application's TMPDIR
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-engine-');
    const { model, modelInfo, backend, first, tls } = await startAgentServices(children, run);

    const { bin, dataDir } = privateInstall(build, run, { auto_connect: false, mixed_port: await freePort() });
    placeAccount(dataDir, first);
    const engineDir = path.join(dataDir, 'engine');
    const browserDir = path.join(dataDir, 'browser');

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home') });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    // The API key goes to the credential store: an unlocked keyring on this run's private bus
    // (it ends with the bus).
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'assistant-engine-app.log'));
    const wd = await attachWindow(children, env, inspector);
    // The workspace's own assistant store starts the agent as soon as it can and speaks to it
    // with its own request ids; this suite speaks to the agent itself, so the window leaves the
    // workspace for an empty page of the application's origin (the bridge, and nothing of ours
    // listening). The store has nothing running yet: no engine is installed.
    expect((await wd.invoke('assistant_status')).ok?.binary_error === '助手引擎尚未下载', 'no engine before the install');
    // Any unknown path serves the application again, so the page is one of its own style sheets.
    const sheet = await wd.exec('return document.querySelector("link[rel=stylesheet]")?.href ?? null');
    expect(sheet?.startsWith('virelo-app://localhost/'), `the style sheet: ${sheet}`);
    await wd.call('POST', wd.s('/url'), { url: sheet });
    await until(async () => (await wd.exec('return document.readyState === "complete" && !!window.__VIRELO_IPC__ && !document.querySelector("#root, script")')) === true,
      'the page without the application');
    await wd.exec('window.__events = []; window.__VIRELO_IPC__.setEventSink(e => window.__events.push(e));');
    for (const event of ['assistant://message', 'assistant://exit', 'assistant://config']) {
      expect((await wd.invoke('plugin:event|listen', { event })).ok > 0, `listen ${event}`);
    }
    const events = (name) => wd.exec('return window.__events.filter(e => e.event === arguments[0]).map(e => e.payload)', [name]);
    const lines = async () => (await events('assistant://message')).map((l) => JSON.parse(l));
    const send = (msg) => wd.invoke('assistant_send', { line: JSON.stringify(msg) });
    const answer = (id) => until(async () => (await lines()).find((m) => m.id === id && !m.method) ?? null, `the answer to ${id}`, 60000);

    await test('the engine installs from the test backend and the status shows it', async () => {
      const before = await wd.invoke('assistant_status');
      expect(before.ok?.binary_error === '助手引擎尚未下载', `before: ${JSON.stringify(before)}`);
      const installed = await wd.invoke('assistant_engine_install');
      expect(installed.ok === null, `install: ${JSON.stringify(installed)}`);
      const s = (await wd.invoke('assistant_status')).ok;
      expect(s.binary_version === '0.177.3' && s.binary_error === null, `version: ${s.binary_version} ${s.binary_error}`);
      expect(s.node_path === path.join(engineDir, 'node'), `node_path ${s.node_path}`);
      expect(s.mcp_playwright === true && s.mcp_imagegen === true, `MCP: ${s.mcp_playwright} ${s.mcp_imagegen}`);
      expect(!JSON.stringify(s).includes('sk-testbed-managed'), 'the key stays native');
    });

    await test('the endpoint comes from the managed profile', async () => {
      // The enrolment code stores the account and the signed profile; its "assistant" is the model service.
      const imported = await wd.invoke('import_code', { code: first.code });
      expect(imported.ok, `import_code: ${JSON.stringify(imported)}`);
      const s = await until(async () => {
        const v = (await wd.invoke('assistant_status')).ok;
        return v && v.managed && v.base_url === modelInfo.base ? v : null;
      }, 'the managed endpoint', 30000);
      expect(s.has_key && s.managed_available, `status: ${JSON.stringify(s)}`);
      expect((await events('assistant://config')).length === 1, 'one "assistant://config" event');
    });

    await test('start, lines through assistant_send, and the streamed answer as events', async () => {
      const started = await wd.invoke('assistant_start');
      expect(started.ok === null, `start: ${JSON.stringify(started)}`);
      expect((await send({ id: 1, method: 'initialize', params: { clientInfo: { name: 'virelo', version: '1.1.1' } } })).ok === null, 'send');
      const init = await answer(1);
      expect(init.result?.codexHome === path.join(dataDir, 'codex'), `initialize: ${JSON.stringify(init)}`);
      await send({ method: 'initialized' });
      await send({ id: 2, method: 'thread/start', params: {} });
      const thread = await answer(2);
      const threadId = thread.result?.thread?.id;
      expect(threadId, `thread/start: ${JSON.stringify(thread)}`);
      await send({ id: 3, method: 'turn/start', params: { threadId, input: [{ type: 'text', text: '你好，助手' }] } });
      await until(async () => (await lines()).some((m) => m.method === 'turn/completed'), 'turn/completed', 90000);
      const text = (await lines()).filter((m) => m.method === 'item/agentMessage/delta').map((m) => m.params.delta).join('');
      expect(text === '收到：你好，助手', `the streamed answer: ${text}`);
      const log = await (await fetch(`${modelInfo.root}/__log`)).text();
      const requests = log.trim().split('\n').map((l) => JSON.parse(l));
      expect(requests.length > 0 && requests.every((r) => r.headers.authorization === 'Bearer sk-testbed-managed'),
        `the agent used the managed key: ${requests.map((r) => r.headers.authorization)}`);
    });

    await test('the browser server drives the system chromium on the profile in the data folder', async () => {
      const thread = (await lines()).find((m) => m.id === 2);
      const url = `${modelInfo.root}/__state`;
      await send({ id: 4, method: 'mcpServer/tool/call',
        params: { server: 'playwright', threadId: thread.result.thread.id, tool: 'browser_navigate', arguments: { url } } });
      const called = await answer(4);
      const text = JSON.stringify(called);
      expect(called.result && !called.result.isError && text.includes(String(modelInfo.port)), `browser_navigate: ${text.slice(0, 600)}`);
      expect(fs.existsSync(path.join(browserDir, 'Local State')), 'the browser profile lies in the data folder');
      expect((fs.statSync(browserDir).mode & 0o777) === 0o700, 'the browser folder is 0700');
    });

    await test('stop sends no exit event and leaves no agent or MCP process', async () => {
      const running = await until(() => {
        const procs = engineProcesses(engineDir, browserDir);
        return procs.some((p) => p.exe.endsWith('/node')) ? procs : null;
      }, 'the MCP servers under the agent', 20000);
      expect(running.some((p) => p.exe.endsWith('/codex')), 'the agent runs');
      const stopped = await wd.invoke('assistant_stop');
      expect(stopped.ok === null, `stop: ${JSON.stringify(stopped)}`);
      await until(() => engineProcesses(engineDir, browserDir).length === 0, 'no engine process', 10000);
      await sleep(500);
      expect((await events('assistant://exit')).length === 0, 'no exit event');
      const refused = await wd.invoke('assistant_send', { line: '{}' });
      expect(refused.err === '助手未在运行', `send after stop: ${JSON.stringify(refused)}`);
    });

    await test('quitting with the agent running leaves no agent or MCP process', async () => {
      expect((await wd.invoke('assistant_start')).ok === null, 'start again');
      await send({ id: 9, method: 'initialize', params: { clientInfo: { name: 'virelo', version: '1.1.1' } } });
      await answer(9);
      await send({ method: 'initialized' });
      await send({ id: 10, method: 'thread/start', params: {} });
      await answer(10);
      await until(() => engineProcesses(engineDir, browserDir).some((p) => p.exe.endsWith('/node')), 'the MCP servers again', 20000);
      app.kill('SIGTERM');
      const ended = await Promise.race([app.exited, sleep(20000).then(() => null)]);
      expect(ended, 'the application ends after SIGTERM');
      await until(() => engineProcesses(engineDir, browserDir).length === 0, 'no engine process after quitting', 10000);
      expect(descendants(process.pid).every((p) => !['codex', 'node'].includes(p.comm) || p.pid === model.pid || p.pid === backend.pid),
        'no stray child of ours');
    });
    model.stdin.end();
    backend.stdin.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
  }
  finish();
}
