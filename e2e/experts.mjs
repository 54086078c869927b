#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: experts in the real window with the real agent, the test model service and the
// test backend, tried as a user would. A new account sees the backend's recommended experts; a
// finished conversation is saved as an expert (the head counts what the model has written), it
// shows in the sidebar with its drawn avatar, is renamed and given a new look on the page
// 我的专家, and the expert filter lists the conversations that used it. A share code is issued
// with its poster, a second run of the application with another data folder imports it, while
// malformed share records show an error in the dialog, and once revoked the code no longer looks
// up. Asked in a conversation, the model calls save_expert and its card saves another expert. Screenshots of the whole display go to e2e/output.
//
//   node e2e/experts.mjs --build build
//
// The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, endApp, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sleep, startXvfb,
  testSuite, until,
} from './lib.mjs';
import { agentScratch, engineBin, placeAccount, postTls, scriptModel, startAgentServices, unlockKeyring } from './agent-setup.mjs';
import { requestTls } from './testbed.mjs';

const RECOMMENDED = {
  id: 'exp-1', from_user: 'virelo', slug: 'meeting-notes', title: '会议纪要', name: '周敏', look: '三十多岁的女性，短发，戴眼镜，拿着笔记本',
  summary: '开完会要整理纪要时找我', triggers: ['纪要', '会议'], skill_md: '---\nname: meeting-notes\ndescription: |\n  何时激活：整理会议纪要\n---\n# 会议纪要\n',
};

