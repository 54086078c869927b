// The service's API under /api/: the seven requests of the publishing client, each for the
// owner named by the bearer token. Another owner's site answers as if it did not exist.
import { sendJson } from '../../backend/lib/respond.js';
import { cursor, isId, isSetName, pageLimit } from './store.js';

const notFound = (res) => sendJson(res, 404, { message: '没有这个网站' });

function siteFrom(state, ctx, res, id) {
  const site = isId(id) ? state.store.siteOf(ctx.owner, id) : null;
  if (!site) notFound(res);
  return site;
}

const stringOrNull = (v) => v === undefined || v === null || typeof v === 'string';

// GET …/data and GET …/data/{set}: the sets with their counts, a page of records, or ?count.
export function answerData(state, res, site, set, query) {
  if (set === null) {
    return sendJson(res, 200, { sets: state.store.view(site).sets });
  }
  if (!isSetName(set)) return sendJson(res, 400, { message: '数据集名不对' });
  if (query.has('count')) return sendJson(res, 200, { count: state.store.count(site, set) });
  return sendJson(res, 200, state.store.records(site, set, { limit: pageLimit(query.get('limit')), before: cursor(query.get('before')) }));
}

function decodeSegments(parts) {
  try {
    return parts.map((p) => decodeURIComponent(p));
  } catch {
    return null;
  }
}

// [method, pattern over the path after /api, handler(state, req, res, ctx, match)]
const ROUTES = [
  ['GET', /^\/sites$/, (state, req, res, ctx) => {
    const sites = [...state.store.sites.values()].filter((s) => s.owner === ctx.owner).map((s) => state.store.view(s));
    sendJson(res, 200, { sites });
  }],
  ['POST', /^\/sites$/, (state, req, res, ctx) => {
    const body = ctx.json;
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return sendJson(res, 400, { message: 'JSON object expected' });
    if (!stringOrNull(body.thread) || !stringOrNull(body.title)) return sendJson(res, 400, { message: 'thread and title must be strings or null' });
    const { site, created } = state.store.create(ctx.owner, body);
    sendJson(res, created ? 201 : 200, { ...state.store.view(site), created });
  }],
  ['DELETE', /^\/sites\/([^/]+)$/, (state, req, res, ctx, m) => {
    const site = siteFrom(state, ctx, res, m[1]);
    if (!site) return;
    state.store.remove(site);
    sendJson(res, 200, { ok: true });
  }],
  ['POST', /^\/sites\/([^/]+)\/upload$/, (state, req, res, ctx, m) => {
    const site = siteFrom(state, ctx, res, m[1]);
    if (!site) return;
    const body = ctx.json;
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return sendJson(res, 400, { message: 'JSON object expected' });
    const r = state.store.startUpload(site, body);
    if (r.error) return sendJson(res, 400, { message: r.error });
    sendJson(res, 200, { version: r.upload.version, files: r.upload.manifest.size, bytes: r.upload.bytes });
  }],
  ['PUT', /^\/sites\/([^/]+)\/files\/(.+)$/, (state, req, res, ctx, m) => {
    const site = siteFrom(state, ctx, res, m[1]);
    if (!site) return;
    const parts = decodeSegments(m[2].split('/'));
    if (!parts) return sendJson(res, 400, { message: 'bad percent-encoding in the file path' });
    const path = parts.join('/');
    const r = state.store.putFile(site, ctx.query.get('v'), path, ctx.body);
    if (r.error) return sendJson(res, r.status, { message: r.error });
    sendJson(res, 200, { ok: true, path, size: ctx.body.length });
  }],
  ['POST', /^\/sites\/([^/]+)\/publish$/, (state, req, res, ctx, m) => {
    const site = siteFrom(state, ctx, res, m[1]);
    if (!site) return;
    const version = ctx.json && typeof ctx.json === 'object' ? ctx.json.version : undefined;
    if (typeof version !== 'string') return sendJson(res, 400, { message: 'version expected' });
    const r = state.store.publish(site, version);
    if (r.error) return sendJson(res, r.status, { message: r.error });
    sendJson(res, 200, { url: state.store.urlOf(site.id), version: site.version, public_sets: site.public_sets, files: site.files.size, bytes: site.bytes });
  }],
  ['GET', /^\/sites\/([^/]+)\/data(?:\/([^/]+))?$/, (state, req, res, ctx, m) => {
    const site = siteFrom(state, ctx, res, m[1]);
    if (!site) return;
    let set = null;
    if (m[2] !== undefined) {
      set = decodeSegments([m[2]])?.[0] ?? '';
    }
    answerData(state, res, site, set, ctx.query);
  }],
];

// `rest` is the path after "/api". Answers 404 or 405 for what no route takes.
export function handleApi(state, req, res, ctx, rest) {
  let known = false;
  for (const [method, pattern, handler] of ROUTES) {
    const m = pattern.exec(rest);
    if (!m) continue;
    known = true;
    if (method === req.method) return handler(state, req, res, ctx, m);
  }
  sendJson(res, known ? 405 : 404, { message: known ? 'method not allowed' : 'not found' });
}
