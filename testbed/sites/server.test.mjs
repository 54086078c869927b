// The site service double as the publishing client and a visitor's browser meet it: the seven
// requests, the published files by id, the data API of the pages, faults, log and controls.
//   node --test testbed/sites/server.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOKEN = 'tok-sites-test';

function start(script, args) {
  const child = spawn(process.execPath, [script, ...args, '--exit-with-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve({ child, line: JSON.parse(buf.slice(0, nl)) });
    });
    child.on('exit', (code) => reject(new Error(`${script} exited ${code}`)));
  });
}

function request(base, p, { method = 'GET', json, body, type, token = TOKEN, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const data = json !== undefined ? Buffer.from(JSON.stringify(json)) : body !== undefined ? Buffer.from(body) : null;
    const h = { ...headers };
    if (token) h.authorization = `Bearer ${token}`;
    if (data) {
      h['content-type'] = type ?? (json !== undefined ? 'application/json' : 'application/octet-stream');
      h['content-length'] = data.length;
    }
    const req = http.request(base + p, { method, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let value = null;
        try {
          value = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json: value });
      });
    });
    req.on('error', reject);
    req.end(data ?? undefined);
  });
}

// Publishes `files` ({path: text}) as the client does: create, upload, each PUT, publish.
async function publish(api, files, { thread = 'thread-1', title = null, pub = null } = {}) {
  const created = await request(api, 'sites', { method: 'POST', json: { thread, title } });
  assert.ok([200, 201].includes(created.status), created.text);
  const id = created.json.id;
  const manifest = Object.entries(files).map(([p, t]) => ({ path: p, size: Buffer.byteLength(t) }));
  const up = await request(api, `sites/${id}/upload`, { method: 'POST', json: { files: manifest, public: pub, title } });
  assert.equal(up.status, 200, up.text);
  for (const [p, t] of Object.entries(files)) {
    const put = await request(api, `sites/${id}/files/${p.split('/').map(encodeURIComponent).join('/')}?v=${up.json.version}`, { method: 'PUT', body: t });
    assert.equal(put.status, 200, put.text);
  }
  const done = await request(api, `sites/${id}/publish`, { method: 'POST', json: { version: up.json.version } });
  assert.equal(done.status, 200, done.text);
  return { id, version: up.json.version, created, done };
}

