// The test controls under /__: the request log, fault switches, profile changes and resets.
// They are never logged and never faulted.
import { sendJson, sendText } from '../lib/respond.js';
import { DAY_MS } from '../lib/users.js';
import { settle } from './pay.js';

// The user a control names: by "token", "user_id" or "email"; the start line's user without.
function userNamed(state, body) {
  if (typeof body.token === 'string') return state.tokens.get(body.token) || null;
  if (typeof body.user_id === 'string') return state.users.get(body.user_id) || null;
  if (typeof body.email === 'string') return [...state.users.values()].find((u) => u.email === body.email) || null;
  return state.tokens.get(state.startLine.token) || null;
}

export const routes = [
  {
    method: 'GET',
    path: '/__log',
    handle(state, req, res, ctx) {
      const since = Number(ctx.query.get('since') || 0);
      sendText(res, 200, state.log.lines(Number.isFinite(since) ? since : 0), { 'Content-Type': 'application/x-ndjson' });
    },
  },
  {
    method: 'GET',
    path: '/__faults',
    handle(state, req, res) {
      sendJson(res, 200, state.faults.toJSON());
    },
  },
  {
    method: 'POST',
    path: '/__faults',
    handle(state, req, res, ctx) {
      try {
        state.faults.set(ctx.json ?? {});
      } catch (e) {
        return sendJson(res, 400, { message: e.message });
      }
      sendJson(res, 200, state.faults.toJSON());
    },
  },
  {
    // {"merge": {...}} deep-merges into the generated profile (null removes a member),
    // {"replace": {...}} serves that document instead, {"blocked": "reason"} answers 403,
    // {} goes back to the generated profile.
    method: 'POST',
    path: '/__profile',
    handle(state, req, res, ctx) {
      const body = ctx.json;
      if (body === null || typeof body !== 'object' || Array.isArray(body)) return sendJson(res, 400, { message: 'object expected' });
      state.profileMerge = body.merge || null;
      state.profileReplace = body.replace || null;
      state.blocked = typeof body.blocked === 'string' ? body.blocked : null;
      sendJson(res, 200, { ok: true });
    },
  },
  {
    // {"path": "/x"} lets the requests held on that path go, {} every held request.
    method: 'POST',
    path: '/__release',
    handle(state, req, res, ctx) {
      const path = ctx.json && typeof ctx.json.path === 'string' ? ctx.json.path : undefined;
      sendJson(res, 200, { released: state.holds.release(path) });
    },
  },
  {
    method: 'POST',
    path: '/__reset',
    handle(state, req, res) {
      state.log.clear();
      state.faults.set({});
      state.holds.release();
      state.profileMerge = null;
      state.profileReplace = null;
      state.blocked = null;
      sendJson(res, 200, { ok: true });
    },
  },
  {
    // The mail log: every one-time code sent, oldest first.
    method: 'GET',
    path: '/__mail',
    handle(state, req, res) {
      sendJson(res, 200, state.mail);
    },
  },
  {
    // {"blocked": reason|null, "expired": bool, "balance": n, "invite_code": ".."} for the user
    // named by "token", "user_id" or "email" (default: the start line's); answers its record.
    method: 'POST',
    path: '/__account',
    handle(state, req, res, ctx) {
      const body = ctx.json || {};
      const user = userNamed(state, body);
      if (!user) return sendJson(res, 404, { message: 'no such user' });
      if ('blocked' in body) user.blocked = typeof body.blocked === 'string' ? body.blocked : null;
      if (body.expired === true) user.line_expires_ms = Date.now() - 1000;
      if (body.expired === false) user.line_expires_ms = Date.now() + 30 * DAY_MS;
      if (typeof body.balance === 'number') user.balance = body.balance;
      if (typeof body.bind_window_ms === 'number') state.bindWindowMs = body.bind_window_ms;
      sendJson(res, 200, user);
    },
  },
  {
    // {"id", "status": "paid"|"failed"|"closed"} settles a pending order; {"id", "expire": true}
    // lets it run out. Answers the orders and the card purchases.
    method: 'POST',
    path: '/__orders',
    handle(state, req, res, ctx) {
      const body = ctx.json || {};
      if (typeof body.id === 'string') {
        const order = state.orders.get(body.id);
        if (!order) return sendJson(res, 404, { message: 'no such order' });
        if (body.expire === true) order.expires_ms = Date.now() - 1000;
        if (['paid', 'failed', 'closed'].includes(body.status)) settle(state, order, body.status);
      }
      sendJson(res, 200, { orders: [...state.orders.values()], purchases: state.purchases });
    },
  },
  {
    method: 'GET',
    path: '/__state',
    handle(state, req, res) {
      sendJson(res, 200, state.startLine);
    },
  },
];
