#!/usr/bin/env node
// Starts the application with a signed-in demo account in its real window under a private Xvfb
// and session bus, optionally has one conversation with the assistant (when the build carries
// the agent and a model endpoint answers), and saves a screenshot of the workspace: a look at
// the assistant's views as a person sees them.
//
//   node e2e/workspace-shot.mjs --build build [--out e2e/output/workspace.png] [--say 看看笔记] [--agent]
//
// With --agent the run has the engine package's agent and the test model service on loopback
// (scripts/setup installs both) and sends --say, by default a turn that lists the folder; the
// picture then shows its steps block unfolded, the answer and the usage line.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sendInComposer, sleep, startXvfb, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const get = (n, d) => (argv.indexOf(n) >= 0 ? argv[argv.indexOf(n) + 1] : d);
  const build = buildDir(argv);
  const out = path.resolve(get('--out', path.join(outputDir(), 'workspace.png')));
  const agent = argv.includes('--agent');
  const say = get('--say', agent ? '[[reason]] 看看这个文件夹里有什么 [[exec:ls -la]]' : null);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const children = new Children();
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-shot-');
    const settings = { mixed_port: await freePort(), auto_connect: false };
    if (agent) {
      const model = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'],
        { stdio: ['pipe', 'pipe', 'pipe'] });
      const modelOut = collect(model, out.replace(/\.png$/, '.model.log'));
      await modelOut.waitFor('"base"');
      const { base } = JSON.parse(modelOut.text.split('\n')[0]);
      settings.assistant = { base_url: base, api_key: 'sk-look', model: 'gpt-6.1-sol', managed: false, opt_out: true };
    }
    const { bin, dataDir } = privateInstall(build, run, settings);
    if (agent) {
      const codex = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
        'x86_64-unknown-linux-musl', 'bin', 'codex');
      fs.mkdirSync(path.join(dataDir, 'engine'), { recursive: true });
      fs.symlinkSync(codex, path.join(dataDir, 'engine', 'codex'));
          }
    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, out.replace(/\.png$/, '.demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_API: base });
    if (agent) {
      // The agent's sandbox refuses an agent home inside the temporary folder it is told about.
      env.TMPDIR = path.join(run.root, 'agent-tmp');
      fs.mkdirSync(env.TMPDIR);
    }
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, out.replace(/\.png$/, '.app.log'));
    const wd = await attachWindow(children, env, inspector);
    await until(async () => (await wd.exec('return !!document.querySelector(".workspace .chat")')) === true, 'the workspace', 20000);
    if (say) {
      const ready = await until(
        async () => (await wd.exec('return !document.querySelector(".composer textarea").disabled')) === true,
        'the assistant',
        60000,
      ).then(() => true, () => false);
      if (ready) {
        await sendInComposer(wd, say);
        await until(async () => (await wd.exec('return !!document.querySelector(".usage-line")')) === true, 'a finished turn', 90000)
          .catch(() => console.log('the turn did not finish'));
        // Unfolded, so the picture shows the steps too.
        await wd.exec('document.querySelector(".steps-head")?.click()');
        await sleep(800);
      } else {
        console.log('the assistant did not become ready; the screenshot shows why');
      }
    } else {
      await sleep(2000);
    }
    const shoot = (file) => {
      // The whole X screen: WebDriver's page screenshot can stall under Xvfb.
      execFileSync('import', ['-window', 'root', file], { env });
      console.log('screenshot:', file);
    };
    console.log('page text:', JSON.stringify(await wd.exec('return document.querySelector(".workspace").innerText')).slice(0, 1500));
    shoot(out);
    await wd.end();
  } finally {
    await children.stopAll();
  }
}
