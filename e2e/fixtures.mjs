// What the produced-files suite and benchmark share: files made when they run (so that nothing
// binary is kept in the tree), and the application started with the real agent against the test
// model service and the demo backend, in a home of its own.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { appEnv, attachWindow, collect, freePort, privateInstall, sendInComposer, until } from './lib.mjs';
import { engineBin } from './agent-setup.mjs';

export { bandsPng as png } from '../testbed/model/lib/png.js';

const here = path.dirname(fileURLToPath(import.meta.url));

/** A one-page PDF with a title and a coloured box, its cross-reference table counted out. */
export function pdf(title) {
  const stream = `0.20 0.45 0.85 rg 72 560 468 160 re f BT /F1 36 Tf 0 0 0 rg 72 480 Td (${title}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/**
 * The application of `build` installed in `run`, with the test model service, the demo backend's
 * profile and the agent's engine, started on `display` with its assistant ready. `logs` is the
 * folder and `tag` the prefix of the children's logs.
 * Returns {app, wd, dataDir, modelInfo, standinState, env, bin, inspector}.
 */
export async function startWithAgent(children, build, run, display, { logs, tag }) {
  const model = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const modelOut = collect(model, path.join(logs, `${tag}-model.log`));
  await modelOut.waitFor('"base"');
  const modelInfo = JSON.parse(modelOut.text.split('\n')[0]);
  const { bin, dataDir } = privateInstall(build, run, {
    mixed_port: await freePort(),
    auto_connect: false,
    assistant: { base_url: modelInfo.base, api_key: 'sk-e2e', model: 'gpt-6.1-sol', managed: false, opt_out: true },
  });
  fs.mkdirSync(path.join(dataDir, 'engine'));
  fs.symlinkSync(path.join(engineBin, 'codex'), path.join(dataDir, 'engine', 'codex'));
  const standinState = path.join(run['macos-root'], 'var', 'standin');
  fs.mkdirSync(standinState, { recursive: true });
  const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin'],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const demoOut = collect(demo, path.join(logs, `${tag}-demo.log`));
  await demoOut.waitFor('\nready');
  const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
  const home = path.join(run.root, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  // The agent refuses a TMPDIR inside the system's temporary folder it is told about.
  const agentTmp = path.join(run.root, 'agent-tmp');
  fs.mkdirSync(agentTmp);
  const inspector = await freePort();
  const env = appEnv(run, display, inspector, { VIRELO_API: base, HOME: home, TMPDIR: agentTmp });
  const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
  collect(app, path.join(logs, `${tag}-app.log`));
  const wd = await attachWindow(children, env, inspector);
  await until(async () => (await wd.exec('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
    'the assistant', 90000);
  return { app, wd, dataDir, modelInfo, standinState, env, bin, inspector };
}

/** Opens a conversation with a first message and waits for its answer and the turn's end. */
export async function openChat(wd) {
  await sendInComposer(wd, '你好');
  await until(async () => !(await wd.exec('return !!document.querySelector(".stop-btn")')) &&
    ((await wd.exec('return document.querySelector(".msg.agent .bubble")?.textContent ?? ""')) ?? '').startsWith('收到：'), 'the first answer', 90000);
}
