// The expert library and share codes. The library holds recommended experts (seeded by tests
// through POST /__experts or --experts FILE) and the users' own submissions; every user sees
// all of them, with hashes that change whenever an expert's content does. Share codes are six
// symbols of a 30-symbol alphabet, owned by the user who asked, valid for seven days until
// revoked. See README.md.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { sendJson } from '../lib/respond.js';
import { DAY_MS, iso, userOf } from '../lib/users.js';

const ALPHABET = '23456789ABCDEFGHJKMNPQRSTVWXYZ';
const CODE_LIFE_MS = 7 * DAY_MS;
const ID_RE = /^[A-Za-z0-9_-]+$/;

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');
const text = (v) => (typeof v === 'string' ? v : '');
const triggersOf = (v) => (Array.isArray(v) ? v.filter((t) => typeof t === 'string') : []);

function expertsOf(state) {
  if (!state.experts) state.experts = { library: [], extra: [], codes: new Map(), raw: new Map() };
  return state.experts;
}

// A library entry from a seed or a submission; hashes follow the content unless the seed
// names its own or asks for none.
function makeEntry(spec, fallbackId) {
  const e = {
    id: text(spec.id) || fallbackId,
    from_user: text(spec.from_user),
    slug: text(spec.slug),
    meta: {
      title: text(spec.title),
      name: text(spec.name),
      look: text(spec.look),
      summary: text(spec.summary),
      created: text(spec.created) || iso(Date.now()),
      from_user: text(spec.from_user),
      triggers: triggersOf(spec.triggers),
    },
    skill_md: text(spec.skill_md),
    avatar_b64: typeof spec.avatar_b64 === 'string' && spec.avatar_b64 !== '' ? spec.avatar_b64 : null,
    hashes: spec.hashes !== false,
    fixed_hashes: {},
    detail_meta: spec.detail_meta !== false,
  };
  for (const k of ['skill_sha256', 'avatar_sha256', 'meta_sha256']) if (typeof spec[k] === 'string') e.fixed_hashes[k] = spec[k];
  return e;
}

function hashesOf(e) {
  if (!e.hashes) return {};
  return {
    skill_sha256: e.fixed_hashes.skill_sha256 ?? sha256(e.skill_md),
    avatar_sha256: e.fixed_hashes.avatar_sha256 ?? (e.avatar_b64 ? sha256(e.avatar_b64) : ''),
    meta_sha256: e.fixed_hashes.meta_sha256 ?? sha256(JSON.stringify(e.meta)),
  };
}

function listItem(e) {
  return { id: e.id, from_user: e.from_user, slug: e.slug, title: e.meta.title, name: e.meta.name, summary: e.meta.summary, ...hashesOf(e) };
}

function detail(e) {
  const out = { id: e.id, skill_md: e.skill_md };
  if (e.avatar_b64) out.avatar_b64 = e.avatar_b64;
  if (e.detail_meta) out.meta = e.meta;
  return out;
}

// The share payload's members, or null when it lacks the slug or the instructions.
function payloadOf(json) {
  if (!json || typeof json !== 'object' || Array.isArray(json)) return null;
  if (!text(json.slug) || !text(json.skill_md)) return null;
  return {
    slug: json.slug,
    title: text(json.title),
    name: text(json.name),
    look: text(json.look),
    summary: text(json.summary),
    triggers: triggersOf(json.triggers),
    skill_md: json.skill_md,
    avatar_b64: typeof json.avatar_b64 === 'string' && json.avatar_b64 !== '' ? json.avatar_b64 : null,
  };
}

function newCode(codes) {
  for (;;) {
    let code = '';
    for (let i = 0; i < 6; i++) code += ALPHABET[crypto.randomInt(ALPHABET.length)];
    if (!codes.has(code)) return code;
  }
}

const active = (c) => !c.revoked && c.expires_ms > Date.now();

function codeView(c) {
  return { code: c.code, slug: c.slug, owner: c.owner, created_at: iso(c.created_ms), expires_at: iso(c.expires_ms), revoked: c.revoked, active: active(c) };
}

function controlView(state) {
  const ex = expertsOf(state);
  return { experts: ex.library.map((e) => ({ ...listItem(e), ...detail(e) })), extra: ex.extra, codes: [...ex.codes.values()].map(codeView) };
}

// --experts FILE: the body of POST /__experts, applied at start.
export function loadExperts(state, file) {
  applyControl(state, JSON.parse(fs.readFileSync(file, 'utf8')));
}

function applyControl(state, body) {
  const ex = expertsOf(state);
  if (Array.isArray(body.experts)) ex.library = body.experts.map((s, i) => makeEntry(s || {}, `exp-${i + 1}`));
  if (Array.isArray(body.list_extra)) ex.extra = body.list_extra;
  if (body.raw_codes !== null && typeof body.raw_codes === 'object') {
    for (const [code, record] of Object.entries(body.raw_codes)) ex.raw.set(code.toUpperCase(), record);
  }
  if (typeof body.expire_code === 'string') {
    const c = ex.codes.get(body.expire_code.toUpperCase());
    if (!c) throw new Error('no such code');
    c.expires_ms = Date.now() - 1000;
  }
}

