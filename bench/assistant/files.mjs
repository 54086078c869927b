#!/usr/bin/env node
// File tiles and PDF pages in the real application window, with the real agent and the test
// model service.
//
//   node bench/assistant/files.mjs --build build [--rounds 5]
//
// 1. Twelve tiles painted: each round, a turn copies twelve new files into the conversation's
//    folder (four pictures, four PDFs, four notes) and answers with links to them. Measured in
//    the page from the answer's last text in its bubble to every tile's thumbnail loaded and the
//    frame after it painted: the 250 ms the tiles wait for the text to settle, the one batch of
//    file information, the thumbnails (Quick Look's for the notes and the PDFs through the
//    stand-in, the pictures themselves). Then the same answer shown again by reopening the
//    conversation, where every thumbnail is a cache hit.
// 2. pdf.js's first page: a turn linking one new PDF, the stand-in Quick Look giving no
//    pictures any more, from its tile in the page to the page drawn by pdf.js; the first round loads
//    pdf.js and its worker, the others find them loaded.
// Prints the median and the worst of each. Loopback and a private Xvfb display inside a private
// session bus only. Not run by ctest.
import fs from 'node:fs';
import path from 'node:path';

import { Children, argOption, buildDir, inPrivateBus, runFolder, sendInComposer, startXvfb, until } from '../../e2e/lib.mjs';
import { agentScratch, scriptModel } from '../../e2e/agent-setup.mjs';
import { openChat, pdf, png, startWithAgent } from '../../e2e/fixtures.mjs';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const line = (label, xs) => console.log(`${label}: median ${median(xs).toFixed(0)} ms, worst ${Math.max(...xs).toFixed(0)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`);

