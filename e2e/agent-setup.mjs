// The assistant's surroundings shared by the suites and benchmarks that run the real agent:
// the test model service, the test backend over TLS offering the pinned agent package as its
// engine component and pointing its managed profile at the model service, and an account
// placed in the data folder as an enrolment leaves it. Everything on loopback.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { firstLine, makeTls, placeAccount, postTls, startBackend } from './testbed.mjs';

export { firstLine, makeTls, placeAccount, postTls };

const here = path.dirname(fileURLToPath(import.meta.url));

// The programs of the pinned agent package (installed by scripts/setup).
export const engineBin = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
  'x86_64-unknown-linux-musl', 'bin');

export const enginePlatform = () =>
  `${process.arch === 'x64' ? 'x86_64' : process.arch === 'arm64' ? 'aarch64' : process.arch}-unknown-linux-gnu`;

// This process's temporary folder (TMPDIR, where the run folders go too) for a suite that runs
// the real agent, which refuses a home or TMPDIR inside the system's temporary folder: a fresh
// folder of its own under build/agent-scratch, so suites side by side never clear each other's
// files, removed with what the agent's helpers left there when the suite passes.
export function agentScratch(build) {
  const parent = path.join(build, 'agent-scratch');
  fs.mkdirSync(parent, { recursive: true });
  const scratch = fs.mkdtempSync(path.join(parent, 'run-'));
  process.env.TMPDIR = scratch;
  process.on('exit', (code) => {
    if (code === 0) fs.rmSync(scratch, { recursive: true, force: true });
  });
  return scratch;
}

// The model service and the test backend (with its engine component), started as children.
// Returns {model, modelInfo, backend, first (the backend's first line), tls, ca}.
export async function startAgentServices(children, run, { modelLog } = {}) {
  const tls = makeTls(run.root);
  const ca = fs.readFileSync(tls.ca);
  const modelArgs = [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'];
  if (modelLog) modelArgs.push('--log', modelLog);
  const model = children.spawn(process.execPath, modelArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
  const modelInfo = await firstLine(model);
  const platform = enginePlatform();
  const { backend, first } = await startBackend(children, tls, ['--platform', platform, '--model-base', modelInfo.base]);
  await postTls(first.base, '/__components', {
    engine: {
      version: '0.177.3',
      platform,
      files: [
        { name: 'codex', path: path.join(engineBin, 'codex') },
        { name: 'codex-code-mode-host', path: path.join(engineBin, 'codex-code-mode-host') },
        { name: 'node', path: fs.realpathSync(process.execPath) },
      ],
    },
  }, ca);
  return { model, modelInfo, backend, first, tls, ca };
}

// The credential store the API key goes to: an unlocked keyring on this run's private bus (it
// ends with the bus). gnome-keyring-daemon returns before its daemon owns the Secret Service's
// name on the bus; an application asking meanwhile has the bus start a second, locked keyring,
// whose password prompt then waits on the display for ever. So this returns only once the name
// is owned and the default collection is unlocked.
export function unlockKeyring(env, ms = 60000) {
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'virelo-test', env, stdio: ['pipe', 'ignore', 'ignore'] });
  const ask = (dest, object, ...call) => execFileSync('dbus-send', ['--session', '--print-reply=literal', `--dest=${dest}`, object, ...call],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 10000 });
  // The name first: asking the Secret Service itself before it is owned would start that second keyring.
  const owned = () => /boolean true/.test(ask('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.secrets'));
  const unlocked = () => /boolean false/.test(ask('org.freedesktop.secrets', '/org/freedesktop/secrets/aliases/default',
    'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked'));
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      if (owned() && unlocked()) return;
    } catch {}
    if (Date.now() > deadline) throw new Error('the keyring did not come up unlocked on the session bus');
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
  }
}

// Scripts the model service's next answers ({path: [script, …]}); `append` keeps the queue.
export async function scriptModel(modelInfo, scripts, append = false) {
  const r = await fetch(`${modelInfo.root}/__scripts${append ? '?append=1' : ''}`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(scripts),
  });
  if (!r.ok) throw new Error(`scripts: ${r.status}`);
}
