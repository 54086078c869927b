// What a visitor of a published site gets: its files by path, and the data API of its pages at
// /_api/data/{set} (store a record as JSON or from a form; list and count public sets).
import { sendJson, sendText } from '../../backend/lib/respond.js';
import { answerData } from './api.js';
import { MAX_RECORD_BYTES, isSetName } from './store.js';

const TYPES = {
  html: 'text/html; charset=utf-8', htm: 'text/html; charset=utf-8', css: 'text/css; charset=utf-8',
  js: 'text/javascript; charset=utf-8', mjs: 'text/javascript; charset=utf-8', json: 'application/json',
  map: 'application/json', txt: 'text/plain; charset=utf-8', md: 'text/markdown; charset=utf-8',
  csv: 'text/csv; charset=utf-8', xml: 'application/xml', svg: 'image/svg+xml', png: 'image/png',
  jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', avif: 'image/avif',
  ico: 'image/x-icon', bmp: 'image/bmp', pdf: 'application/pdf', woff: 'font/woff', woff2: 'font/woff2',
  ttf: 'font/ttf', otf: 'font/otf', mp3: 'audio/mpeg', m4a: 'audio/mp4', wav: 'audio/wav', ogg: 'audio/ogg',
  mp4: 'video/mp4', webm: 'video/webm', wasm: 'application/wasm', glb: 'model/gltf-binary', gltf: 'model/gltf+json',
};

function typeOf(path) {
  const dot = path.lastIndexOf('.');
  return (dot >= 0 && TYPES[path.slice(dot + 1).toLowerCase()]) || 'application/octet-stream';
}

const page = (res, status, text) => sendText(res, status, `<!doctype html><meta charset="utf-8"><title>${text}</title><p>${text}</p>\n`,
  { 'Content-Type': 'text/html; charset=utf-8' });

// The fields of an ordinary form post: url-encoded, or multipart with text parts (file parts
// are left out: a site keeps no uploads of its visitors).
function formFields(type, body) {
  const fields = {};
  const add = (k, v) => {
    if (!(k in fields)) fields[k] = v;
    else fields[k] = [].concat(fields[k], v);
  };
  if (type.toLowerCase().startsWith('application/x-www-form-urlencoded')) {
    for (const [k, v] of new URLSearchParams(body.toString('utf8'))) add(k, v);
    return fields;
  }
  const boundary = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(type);
  if (!boundary) return null;
  const sep = '--' + (boundary[1] || boundary[2]);
  for (const part of body.toString('utf8').split(sep).slice(1)) {
    if (part.startsWith('--')) break;
    const end = part.indexOf('\r\n\r\n');
    if (end < 0) continue;
    const head = part.slice(0, end);
    const name = /content-disposition:[^\r\n]*\bname="([^"]*)"/i.exec(head);
    if (!name || /\bfilename=/i.test(head)) continue;
    add(name[1], part.slice(end + 4).replace(/\r\n$/, ''));
  }
  return fields;
}

// Where a form post sends the visitor back: the page it came from when that page is this
// site's, else the site's home.
function backTo(req, home, siteOrigin) {
  const referer = req.headers.referer;
  if (typeof referer === 'string') {
    try {
      const r = new URL(referer);
      if (r.host === siteOrigin && r.pathname.startsWith(home)) return r.pathname + r.search;
    } catch {}
  }
  return home;
}

function handleData(state, req, res, ctx, site, set, visit) {
  if (!isSetName(set)) return sendJson(res, 400, { message: '数据集名不对' });
  if (req.method === 'POST') {
    if (ctx.body.length > MAX_RECORD_BYTES) return sendJson(res, 413, { message: '数据太大了' });
    const given = String(req.headers['content-type'] || '');
    const type = given.toLowerCase();
    if (type.startsWith('application/json')) {
      if (ctx.json === undefined) return sendJson(res, 400, { message: '不是 JSON' });
      const record = state.store.addRecord(site, set, ctx.json);
      return sendJson(res, 201, { ok: true, id: record.id, created_at: record.created_at });
    }
    const fields = type.startsWith('application/x-www-form-urlencoded') || type.startsWith('multipart/form-data') ? formFields(given, ctx.body) : null;
    if (!fields) return sendJson(res, 415, { message: '要 JSON 或者表单' });
    state.store.addRecord(site, set, fields);
    res.writeHead(303, { Location: backTo(req, visit.home, visit.host), 'Content-Length': 0 });
    return res.end();
  }
  if (req.method !== 'GET') return sendJson(res, 405, { message: 'method not allowed' });
  // The owner reads every set; visitors only the public ones.
  if (ctx.owner !== site.owner && !site.public_sets.includes(set)) return sendJson(res, 403, { message: '这个数据集不公开' });
  return answerData(state, res, site, set, ctx.query);
}

// `visit` is {id, rest (the path inside the site, from "/"), home (the site's own "/" as the
// visitor addresses it), host (the Host the visitor used)}.
export function handleVisit(state, req, res, ctx, visit) {
  const site = state.store.sites.get(visit.id);
  if (!site || site.version === null) return page(res, 404, '这个网站不存在或者还没发布');
  if (site.disabled) return page(res, 403, '网站已下线');
  const data = /^\/_api\/data\/([^/]+)$/.exec(visit.rest);
  if (data) {
    let set;
    try {
      set = decodeURIComponent(data[1]);
    } catch {
      return sendJson(res, 400, { message: '数据集名不对' });
    }
    return handleData(state, req, res, ctx, site, set, visit);
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') return sendJson(res, 405, { message: 'method not allowed' });
  let path;
  try {
    path = visit.rest.split('/').slice(1).map((p) => decodeURIComponent(p)).join('/');
  } catch {
    return page(res, 400, '地址不对');
  }
  if (path === '' || path.endsWith('/')) path += 'index.html';
  let bytes = site.files.get(path);
  if (bytes === undefined && site.files.has(path + '/index.html')) {
    res.writeHead(301, { Location: visit.home + visit.rest.slice(1) + '/', 'Content-Length': 0 });
    return res.end();
  }
  if (bytes === undefined) return page(res, 404, '找不到这个网页');
  res.writeHead(200, { 'Content-Type': typeOf(path), 'Content-Length': bytes.length, 'Cache-Control': 'no-cache' });
  res.end(req.method === 'HEAD' ? undefined : bytes);
}
