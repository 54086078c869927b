#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: voice input in the real application window, tried as a new user would, with a
// virtual microphone (a private PulseAudio daemon whose default source is a pipe, 48 kHz
// stereo) and the fake speech library published as the voice component by the test backend.
// The microphone button offers the download with its size; 下载 shows progress and goes on to
// listening; the Chinese fixture played into the microphone moves the level and the fake's text
// fills the composer; three seconds of pause end it and it sends; 删除 in the settings row
// toasts; a component whose recogniser cannot be made shows its error and is offered for
// download again; a microphone pulled out while listening says so; a window that closes while
// it dictates cancels its dictation. Loopback only; screenshots go to the output folder.
//
//   node e2e/voice.mjs --build build
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, shotWindow, sleep, startXvfb, testSuite, until, windowsNamed,
} from './lib.mjs';
import { engineBin, placeAccount, startAgentServices, unlockKeyring } from './agent-setup.mjs';
import { chineseSpeech, entryBytes, publishVoice, startMicrophone } from './voice-setup.mjs';
import { fakeSpeechLibrary } from '../testbed/backend/voice.js';

// The gate's size text, as the page writes it (whole MB below 1 GiB).
const sizeText = (bytes) => (bytes >= 1024 ** 3 ? `${(bytes / 1024 ** 3).toFixed(1)} GB` : `${Math.max(1, Math.round(bytes / 1024 ** 2))} MB`);

const LISTENING = '正在听…（说完会自己停，也可以再点一下麦克风）';
const SPOKEN = '今天天气很好，我们去公园散步吧。';

if (!inPrivateBus(import.meta.url)) await main();


