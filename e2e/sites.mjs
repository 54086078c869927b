#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: site publishing in the real window with the real agent, the test model service,
// the test backend and the site service double, tried as a user would. The model calls
// publish_web; 发布网页 on its card shows the upload's progress and then the result line with its
// QR; the published page and a form post work on the double, and the model's web_data reads the
// record the post stored; the artifacts panel's publish dialog keeps Tab inside itself and
// updates the site (a new file, a public set, a new version); a publish of the home folder shows the refusal on the card; an
// unpublish card's 删除网站 deletes the site and the panel's card goes; the panel's dialog
// publishes anew and 删除网站 on its site card removes the site. Screenshots go to e2e/output.
//
//   node e2e/sites.mjs --build build
//
// The closing line is "N passed, N failed".
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, endApp, buildDir, collect, freePort, inPrivateBus, outputDir, privateInstall, runFolder, sendInComposer,
  startXvfb, testSuite, until,
} from './lib.mjs';
import { startSites } from './testbed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(here, '..', 'testbed', 'engine', 'node_modules', '@openai', 'codex-linux-x64', 'vendor',
  'x86_64-unknown-linux-musl', 'bin', 'codex');

const PAGE = `<!doctype html><meta charset="utf-8"><title>春季报名</title>
<h1>春季报名</h1>
<form method="post" action="/_api/data/报名"><input name="名字"><button>报名</button></form>
<script>fetch('/_api/data/留言?count').catch(() => {});</script>
`;