// Runs in the page: watches for an agent bubble holding the whole answer (its last link's name),
// then for `want` tiles under it whose thumbnails have loaded, and leaves both times from the
// answer's arrival in window.__benchResult. (WebDriver runs one command at a time, so the
// watcher is installed, not awaited.)
const WATCH = `
  const [last, want] = arguments;
  window.__benchResult = null;
  let t0 = null;
  const msg = () => [...document.querySelectorAll('.msg.agent')].find((m) => m.querySelector('.bubble')?.textContent.includes(last));
  const loaded = (m) => [...m.querySelectorAll('.file-card')].filter((c) => {
    const img = c.querySelector('img.file-cover, img.file-page');
    return img && img.complete && img.naturalWidth > 0;
  }).length;
  const check = () => {
    const m = msg();
    if (!m) return;
    if (t0 === null) t0 = performance.now();
    // Thumbnails load as their tiles come near the visible area: the row is brought into view,
    // as a person reading the answer scrolls to it.
    const row = m.querySelector('.files');
    if (row && !row.dataset.benchShown) {
      row.dataset.benchShown = '1';
      row.scrollIntoView({ block: 'end' });
    }
    if (loaded(m) < want) return;
    obs.disconnect();
    document.removeEventListener('load', check, true);
    const shown = performance.now() - t0;
    requestAnimationFrame(() => setTimeout(() => { window.__benchResult = { shown, painted: performance.now() - t0 }; }, 0));
  };
  const obs = new MutationObserver(check);
  obs.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener('load', check, true);
  check();
  return 1;
`;

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const rounds = Number(argOption(argv, '--rounds') ?? 5);
  const children = new Children();
  let app = null;
  let wd = null;
  try {
    agentScratch(build);
    const display = await startXvfb(children);
    const run = runFolder('virelo-b-files-');
    const fixtures = path.join(run.root, 'fixtures');
    fs.mkdirSync(fixtures);
    let modelInfo;
    let standinState;
    ({ app, wd, modelInfo, standinState } = await startWithAgent(children, build, run, display, { logs: run.root, tag: 'bench' }));
    const js = (body, args = []) => wd.exec(body, args);
    const turnEnded = () => until(async () => !(await js('return !!document.querySelector(".stop-btn")')), 'the turn to end', 90000);
    await openChat(wd);

    // One turn: copy these fixture files here, answer with their links and the marker.
    const turn = async (names, marker) => {
      await scriptModel(modelInfo, {
        '/v1/responses': [
          { turn: { call: { name: 'exec_command', arguments: { cmd: `cp ${names.map((n) => path.join(fixtures, n)).join(' ')} .` } } } },
          { turn: { text: `${marker}：${names.map((n) => `[${n}](${n})`).join(' ')}` } },
        ],
      }, true);
      await js(WATCH, [`${names.at(-1)}`, names.length]);
      await sendInComposer(wd, `做第 ${marker} 批`);
      const result = await until(() => js('return window.__benchResult'), `the tiles of ${marker}`, 120000, 20).catch(async (e) => {
        const cards = await js('return [...document.querySelectorAll(".msg.agent")].at(-1)?.querySelectorAll(".file-card").length ?? null');
        const pictures = await js('return [...document.querySelectorAll(".msg.agent")].at(-1)?.querySelectorAll(".file-card img").length ?? null');
        const last = await js('return [...document.querySelectorAll(".msg.agent")].at(-1)?.innerText ?? null');
        throw new Error(`${e.message} (${cards} tiles, ${pictures} pictures in the last answer: ${last?.slice(0, 300)})`);
      });
      await turnEnded();
      return result;
    };

    const tiles = { shown: [], painted: [] };
    for (let r = 0; r < rounds; r++) {
      const names = [];
      for (let k = 0; k < 4; k++) {
        const hue = (r * 4 + k) * 37;
        names.push(`pic-${r}-${k}.png`, `doc-${r}-${k}.pdf`, `note-${r}-${k}.md`);
        fs.writeFileSync(path.join(fixtures, names.at(-3)), png(640, 400, [[hue % 256, 90, 200 - (hue % 200)], [40, hue % 256, 120]]));
        fs.writeFileSync(path.join(fixtures, names.at(-2)), pdf(`Document ${r}-${k}`));
        fs.writeFileSync(path.join(fixtures, names.at(-1)), `# 第 ${r}-${k} 份笔记\n\n${'内容。'.repeat(40)}\n`);
      }
      const res = await turn(names, `tiles-${r}`);
      tiles.shown.push(res.shown);
      tiles.painted.push(res.painted);
    }
    line('12 tiles, thumbnails loaded (cache misses)', tiles.shown);
    line('12 tiles, painted (cache misses)', tiles.painted);

    // The same conversation opened again: the last answer's tiles, every thumbnail a cache hit.
    const lastName = `note-${rounds - 1}-3.md`;
    const again = { shown: [], painted: [] };
    for (let r = 0; r < rounds; r++) {
      await js('[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "新聊天")?.click(); return 1;');
      await until(async () => (await js('return document.querySelectorAll(".msg.agent").length')) === 0, 'the new chat', 15000);
      await js(WATCH, [lastName, 12]);
      await js('document.querySelector(".sb-row .sb-row-name")?.click(); return 1;');
      const res = await until(() => js('return window.__benchResult'), 'the reopened tiles', 60000, 20);
      again.shown.push(res.shown);
      again.painted.push(res.painted);
    }
    line('12 tiles again, thumbnails loaded (cache hits)', again.shown);
    line('12 tiles again, painted (cache hits)', again.painted);

    // Quick Look gives nothing for PDFs from here on: pdf.js draws them.
    fs.writeFileSync(path.join(standinState, 'qlmanage.json'), JSON.stringify({ output: 'none' }));
    const pages = [];
    for (let r = 0; r < rounds; r++) {
      const name = `paper-${r}.pdf`;
      fs.writeFileSync(path.join(fixtures, name), pdf(`Paper ${r}`));
      const res = await turn([name], `pdf-${r}`);
      pages.push(res.painted);
    }
    console.log(`pdf.js first page, first (loads pdf.js): ${pages[0].toFixed(0)} ms`);
    if (pages.length > 1) line('pdf.js first page, later', pages.slice(1));
  } finally {
    await wd?.end().catch(() => {});
    app?.kill('SIGTERM');
    await children.stopAll?.();
  }
}

if (!inPrivateBus(import.meta.url)) await main();
