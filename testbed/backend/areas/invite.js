// Invitations: every user owns a six-digit code; a user binds one other user's code once,
// within the bind window after sign-up, and GET /v1/invite shows the bound record.
import { sendJson } from '../lib/respond.js';
import { DAY_MS, iso, userOf } from '../lib/users.js';

function ownerOf(state, code) {
  return [...state.users.values()].find((u) => u.invite_code === code) || null;
}

function deadline(state, user) {
  return user.created_ms + state.bindWindowMs;
}

// {ok: true} or {ok: false, message}.
export function bindInvite(state, user, code, source) {
  const owner = ownerOf(state, code);
  if (!owner) return { ok: false, message: '邀请码不存在' };
  if (owner === user) return { ok: false, message: '不能填自己的邀请码' };
  if (user.bound) return { ok: false, message: '已经绑定过邀请码了' };
  if (Date.now() > deadline(state, user)) return { ok: false, message: '已经过了可以绑定的时间' };
  user.bound = { at: iso(Date.now()), code, inviter: owner.id, source };
  owner.invited += 1;
  return { ok: true };
}

function record(state, user) {
  return {
    code: user.invite_code,
    link: `${state.base}/i/${user.invite_code}`,
    invited: user.invited,
    bound: user.bound,
    can_bind: !user.bound && Date.now() <= deadline(state, user),
    bind_deadline: iso(deadline(state, user)),
  };
}

export const routes = [
  {
    method: 'GET',
    path: '/v1/invite',
    handle(state, req, res) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      sendJson(res, 200, record(state, user));
    },
  },
  {
    method: 'POST',
    path: '/v1/invite/bind',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const body = ctx.json || {};
      if (typeof body.code !== 'string') return sendJson(res, 400, { message: '邀请码不对' });
      const r = bindInvite(state, user, body.code, typeof body.source === 'string' ? body.source : null);
      if (!r.ok) return sendJson(res, 400, { message: r.message });
      sendJson(res, 200, { ok: true, ...record(state, user) });
    },
  },
  {
    method: 'GET',
    path: /^\/v1\/invite\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const code = decodeURIComponent(ctx.match[1]);
      if (!ownerOf(state, code)) return sendJson(res, 404, { message: '邀请码不存在' });
      sendJson(res, 200, { ok: true });
    },
  },
];

export { DAY_MS };
