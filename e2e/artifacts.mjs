#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: the files the assistant produces, in the real window with the real agent and the
// test model service, tried as a new user would. A turn writes and links a PDF, a note and a
// picture: the answer shows tiles with thumbnails (the PDF's first page drawn by pdf.js, since
// the stand-in Quick Look is told to give none, with its page count). A scheduled run in the
// same conversation keeps versions first, changes the note and makes a new file: the 产出 pill
// gets its dot and the run its outputs. In the panel a kept version opens through the stand-in
// `open` and 恢复 writes it back with its toast; a file deleted outside reads as gone; and the
// palette's 内容 tab finds a word of the answer in the agent's own session log. Screenshots go
// to e2e/output/artifacts-*.png.
//
//   node e2e/artifacts.mjs --build build
//
// The closing line is "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, buildDir, inPrivateBus, outputDir, runFolder, sendInComposer, shotWindow, sleep, startXvfb, testSuite, until,
} from './lib.mjs';
import { agentScratch, engineBin, scriptModel } from './agent-setup.mjs';
import { openChat, pdf, png, startWithAgent } from './fixtures.mjs';

const NOTE = '# 笔记\n\n蓝鲸计划的季度总结：进展顺利。\n';
const TASK = '汇总';

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  let wd = null;
  let app = null;
  try {
    if (!fs.existsSync(path.join(engineBin, 'codex'))) {
      failSetUp('the engine package is not installed (scripts/setup)');
      return;
    }
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-art-');

    const fixtures = path.join(run.root, 'fixtures');
    const started = await startWithAgent(children, build, run, display, { logs: output, tag: 'artifacts' });
    ({ app, wd } = started);
    const { dataDir, modelInfo, standinState } = started;
    // At first the stand-in Quick Look gives no pictures, so the page draws the PDF's first page
    // itself; from the scheduled run on it draws them.
    const quickLook = path.join(standinState, 'qlmanage.json');
    fs.writeFileSync(quickLook, JSON.stringify({ output: 'none' }));
    const script = (responses) => scriptModel(modelInfo, { '/v1/responses': responses }, true);
    const calls = () => {
      try {
        return fs.readFileSync(path.join(standinState, 'calls.log'), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } catch {
        return [];
      }
    };

    fs.mkdirSync(fixtures);
    fs.writeFileSync(path.join(fixtures, 'report.pdf'), pdf('Quarterly report'));
    fs.writeFileSync(path.join(fixtures, 'shot.png'), png(320, 200, [[230, 80, 60], [250, 200, 60], [60, 160, 90], [60, 110, 220]]));
    fs.writeFileSync(path.join(fixtures, 'notes.md'), NOTE);

    const shot = (name) => shotWindow(build, display, wd, path.join(output, `artifacts-${name}.png`)).catch((e) => console.log(`# screenshot ${name}: ${e.message}`));
    const js = (body, args = []) => wd.exec(body, args);
    const has = (css) => js('return !!document.querySelector(arguments[0])', [css]);
    const textOf = (css) => js('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', [css]);
    // The pill's items are flex items, which innerText sets on lines of their own.
    const pillText = () => js('return document.querySelector(".art-pill")?.textContent ?? null');
    const texts = (css) => js('return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)', [css]);
    const send = (text) => sendInComposer(wd, text);
    const turnEnded = () => until(async () => !(await has('.stop-btn')), 'the turn to end', 90000);
    // Marks the first element of `css` whose text is `label`, and clicks it as the pointer would.
    const clickText = async (css, label) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);' +
          'if (!el) return false; document.getElementById("e2e-target")?.removeAttribute("id"); el.id = "e2e-target"; return true;',
        [css, label],
      );
      if (!found) throw new Error(`no ${css} reading ${label}`);
      await wd.click('#e2e-target');
    };
    const clickTitled = async (css, title) => {
      const found = await js(
        'const el = [...document.querySelectorAll(arguments[0])].find((e) => e.title === arguments[1]);' +
          'if (!el) return false; document.getElementById("e2e-target")?.removeAttribute("id"); el.id = "e2e-target"; return true;',
        [css, title],
      );
      if (!found) throw new Error(`no ${css} titled ${title}`);
      await wd.click('#e2e-target');
    };
    const taskFile = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'assistant-tasks.json'), 'utf8'));

    const status = (await wd.invoke('assistant_status')).ok;
    const cwd = status.cwd || status.default_cwd;
    const at = (name) => path.join(cwd, name);

    // A first message opens the conversation, so the scripted turns below are the agent's own.
    await openChat(wd);

    await test('a turn that writes and links a PDF, a note and a picture shows three tiles with thumbnails and 1 页', async () => {
      await script([
        { turn: { call: { name: 'exec_command', arguments: { cmd: `cp ${fixtures}/report.pdf ${fixtures}/notes.md ${fixtures}/shot.png .` } } } },
        { turn: { text: '做好了：[report.pdf](report.pdf)、[笔记](notes.md) 和 [截图](shot.png)。蓝鲸计划的季度总结都在里面。' } },
      ]);
      await send('把季度报告做出来');
      await turnEnded();
      await until(async () => (await js('return document.querySelectorAll(".files .file-card").length')) === 3, 'three tiles', 60000).catch(async (e) => {
        throw new Error(`${e.message}; the transcript ends: ${((await textOf('.chat-scroll')) ?? '').slice(-300)}`);
      });
      for (const f of ['report.pdf', 'notes.md', 'shot.png']) expect(fs.existsSync(at(f)), `${f} written in ${cwd}`);
      // Pictures drawn: the picture itself and pdf.js's first page of the PDF; the note, which
      // Quick Look gave nothing for, its badge.
      await until(async () => (await js(
        'const ok = (css) => { const i = document.querySelector(css); return !!i && i.complete && i.naturalWidth > 0; };' +
          'return ok(".file-card.kind-pdf img.file-page") && ok(".file-card.kind-image img.file-cover") && document.querySelector(".file-card.kind-file .file-badge")?.textContent === "MD";',
      )) === true, 'the thumbnails', 60000).catch(async (e) => {
        await shot('tiles-failed');
        throw e;
      });
      const subs = await texts('.files .file-card .file-sub');
      const titles = await texts('.files .file-card .file-title');
      expect(JSON.stringify(titles) === JSON.stringify(['report.pdf', '笔记', '截图']), `titles ${JSON.stringify(titles)}`);
      expect(/^PDF · 1 页 · \d+ K?B$/.test(subs[0] ?? ''), `the PDF tile reads ${subs[0]}`);
      expect(/^notes\.md · \d+ B$/.test(subs[1] ?? ''), `the note tile reads ${subs[1]}`);
      expect(calls().some((c) => c.tool === 'qlmanage'), 'Quick Look was asked');
      await shot('tiles');
    });

    await test('the 产出 pill counts the files, and its panel lists them as seen at first', async () => {
      await until(async () => (await pillText()) === '产出 3', 'the pill 产出 3', 30000).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await pillText())}`);
      });
      await shot('pill');
      expect(!(await has('.art-pill .art-dot')), 'no dot for files present when tracking began');
    });

    let before = null;
    await test('a scheduled run keeps versions first, then its changes give the pill its dot and the run its outputs', async () => {
      const farAway = new Date(Date.now() + 7 * 86_400_000);
      const pad = (n) => String(n).padStart(2, '0');
      const atText = `${farAway.getFullYear()}-${pad(farAway.getMonth() + 1)}-${pad(farAway.getDate())} 09:00`;
      await script([{ turn: { call: { name: 'schedule_task', arguments: { action: 'create', name: TASK, prompt: '把笔记补上一行，再写一份汇总', mode: 'thread', schedule: { type: 'once', at: atText } } } } }]);
      await send('以后帮我定时汇总');
      await turnEnded();
      await until(() => has('.task-card .task-card-confirm'), 'the task card', 90000);
      await wd.click('.task-card .task-card-confirm');
      await until(() => taskFile().tasks.some((t) => t.name === TASK), 'the task saved', 30000);
      before = fs.readFileSync(at('notes.md'), 'utf8');
      fs.rmSync(quickLook);

      await script([
        { turn: { call: { name: 'exec_command', arguments: { cmd: "printf '\\n补充：定时任务写的一行。\\n' >> notes.md && printf '# 汇总\\n\\n都齐了。\\n' > summary.md" } } } },
        { turn: { text: '汇总好了：[summary.md](summary.md)，笔记也补上了。' } },
      ]);
      await clickText('.sb-task-row .sb-task-name', TASK);
      await until(() => has('.task-detail'), 'the task detail', 15000);
      await clickText('.task-detail button', '立即运行');
      const ended = await until(() => {
        const r = taskFile().tasks.find((t) => t.name === TASK)?.runs[0];
        return r && r.endedAt !== null && r.outputs ? r : null;
      }, 'the run to end with its outputs', 180000, 250);
      expect(ended.status === 'done', `run ${ended.status}: ${ended.note}`);
      const outputs = [...ended.outputs].sort();
      expect(JSON.stringify(outputs) === JSON.stringify([at('notes.md'), at('summary.md')].sort()), `outputs ${JSON.stringify(ended.outputs)}`);
      const versions = (await wd.invoke('artifact_versions', { paths: [at('notes.md'), at('report.pdf')] })).ok ?? {};
      expect(versions[at('notes.md')]?.[0]?.label === `定时任务「${TASK}」运行前`, `versions of the note ${JSON.stringify(versions)}`);
      expect(versions[at('report.pdf')]?.length === 1, 'the unchanged PDF kept once too');
      // Quick Look draws the new file's tile under the run's answer.
      await until(async () => (await js(
        'const i = [...document.querySelectorAll(".file-card.kind-file")].find((c) => c.title.includes("summary.md"))?.querySelector("img.file-page");' +
          'return !!i && i.complete && i.naturalWidth > 0;',
      )) === true, 'the Quick Look thumbnail of summary.md', 60000);
      // Back in the conversation: the detail may cover it.
      await js('document.querySelector(".task-detail button[aria-label=\\"关闭\\"], .task-detail .close")?.click(); return 1;');
      await until(async () => (await pillText()) === '产出 4', 'the pill 产出 4', 30000);
      await until(() => has('.art-pill .art-dot'), 'the pill\'s dot', 30000);
      const title = await js('return document.querySelector(".art-pill").title');
      expect(title === '看看这个会话做出来的文件（2 个更新了你还没看）', `pill title ${title}`);
      await js('const c = document.querySelector(".chat-scroll"); if (c) c.scrollTop = c.scrollHeight; return 1;');
      await shot('pill-dot');
    });

    await test('the panel shows the run\'s files by its task; 打开 reaches the stand-in open and 恢复 writes the version back', async () => {
      await wd.click('.art-pill');
      await until(() => has('.art-panel .art-row'), 'the panel', 15000);
      const rows = async () => js('return [...document.querySelectorAll(".art-panel .art-row")].map((r) => [r.className, r.querySelector(".art-name").textContent, r.querySelector(".art-status")?.textContent ?? ""])');
      await until(async () => (await rows()).some(([, n, s]) => n === 'summary.md' && s.includes(`由定时任务「${TASK}」生成`)), 'summary.md generated by the task', 15000).catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await rows())}`);
      });
      expect((await rows()).some(([, n, s]) => n === 'notes.md' && s.includes(`由定时任务「${TASK}」更新`)), `rows ${JSON.stringify(await rows())}`);
      await shot('panel');

      await js(
        'const row = [...document.querySelectorAll(".art-panel .art-row")].find((r) => r.querySelector(".art-name").textContent.startsWith("notes.md"));' +
          'row.id = "e2e-note"; return 1;',
      );
      await wd.click('#e2e-note button[title^="历史版本"]');
      await until(() => has('#e2e-note .art-version'), 'the version list', 10000);
      await clickText('#e2e-note .art-version button', '打开');
      const opened = await until(() => calls().find((c) => c.tool === 'open' && c.argv.some((a) => a.includes('virelo-versions') && a.includes('notes'))), 'the stand-in open with the version copy', 30000);
      const copy = opened.argv.find((a) => a.includes('virelo-versions'));
      expect(/notes（\d\d-\d\d \d\d\.\d\d 的版本）\.md$/.test(copy), `the copy's name ${copy}`);
      expect(fs.readFileSync(copy, 'utf8') === before, 'the copy holds the version');

      await clickText('#e2e-note .art-version button', '恢复');
      await clickText('#e2e-note .art-version button', '确定恢复');
      const toast = await until(async () => {
        const t = (await textOf('.toast')) ?? '';
        return t.startsWith('已恢复成') ? t : null;
      }, 'the restore toast', 30000);
      expect(/^已恢复成 今天 \d\d:\d\d 的版本（恢复前的那份也存下来了）$/.test(toast), `toast ${toast}`);
      expect(fs.readFileSync(at('notes.md'), 'utf8') === before, 'the note holds the restored content');
      const after = (await wd.invoke('artifact_versions', { paths: [at('notes.md')] })).ok?.[at('notes.md')] ?? [];
      expect(after[0]?.label === '恢复前', `the newest version ${JSON.stringify(after[0])}`);
      await shot('restored');
    });

    await test('a file deleted outside reads as gone in the panel', async () => {
      fs.rmSync(at('shot.png'));
      // The panel reads the files again when it opens.
      await wd.click('.art-pill');
      await until(async () => !(await has('.art-panel')), 'the panel closed', 10000);
      await wd.click('.art-pill');
      await until(async () => (await js(
        'const row = [...document.querySelectorAll(".art-panel .art-row")].find((r) => r.querySelector(".art-name").textContent.startsWith("shot.png"));' +
          'return row ? [row.className, row.querySelector(".art-status")?.textContent] : null;',
      ))?.[1] === '文件不在了（可能被删了或挪走了）', 'shot.png gone', 30000);
      expect(await has('.art-panel .art-row.gone .art-open[disabled]'), 'its open button is disabled');
      await shot('gone');
    });

    await test('the palette\'s 内容 tab finds a word of the answer in the agent\'s session log', async () => {
      await js('window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true })); return 1;');
      await until(() => has('.cm-dialog input, [role="dialog"][aria-label="搜索"] input'), 'the palette', 10000);
      await js(
        'const box = document.querySelector("[role=dialog][aria-label=\\"搜索\\"] input");' +
          'Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(box, "蓝鲸计划"); box.dispatchEvent(new Event("input", { bubbles: true })); return 1;',
      );
      await clickText('[role="dialog"] button, [role="dialog"] [role="tab"]', '内容');
      const found = await until(async () => {
        const t = (await textOf('[role="dialog"][aria-label="搜索"]')) ?? '';
        return t.includes('助手回的') || t.includes('你说的') ? t : null;
      }, 'a content hit', 30000).catch(async (e) => {
        await shot('search-failed');
        const logs = [];
        const walk = (d) => {
          for (const e2 of fs.readdirSync(d, { withFileTypes: true })) {
            const p = path.join(d, e2.name);
            if (e2.isDirectory()) walk(p);
            else if (e2.name.endsWith('.jsonl')) logs.push(p);
          }
        };
        try {
          walk(path.join(dataDir, 'codex', 'sessions'));
        } catch {}
        const sample = logs.length ? fs.readFileSync(logs[0], 'utf8').split('\n').filter((l) => l.includes('蓝鲸')).map((l) => l.slice(0, 200)) : [];
        throw new Error(`${e.message}; ${logs.length} session logs; lines with the word: ${JSON.stringify(sample)}`);
      });
      expect(found.includes('蓝鲸计划'), `the hit reads ${found}`);
      await shot('search');
    });
  } catch (e) {
    failSetUp(e instanceof Error ? e.stack ?? e.message : String(e));
  } finally {
    await wd?.end().catch(() => {});
    app?.kill('SIGTERM');
    if (app) await Promise.race([app.exited, sleep(15000)]);
    await children.stopAll?.();
    finish();
  }
}

if (!inPrivateBus(import.meta.url)) await main();