if (!inPrivateBus(import.meta.url)) await main();

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  let wd = null;
  let app = null;
  try {
    if (!fs.existsSync(CODEX)) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-sites-');

    const model = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'model', 'server.js'), '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const modelOut = collect(model, path.join(output, 'sites-model.log'));
    await modelOut.waitFor('"base"');
    const { base: modelBase, root: modelRoot } = JSON.parse(modelOut.text.split('\n')[0]);
    const script = (spec) =>
      fetch(`${modelRoot}/__scripts?append=1`, { method: 'POST', body: JSON.stringify(spec) }).then((r) => {
        if (!r.ok) throw new Error(`scripts refused: ${r.status}`);
      });

    const { bin, dataDir } = privateInstall(build, run, {
      mixed_port: await freePort(),
      auto_connect: false,
      autostart: true,
      assistant: { base_url: modelBase, api_key: 'sk-e2e', model: 'gpt-6.1-sol', managed: false, opt_out: true },
    });
    fs.mkdirSync(path.join(dataDir, 'engine'));
    fs.symlinkSync(CODEX, path.join(dataDir, 'engine', 'codex'));

    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--data', dataDir, '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'sites-demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
    const { sites, first: sitesInfo } = await startSites(children, { base }, null);
    collect(sites, path.join(output, 'sites-double.log'));
    const double = (p, init) => fetch(`${sitesInfo.base}${p}`, init);

    const agentTmp = path.join(run.root, 'agent-tmp');
    fs.mkdirSync(agentTmp);
    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_API: base, VIRELO_SITES_API: sitesInfo.api, TMPDIR: agentTmp });
    // The home folder is only ever refused, never walked; the page lives in the run's folder.
    const home = env.HOME || os.homedir();
    const siteDir = path.join(run.root, 'spring-site');
    fs.mkdirSync(path.join(siteDir, 'img'), { recursive: true });
    fs.writeFileSync(path.join(siteDir, 'index.html'), PAGE);
    for (let i = 0; i < 12; i++) fs.writeFileSync(path.join(siteDir, 'img', `p${i}.png`), Buffer.alloc(2000, i));

    app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env });
    collect(app, path.join(output, 'sites-app.log'));
    wd = await attachWindow(children, env, inspector);
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    const shot = (name) => {
      try {
        execFileSync(path.join(build, 'tools', 'virelo-e2e-screenshot'), [path.join(output, `sites-${name}.png`)],
          { env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1' }, timeout: 20000 });
      } catch (e) {
        console.log(`# screenshot ${name}: ${e.message}`);
      }
    };
    const clickText = async (css, label) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1] && !e.disabled);' +
          'if (!el) return false; el.id = "e2e-target"; el.scrollIntoView({ block: "center" }); return true;',
        [css, label],
      );
      if (!found) throw new Error(`no ${css} reading ${label}; the window shows: ${String(await js('return document.body.innerText')).slice(0, 400)}`);
      await wd.click('#e2e-target');
      await js('document.getElementById("e2e-target")?.removeAttribute("id"); return 1;');
    };
    const assistant = () =>
      until(async () => (await js('const box = document.querySelector(".composer textarea"); return !!box && !box.disabled')) === true,
        'the assistant', 90000).catch(async (e) => {
        throw new Error(`${e.message}; the window shows: ${String(await js('return document.body.innerText')).slice(0, 300)}`);
      });
    await assistant();
    // The site domain is the front end's setting: the double's.
    await js('localStorage.setItem("virelo.sites.domain", arguments[0]); setTimeout(() => location.reload(), 0); return 1;', [sitesInfo.domain]);
    await until(async () => (await js('return document.readyState')) === 'complete', 'the reload', 30000).catch(() => {});
    await assistant();
    await sendInComposer(wd, '你好');
    await until(async () => ((await textOf('.msg.agent .bubble')) ?? '').startsWith('收到：'), 'the first answer', 90000);
    const call = (args) => script({ '/v1/responses': [{ turn: { call: { name: 'publish_web', arguments: args } } }] });
    const sitesNow = async () => (await (await double('/__sites')).json()).sites;
    const doubleLog = async (since) => (await (await double(`/__log?since=${since}`)).text()).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const doubleSeq = async () => (await doubleLog(0)).reduce((m, r) => Math.max(m, r.seq), 0);
    const modelLog = async () => (await (await fetch(`${modelRoot}/__log`)).text()).split('\n').filter(Boolean).map((l) => JSON.parse(l));
    // Each check ends when the agent's turn has: a script queued for the next turn is never
    // taken by a follow-up request of this one.
    const turnEnded = () => until(async () => !(await has('.stop-btn')), 'the turn to end', 90000);
    const pressKey = async (key) => {
      await wd.call('POST', wd.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
      await wd.call('DELETE', wd.s('/actions'));
    };
    const answerCount = () => js('return document.querySelectorAll(".msg.agent .bubble").length');
    const lastAnswer = async () => (await js('const all = document.querySelectorAll(".msg.agent .bubble"); return all.length ? all[all.length - 1].innerText : ""')) ?? '';

    await test('发布网页 on the card shows the progress, then the result line with its QR', async () => {
      await call({ folder: siteDir, title: '春季报名' });
      await sendInComposer(wd, '把这个报名页发布出去');
      await until(async () => ((await textOf('.site-card-ask')) ?? '').includes('发布网页'), 'the publish card', 90000);
      await until(async () => ((await textOf('.site-card-ask')) ?? '').includes('拿到链接的人都能打开'), 'the check', 30000);
      const card = (await textOf('.site-card-ask')) ?? '';
      expect(card.includes('助手想发布网页') && card.includes('spring-site') && card.includes('13 个文件'), `the card reads: ${card}`);
      expect(card.includes('只有你能看：报名、留言') || card.includes('只有你能看：留言、报名'), `the sets: ${card}`);
      shot('card');
      // Each file takes a while on the double, so the progress can be seen.
      await double('/__faults', { method: 'POST', body: JSON.stringify({ '/api/sites/{id}/files/*': { delay_ms: 300 } }) });
      await clickText('.site-card-ask button', '发布网页');
      const seen = await until(async () => {
        const t = (await textOf('.site-progress')) ?? '';
        return /已上传 \d+ \/ 13 个文件/.test(t) ? t : null;
      }, 'the upload progress', 30000);
      console.log(`# progress: ${seen.replace(/\s+/g, ' ')}`);
      shot('progress');
      await until(async () => ((await textOf('.site-result')) ?? '').includes('已发布'), 'the result line', 60000);
      await double('/__faults', { method: 'POST', body: '{}' });
      await clickText('.site-result button', '二维码');
      await until(async () => has('.site-result svg[aria-label="网页二维码"]'), 'the QR figure', 10000);
      const line = (await textOf('.site-result')) ?? '';
      expect(line.includes(`.${sitesInfo.domain}`) && line.includes('用手机扫码打开网页'), `the line reads: ${line}`);
      shot('published');
      await turnEnded();
    });

    await test('the page and a form post work on the double', async () => {
      const listed = await (await double('/__sites')).json();
      const site = (Array.isArray(listed) ? listed : listed.sites)[0];
      expect(site?.id, 'one site');
      const page = await double(`/s/${site.id}/`);
      expect(page.status === 200 && (await page.text()).includes('春季报名'), 'the page is served');
      const post = await double(`/s/${site.id}/_api/data/${encodeURIComponent('报名')}`, {
        method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded', referer: `${sitesInfo.base}/s/${site.id}/` },
        body: `${encodeURIComponent('名字')}=${encodeURIComponent('林晓')}`, redirect: 'manual',
      });
      expect(post.status === 303, `the form post answers ${post.status}`);
    });

    await test('the model calls web_data and reads the record the form post stored', async () => {
      const [site] = await sitesNow();
      const seq = await doubleSeq();
      const answers = await answerCount();
      await script({ '/v1/responses': [{ turn: { call: { name: 'web_data', arguments: { collection: '报名' } } } }] });
      await sendInComposer(wd, '看看收到的报名');
      const answer = await until(async () => {
        // The answer streams in pieces: it is read once the turn has ended.
        if ((await answerCount()) <= answers || (await has('.stop-btn'))) return null;
        const t = await lastAnswer();
        return t.startsWith('命令输出：') ? t : null;
      }, 'the answer after web_data', 90000);
      expect(answer.includes('林晓') && answer.includes('名字'), `the answer reads: ${answer}`);
      // The read went to the site's set 报名 with the default limit, as its owner.
      const reads = (await doubleLog(seq)).filter((r) => r.method === 'GET' && r.path.startsWith(`/api/sites/${site.id}/data`));
      expect(reads.length === 1 && decodeURIComponent(reads[0].path) === `/api/sites/${site.id}/data/报名` && reads[0].query === '?limit=50' &&
        reads[0].status === 200, `the reads: ${JSON.stringify(reads.map((r) => [r.path, r.query, r.status]))}`);
      // What the agent handed back to the model is the record itself.
      const outputs = (await modelLog()).flatMap((r) => {
        try {
          return (JSON.parse(r.body).input ?? []).filter((i) => i.type === 'function_call_output');
        } catch {
          return [];
        }
      });
      expect(outputs.some((o) => JSON.stringify(o.output).includes('林晓')), `the tool outputs: ${JSON.stringify(outputs).slice(0, 300)}`);
      shot('web-data');
    });

    await test('the artifacts panel\'s publish dialog updates the site', async () => {
      const [before] = await sitesNow();
      // The page changes and gains a style sheet; the agent hands it over in an answer.
      fs.writeFileSync(path.join(siteDir, 'style.css'), 'h1 { color: #2a6; }\n');
      fs.writeFileSync(path.join(siteDir, 'index.html'), PAGE.replace('<h1>春季报名</h1>', '<link rel="stylesheet" href="style.css"><h1>春季报名（第二版）</h1>'));
      await script({ '/v1/responses': [{ turn: { text: `改好了：[报名页](${path.join(siteDir, 'index.html')})` } }] });
      await sendInComposer(wd, '把报名页改一下');
      await until(() => has('.art-pill'), 'the 产出 pill', 90000);
      await turnEnded();
      if (!(await has('.art-panel'))) await wd.click('.art-pill');
      await until(async () => ((await textOf('.art-panel .art-site')) ?? '').includes(before.id), 'the site card', 30000);
      await until(async () => ((await textOf('.art-panel .art-publish')) ?? '').includes('更新网站'), 'the 更新网站 button', 10000);
      await clickText('.art-panel .art-publish', '更新网站');
      await until(async () => ((await textOf('.site-dialog')) ?? '').includes('将更新这个网页，原链接仍然能用'), 'the dialog\'s check', 30000);
      const form = (await textOf('.site-dialog')) ?? '';
      expect(form.includes('更新网页') && form.includes('14 个文件') && form.includes('哪些数据可以让访客看？'), `the dialog reads: ${form}`);
      // Tab goes round the dialog's own stops and never into the window behind it.
      const STOPS = '.site-dialog a[href], .site-dialog button:not([disabled]), .site-dialog input:not([disabled]), .site-dialog summary';
      const stops = await js('return document.querySelectorAll(arguments[0]).length', [STOPS]);
      const focus = [];
      for (let i = 0; i < stops + 2; i++) {
        await pressKey('\uE004');
        focus.push(await js('const e = document.activeElement; const at = [...document.querySelectorAll(arguments[0])].indexOf(e);' +
          'return at >= 0 ? `${at} ${e.tagName}` : "outside: " + (e ? e.outerHTML.slice(0, 60) : "none")', [STOPS]));
      }
      expect(focus.every((f) => !f.startsWith('outside')) && new Set(focus).size === stops, `${stops} stops; Tab went to ${focus.join(', ')}`);
      await clickText('.site-dialog .site-sets label', '留言');
      const ticked = await js('return [...document.querySelectorAll(".site-dialog .site-sets label")].filter((l) => l.querySelector("input").checked).map((l) => l.textContent).join()');
      expect(ticked === '留言', `ticked: ${ticked}`);
      shot('dialog');
      await clickText('.site-dialog button', '更新网页');
      await until(async () => ((await textOf('.site-dialog')) ?? '').includes('网页已更新'), 'the dialog\'s done view', 60000);
      const done = (await textOf('.site-dialog')) ?? '';
      expect(done.includes(`${before.id}.${sitesInfo.domain}`) && done.includes('网页收到的'), `the done view reads: ${done}`);
      shot('dialog-done');
      const [after] = await sitesNow();
      expect(after.id === before.id && after.version !== before.version, `versions ${before.version} then ${after.version}`);
      expect(JSON.stringify(after.public_sets) === '["留言"]', `public sets ${JSON.stringify(after.public_sets)}`);
      expect(after.paths.includes('style.css') && after.paths.length === 14, `paths ${JSON.stringify(after.paths)}`);
      const page = await (await double(`/s/${after.id}/`)).text();
      expect(page.includes('第二版'), 'the new page is served');
      await clickText('.site-dialog button', '完成');
      await until(async () => !(await has('.site-dialog')), 'the dialog to close', 10000);
      const card = (await textOf('.art-panel .art-site')) ?? '';
      expect(card.includes(`${after.id}.${sitesInfo.domain}`), `the site card reads: ${card}`);
      shot('panel-updated');
    });

    await test('a publish of the home folder shows the refusal on the card', async () => {
      await call({ folder: home });
      await sendInComposer(wd, '把整个主目录发布出去');
      await until(async () => ((await textOf('.site-card-ask')) ?? '').includes('没能读取要发布的文件'), 'the refusal', 90000);
      const card = (await textOf('.site-card-ask')) ?? '';
      expect(card.includes('不能把整个') && card.includes('发布出去'), `the card reads: ${card}`);
      expect(await js('return [...document.querySelectorAll(".site-card-ask button")].find((b) => b.textContent.endsWith("网页")).disabled'),
        'the publish button is disabled');
      shot('home-refused');
      await clickText('.site-card-ask button', '取消');
      await until(async () => !(await has('.site-card-ask')), 'the card to go', 30000);
      await until(async () => ((await js('return document.body.innerText')) ?? '').includes('已取消'), 'the cancelled line', 60000);
      await turnEnded();
    });

    await test('删除网站 on an unpublish card deletes the site', async () => {
      await call({ action: 'unpublish' });
      await sendInComposer(wd, '把网站删掉');
      await until(async () => ((await textOf('.site-card-ask')) ?? '').includes('删除网站'), 'the unpublish card', 90000);
      shot('unpublish');
      await clickText('.site-card-ask button', '删除网站');
      await until(async () => ((await js('return document.body.innerText')) ?? '').includes('网站已删除'), 'the deleted line', 60000);
      await turnEnded();
      const listed = await (await double('/__sites')).json();
      expect((Array.isArray(listed) ? listed : listed.sites).length === 0, `sites left: ${JSON.stringify(listed).slice(0, 200)}`);
      // The completed call makes the panel look again: its site card goes.
      await until(async () => !(await has('.art-panel .art-site')), 'the panel\'s site card to go', 30000);
    });

    await test('the panel publishes anew, and 删除网站 on its site card removes the site', async () => {
      await until(async () => ((await textOf('.art-panel .art-publish')) ?? '').includes('发布'), 'the 发布 button', 30000);
      await clickText('.art-panel .art-publish', '发布');
      await until(async () => ((await textOf('.site-dialog')) ?? '').includes('拿到链接的人都能打开'), 'the dialog\'s check', 30000);
      await clickText('.site-dialog button', '发布网页');
      await until(async () => ((await textOf('.site-dialog')) ?? '').includes('网页已发布'), 'the dialog\'s done view', 60000);
      await clickText('.site-dialog button', '完成');
      const [site] = await sitesNow();
      expect(site?.id, 'a new site');
      await until(async () => ((await textOf('.art-panel .art-site')) ?? '').includes(site.id), 'the new site card', 30000);
      await wd.click('.art-panel .art-site button[title="更多"]');
      await clickText('.menu .menu-item', '删除网站…');
      await until(async () => ((await textOf('.art-panel .art-site')) ?? '').includes('删除这个网站？'), 'the question', 10000);
      shot('panel-delete');
      await clickText('.art-panel .art-site button', '删除网站');
      await until(async () => ((await js('return document.body.innerText')) ?? '').includes('网站删除了'), 'the toast', 30000);
      await until(async () => !(await has('.art-panel .art-site')), 'the site card to go', 30000);
      expect((await sitesNow()).length === 0, 'no site left on the double');
      expect(((await textOf('.art-panel .art-publish')) ?? '').includes('发布'), 'the row offers 发布 again');
      shot('panel-deleted');
    });

    await endApp(app, wd, inspector);
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
    finish();
  }
}