export const routes = [
  {
    method: 'GET',
    path: '/v1/experts',
    handle(state, req, res) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const ex = expertsOf(state);
      sendJson(res, 200, { experts: [...ex.library.map(listItem), ...ex.extra], me: user.id });
    },
  },
  {
    method: 'POST',
    path: '/v1/experts/code',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const p = payloadOf(ctx.json);
      if (!p) return sendJson(res, 400, { message: '分享的内容不完整' });
      const ex = expertsOf(state);
      // The same skill shared again while its code still works keeps that code.
      let c = [...ex.codes.values()].find((x) => x.owner === user.id && x.slug === p.slug && active(x));
      if (!c) {
        c = { code: newCode(ex.codes), owner: user.id, slug: p.slug, created_ms: Date.now(), revoked: false };
        ex.codes.set(c.code, c);
      }
      c.payload = p;
      c.expires_ms = Date.now() + CODE_LIFE_MS;
      sendJson(res, 200, { code: c.code, expires_at: iso(c.expires_ms), link: `${state.base}/s#${c.code}` });
    },
  },
  {
    method: 'GET',
    path: /^\/v1\/experts\/code\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const wanted = decodeURIComponent(ctx.match[1]).toUpperCase();
      const raw = expertsOf(state).raw;
      if (raw.has(wanted)) return sendJson(res, 200, raw.get(wanted));
      const c = expertsOf(state).codes.get(wanted);
      if (!c) return sendJson(res, 404, { message: '没有这个分享码' });
      if (c.revoked) return sendJson(res, 404, { message: '这个分享码已经撤销了' });
      if (!active(c)) return sendJson(res, 404, { message: '这个分享码已经过期了' });
      const p = c.payload;
      sendJson(res, 200, {
        code: c.code,
        mine: c.owner === user.id,
        from_user: c.owner,
        expires_at: iso(c.expires_ms),
        skill_md: p.skill_md,
        avatar_b64: p.avatar_b64,
        meta: { slug: p.slug, title: p.title, name: p.name, look: p.look, summary: p.summary, triggers: p.triggers },
      });
    },
  },
  {
    method: 'POST',
    path: /^\/v1\/experts\/code\/([^/]+)\/revoke$/,
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const c = expertsOf(state).codes.get(decodeURIComponent(ctx.match[1]).toUpperCase());
      if (!c) return sendJson(res, 404, { message: '没有这个分享码' });
      if (c.owner !== user.id) return sendJson(res, 403, { message: '只有分享的人能撤销这个分享码' });
      c.revoked = true;
      sendJson(res, 200, { ok: true, code: c.code });
    },
  },
  {
    method: 'POST',
    path: '/v1/experts/share',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const p = payloadOf(ctx.json);
      if (!p) return sendJson(res, 400, { message: '分享的内容不完整' });
      const ex = expertsOf(state);
      if (ex.library.some((e) => e.from_user === user.id && e.slug === p.slug)) {
        return sendJson(res, 409, { message: '这个技能已经在专家库里了，改动后会自动重新提交' });
      }
      // Submissions are listed at once: the review is the real backend's affair.
      const e = makeEntry({ ...p, id: `exp-${crypto.randomBytes(4).toString('hex')}`, from_user: user.id }, '');
      ex.library.push(e);
      sendJson(res, 200, { ok: true, id: e.id, status: 'listed' });
    },
  },
  {
    method: 'POST',
    path: '/v1/experts/update',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const p = payloadOf(ctx.json);
      if (!p) return sendJson(res, 400, { message: '分享的内容不完整' });
      const ex = expertsOf(state);
      const codes = [...ex.codes.values()].filter((c) => c.owner === user.id && c.slug === p.slug && active(c));
      for (const c of codes) c.payload = p;
      const e = ex.library.find((x) => x.from_user === user.id && x.slug === p.slug);
      let rereview = false;
      if (e) {
        const before = JSON.stringify(hashesOf(e));
        const next = makeEntry({ ...p, id: e.id, from_user: user.id, created: e.meta.created }, e.id);
        rereview = JSON.stringify(hashesOf(next)) !== before;
        Object.assign(e, next);
      }
      if (!e && codes.length === 0) return sendJson(res, 404, { message: '还没有分享过这个技能' });
      sendJson(res, 200, { ok: true, id: e ? e.id : null, rereview, codes: codes.length });
    },
  },
  {
    method: 'GET',
    path: /^\/v1\/experts\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const id = decodeURIComponent(ctx.match[1]);
      const e = ID_RE.test(id) ? expertsOf(state).library.find((x) => x.id === id) : null;
      if (!e) return sendJson(res, 404, { message: '没有这位专家' });
      sendJson(res, 200, detail(e));
    },
  },
  {
    // {"experts": [seed…]} replaces the library; {"list_extra": [any…]} adds raw list items;
    // {"expire_code": CODE} lets a code run out; {"raw_codes": {CODE: any}} makes a code look up
    // to that answer as it stands (malformed share records). Answers the library and the codes.
    method: 'POST',
    path: '/__experts',
    handle(state, req, res, ctx) {
      const body = ctx.json;
      if (body === null || typeof body !== 'object' || Array.isArray(body)) return sendJson(res, 400, { message: 'object expected' });
      try {
        applyControl(state, body);
      } catch (e) {
        return sendJson(res, 400, { message: e.message });
      }
      sendJson(res, 200, controlView(state));
    },
  },
  {
    method: 'GET',
    path: '/__experts',
    handle(state, req, res) {
      sendJson(res, 200, controlView(state));
    },
  },
];
