#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: remote control in the real window with the real agent, the test model service and
// the test backend, whose relay double carries the desktop's link and drives test phones, tried
// as a new user would. The sidebar's phone button switches 手机远程 on and shows the pairing QR
// code, which zbarimg reads off a screenshot of the display; the test phone scans that text and
// both sides show one six-digit code; 数字一样，允许 pairs it and the head's pill reads
// "测试手机 已连接". The phone then lists and opens conversations, sends a message the agent
// answers, gets the pushes, fetches a file the answer links and a kept version of it, and answers an approval. One stand-in
// caffeinate keeps the computer awake; a restart keeps the pairing; 移除 sends the phone bye and
// its next hs1 gets "unpaired"; a refused phone leaves "这次配对没有通过"; a relay that refuses the
// link shows "暂时连不上中继（…），会自动重试". Screenshots of the whole display go to e2e/output.
//
//   node e2e/remote.mjs --build build
//
// The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, endApp, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sleep, startXvfb,
  testSuite, until,
} from './lib.mjs';
import { agentScratch, engineBin, placeAccount, startAgentServices, unlockKeyring } from './agent-setup.mjs';
import { requestTls } from './testbed.mjs';

const PHONE = '测试手机';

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
    try {
      execFileSync('zbarimg', ['--version'], { stdio: 'ignore' });
    } catch {
      failSetUp('zbarimg is not installed (zbar-tools, scripts/setup)');
      return;
    }
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-remote-');
    const { first, tls, ca } = await startAgentServices(children, run, { modelLog: path.join(output, 'remote-model.log') });
    const { bin, dataDir } = privateInstall(build, run, { mixed_port: await freePort(), auto_connect: false });
    placeAccount(dataDir, first);
    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(run.root, 'home'), TMPDIR: agentTmp });
    fs.mkdirSync(env.HOME, { mode: 0o700 });
    unlockKeyring(env);

    // The relay double's controls, on the test backend's port.
    const control = async (method, p, body) => {
      const r = await requestTls(first.base, p, { method, body, ca });
      const text = r.body.toString('utf8');
      if (r.status !== 200) throw new Error(`${p}: ${r.status} ${text}`);
      return text ? JSON.parse(text) : null;
    };
    const phoneOp = (op, phone, body = {}) => control('POST', '/__relay/phone', { op, phone, ...body });
    const relayLog = async () =>
      (await requestTls(first.base, '/__relay/log', { ca })).body.toString('utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));

    let app = null;
    let wd = null;
    let launches = 0;
    const launch = async () => {
      launches += 1;
      app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
      collect(app, path.join(output, `remote-app-${launches}.log`));
      wd = await attachWindow(children, env, inspector);
    };
    const shot = (name) => {
      const file = path.join(output, `remote-${name}.png`);
      try {
        execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'), [file], { env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' }, timeout: 20000 });
      } catch (e) {
        console.log(`# screenshot ${name}: ${e.message}`);
      }
      return file;
    };
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const pageText = () => js('return document.body.innerText');
    const clickText = async (css, label) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1] && !e.disabled);' +
          'if (!el) return false; el.click(); return true;',
        [css, label],
      );
      if (!found) throw new Error(`no ${css} reading ${label}; the window shows: ${(await pageText()).slice(0, 400).replace(/\s+/g, ' ')}`);
    };
    const status = async () => (await wd.invoke('remote_status')).ok;
    const ready = () =>
      until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 120000);
    // Reads the pairing QR code off the display as a phone's camera would.
    const scanDisplay = async (name) =>
      until(() => {
        const file = shot(name);
        try {
          const out = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
          return out.startsWith('virelo://pair?') ? out : null;
        } catch {
          return null;
        }
      }, 'a QR code zbarimg reads off the display', 30000, 500);
    // The application messages the phone got from the desktop since `from` (an index into its inbox).
    const inbox = async (phone, from = 0) => (await phoneOp('inbox', phone)).slice(from);
    const pushed = (phone, what, pred, ms = 90000, from = 0) =>
      until(async () => (await inbox(phone, from)).find((m) => m.ev && pred(m)) ?? null, what, ms, 200);
    const request = async (phone, m, p = {}, timeout_ms = 60000) => {
      const a = await phoneOp('request', phone, { m, p, timeout_ms });
      if (a.err !== undefined) throw new Error(`${m}: ${a.err}`);
      return a.ok;
    };
    const caffeinates = () => {
      const out = [];
      for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        let argv0;
        try {
          argv0 = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
        } catch {
          continue;
        }
        if (argv0.length && path.basename(argv0[0]) === 'caffeinate' && argv0.includes(String(app.pid))) out.push(argv0.slice(1).join(' '));
      }
      return out;
    };

    await launch();
    let cwd = null;
    await test('the assistant starts from the backend with the real agent', async () => {
      const installed = await wd.invoke('assistant_engine_install');
      expect(installed.ok === null, `install: ${JSON.stringify(installed)}`);
      const imported = await wd.invoke('import_code', { code: first.code });
      expect(imported.ok, `import_code: ${JSON.stringify(imported)}`);
      await ready();
      cwd = (await wd.invoke('assistant_status')).ok.default_cwd;
      fs.mkdirSync(cwd, { recursive: true });
      fs.writeFileSync(path.join(cwd, 'notes.md'), '# 笔记\n周一开会\n');
    });

    let phone = null;
    let code = null;
    await test('手机远程 switches on from the sidebar, and the QR code on the display reads as a pairing link', async () => {
      const before = await status();
      expect(before.enabled === false && before.phones.length === 0, `fresh status: ${JSON.stringify(before)}`);
      await wd.click('.rm-btn');
      await until(() => has('.rm-dialog svg.qr-view'), 'the pairing QR code', 60000);
      expect((await js('return document.querySelector(".rm-dialog svg.qr-view").getAttribute("aria-label")')) === '配对二维码', 'the QR code label');
      const link = await scanDisplay('qr');
      expect((await status()).enabled, 'remote control is on');
      expect(link === (await status()).pairing?.qr, `the scanned link is the offer: ${link}`);
      phone = (await phoneOp('new', undefined, { name: PHONE })).phone;
      code = (await phoneOp('pair', phone, { qr: link })).code;
      expect(/^\d{3} \d{3}$/.test(code), `the phone's code: ${code}`);
    });

    await test('one six-digit code shows on both sides, and 数字一样，允许 pairs the phone', async () => {
      expect(phone, 'a phone scanned the code');
      await until(async () => (await textOf('.rm-dialog .rm-code')) !== null, 'the code in the dialog', 30000);
      const shown = (await textOf('.rm-dialog .rm-code')).trim();
      expect(shown === code, `desktop ${shown}, phone ${code}`);
      expect(((await textOf('.rm-dialog .rm-confirm-title')) ?? '').includes(`「${PHONE}」想连接这台电脑`), 'the asking phone named');
      shot('code');
      await clickText('.rm-dialog button', '数字一样，允许');
      const answer = await phoneOp('paired', phone, { timeout_ms: 30000 });
      expect(answer.ok === true, `pair answer: ${JSON.stringify(answer)}`);
      await until(async () => ((await textOf('.rm-dialog')) ?? '').includes(`已经连上「${PHONE}」`), 'the dialog says it is connected', 20000);
      shot('paired');
      await clickText('.rm-dialog button', '完成');
      const s = await status();
      expect(s.phones.length === 1 && s.phones[0].name === PHONE, `phones: ${JSON.stringify(s.phones)}`);
    });

    // The head's pill stands in for the sidebar's button while the sidebar is hidden.
    const pillShows = async () => {
      await until(async () => (await js('return document.querySelector(".rm-btn")?.classList.contains("live") ?? false')) === true,
        'the sidebar button live', 30000);
      expect(!(await has('.rm-pill')), 'no pill beside the open sidebar');
      await wd.click('button[aria-label="隐藏侧栏"]');
      const pill = await until(async () => {
        const t = (await textOf('.rm-pill .pill-label')) ?? '';
        return t === `${PHONE} 已连接` ? t : null;
      }, 'the pill in the head', 30000);
      const title = await js('return document.querySelector(".rm-pill").title');
      expect(title === `${PHONE} 正连着这台电脑（手机远程）`, `pill tooltip: ${title}`);
      return pill;
    };
    const showSidebar = async () => {
      await wd.click('button[aria-label="显示侧栏"]');
      await until(() => has('.rm-btn'), 'the sidebar back', 10000);
    };
    const connectPhone = async () => {
      const h = await phoneOp('handshake', phone, { timeout_ms: 30000 });
      if (!h.verified) throw new Error(`handshake: ${JSON.stringify(h)}`);
      await until(async () => (await status()).phones.some((p) => p.connected), 'the phone connected in the status', 30000);
    };
    await test('the handshake brings the session up: the sidebar button is live and, the sidebar hidden, the head shows "测试手机 已连接"', async () => {
      await connectPhone();
      await pillShows();
      shot('pill');
      await showSidebar();
    });

    let thread = null;
    await test('the phone lists conversations, sends a message the agent answers, opens it and gets the pushes', async () => {
      const hello = await request(phone, 'hello');
      expect(hello && typeof hello === 'object', `hello: ${JSON.stringify(hello)}`);
      const list = await request(phone, 'list');
      expect(list && typeof list === 'object', `list: ${JSON.stringify(list).slice(0, 200)}`);
      const mark = (await inbox(phone)).length;
      const sent = await request(phone, 'send', { text: '从手机上问一下：看看 [笔记](notes.md) 里写了什么', cid: 'c-1' }, 90000);
      thread = sent.thread;
      expect(typeof thread === 'string' && thread.length > 0, `send: ${JSON.stringify(sent)}`);
      // The same client id again is the same message, not a second one.
      const again = await request(phone, 'send', { text: '从手机上问一下：看看 [笔记](notes.md) 里写了什么', cid: 'c-1' }, 90000);
      expect(again.thread === thread, `a repeated cid: ${JSON.stringify(again)}`);
      await pushed(phone, 'the list pushed with the new conversation', (m) => m.ev === 'list' && JSON.stringify(m.p).includes(thread), 60000, mark);
      const opened = await request(phone, 'open', { thread });
      expect(Array.isArray(opened.items), `open: ${JSON.stringify(opened).slice(0, 300)}`);
      const answered = (items) => items.some((i) => JSON.stringify(i).includes('收到：'));
      if (!answered(opened.items)) {
        await pushed(phone, 'the agent\'s answer pushed to the phone', (m) => m.ev === 'items' && m.p.thread === thread && answered(m.p.items), 90000, mark);
      }
      // The desktop shows the conversation the phone started.
      // The phone's conversation is the only one: the sidebar lists it, and a click opens it.
      await until(async () => (await js('return document.querySelectorAll(".sb-row").length')) === 1, 'the phone\'s conversation in the sidebar', 30000);
      await wd.click('.sb-row .sb-row-title');
      await until(async () => ((await textOf('.chat')) ?? '').includes('收到：'), 'the conversation and its answer in the window', 30000);
      shot('phone-message');
    });

    await test('the phone fetches the file the answer links, and nothing outside the conversation', async () => {
      expect(thread, 'a conversation from the phone');
      await until(async () => !(await request(phone, 'open', { thread })).busy, 'the end of the turn', 90000);
      const got = await request(phone, 'file', { thread, href: 'notes.md', offset: 0, len: 65536 });
      const data = Buffer.from(got.data ?? '', 'base64').toString('utf8');
      expect(data.includes('周一开会'), `file answer: ${JSON.stringify(got).slice(0, 200)}`);
      const outside = await phoneOp('request', phone, { m: 'file', p: { thread, href: '/etc/passwd' }, timeout_ms: 30000 });
      expect(outside.err === '这个文件不在会话里', `outside file: ${JSON.stringify(outside).slice(0, 200)}`);
    });

    await test('the phone fetches a linked file and a version of it kept before it changed', async () => {
      expect(thread, 'a conversation from the phone');
      const notes = path.join(cwd, 'notes.md');
      const kept = await wd.invoke('artifact_snapshot', { paths: [notes], label: '改之前' });
      expect(kept.ok !== undefined, `snapshot: ${JSON.stringify(kept)}`);
      fs.writeFileSync(notes, '# 笔记\n改到周二了\n');
      const versions = (await wd.invoke('artifact_versions', { paths: [notes] })).ok?.[notes] ?? [];
      expect(versions.length === 1, `versions: ${JSON.stringify(versions)}`);
      const read = async (p) => Buffer.from((await request(phone, 'file', { thread, href: 'notes.md', offset: 0, len: 65536, ...p })).data ?? '', 'base64').toString('utf8');
      expect((await read({})).includes('改到周二了'), 'the file as it is now');
      const old = await read({ version: versions[0].id });
      expect(old.includes('周一开会') && !old.includes('周二'), `the kept version: ${old}`);
      expect((await read({ version: versions[0].id })) === old, 'the version read again');
    });

    await test('an approval the agent asks for reaches the phone, and the phone\'s answer runs the command', async () => {
      expect(thread, 'a conversation from the phone');
      const mark = (await inbox(phone)).length;
      await request(phone, 'send', { thread, text: '[[ask:ls]] 看看这个文件夹', mode: 'ask', cid: 'c-2' }, 90000);
      const st = await pushed(phone, 'the approval in a state push', (m) => m.ev === 'state' && m.p.thread === thread && m.p.asks?.length > 0, 120000, mark);
      const ask = st.p.asks[0];
      await until(() => has('.ask-card'), 'the approval card in the window too', 30000);
      shot('approval');
      await request(phone, 'answer', { thread, key: ask.key, option: 'accept' });
      await pushed(phone, 'the command\'s answer pushed', (m) => m.ev === 'items' && m.p.thread === thread && JSON.stringify(m.p.items).includes('命令输出：'), 120000, mark);
      await until(async () => !(await has('.ask-card')), 'the card gone in the window', 30000);
    });

    const openRemotePage = async () => {
      await js('window.dispatchEvent(new CustomEvent("virelo:open-settings", { detail: { page: "remote" } })); return 1;');
      await until(async () => ((await pageText()) ?? '').includes('接着电源时不让电脑睡'), 'the page 手机远程', 20000);
    };
    const closeSettings = async () => {
      await js('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return 1;');
      await until(async () => !(await has('.settings-window')), 'the settings window closed', 10000);
    };
    await test('接着电源时不让电脑睡 runs one stand-in caffeinate for this process, and stops it when switched off', async () => {
      await openRemotePage();
      const sw = 'input[aria-label="接着电源时不让电脑睡"]';
      await until(async () => (await js('const e = document.querySelector(arguments[0]); return !!e && !e.disabled && !e.checked', [sw])) === true,
        'the switch ready and off', 10000);
      await js('document.querySelector(arguments[0]).click(); return 1;', [sw]);
      await until(async () => (await status()).keep_awake === true, 'keep_awake on', 10000).catch(async (e) => {
        // Whether the click reached the switch, and what the status said instead.
        const seen = await js('const e = document.querySelector(arguments[0]); return e ? { checked: e.checked, disabled: e.disabled } : null', [sw]);
        throw new Error(`${e.message}; the switch ${JSON.stringify(seen)}, the status ${JSON.stringify(await status())}`);
      });
      const found = await until(() => (caffeinates().length > 0 ? caffeinates() : null), 'caffeinate', 20000);
      await sleep(500);
      const now = caffeinates();
      expect(now.length === 1 && /-s/.test(now[0]) && now[0].includes(`-w ${app.pid}`), `caffeinate: ${JSON.stringify(now)} (first ${JSON.stringify(found)})`);
      shot('keep-awake');
      await js('document.querySelector(arguments[0]).click(); return 1;', [sw]);
      await until(() => caffeinates().length === 0, 'caffeinate ended', 20000);
      await until(async () => (await js('const e = document.querySelector(arguments[0]); return !e.disabled && !e.checked', [sw])) === true, 'the switch off', 10000);
      await js('document.querySelector(arguments[0]).click(); return 1;', [sw]);
      await until(() => caffeinates().length === 1, 'caffeinate again', 20000);
      await closeSettings();
    });

    await test('a restart keeps the pairing, and the phone connects again without a code', async () => {
      await endApp(app, wd, inspector);
      await launch();
      await until(async () => (await status())?.phones?.length === 1, 'the paired phone after the restart', 30000);
      await until(async () => (await status()).state === 'online', 'the relay link again', 60000);
      // The phone's old link belonged to the last run's room connection; a paired phone needs no token.
      await phoneOp('close', phone).catch(() => null);
      await until(async () => {
        try {
          await phoneOp('connect', phone);
          return true;
        } catch {
          return false;
        }
      }, 'the phone back on the relay', 30000, 500);
      await connectPhone();
      await pillShows();
      shot('restart');
      await showSidebar();
    });

    await test('移除 on the settings page sends the phone bye, and its next hs1 gets "unpaired"', async () => {
      const events = await phoneOp('events', phone);
      const since = events.length ? events[events.length - 1].seq : 0;
      await openRemotePage();
      await until(async () => ((await pageText()) ?? '').includes('已配对的手机（1）'), 'the phone on the page', 20000);
      await sleep(300);
      shot('settings');
      await clickText('button', '移除');
      await clickText('button', '确认移除');
      await phoneOp('wait', phone, { kind: 'bye', since, timeout_ms: 30000 });
      await until(async () => (await status()).phones.length === 0, 'the phone gone from the status', 20000);
      await until(async () => ((await pageText()) ?? '').includes('已配对的手机（0）'), 'the page lists no phone', 20000);
      // The relay holds the open link; a new one of the phone is refused.
      const h = await phoneOp('handshake', phone, { timeout_ms: 20000 });
      expect(h.error === 'unpaired', `handshake after removal: ${JSON.stringify(h)}`);
      const revoked = (await relayLog()).some((e) => e.dir === 'in' && e.peer === 'desktop' && e.t === 'revoke');
      expect(revoked, 'the relay was told to revoke the phone');
      await closeSettings();
    });

    await test('a phone refused on the desktop leaves "这次配对没有通过"', async () => {
      await wd.click('.rm-btn');
      await until(() => has('.rm-dialog svg.qr-view'), 'a new pairing QR code', 60000);
      const link = await scanDisplay('qr-again');
      const other = (await phoneOp('new', undefined, { name: '别人的手机' })).phone;
      const c = (await phoneOp('pair', other, { qr: link })).code;
      await until(async () => ((await textOf('.rm-dialog .rm-code')) ?? '').trim() === c, 'the same code on the desktop', 30000);
      await clickText('.rm-dialog button', '拒绝');
      const answer = await phoneOp('paired', other, { timeout_ms: 30000 });
      expect(answer.ok === false, `refused: ${JSON.stringify(answer)}`);
      await until(async () => ((await textOf('.rm-dialog .rm-result-title')) ?? '') === '这次配对没有通过', 'the refusal in the dialog', 20000);
      shot('refused');
      expect((await status()).phones.length === 0, 'no phone was paired');
      await clickText('.rm-dialog button', '关闭');
    });

    await test('a relay that refuses the link shows "暂时连不上中继（…），会自动重试"', async () => {
      await control('POST', '/__relay/faults', { desktop: { status: 503, json: { message: 'maintenance' }, times: 1000 } });
      await control('POST', '/__relay/cut', {});
      await until(async () => (await status()).state === 'error', 'the link in error', 60000);
      await wd.click('.rm-btn');
      const line = await until(async () => {
        const t = (await textOf('.rm-dialog .rm-line')) ?? '';
        return t === '暂时连不上中继（中继拒绝了连接（HTTP 503）），会自动重试' ? t : null;
      }, 'the refusal in the dialog', 60000);
      console.log(`# ${line}`);
      shot('relay-refused');
      await control('POST', '/__relay/faults', {});
      await until(async () => (await status()).state === 'online', 'the link back once the relay accepts', 90000);
      await until(() => has('.rm-dialog svg.qr-view'), 'the QR code after the retry', 60000);
      shot('relay-back');
    });

    await endApp(app, wd, inspector);
  } catch (e) {
    failSetUp(e.stack || e.message);
  } finally {
    await children.stopAll();
    finish();
  }
}