// A first message long enough that the conversation has something to distil.
const WORK = '帮我把这周的工作整理成周报：周一和客户开会确认了需求，周二写完了接口文档，周三修了三个线上问题，' +
  '周四做了性能测试并把结果发给了组长，周五和设计一起过了新版首页。格式按上周那份：先写本周完成，再写遇到的问题，最后写下周计划，每条一行，不要超过十五个字。';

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
    // The real agent's home and temporary files stay inside the build tree.
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-experts-');
    const { modelInfo, first, tls, ca } = await startAgentServices(children, run, { modelLog: path.join(output, 'experts-model.log') });
    await postTls(first.base, '/__experts', { experts: [RECOMMENDED] }, ca);
    const backendState = async () => JSON.parse((await requestTls(first.base, '/__experts', { ca })).body.toString('utf8'));

    // Two installations: the sharer's and the friend's, each with its own data folder.
    const install = async (tag) => {
      const sub = runFolder(`virelo-e2e-experts-${tag}-`);
      const { bin, dataDir } = privateInstall(build, sub, { mixed_port: await freePort(), auto_connect: false });
      placeAccount(dataDir, first);
      // The agent's sandbox refuses an agent home inside the temporary folder it is told about.
      const agentTmp = path.join(sub.root, 'agent-tmp');
      fs.mkdirSync(agentTmp);
      const inspector = await freePort();
      const env = appEnv(sub, display, inspector, { VIRELO_TEST_CA_FILE: tls.ca, HOME: path.join(sub.root, 'home'), TMPDIR: agentTmp });
      fs.mkdirSync(env.HOME, { mode: 0o700 });
      unlockKeyring(env);
      return { bin, dataDir, env, inspector, tag, launches: 0, skills: path.join(dataDir, 'codex', 'skills') };
    };

    let app = null;
    let wd = null;
    let at = null;
    const launch = async (inst) => {
      inst.launches += 1;
      app = children.spawn(path.join(inst.bin, 'virelo-desktop'), [], { env: inst.env });
      collect(app, path.join(output, `experts-app-${inst.tag}-${inst.launches}.log`));
      wd = await attachWindow(children, inst.env, inst.inspector);
      at = inst;
      await watchToasts();
    };
    const quit = async () => {
      await endApp(app, wd, at.inspector);
    };
    // What the display shows: WebKitWebDriver's own snapshot can wait long on a still page.
    const shot = (name) => {
      const file = path.join(output, `experts-${name}.png`);
      try {
        execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'), [file], { env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' }, timeout: 20000 });
      } catch (e) {
        console.log(`# screenshot ${name}: ${e.message}`);
      }
    };
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const pageText = () => js('return document.body.innerText');
    const type = (css, text) =>
      js(
        'const el = document.querySelector(arguments[0]); el.focus();' +
          'const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;' +
          'Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]); el.dispatchEvent(new Event("input", { bubbles: true }));',
        [css, text],
      );
    const send = async (text) => {
      await type('.composer textarea', text);
      await until(async () => (await js('return !document.querySelector(".send-btn").disabled')) === true, 'the send button');
      await wd.click('.send-btn');
    };
    // A person's click on the element of `css` whose text reads `label`.
    const clickText = async (css, label) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1] && !e.disabled);' +
          'if (!el) return false; el.id = "e2e-target"; return true;',
        [css, label],
      );
      if (!found) throw new Error(`no ${css} reading ${label}; the window shows: ${(await pageText()).slice(0, 400).replace(/\s+/g, ' ')}`);
      await wd.click('#e2e-target');
      await js('document.getElementById("e2e-target")?.removeAttribute("id"); return 1;');
    };
    // Every toast the page shows, kept by the page itself: a toast lasts seconds, a check may come later.
    const watchToasts = () =>
      js('if (!window.__toasts) { window.__toasts = []; new MutationObserver(() => { for (const t of document.querySelectorAll(".toast"))' +
        ' if (window.__toasts[window.__toasts.length - 1] !== t.textContent) window.__toasts.push(t.textContent); })' +
        '.observe(document.body, { childList: true, subtree: true, characterData: true }); } return 1;');
    const toastSeen = (pattern, what, ms = 60000) =>
      until(async () => {
        const all = (await js('return window.__toasts ?? []')) ?? [];
        return all.find((t) => pattern.test(t)) ?? null;
      }, what, ms, 50);
    const ready = () =>
      until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 120000);
    const startAssistant = async () => {
      const installed = await wd.invoke('assistant_engine_install');
      if (installed.ok !== null) throw new Error(`install: ${JSON.stringify(installed)}`);
      const imported = await wd.invoke('import_code', { code: first.code });
      if (!imported.ok) throw new Error(`import_code: ${JSON.stringify(imported)}`);
      await ready().catch(async (e) => {
        shot(`${at.tag}-not-ready`);
        throw new Error(`${e.message}; the window shows: ${(await pageText()).slice(0, 300).replace(/\s+/g, ' ')}`);
      });
    };
    const expertNames = () => js('return [...document.querySelectorAll(".sb-xp-row .sb-xp-name")].map((e) => e.textContent)');
    const sectionHead = () => textOf('.sb-experts .sb-section-head span');
    const openSettings = (page) => js('window.dispatchEvent(new CustomEvent("virelo:open-settings", { detail: { page: arguments[0] } }))', [page]);
    const closeDialog = () => js('const b = [...document.querySelectorAll(".xs-close")].pop(); if (b) b.click(); return !!b;');
    const skillRecord = (inst, slug) => JSON.parse(fs.readFileSync(path.join(inst.skills, slug, 'virelo.json'), 'utf8'));
    const ownFolders = (inst) => (fs.existsSync(inst.skills) ? fs.readdirSync(inst.skills).filter((n) => !n.startsWith('sys-') && !n.startsWith('.')) : []);

    const sharer = await install('a');
    const friend = await install('b');
    await launch(sharer);

    await test('a new account without own skills gets the recommended experts', async () => {
      await startAssistant();
      await until(async () => (await sectionHead()) === '推荐专家', 'the heading 推荐专家', 60000);
      await until(async () => (await expertNames()).includes('周敏'), 'the recommended expert in the sidebar', 30000);
      expect(fs.existsSync(path.join(sharer.skills, 'sys-exp-1', 'SKILL.md')), 'the recommended expert installed');
      // The empty chat offers it too, marked as recommended.
      await until(async () => ((await textOf('.chat')) ?? '').includes('推荐专家 · 后台设定'), 'the expert grid', 10000);
      shot('recommended');
    });

    let expert = null;
    await test('a finished conversation is saved as an expert, counting what the model writes', async () => {
      await send(WORK);
      await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').startsWith('收到：'), 'the answer', 60000);
      await until(async () => !(await has('.stop-btn')), 'the end of the turn', 60000);
      await until(async () => has('.mh-expert-control:not([disabled])'), 'the control 存成我的专家', 20000);
      await clickText('.mh-expert-control', '存成我的专家');
      const seen = await until(async () => {
        const t = (await textOf('.mh-expert-control')) ?? '';
        return /提炼中… 已写 [\d,]+ 字/.test(t) ? t : null;
      }, 'the progress in the head', 30000, 40);
      shot('distilling');
      const toast = await toastSeen(/^已存为「.+」。以后输入类似的活，会提醒你找这位专家$/, 'the saved toast');
      const name = /已存为「(.+)」/.exec(toast)[1];
      const folders = ownFolders(sharer);
      expect(folders.length === 1, `one own skill folder: ${JSON.stringify(folders)}`);
      expert = { slug: folders[0], name };
      expect(skillRecord(sharer, expert.slug).triggers.length > 0, 'the record has trigger words');
      expect(/已写 [\d,]+ 字/.test(seen), seen);
    });

    await test('it appears in the sidebar with its avatar, and the expert filter lists its conversations', async () => {
      expect(expert, 'an expert was saved');
      await until(async () => (await sectionHead()) === '我的专家', 'the heading 我的专家', 20000);
      await until(async () => (await expertNames()).includes(expert.name), 'the expert in the sidebar', 20000);
      expect(!(await expertNames()).includes('周敏'), 'recommended experts give way to own ones');
      await toastSeen(/的头像画好了$/, 'the avatar drawn', 90000).catch(() => null);
      await until(async () => has('.sb-xp-row .xp-avatar img'), 'the avatar picture in the sidebar', 60000);
      expect(fs.existsSync(path.join(sharer.skills, expert.slug, 'avatar.png')), 'avatar.png in the skill folder');
      // Picking the expert starts a chat with it; the message carries the skill.
      await clickText('.sb-xp-name', expert.name);
      await until(async () => ((await textOf('.xp-filter-bar')) ?? '').includes(`${expert.name} 用过的会话 · 1`), 'the filter bar with one conversation', 10000);
      await until(async () => ((await textOf('.skill-hint')) ?? '').includes(`按「${expert.name}」的方法做`), 'the chosen expert above the composer', 10000);
      await send('这周的也按这个方法写一份');
      await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').startsWith('收到：'), 'the answer', 60000);
      await until(async () => ((await textOf('.xp-filter-bar')) ?? '').includes(`${expert.name} 用过的会话 · 2`), 'the filter listing both conversations', 20000);
      const listed = await js('return document.querySelectorAll(".sb-row").length');
      expect(listed === 2, `rows under the filter: ${listed}`);
      await until(async () => ((await textOf('.mh-expert')) ?? '').includes(expert.name), 'the expert chip in the head', 10000);
      shot('filter');
      await wd.click('.xp-filter-bar button');
      await until(async () => !(await has('.xp-filter-bar')), 'the filter cleared', 5000);
    });

    const menuOf = async (slug, entry) => {
      await js(
        'const block = document.querySelector(`.xp-skill[data-slug="${arguments[0]}"]`);' +
          '[...block.querySelectorAll("button")].find((b) => b.textContent.trim() === "更多").click();',
        [slug],
      );
      await until(async () => js('return [...document.querySelectorAll(".menu-item")].some((b) => b.textContent.includes(arguments[0]))', [entry]), `the entry ${entry}`, 5000);
      await js('[...document.querySelectorAll(".menu-item")].find((b) => b.querySelector(".menu-item-label")?.textContent === arguments[0]).click()', [entry]);
    };

    await test('on the page 我的专家 it is renamed and gets a new look', async () => {
      expect(expert, 'an expert was saved');
      await openSettings('skills');
      await until(async () => ((await pageText()) ?? '').includes('它是怎么工作的'), 'the page 我的专家', 10000);
      await until(async () => has(`.xp-skill[data-slug="${expert.slug}"]`), 'the expert on the page', 10000);
      await sleep(500);
      shot('skills-page');
      await menuOf(expert.slug, '改名');
      await type('.xp-rename input', '林晓');
      await clickText('.xp-rename button', '保存');
      await toastSeen(/^改好了$/, 'the rename toast', 10000);
      expect(skillRecord(sharer, expert.slug).name === '林晓', 'the record carries the new name');
      await menuOf(expert.slug, '换个形象');
      await clickText('.xp-confirm button', '确认更换');
      // The note shows while the model works; a fast test model may be done before a look.
      const note = await until(async () => ((await pageText()) ?? '').includes('正在换形象：起名字、画头像，大约一分钟…'), 'the recast under way', 3000, 20)
        .then(() => true, () => false);
      if (!note) console.log('# the recast ended before its note was seen');
      const toast = await toastSeen(/^「林晓」换成了「.+」$/, 'the new look', 120000);
      expert.name = /换成了「(.+)」/.exec(toast)[1];
      expect(skillRecord(sharer, expert.slug).name === expert.name, 'the record carries the new person');
      shot('recast');
    });

    let code = null;
    await test('a share code is issued with its poster', async () => {
      expect(expert, 'an expert was saved');
      await js(
        'const block = document.querySelector(`.xp-skill[data-slug="${arguments[0]}"]`);' +
          '[...block.querySelectorAll("button")].find((b) => b.textContent.trim() === "分享给朋友").click();',
        [expert.slug],
      );
      code = await until(async () => {
        const t = (await textOf('.xp-share-code')) ?? '';
        return /^[2-9A-HJKMNP-TV-Z]{3}-[2-9A-HJKMNP-TV-Z]{3}$/.test(t) ? t : null;
      }, 'the share code', 30000);
      const size = await until(async () =>
        js('const i = document.querySelector("img.xp-poster"); return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null'),
      'the poster', 30000);
      expect(size[0] === 1080 && size[1] === 1440, `poster size ${size}`);
      await sleep(300);
      shot('poster');
      // Saved into Downloads as the user's picture to send on.
      await clickText('.xp-share button', '保存海报');
      const saved = await toastSeen(/^海报已存到「下载」：.+-专家海报\.png$/, 'the poster saved', 20000);
      const file = path.join(at.env.HOME, 'Downloads', saved.replace(/^海报已存到「下载」：/, ''));
      expect(fs.existsSync(file), `the poster file ${file}`);
      const png = fs.readFileSync(file);
      expect(png.readUInt32BE(16) === 1080 && png.readUInt32BE(20) === 1440, 'the saved poster is 1080 × 1440');
      fs.copyFileSync(file, path.join(output, 'experts-poster-file.png'));
      const codes = (await backendState()).codes ?? [];
      expect(codes.some((c) => c.code === code.replace('-', '') && c.active), `the backend's codes: ${JSON.stringify(codes)}`);
      expect(skillRecord(sharer, expert.slug).share_code === code.replace('-', ''), 'the record keeps the code');
      await closeDialog();
    });

    await quit();
    await launch(friend);

    await test('a second application run with another data folder imports the code', async () => {
      expect(code, 'a code was issued');
      await startAssistant();
      await until(async () => has('.sb-experts'), 'the experts section', 30000);
      await wd.click('.sb-experts button[aria-label="导入专家"]');
      await until(async () => has('.xp-code-box'), 'the import dialog', 10000);
      shot('import-empty');
      // Pasted as a friend's message arrives.
      await js(
        'const box = document.querySelector(".xp-code-box"); box.focus(); const dt = new DataTransfer();' +
          'dt.setData("text/plain", arguments[0]); box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));',
        [`用这个：${code.toLowerCase()} 来导入`],
      );
      await until(async () => ((await textOf('.xp-import')) ?? '').includes('看看整套方法'), 'the preview', 30000);
      await sleep(300);
      shot('import');
      await clickText('.xp-import button', `导入「${expert.name}」`);
      await toastSeen(/^已导入「.+」，以后输入类似的活会提醒你用上$/, 'the import toast', 30000);
      await until(async () => (await expertNames()).includes(expert.name), 'the imported expert in the sidebar', 20000);
      const folders = ownFolders(friend);
      expect(folders.length === 1 && skillRecord(friend, folders[0]).origin === 'imported', `imported folders: ${JSON.stringify(folders)}`);
    });

    await test('a malformed share record shows 这个分享码读不出来 in the dialog, and the window stays', async () => {
      const good = { slug: 'weekly', title: '周报整理', name: '林晓', look: '', summary: '每周五写周报', triggers: ['周报'] };
      const { triggers, ...noTriggers } = good;
      const { name, ...noName } = good;
      const base = { skill_md: '---\nname: weekly\n---\n# 周报', avatar_b64: '', from_user: 'u-9', expires_at: '2999-01-01T00:00:00Z', mine: false };
      // Codes of the share alphabet (no 0, 1, I, L, O, U), one per malformed record.
      const records = {
        BADAA2: ['no meta', { ...base }],
        BADAA3: ['no triggers', { ...base, meta: noTriggers }],
        BADAA4: ['no name', { ...base, meta: noName }],
        BADAA5: ['triggers a text', { ...base, meta: { ...good, triggers: '周报' } }],
        BADAA6: ['name a number', { ...base, meta: { ...good, name: 7 } }],
        BADAA7: ['meta a list', { ...base, meta: [good] }],
      };
      await postTls(first.base, '/__experts', { raw_codes: Object.fromEntries(Object.entries(records).map(([c, [, r]]) => [c, r])) }, ca);
      for (const [badCode, [what]] of Object.entries(records)) {
        await wd.click('.sb-experts button[aria-label="导入专家"]');
        await until(async () => has('.xp-code-box'), 'the import dialog', 10000);
        await js(
          'const box = document.querySelector(".xp-code-box"); box.focus(); const dt = new DataTransfer();' +
            'dt.setData("text/plain", arguments[0]); box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));',
          [`${badCode.slice(0, 3)}-${badCode.slice(3)}`],
        );
        await until(async () => ((await textOf('.xp-import')) ?? '').includes('这个分享码读不出来'), `the error in place for ${what}`, 30000).catch(async (e) => {
          shot(`import-bad-${badCode}`);
          throw new Error(`${e.message}; the window shows: ${(await pageText()).slice(0, 300).replace(/\s+/g, ' ')}`);
        });
        expect(!(await has('.xp-preview')), `no preview for ${what}`);
        expect(await has('.sb-experts') && await has('.composer textarea'), `the main window still shows its sidebar and composer for ${what}`);
        if (badCode === 'BADAA2') shot('import-malformed');
        await closeDialog();
        await until(async () => !(await has('.xp-import')), 'the dialog to close', 10000);
      }
    });

    await quit();
    await launch(sharer);

    await test('after revoking, the lookup fails', async () => {
      expect(code, 'a code was issued');
      await ready();
      await until(async () => (await expertNames()).includes(expert.name), 'the expert in the sidebar', 30000);
      await js(
        'const row = [...document.querySelectorAll(".sb-xp-row")].find((r) => r.querySelector(".sb-xp-name")?.textContent === arguments[0]);' +
          'row.querySelector("button[aria-label=\\"分享给朋友\\"]").click();',
        [expert.name],
      );
      await until(async () => ((await textOf('.xp-share-code')) ?? '') === code, 'the same code while it works', 30000);
      await clickText('.xp-share button', '停用分享码');
      await clickText('.xp-share button', '确认停用？停了之后这个码就导入不了');
      await toastSeen(/^分享码已停用，拿到它的人导入不了了$/, 'the revoke toast', 20000);
      expect(!(await has('.xp-share')), 'the dialog closes');
      await wd.click('.sb-experts button[aria-label="导入专家"]');
      await until(async () => has('.xp-code-box'), 'the import dialog', 10000);
      await js(
        'const box = document.querySelector(".xp-code-box"); box.focus(); const dt = new DataTransfer();' +
          'dt.setData("text/plain", arguments[0]); box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));',
        [code],
      );
      const shown = await until(async () => {
        const t = (await textOf('.xp-import')) ?? '';
        return t.includes('正在查找…') ? null : (await textOf('.xp-import .xp-import-error'));
      }, 'the lookup failing', 30000);
      expect(!((await textOf('.xp-import')) ?? '').includes('看看整套方法'), 'no preview');
      shot('revoked');
      console.log(`# the lookup after revoking says: ${shown}`);
      await closeDialog();
    });

    await test('asked in the conversation, the model leaves a card that saves another expert', async () => {
      expect(expert, 'an expert was saved');
      await js('[...document.querySelectorAll(".sb-row-title")].find((b) => (b.title || "").startsWith("帮我把这周的工作")).click()');
      await until(async () => ((await textOf('.mh-expert-control')) ?? '').includes('更新专家'), 'the head offering 更新专家', 30000);
      await scriptModel(modelInfo, { '/v1/responses': [{ turn: { call: { name: 'save_expert', arguments: { action: 'create' } } } }] });
      await send('把这套做法另存成一位新专家');
      await until(async () => has('.xp-card .xp-card-confirm'), 'the card', 90000);
      await until(async () => !(await has('.stop-btn')), 'the turn with the tool call to end', 90000);
      const card = (await textOf('.xp-card')) ?? '';
      expect(card.includes('存成我的专家') && card.includes('这个会话之前存过「'), `the card reads: ${card}`);
      shot('card');
      await wd.click('.xp-card .xp-card-confirm');
      await until(async () => ((await textOf('.xp-card')) ?? '').includes('已存好'), 'the card done', 90000);
      expect(ownFolders(sharer).length === 2, `own folders: ${JSON.stringify(ownFolders(sharer))}`);
      expect(((await textOf('.xp-card')) ?? '').includes('用这位专家开新会话'), 'the card offers a chat with it');
    });

    await quit();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
    finish();
  }
}
