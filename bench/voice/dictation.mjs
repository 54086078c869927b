#!/usr/bin/env node
// Dictation's own times in the real application window, with the virtual microphone (a private
// PulseAudio daemon's pipe source, 48 kHz stereo, fed the Chinese fixture) and the fake speech
// library installed from the test backend:
//
//   node bench/voice/dictation.mjs --build build [--runs 5]
//
//   voice_start to listening, cold   the window's call to its answer with no recogniser kept
//                                    warm (the first dictation, and again after 删除 and a
//                                    new download), aim 300 ms
//   voice_start to listening, warm   the same within the 300 s the last recogniser stays, aim
//                                    100 ms
//   speech end to final text         the fixture's last sample into the microphone to the
//                                    final text: with voice_stop called then (its answer), and
//                                    left to end by itself ("voice://ended", which waits out
//                                    the pause of three seconds by design)
//
// Times are taken in the page (the call through the window's bridge) and on this machine's
// wall clock. Not run by ctest.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  Children, appEnv, argOption, attachWindow, collect, freePort, hasAutomationCommands, inPrivateBus, privateInstall, runFolder, sleep,
  startXvfb, until,
} from '../../e2e/lib.mjs';
import { unlockKeyring } from '../../e2e/agent-setup.mjs';
import { makeTls, placeAccount, startBackend } from '../../e2e/testbed.mjs';
import { chineseSpeech, publishVoice, startMicrophone } from '../../e2e/voice-setup.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const show = (name, xs, aim) =>
  console.log(`${name.padEnd(40)} median ${median(xs).toFixed(1).padStart(7)} ms   min ${Math.min(...xs).toFixed(1).padStart(7)}   max ${Math.max(...xs)
    .toFixed(1).padStart(7)}   (${xs.length} runs${aim ? `, aim ${aim}` : ''})`);

if (!inPrivateBus(import.meta.url)) await main();


async function main() {
  const argv = process.argv.slice(2);
  const build = path.resolve(argOption(argv, '--build', path.join(here, '..', '..', 'build')));
  const runs = Number(argOption(argv, '--runs', '5'));
  if (!hasAutomationCommands(build)) {
    console.error(`${build} has no automation commands: configure it with -DVIRELO_AUTOMATION_COMMANDS=ON`);
    process.exit(2);
  }
  const children = new Children();
  let status = 0;
  try {
    const speech = chineseSpeech(build, { rate: 48000, channels: 2 });
    const display = await startXvfb(children);
    const run = runFolder('virelo-bench-voice-');
    const tls = makeTls(run.root);
    const ca = fs.readFileSync(tls.ca);
    const { first } = await startBackend(children, tls, ['--platform', 'x86_64-unknown-linux-gnu']);
    await publishVoice(first, ca, build, path.join(run.root, 'published'), { texts: ['今天天气', '今天天气很好，我们去公园散步吧。'] });
    const mic = await startMicrophone(children, path.join(run.root, 'pulse'), { rate: speech.rate, channels: speech.channels });
    const { bin, dataDir } = privateInstall(build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), ...mic.env });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(run.root, 'app.log'));
    const wd = await attachWindow(children, env, inspector);

    // The page keeps the times the dictations' ends arrive; its own views no longer get events.
    await wd.exec('window.__ended = []; window.__VIRELO_IPC__.setEventSink((e) => { if (e.event === "voice://ended") window.__ended.push({ at: Date.now(), payload: e.payload }); }); return 1;');
    await wd.invoke('plugin:event|listen', { event: 'voice://ended' });
    // A command's time in the page: from the call through the bridge to its answer.
    const timed = (cmd) => wd.execAsync(
      'const done = arguments[arguments.length - 1]; const t0 = performance.now();' +
        'window.__VIRELO_IPC__.invoke(arguments[0], {}).then((v) => done({ ok: v, ms: performance.now() - t0, at: Date.now() }),' +
        ' (e) => done({ err: String(e), ms: performance.now() - t0 }));',
      [cmd],
    );
    const must = async (cmd) => {
      const r = await timed(cmd);
      if (r.err !== undefined) throw new Error(`${cmd}: ${r.err}`);
      return r;
    };
    const listening = async (want) => until(async () => (await wd.invoke('voice_status')).ok?.listening === want, `listening ${want}`, 30000, 20);
    const endedCount = () => wd.exec('return window.__ended.length');

    await must('voice_install');
    const cold = [];
    const warm = [];
    const stopped = [];
    const natural = [];
    for (let i = 0; i < runs; i++) {
      // Cold: no recogniser kept (the first, and after the component was removed and fetched again).
      if (i > 0) {
        await must('voice_remove');
        await must('voice_install');
      }
      cold.push((await must('voice_start')).ms);
      await sleep(500);
      await must('voice_cancel');
      await listening(false);
      // The cancelled session keeps its recogniser once the host is up: dictate once so it is.
      await must('voice_start');
      const endedAt = await mic.play(speech.samples);
      const stop = await must('voice_stop');
      stopped.push(stop.at - endedAt);
      if (!String(stop.ok ?? '').includes('散步')) throw new Error(`voice_stop answered ${JSON.stringify(stop.ok)}`);
      await listening(false);

      // Warm: within the 300 s the recogniser is kept.
      const start = await must('voice_start');
      warm.push(start.ms);
      const before = await endedCount();
      const spokenEnd = await mic.play(speech.samples);
      const ended = await until(async () => {
        const all = await wd.exec('return window.__ended');
        return all.length > before ? all[all.length - 1] : null;
      }, 'the dictation to end by itself', 60000, 20);
      if (ended.payload.reason !== 'done') throw new Error(`ended: ${JSON.stringify(ended.payload)}`);
      natural.push(ended.at - spokenEnd);
      await listening(false);
    }
    console.log(`voice dictation, ${runs} runs, fake speech library, 48 kHz stereo microphone`);
    show('voice_start to listening, cold', cold, '300 ms');
    show('voice_start to listening, warm', warm, '100 ms');
    show('speech end to final text, voice_stop', stopped);
    show('speech end to final text, by the pause', natural);
  } catch (e) {
    console.error(`voice bench: ${e.stack || e.message}`);
    status = 1;
  } finally {
    await children.stopAll();
  }
  process.exit(status);
}
