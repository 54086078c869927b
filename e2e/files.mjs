#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: files, pictures, desktop control and live frames in the real application window,
// tried as a new user would: the engine downloads from the gate above the composer, 助手 takes
// an own endpoint, 电脑操控 lists the stand-in applications and shows the doctor's report, a
// pasted picture, a dropped HEIC photo and a picked file reach the model (image parts and
// paths in its requests), the model drives our desktop server through the live-frame
// wrapper and the picture-in-picture shows its frames, the model drives the real browser server
// (Debian's chromium) to a loopback site and the open viewer follows its newest frame, a
// generated picture shows as a figure and exports to the desktop's Downloads folder, and a
// stopped desktop control brings the desktop-stop gate, whose 恢复桌面操控 restarts the agent.
// Loopback only; screenshots go to the output folder.
//
//   node e2e/files.mjs --build build
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  Children, appEnv, attachWindow, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, shotWindow, sleep, startXvfb, testSuite, until, windowsNamed,
} from './lib.mjs';
import { agentScratch, engineBin, scriptModel, startAgentServices, unlockKeyring } from './agent-setup.mjs';

if (!inPrivateBus(import.meta.url)) await main();

function makeApp(root, folder, name, id) {
  const contents = path.join(root, folder, `${name}.app`, 'Contents');
  fs.mkdirSync(contents, { recursive: true });
  fs.writeFileSync(path.join(contents, 'Info.plist'),
    `<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n  <key>CFBundleIdentifier</key><string>${id}</string>\n</dict>\n</plist>\n`);
}

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    expect(fs.existsSync(path.join(engineBin, 'codex')), 'the engine package (scripts/setup)');
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-files-');
    const { model, modelInfo, backend, first, tls } = await startAgentServices(children, run);
    const scripts = (body) => scriptModel(modelInfo, body);
    const modelLog = async () => (await (await fetch(`${modelInfo.root}/__log`)).text()).trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));

    const { bin, dataDir } = privateInstall(build, run, { auto_connect: false, mixed_port: await freePort() });
    void dataDir;
    const root = run['macos-root'];
    makeApp(root, 'Applications', 'Safari', 'com.apple.Safari');
    makeApp(root, 'Applications', '备忘录', 'com.apple.Notes');
    makeApp(path.join(root, 'System'), 'Applications/Utilities', 'Terminal', 'com.apple.Terminal');
    const home = path.join(run.root, 'home');
    // Our desktop server's switch for "the user pressed stop".
    const stopFile = path.join(home, '.computer-use-mcp', 'stopped');
    const picked = path.join(home, 'Documents', '报价单.txt');
    fs.mkdirSync(path.dirname(picked), { recursive: true, mode: 0o700 });
    fs.writeFileSync(picked, '报价：42 元\n');
    fs.mkdirSync(path.join(root, 'var', 'standin'), { recursive: true });
    fs.writeFileSync(path.join(root, 'var', 'standin', 'osascript.json'), JSON.stringify({ choose_file: [picked] }));
    // The desktop's own Downloads folder, as xdg-user-dirs names it in a Chinese session.
    const downloads = path.join(home, '下载');
    fs.mkdirSync(run.config, { recursive: true });
    fs.writeFileSync(path.join(run.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/下载"\n');

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_MACOS_ROOT: root, VIRELO_TEST_CA_FILE: tls.ca, HOME: home });
    unlockKeyring(env);
    const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'files-app.log'));
    const wd = await attachWindow(children, env, inspector);
    const shot = (name) => shotWindow(build, display, wd, path.join(output, `files-${name}.png`)).catch(() => {});
    const text = () => wd.exec('return document.body.innerText');
    // A person's click on the button with this text.
    const clickText = async (label, tag = 'button') => {
      const found = await wd.call('POST', wd.s('/element'), { using: 'xpath', value: `//${tag}[normalize-space()="${label}"]` });
      const id = Object.values(found)[0];
      return wd.call('POST', wd.s(`/element/${id}/click`), {});
    };
    // Types as the page sees typing: the field's value and its input event.
    const typeInto = (css, value) => wd.exec(
      'const el = document.querySelector(arguments[0]); el.focus();' +
        'const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;' +
        'Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]); el.dispatchEvent(new Event("input", { bubbles: true }));',
      [css, value],
    );

    await test('a new user signs in with an enrolment code', async () => {
      await until(async () => (await text()).includes('有激活码？用激活码登录'), 'the sign-in page', 30000);
      await clickText('有激活码？用激活码登录');
      await typeInto('input[aria-label="激活码"]', first.code);
      await clickText('导入');
    });

    await test('from a fresh data folder the gate downloads the engine with progress', async () => {
      await until(async () => (await text()).includes('助手还没下载'), 'the download gate', 30000).catch(async (e) => {
        await shot('no-gate');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(0, 300).replace(/\s+/g, ' ')}`);
      });
      await shot('gate');
      await clickText('下载');
      const seen = await until(async () => {
        const t = await text();
        return t.includes('正在下载…') || t.includes('助手还没配好') ? t : null;
      }, 'the download', 60000, 50);
      expect(seen, 'progress or done');
      const s = await until(async () => {
        const v = (await wd.invoke('assistant_status')).ok;
        return v && v.binary_version === '0.177.3' && v.node_path ? v : null;
      }, 'the engine installed', 120000);
      await until(async () => !(await text()).includes('正在下载…'), 'the gate gone', 20000);
      await shot('after-download');
      expect(s.mcp_computer_use, 'our desktop server is found');
    });

    // The same service under another loopback name: an address of the user's own.
    const own = `http://localhost:${modelInfo.port}/v1`;
    await test('助手 takes an own endpoint and key, and the agent starts', async () => {
      await wd.exec('window.dispatchEvent(new CustomEvent("virelo:open-settings", { detail: { page: "assistant" } }))');
      await until(async () => (await text()).includes('模型接口'), 'the page 助手', 10000);
      // The form refills when the status changes; type once the agent's start has settled.
      await until(async () => (await wd.invoke('assistant_status')).ok?.running, 'the managed agent', 60000);
      await sleep(1000);
      await typeInto('input[aria-label="API 地址"]', own);
      await typeInto('input[aria-label="API Key"]', 'sk-e2e-own');
      await typeInto('input[aria-label="默认模型"]', 'gpt-testbed');
      await shot('assistant-page');
      await clickText('保存并重启助手');
      await until(async () => (await text()).includes('已保存，助手正在重新启动'), 'saved', 15000);
      const s = await until(async () => {
        const v = (await wd.invoke('assistant_status')).ok;
        return v && v.running && v.base_url === own && v.has_key && !v.managed ? v : null;
      }, 'the agent running on the own endpoint', 60000).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify((await wd.invoke('assistant_status')).ok).slice(0, 400)}`);
      });
      expect(!JSON.stringify(s).includes('sk-e2e-own'), 'the key stays native');
      await wd.exec('for (const b of document.querySelectorAll("button")) if (b.getAttribute("aria-label") === "关闭" || b.title === "关闭") { b.click(); break; }');
    });

    await test('电脑操控 lists the stand-in applications and shows the doctor report', async () => {
      await clickText('电脑操控', 'span');
      await until(async () => (await text()).includes('允许操作这台电脑'), 'the page 电脑操控', 10000);
      const enable = await wd.find('input[aria-label="允许操作这台电脑"]');
      const on = await wd.exec('return document.querySelector(\'input[aria-label="允许操作这台电脑"]\').checked');
      if (!on) await wd.call('POST', wd.s(`/element/${enable}/click`), {});
      await until(async () => (await text()).includes('全部 4 项检查'), 'the doctor report', 40000);
      await clickText('＋ 添加应用');
      await until(async () => (await text()).includes('com.apple.Notes'), 'the stand-in applications', 10000);
      const t = await text();
      expect(t.includes('Safari') && t.includes('Terminal') && t.includes('备忘录'), 'all three applications');
      await shot('computer-page');
      await wd.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
      await clickText('完成', 'button').catch(() => {});
      await wd.exec('for (const b of document.querySelectorAll("button")) if (b.getAttribute("aria-label") === "关闭" || b.title === "关闭") { b.click(); break; }');
    });

    await test('a pasted picture, a dropped HEIC photo and a picked file reach the model', async () => {
      await until(async () => (await wd.invoke('assistant_status')).ok?.running, 'the agent', 60000);
      await until(async () => wd.exec('const b = document.querySelector(\'button[aria-label="添加文件或图片"]\'); return b && !b.disabled'), 'the composer', 60000);
      await wd.click('button[aria-label="添加文件或图片"]');
      await until(async () => (await text()).includes('报价单.txt'), 'the attachment', 10000);
      // A picture on the clipboard, as a screenshot tool leaves it, pasted into the composer.
      await wd.execAsync(
        'const c = document.createElement("canvas"); c.width = 32; c.height = 24;' +
          'const g = c.getContext("2d"); g.fillStyle = "#3a7"; g.fillRect(0, 0, 32, 24);' +
          'const done = arguments[arguments.length - 1];' +
          'c.toBlob((b) => { const dt = new DataTransfer(); dt.items.add(new File([b], "image.png", { type: "image/png" }));' +
          'const ta = document.querySelector(".composer textarea"); ta.focus();' +
          'ta.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true })); done(true); }, "image/png");',
      );
      await until(async () => (await wd.exec('return document.querySelectorAll(".attach-row .attach-thumb").length')) >= 1, 'the pasted picture', 10000)
        .catch(async (e) => { await shot('no-paste'); throw e; });
      // A phone photo dragged in from a file manager; the composer turns it into a JPEG.
      const photoPng = path.join(run.root, 'photo.png');
      const photo = path.join(home, 'Pictures', 'IMG_0001.HEIC');
      fs.mkdirSync(path.dirname(photo), { recursive: true });
      // True colour: heif-enc misreads the palette PNG a one-colour picture would otherwise be.
      execFileSync('convert', ['-size', '48x32', 'xc:#c84', `PNG24:${photoPng}`]);
      execFileSync('heif-enc', ['-q', '60', '-o', photo, photoPng], { stdio: 'ignore' });
      const source = children.spawn(path.join(build, 'tools', 'virelo-e2e-drag-source'), [photo], { env });
      await until(() => windowsNamed(display, 'drag-source', true).length === 1, 'the drag source window');
      const xdo = (...a) => execFileSync('xdotool', a, { env });
      xdo('mousemove', '60', '60');
      xdo('mousedown', '1');
      for (const [px, py] of [[70, 70], [90, 90], [200, 200], [500, 400], [700, 500]]) {
        xdo('mousemove', String(px), String(py));
        await sleep(50);
      }
      for (let step = 0; step < 20; step++) {
        xdo('mousemove', String(700 + (step % 2)), '500');
        await sleep(100);
      }
      xdo('mouseup', '1');
      await until(async () => (await wd.exec('return document.querySelectorAll(".attach-row .attach-thumb").length')) >= 2,
        'the dropped photo', 20000).catch(async (e) => {
        await shot('no-drop');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(-300).replace(/\s+/g, ' ')}`);
      });
      source.kill('SIGTERM');
      await shot('attachments');
      await typeInto('.composer textarea', '看看这个文件');
      await wd.exec('document.querySelector(".composer textarea").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))');
      await until(async () => (await modelLog()).some((r) => r.path === '/v1/responses' && JSON.stringify(r.body).includes(picked)), 'the path in a model request', 60000).catch(async (e) => {
        await shot('no-request');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(-300).replace(/\s+/g, ' ')}`);
      });
      expect((await modelLog()).filter((r) => r.path === '/v1/responses').every((r) => r.headers.authorization === 'Bearer sk-e2e-own'), 'the own key');
      // The agent's turn request (not the title request) carries the pictures as image parts.
      const turns = (await modelLog()).filter((r) => r.path === '/v1/responses' && JSON.stringify(r.body).includes(picked));
      const images = Math.max(0, ...turns.map((r) => (JSON.stringify(r.body).match(/input_image/g) ?? []).length));
      expect(images >= 2, `two image parts, got ${images} in ${turns.length} requests`);
      expect(turns.some((r) => JSON.stringify(r.body).includes('data:image/jpeg')), 'the photo arrives as a JPEG');
      await until(async () => (await text()).includes('收到：'), 'the answer', 60000);
      await shot('picked');
    });

    await test('the model drives the desktop server, the picture-in-picture shows its frames', async () => {
      // Full access: the desktop tool runs without a review turn of the model.
      await wd.click('button.mode-pill');
      await until(async () => wd.exec('return [...document.querySelectorAll("button,[role=menuitem],[role=menuitemradio]")].some(b => b.textContent.includes("不设沙箱"))'), 'the mode menu', 5000);
      await wd.exec('[...document.querySelectorAll("button,[role=menuitem],[role=menuitemradio]")].find(b => b.textContent.includes("不设沙箱")).click()');
      await until(async () => (await text()).includes('完全访问：不设沙箱'), 'full access', 5000);
      await scripts({ '/v1/responses': [
        { turn: { call: { name: 'click', namespace: 'mcp__computer', arguments: {}, call_id: 'call_e2e_click' } }, head_delay_ms: 0 },
        // The picture-in-picture shows only while the turn works: a slow answer (20 s) keeps it
        // there for the checks below on a loaded machine.
        { turn: { text: '点好了', pieces: 40, delta_delay_ms: 500 } },
      ] });
      await typeInto('.composer textarea', '帮我点一下');
      await wd.exec('document.querySelector(".composer textarea").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))');
      await until(async () => wd.exec('return !!document.querySelector(".pips .pip img")'), 'the picture-in-picture', 60000, 100).catch(async (e) => {
        await shot('no-pip');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(-400).replace(/\s+/g, ' ')}`);
      });
      const label = await wd.exec('return document.querySelector(".pip-label").textContent');
      expect(label.startsWith('桌面'), `label ${label}`);
      await shot('pip');
      await wd.click('.pip-image');
      await until(async () => wd.exec('return !!document.querySelector(".live-viewer .live-viewer-img")'), 'the viewer', 10000);
      await shot('viewer');
      await wd.exec('document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))');
      const frames = fs.readFileSync(path.join(dataDir, 'live', 'events.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      expect(frames.some((f) => f.item === 'call_e2e_click' && f.kind === 'desktop' && fs.existsSync(f.path)), 'the frame line and its picture');
      await until(async () => !(await text()).includes('工作中'), 'the turn ends', 60000);
    });

    // The browser's loopback site: two pages that look different. The second one answers only
    // once the test lets it, so its frame comes after the viewer is open.
    const pageHits = [];
    let releaseSecond;
    const secondHeld = new Promise((resolve) => { releaseSecond = resolve; });
    const site = http.createServer(async (req, res) => {
      pageHits.push({ url: req.url, agent: req.headers['user-agent'] ?? '' });
      const page = { '/one': ['第一页', '#2d7d5a'], '/two': ['第二页', '#b8452f'] }[req.url];
      if (!page) {
        res.writeHead(404).end();
        return;
      }
      if (req.url === '/two') await secondHeld;
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>${page[0]}</title><body style="margin:0;background:${page[1]};color:#fff;font:64px sans-serif">` +
        `<h1 style="padding:80px">${page[0]}</h1></body>`);
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    // Ends with the suite's process; a held answer must not keep it.
    site.unref();
    const siteBase = `http://127.0.0.1:${site.address().port}`;
    const frameLines = () => {
      const file = path.join(dataDir, 'live', 'events.jsonl');
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
    };
    // Whether the picture an element shows is the frame file's own bytes.
    const showsFile = async (css, file) => {
      const src = await wd.exec('const el = document.querySelector(arguments[0]); return el && el.complete && el.naturalWidth > 0 ? el.src : null', [css]);
      return typeof src === 'string' && src.slice(src.indexOf(',') + 1) === fs.readFileSync(file).toString('base64');
    };
    const send = async (words) => {
      await typeInto('.composer textarea', words);
      await wd.exec('document.querySelector(".composer textarea").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))');
    };

    await test('the model drives the real browser to a loopback page, the viewer follows the newest frame', async () => {
      await scripts({ '/v1/responses': [
        { turn: { call: { name: 'browser_navigate', namespace: 'mcp__playwright', arguments: { url: `${siteBase}/one` }, call_id: 'call_e2e_page_one' } } },
        { turn: { call: { name: 'browser_navigate', namespace: 'mcp__playwright', arguments: { url: `${siteBase}/two` }, call_id: 'call_e2e_page_two' } } },
        { turn: { text: '两页都看过了' } },
      ] });
      await send('打开这两页看看');
      await browserTurn().finally(() => releaseSecond());
    });
    async function browserTurn() {
      const first = await until(() => frameLines().find((f) => f.item === 'call_e2e_page_one'), 'the first page\'s frame', 90000).catch(async (e) => {
        await shot('no-browser-frame');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(-400).replace(/\s+/g, ' ')}`);
      });
      expect(first.kind === 'browser' && first.url === `${siteBase}/one` && first.title === '第一页', `frame ${JSON.stringify(first)}`);
      expect(pageHits.some((h) => h.url === '/one' && /Chrome\//.test(h.agent)), `the page fetched by chromium: ${JSON.stringify(pageHits)}`);
      // Headless when the agent passes the server no display; either way Debian's chromium.
      console.log(`# the browser fetching the pages: ${pageHits.find((h) => h.url === '/one').agent}`);
      await until(async () => (await wd.exec('return document.querySelector(".pip-label")?.textContent')) === '第一页 · 127.0.0.1',
        'the first page in the picture-in-picture', 20000);
      await until(() => showsFile('.pip .pip-img', first.path), 'the frame\'s own picture in the picture-in-picture', 10000);
      await shot('browser-pip');
      await wd.click('.pip-image');
      await until(() => showsFile('.live-viewer .live-viewer-img', first.path), 'the first frame in the viewer', 10000);
      expect((await wd.exec('return document.querySelector(".live-viewer-url")?.textContent')) === `${siteBase}/one`, 'the viewer names the address');
      await shot('browser-viewer-first');
      // The second page is asked for while the viewer is open; its frame replaces the first.
      await until(() => pageHits.some((h) => h.url === '/two'), 'the browser asking for the second page', 60000);
      releaseSecond();
      const second = await until(() => frameLines().find((f) => f.item === 'call_e2e_page_two'), 'the second page\'s frame', 60000);
      await until(() => showsFile('.live-viewer .live-viewer-img', second.path), 'the newest frame in the open viewer', 10000).catch(async (e) => {
        await shot('viewer-stale');
        throw e;
      });
      expect((await wd.exec('return document.querySelector(".live-viewer-label")?.textContent')) === '第二页 · 127.0.0.1', 'the viewer\'s label follows');
      expect(fs.readFileSync(first.path).toString('base64') !== fs.readFileSync(second.path).toString('base64'), 'two different pictures');
      await shot('browser-viewer-newest');
      await wd.click('.live-viewer-close');
      await until(async () => !(await text()).includes('工作中'), 'the turn ends', 60000);
      await until(async () => (await text()).includes('两页都看过了'), 'the answer', 20000);
      // The finished block keeps the last frame of the browser as a small figure.
      await until(async () => wd.exec('return [...document.querySelectorAll(".step-figures .local-img-name")].some((n) => n.title === arguments[0])', [second.path]),
        'the last frame under the finished steps', 10000);
    }

    await test('a generated picture shows as a figure in the chat and exports to Downloads', async () => {
      await scripts({ '/v1/responses': [
        { turn: { call: { name: 'generate_image', namespace: 'mcp__imagegen', arguments: { prompt: '一只橘猫', name: '橘猫' }, call_id: 'call_e2e_image' } } },
        { turn: { text: '画好了' } },
      ] });
      await send('画一只橘猫');
      // The figure under the turn's steps block, found by its file name; earlier blocks show frames.
      const figureJs = 'const fig = [...document.querySelectorAll(".step-figures figure.local-img")]' +
        '.find((f) => f.querySelector(".local-img-name")?.textContent === "橘猫.png");';
      const saveButton = '//div[@class="step-figures"]/figure[contains(@class, "local-img")][.//span[@class="local-img-name" and text()="橘猫.png"]]//button[@class="local-img-save"]';
      await until(async () => wd.exec(`${figureJs} const img = fig?.querySelector("img"); return !!img && img.complete && img.naturalWidth > 0`),
        'the picture as a figure', 90000).catch(async (e) => {
        await shot('no-figure');
        throw new Error(`${e.message}; the window shows: ${(await text()).slice(-400).replace(/\s+/g, ' ')}`);
      });
      const { source, src } = await wd.exec(`${figureJs} return { source: fig.querySelector(".local-img-name").title, src: fig.querySelector("img").src }`);
      expect(path.isAbsolute(source) && fs.existsSync(source), `the figure names ${source}`);
      expect(src.slice(src.indexOf(',') + 1) === fs.readFileSync(source).toString('base64'), 'the figure shows the saved file');
      await wd.exec(`${figureJs} fig.scrollIntoView({ block: "center" })`);
      await shot('figure');
      const clickSave = async () => {
        const found = await wd.call('POST', wd.s('/element'), { using: 'xpath', value: saveButton });
        await wd.call('POST', wd.s(`/element/${Object.values(found)[0]}/click`), {});
      };
      await clickSave();
      await until(async () => wd.exec(`${figureJs} return fig.textContent.includes("已保存到「下载」· 显示位置")`), 'the export', 15000);
      const exported = path.join(downloads, '橘猫.png');
      expect(fs.existsSync(exported) && fs.readFileSync(exported).equals(fs.readFileSync(source)),
        `the copy in ${downloads}: ${fs.existsSync(downloads) ? fs.readdirSync(downloads) : 'no folder'}`);
      await shot('figure-exported');
      // A second export keeps the first copy and takes the next free name.
      await clickSave();
      await until(() => fs.existsSync(path.join(downloads, '橘猫 2.png')), 'the second copy', 15000);
      expect(fs.readFileSync(exported).equals(fs.readFileSync(source)), 'the first copy untouched');
      await until(async () => !(await text()).includes('工作中'), 'the turn ends', 60000);
    });

    await test('a stopped desktop control brings the gate, and 恢复桌面操控 restarts the agent', async () => {
      fs.mkdirSync(path.dirname(stopFile), { recursive: true });
      fs.writeFileSync(stopFile, '');
      await scripts({ '/v1/responses': [
        { turn: { call: { name: 'click', namespace: 'mcp__computer', arguments: {}, call_id: 'call_e2e_stop' } } },
        { turn: { text: '被停止了' } },
      ] });
      await typeInto('.composer textarea', '再点一下');
      await wd.exec('document.querySelector(".composer textarea").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))');
      await until(async () => (await text()).includes('桌面操控在这个会话里停了'), 'the desktop-stop gate', 60000);
      await shot('desktop-stop');
      fs.rmSync(stopFile);
      await clickText('恢复桌面操控');
      await until(async () => (await text()).includes('桌面操控恢复了'), 'restored', 60000);
      const s = await until(async () => (await wd.invoke('assistant_status')).ok?.running, 'the agent again', 60000);
      expect(s, 'running');
    });
    model.stdin.end();
    backend.stdin.end();
    await wd.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
  }
  finish();
}