async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    for (const [file, what] of [[path.join(engineBin, 'codex'), 'the engine package (scripts/setup)'],
      [fakeSpeechLibrary(build), 'the fake speech library (the build)'], ['/usr/bin/pulseaudio', 'pulseaudio (scripts/setup)'],
      ['/usr/bin/espeak-ng', 'espeak-ng (scripts/setup)']]) {
      if (!fs.existsSync(file)) {
        failSetUp(`missing ${what}`);
        return;
      }
    }
    const speech = chineseSpeech(build, { rate: 48000, channels: 2 });
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-voice-');
    const { first, tls, ca } = await startAgentServices(children, run);
    const mic = await startMicrophone(children, path.join(run.root, 'pulse'), { rate: speech.rate, channels: speech.channels });
    const published = path.join(run.root, 'published');
    const fakeLog = path.join(run.root, 'fake-speech.log');
    const good = { texts: ['今天天气', SPOKEN], log: fakeLog };
    let entry = await publishVoice(first, ca, build, published, good);

    const { bin, dataDir } = privateInstall(build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    const voiceDir = path.join(dataDir, 'voice');
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, {
      VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp, ...mic.env,
    });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'voice-app.log'));
    const wd = await attachWindow(children, env, inspector);
    const shot = (name) => shotWindow(build, display, wd, path.join(output, `voice-${name}.png`)).catch((e) => console.log(`# screenshot ${name}: ${e.message}`));
    const js = (body, args = []) => wd.exec(body, args);
    const text = () => js('return document.body.innerText');
    const draft = () => js('return document.querySelector(".composer textarea")?.value ?? null');
    const listening = () => js('return document.querySelector(".cb-mic")?.getAttribute("aria-pressed") === "true"');
    const placeholder = () => js('return document.querySelector(".composer textarea")?.placeholder ?? null');
    const appLog = () => fs.readFileSync(path.join(dataDir, 'app.log'), 'utf8');
    const endings = () => [...appLog().matchAll(/voice #(\d+) ended: (\w+)/g)].map((m) => ({ serial: Number(m[1]), reason: m[2] }));
    const fakeCalls = () => (fs.existsSync(fakeLog) ? fs.readFileSync(fakeLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
    // A person's click on the button with this text.
    const clickText = async (label, scope = '') => {
      const found = await js(`const b = [...document.querySelectorAll(arguments[1] + " button")].find((e) => e.textContent.trim() === arguments[0]);
        if (!b) return false; b.id = "e2e-target"; return true;`, [label, scope]);
      if (!found) throw new Error(`no button ${label}; the window shows: ${(await text()).slice(0, 300).replace(/\s+/g, ' ')}`);
      await wd.click('#e2e-target');
      await js('document.getElementById("e2e-target")?.removeAttribute("id"); return 1;');
    };
    const clickMic = () => wd.click('.cb-mic');
    // What the page showed between two looks, kept by the page itself: the gate's lines, the
    // download's percentages, the microphone's levels and every toast.
    await js(`window.__seen = { gate: [], levels: [], toasts: [], problems: [] };
      const keep = (list, v) => { if (v && list[list.length - 1] !== v) list.push(v); };
      new MutationObserver(() => {
        const s = window.__seen;
        const gate = document.querySelector(".voice-gate");
        if (gate) keep(s.gate, gate.innerText.replace(/\\s+/g, " "));
        const micButton = document.querySelector(".cb-mic");
        const level = micButton ? Number(getComputedStyle(micButton).getPropertyValue("--level")) : 0;
        if (level > 0) keep(s.levels, level);
        for (const t of document.querySelectorAll(".toast")) keep(s.toasts, t.textContent);
      }).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      return 1;`);
    const seen = () => js('return window.__seen');
    const clearSeen = () => js('window.__seen = { gate: [], levels: [], toasts: [], problems: [] }; return 1;');

    // The assistant itself is set up as its own suites do; voice input is what is tried here.
    const installed = await wd.invoke('assistant_engine_install');
    if (installed.ok !== null) throw new Error(`engine install: ${JSON.stringify(installed)}`);
    const imported = await wd.invoke('import_code', { code: first.code });
    if (!imported.ok) throw new Error(`import_code: ${JSON.stringify(imported)}`);
    await until(async () => (await js('const b = document.querySelector(".cb-mic"); return !!b && !b.disabled')) === true,
      'the microphone button', 180000);

    await test('the microphone offers the component download with its size', async () => {
      await clickMic();
      const want = `约 ${sizeText(entryBytes(entry))}`;
      const gate = await until(async () => {
        const t = await js('return document.querySelector(".voice-gate")?.innerText ?? ""');
        return t.includes('语音输入要先下载识别组件') ? t : null;
      }, 'the voice gate', 30000);
      await shot('gate');
      expect(gate.includes(want), `gate says "${gate.replace(/\s+/g, ' ')}", not ${want}`);
      expect(!fs.existsSync(voiceDir), 'nothing installed yet');
    });

    await test('下载 shows the progress and goes on to listening', async () => {
      await clearSeen();
      await clickText('下载', '.voice-gate');
      await until(listening, 'listening', 60000, 50);
      await shot('listening');
      const s = await seen();
      const percents = s.gate.map((g) => /(\d+)%/.exec(g)?.[1]).filter(Boolean);
      console.log(`# the gate showed ${s.gate.length} states, percentages ${percents.join(' ')}`);
      expect(s.gate.some((g) => g.includes('正在下载语音组件…')), `gate lines: ${JSON.stringify(s.gate)}`);
      expect(s.gate.some((g) => /\d+%/.test(g)), `no percentage among ${JSON.stringify(s.gate)}`);
      expect((await placeholder()) === LISTENING, `placeholder: ${await placeholder()}`);
      const installed = JSON.parse(fs.readFileSync(path.join(voiceDir, 'installed.json'), 'utf8'));
      expect(installed.version === '2.0.1' && installed.files.length === 4, `installed.json: ${JSON.stringify(installed).slice(0, 200)}`);
    });

    let spokenEnd = 0;
    await test('the Chinese fixture into the microphone moves the level and the text fills the composer', async () => {
      await clearSeen();
      const ended = mic.play(speech.samples);
      await until(async () => ((await draft()) ?? '').length > 0, 'the first dictated text', 30000, 50);
      await shot('dictating');
      spokenEnd = await ended;
      const s = await seen();
      expect(s.levels.length >= 3 && Math.max(...s.levels) > 0.3, `levels: ${JSON.stringify(s.levels.slice(0, 20))}`);
      // The recogniser got the record the host fills in and 16 kHz audio.
      const create = fakeCalls().find((c) => c.call === 'create');
      expect(create && create.sample_rate === 16000 && create.feature_dim === 80 && create.use_itn === 1
        && create.decoding_method === 'greedy_search' && create.provider === 'cpu', `create: ${JSON.stringify(create)}`);
      expect(fakeCalls().some((c) => c.call === 'accept' && c.sample_rate === 16000 && c.n > 0), 'audio accepted at 16 kHz');
    });

    await test('three seconds of pause end the dictation with the whole text, and it sends', async () => {
      await until(async () => !(await listening()), 'the dictation to end by itself', 30000, 50);
      const pause = Date.now() - spokenEnd;
      console.log(`# the dictation ended ${pause} ms after the speech`);
      await shot('dictated');
      const got = await draft();
      expect(got === SPOKEN, `composer holds ${JSON.stringify(got)}`);
      // Done comes after more than two whole seconds without speech, not before.
      expect(pause >= 2000, `ended ${pause} ms after the speech`);
      expect((await placeholder()) !== LISTENING, 'the placeholder is back');
      await wd.click('.send-btn');
      await until(async () => (await js('return [...document.querySelectorAll(".msg.user .bubble")].map((b) => b.innerText)')).some((t) => t.includes(SPOKEN)),
        'the sent message', 30000);
      await until(async () => (await js('return [...document.querySelectorAll(".msg.agent .bubble")].map((b) => b.innerText)')).some((t) => t.includes(`收到：${SPOKEN}`)),
        'the answer', 90000);
      expect((await draft()) === '', 'the composer is empty after sending');
      await shot('sent');
    });

    await test('删除 in the settings row removes the component and toasts', async () => {
      await clearSeen();
      await js('window.dispatchEvent(new CustomEvent("virelo:open-settings", { detail: { page: "assistant" } })); return 1;');
      await until(async () => (await text()).includes('✓ 语音输入'), 'the installed voice row', 30000);
      await js(`const r = [...document.querySelectorAll(".set-row")].find((e) => e.innerText.includes("语音输入")); r.id = "e2e-voice-row"; return 1;`);
      await clickText('删除', '#e2e-voice-row');
      await clickText('确认删除', '#e2e-voice-row');
      await until(async () => (await seen()).toasts.some((t) => t === '语音组件已删除，下次点麦克风时会提示重新下载'), 'the toast', 30000, 50);
      await until(async () => (await text()).includes('✕ 语音输入'), 'the row to say not installed', 30000);
      await shot('removed');
      expect(!fs.existsSync(voiceDir), 'the component folder is gone');
      await js('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return 1;');
      await until(async () => !(await js('return !!document.querySelector(".settings-window")')), 'the settings to close', 10000);
    });

    await test('a component whose recogniser cannot be made shows the error, and the download is offered again', async () => {
      entry = await publishVoice(first, ca, build, published, { null: ['recognizer'], log: fakeLog });
      await clickMic();
      await until(async () => (await text()).includes('语音输入要先下载识别组件'), 'the voice gate', 30000);
      await clickText('下载', '.voice-gate');
      const problem = await until(async () => {
        const t = await js('return document.querySelector(".voice-gate.err")?.innerText ?? ""');
        return t.includes('语音组件好像坏了（') ? t : null;
      }, 'the broken component', 60000, 50);
      await shot('broken');
      expect(problem.includes('语音识别器建不起来（模型文件可能坏了），重新下载一次组件'), `problem: ${problem}`);
      expect(problem.includes('已经删掉，再点一次麦克风会重新下载'), `problem: ${problem}`);
      expect(!(await listening()), 'not listening');
      await until(() => !fs.existsSync(path.join(voiceDir, 'installed.json')), 'the broken component removed', 10000);
      // The good component again, from the gate the next click offers.
      entry = await publishVoice(first, ca, build, published, good);
      await clickText('知道了');
      await clickMic();
      await until(async () => (await text()).includes('语音输入要先下载识别组件'), 'the gate again', 30000);
      await shot('gate-again');
      await clickText('下载', '.voice-gate');
      await until(listening, 'listening on the good component', 60000, 50);
    });

    await test('a microphone pulled out while listening says so and the dictation stops', async () => {
      mic.unplug();
      const problem = await until(async () => {
        const t = await js('return document.querySelector(".voice-gate.err")?.innerText ?? ""');
        return t.includes('没找到麦克风（拔掉了？）') ? t : null;
      }, 'the microphone error', 30000, 50);
      await until(async () => !(await listening()), 'the dictation to stop', 30000, 50);
      await shot('unplugged');
      const last = await until(() => endings().at(-1), 'the logged end', 10000);
      expect(last.reason === 'stopped', `ended: ${JSON.stringify(last)}`);
      expect(problem.includes('语音输入用不了'), `problem: ${problem}`);
      const status = (await wd.invoke('voice_status')).ok;
      expect(status && status.listening === false && status.installed, `status: ${JSON.stringify(status)}`);
      await clickText('知道了');
      await mic.replug();
    });

    await test('a window that closes while it dictates cancels its dictation (the window-event path)', async () => {
      // Session windows are not opened by the application yet: the test-only command opens a
      // window with a session label on the same page, and the dictation starts in it.
      const label = 'session-voicee2e';
      const opened = await wd.invoke('automation_open_window', { label, page: 'index.html' });
      expect(opened.ok === null, `open: ${JSON.stringify(opened)}`);
      await until(() => windowsNamed(display, label, true).length === 1, 'the session window', 30000);
      const main = await wd.call('GET', wd.s('/window'));
      const handles = await until(async () => {
        const h = await wd.call('GET', wd.s('/window/handles'));
        return h.length >= 2 ? h : null;
      }, 'the session window under WebDriver', 30000);
      const other = handles.find((h) => h !== main);
      await wd.call('POST', wd.s('/window'), { handle: other });
      await until(async () => (await js('return document.readyState')) === 'complete' && (await js('return !!window.__VIRELO_IPC__')),
        'the session window page', 30000);
      const before = fakeCalls().length;
      const started = await wd.invoke('voice_start');
      expect(typeof started.ok === 'number', `voice_start: ${JSON.stringify(started)}`);
      await shot('session-window');
      await wd.call('POST', wd.s('/window'), { handle: main });
      await until(async () => (await wd.invoke('voice_status')).ok?.listening === true, 'listening for the session window', 10000);
      // The main window's composer does not follow a dictation it did not start.
      const mainDraft = await draft();
      // Twenty seconds of speech: a dictation left alone would not end for a long while.
      void mic.play(Buffer.concat([speech.samples, speech.samples, speech.samples]));
      await sleep(1500);
      const stoppedBefore = (appLog().match(/voice session ended \(Stopped\)/g) ?? []).length;
      execFileSync(path.join(build, 'tools', 'virelo-e2e-wm-close'), [windowsNamed(display, label)[0]], { env });
      await until(() => windowsNamed(display, label).length === 0, 'the session window to close', 30000);
      await until(async () => (await wd.invoke('voice_status')).ok?.listening === false, 'the dictation cancelled', 20000);
      await shot('window-closed');
      // It ended by its stop flag, and silently: a cancel sends no "voice://ended" (logged as "voice #N ended").
      await until(() => (appLog().match(/voice session ended \(Stopped\)/g) ?? []).length > stoppedBefore, 'the session to end', 10000);
      await sleep(1000);
      expect(!endings().some((e) => e.serial === started.ok), `the cancelled dictation reported an end: ${JSON.stringify(endings())}`);
      expect((await draft()) === mainDraft, 'the main composer is untouched');
      expect(!(await listening()), 'the main window never listened');
      // The host stays warm for the next dictation: no recogniser destroyed.
      const after = fakeCalls().slice(before);
      expect(!after.some((c) => c.call === 'destroy_recognizer'), `fake calls after the start: ${JSON.stringify(after.map((c) => c.call))}`);
    });
  } catch (e) {
    failSetUp(e.stack || e.message);
  } finally {
    await children.stopAll();
  }
  finish();
}