describe('the site service double', () => {
  let server;
  let base;
  let api;
  before(async () => {
    ({ child: server, line: { base, api } } = await start(path.join(here, 'server.js'), ['--token', TOKEN, '--domain', 'sites.test']));
  });
  after(() => server.kill());

  test('every API request wants a known bearer token', async () => {
    for (const token of [null, 'tok-unknown']) {
      const r = await request(api, 'sites', { token });
      assert.equal(r.status, 401);
      assert.equal(typeof r.json.message, 'string');
    }
  });

  test('the seven requests publish a site, list it, read its data and delete it', async () => {
    const files = { 'index.html': '<h1>hi</h1>', 'img/a b.png': 'PNGDATA', 'app.js': 'console.log(1)' };
    const { id, version, created, done } = await publish(api, files, { title: '春季报名', pub: ['留言'] });
    assert.match(id, /^[a-z0-9]{10}$/);
    assert.match(version, /^[a-z0-9]{10}$/);
    assert.equal(created.status, 201);
    assert.equal(done.json.url, `https://${id}.sites.test/`);
    assert.deepEqual(done.json.public_sets, ['留言']);

    const list = await request(api, 'sites');
    const site = list.json.sites.find((s) => s.id === id);
    assert.deepEqual({ url: site.url, thread: site.thread, public_sets: site.public_sets, disabled: site.disabled, title: site.title },
      { url: `https://${id}.sites.test/`, thread: 'thread-1', public_sets: ['留言'], disabled: false, title: '春季报名' });

    const page = await request(base, `/s/${id}/img/a%20b.png`, { token: null });
    assert.equal(page.status, 200);
    assert.equal(page.text, 'PNGDATA');
    assert.equal(page.headers['content-type'], 'image/png');

    await request(base, `/s/${id}/_api/data/留言`, { method: 'POST', json: { text: 'hello' }, token: null });
    const sets = await request(api, `sites/${id}/data`);
    assert.deepEqual(sets.json.sets, [{ name: '留言', count: 1, public: true }]);
    const records = await request(api, `sites/${id}/data/${encodeURIComponent('留言')}?limit=5`);
    assert.deepEqual(records.json.records.map((r) => r.data), [{ text: 'hello' }]);
    assert.equal(records.json.next, null);

    assert.equal((await request(api, `sites/${id}`, { method: 'DELETE' })).status, 200);
    assert.equal((await request(base, `/s/${id}/`, { token: null })).status, 404);
    assert.equal((await request(api, `sites/${id}/data`)).status, 404);
  });

  test('a conversation keeps one site: publishing again replaces its files under the same id', async () => {
    const first = await publish(api, { 'index.html': 'one', 'old.css': 'x' }, { thread: 'thread-again', pub: ['赞'] });
    const second = await publish(api, { 'index.html': 'two' }, { thread: 'thread-again' });
    assert.equal(second.id, first.id);
    assert.equal(second.created.status, 200);
    assert.notEqual(second.version, first.version);
    assert.equal((await request(base, `/s/${first.id}/`, { token: null })).text, 'two');
    assert.equal((await request(base, `/s/${first.id}/old.css`, { token: null })).status, 404);
    assert.deepEqual(second.done.json.public_sets, ['赞'], 'public null keeps the sets the site had');
    const other = await publish(api, { 'index.html': 'three' }, { thread: null });
    assert.notEqual(other.id, first.id);
  });

  test('uploads are checked against what was announced', async () => {
    const { json: { id } } = await request(api, 'sites', { method: 'POST', json: { thread: 'thread-check', title: null } });
    const bad = [
      [{ files: [] }, /non-empty/],
      [{ files: [{ path: 'app.js', size: 1 }] }, /index\.html/],
      [{ files: [{ path: 'index.html', size: 1 }, { path: '../x', size: 1 }] }, /bad path/],
      [{ files: [{ path: 'index.html', size: 11 * 1024 * 1024 }] }, /10 MB/],
      [{ files: Array.from({ length: 301 }, (_, i) => ({ path: i ? `f${i}.txt` : 'index.html', size: 1 })) }, /too many/],
      [{ files: [{ path: 'index.html', size: 1 }], public: ['a b'] }, /data set/],
    ];
    for (const [body, message] of bad) {
      const r = await request(api, `sites/${id}/upload`, { method: 'POST', json: body });
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 80));
      assert.match(r.json.message, message);
    }
    const up = await request(api, `sites/${id}/upload`, { method: 'POST', json: { files: [{ path: 'index.html', size: 3 }, { path: 'b.css', size: 1 }] } });
    const v = up.json.version;
    assert.equal((await request(api, `sites/${id}/files/index.html?v=wrongwrong`, { method: 'PUT', body: 'abc' })).status, 409);
    assert.equal((await request(api, `sites/${id}/files/index.html?v=${v}`, { method: 'PUT', body: 'abcd' })).status, 400);
    assert.equal((await request(api, `sites/${id}/files/other.css?v=${v}`, { method: 'PUT', body: 'a' })).status, 400);
    assert.equal((await request(api, `sites/${id}/files/index.html?v=${v}`, { method: 'PUT', body: 'abc' })).status, 200);
    const early = await request(api, `sites/${id}/publish`, { method: 'POST', json: { version: v } });
    assert.equal(early.status, 409);
    assert.match(early.json.message, /b\.css/);
  });

  test('another owner\'s site, and ids that are no ids, are not found', async () => {
    const { id } = await publish(api, { 'index.html': 'mine' }, { thread: 'thread-owner' });
    await request(base, '/__tokens', { method: 'POST', json: { token: 'tok-other', owner: 'u-other' } });
    for (const p of [`sites/${id}/data`, `sites/${id}/publish`]) {
      assert.equal((await request(api, p, { token: 'tok-other', method: p.endsWith('data') ? 'GET' : 'POST', json: p.endsWith('data') ? undefined : {} })).status, 404);
    }
    assert.equal((await request(api, `sites/${id}`, { method: 'DELETE', token: 'tok-other' })).status, 404);
    assert.ok(!(await request(api, 'sites', { token: 'tok-other' })).json.sites.some((s) => s.id === id));
    assert.equal((await request(api, 'sites/ABCDEFGHIJ/data')).status, 404);
  });

  test('a published site is served by its host as well as under /s/', async () => {
    const { id } = await publish(api, { 'index.html': 'home', 'docs/index.html': 'docs' }, { thread: 'thread-host' });
    for (const host of [`${id}.sites.test`, `${id}.localhost:8080`]) {
      const r = await request(base, '/', { token: null, headers: { host } });
      assert.equal(r.text, 'home', host);
    }
    const folder = await request(base, '/docs', { token: null, headers: { host: `${id}.sites.test` } });
    assert.equal(folder.status, 301);
    assert.equal(folder.headers.location, '/docs/');
    assert.equal((await request(base, `/s/${id}/docs/`, { token: null })).text, 'docs');
    assert.equal((await request(base, `/s/${id}/nothing.html`, { token: null })).status, 404);
  });

  test('the data API: JSON and form posts, pages newest first, counts, and visitors only on public sets', async () => {
    const { id } = await publish(api, { 'index.html': '<form method=post action=/_api/data/报名>' }, { thread: 'thread-data', pub: ['赞'] });
    const site = `/s/${id}/_api/data/`;
    const form = await request(base, `${site}${encodeURIComponent('报名')}`, {
      method: 'POST', body: 'name=%E5%BC%A0%E4%B8%89&pick=a&pick=b', type: 'application/x-www-form-urlencoded', token: null,
      headers: { referer: `${base}/s/${id}/index.html?x=1` },
    });
    assert.equal(form.status, 303);
    assert.equal(form.headers.location, `/s/${id}/index.html?x=1`);
    const elsewhere = await request(base, '/_api/data/报名'.replace('报名', encodeURIComponent('报名')), {
      method: 'POST', body: 'name=x', type: 'application/x-www-form-urlencoded', token: null,
      headers: { host: `${id}.sites.test`, referer: 'https://evil.example/' },
    });
    assert.equal(elsewhere.headers.location, '/');
    // A page under /s/{id}/ posts to the absolute "/_api/data/…" its own host would take.
    const absolute = await request(base, `/_api/data/${encodeURIComponent('报名')}`, {
      method: 'POST', body: 'name=y', type: 'application/x-www-form-urlencoded', token: null, headers: { referer: `${base}/s/${id}/` },
    });
    assert.deepEqual([absolute.status, absolute.headers.location], [303, `/s/${id}/`]);
    assert.equal((await request(base, '/_api/data/x', { method: 'POST', json: {}, token: null })).status, 404, 'no site without a page');
    const boundary = 'XyZ';
    const multipart = `--${boundary}\r\nContent-Disposition: form-data; name="name"\r\n\r\n李四\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\n\r\nskip\r\n--${boundary}--\r\n`;
    assert.equal((await request(base, `${site}${encodeURIComponent('报名')}`, { method: 'POST', body: multipart, type: `multipart/form-data; boundary=${boundary}`, token: null })).status, 303);

    const private_ = await request(base, `${site}${encodeURIComponent('报名')}`, { token: null });
    assert.equal(private_.status, 403, 'a visitor cannot list a set that is not public');
    const owner = await request(api, `sites/${id}/data/${encodeURIComponent('报名')}`);
    assert.deepEqual(owner.json.records.map((r) => r.data), [{ name: '李四' }, { name: 'y' }, { name: 'x' }, { name: '张三', pick: ['a', 'b'] }]);

    for (let i = 0; i < 5; i++) await request(base, `${site}赞`.replace('赞', encodeURIComponent('赞')), { method: 'POST', json: { n: i }, token: null });
    const likes = `${site}${encodeURIComponent('赞')}`;
    assert.deepEqual((await request(base, `${likes}?count`, { token: null })).json, { count: 5 });
    const p1 = (await request(base, `${likes}?limit=2`, { token: null })).json;
    assert.deepEqual(p1.records.map((r) => r.data.n), [4, 3]);
    const p2 = (await request(base, `${likes}?limit=2&before=${p1.next}`, { token: null })).json;
    assert.deepEqual(p2.records.map((r) => r.data.n), [2, 1]);
    const p3 = (await request(base, `${likes}?limit=2&before=${p2.next}`, { token: null })).json;
    assert.deepEqual(p3.records.map((r) => r.data.n), [0]);
    assert.equal(p3.next, null);
    assert.equal((await request(base, `${likes}?limit=0`, { token: null })).json.records.length, 1, 'limit 0 counts as 1');
    const keys = Object.keys(p1.records[0]).sort();
    assert.deepEqual(keys, ['created_at', 'data', 'id']);

    const problems = [
      [`${site}${'x'.repeat(41)}`, { method: 'POST', json: {} }, 400],
      [`${site}a%20b`, { method: 'POST', json: {} }, 400],
      [likes, { method: 'POST', body: 'not json', type: 'application/json' }, 400],
      [likes, { method: 'POST', body: 'x', type: 'text/plain' }, 415],
      [likes, { method: 'POST', json: { big: 'x'.repeat(70 * 1024) } }, 413],
    ];
    for (const [p, opts, status] of problems) assert.equal((await request(base, p, { ...opts, token: null })).status, status, p);
  });

  test('a site the administrators disabled is listed as such and serves nothing', async () => {
    const { id } = await publish(api, { 'index.html': 'off' }, { thread: 'thread-off', pub: ['赞'] });
    await request(base, '/__sites', { method: 'POST', json: { id, disabled: true } });
    assert.equal((await request(api, 'sites')).json.sites.find((s) => s.id === id).disabled, true);
    assert.equal((await request(base, `/s/${id}/`, { token: null })).status, 403);
    assert.equal((await request(base, `/s/${id}/_api/data/${encodeURIComponent('赞')}`, { method: 'POST', json: {}, token: null })).status, 403);
  });

  test('fault switches by path or by "{id}", the request log, holds and reset', async () => {
    const { id } = await publish(api, { 'index.html': 'f' }, { thread: 'thread-fault' });
    await request(base, '/__reset', { method: 'POST', json: {} });
    await request(base, '/__faults', { method: 'POST', json: {
      '/api/sites': { status: 503, json: { message: '维护中' }, times: 1 },
      '/api/sites/{id}/publish': { status: 404, times: 1 },
      '/api/sites/{id}/files/*': { cut: true, times: 1 },
      [`/api/sites/${id}/data`]: { hold: true, times: 1 },
    } });
    const down = await request(api, 'sites');
    assert.deepEqual([down.status, down.json], [503, { message: '维护中' }]);
    assert.equal((await request(api, 'sites')).status, 200, 'times 1 is used up');
    assert.equal((await request(api, `sites/${id}/publish`, { method: 'POST', json: { version: 'x' } })).status, 404);
    await assert.rejects(request(api, `sites/${id}/files/index.html?v=x`, { method: 'PUT', body: 'f' }));
    const held = request(api, `sites/${id}/data`);
    let log;
    for (let i = 0; i < 100; i++) {
      log = (await request(base, '/__log', { token: null })).text.trim().split('\n').map((l) => JSON.parse(l));
      if (log.some((e) => e.path.endsWith('/data'))) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual((await request(base, '/__release', { method: 'POST', json: {}, token: null })).json, { released: 1 });
    assert.equal((await held).status, 200);
    assert.deepEqual(log.map((e) => [e.method, e.path.replace(id, '{id}')]), [
      ['GET', '/api/sites'], ['GET', '/api/sites'], ['POST', '/api/sites/{id}/publish'], ['PUT', '/api/sites/{id}/files/index.html'], ['GET', '/api/sites/{id}/data'],
    ]);
    assert.equal(log[0].headers.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(log[0].fault, ['status', 'json']);
    assert.equal(log[3].body_bytes, 1);
    const unknown = await request(base, '/__faults', { method: 'POST', json: { '/api/sites': { explode: true } }, token: null });
    assert.equal(unknown.status, 400);
  });
});

describe('with the test backend', () => {
  let backend;
  let sites;
  before(async () => {
    backend = await start(path.join(here, '..', 'backend', 'server.js'), []);
    sites = await start(path.join(here, 'server.js'), ['--backend', backend.line.base]);
  });
  after(() => {
    sites?.child.kill();
    backend?.child.kill();
  });

  test('the backend\'s bearer token is let in as its user, an unknown one is not', async () => {
    const api = sites.line.api;
    const ok = await request(api, 'sites', { method: 'POST', json: { thread: 't', title: null }, token: backend.line.token });
    assert.equal(ok.status, 201, ok.text);
    const state = (await request(sites.line.base, '/__sites', { token: null })).json;
    assert.equal(state.sites[0].owner, 'u-1001');
    assert.equal((await request(api, 'sites', { token: 'tok-nobody' })).status, 401);
  });
});
