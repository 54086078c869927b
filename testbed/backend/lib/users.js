// The backend's users: one record per person, reached through any of their bearer tokens.
// Balances, line expiry, invitation codes and the ledger live here; the areas read and change
// them, and the test controls block, expire or top them up.
import crypto from 'node:crypto';

const DAY_MS = 24 * 3600 * 1000;

export const CARDS = [
  { id: 'card-7', name: '7 天线路卡', days: 7, points: 70 },
  { id: 'card-30', name: '30 天线路卡', days: 30, points: 250 },
];
export const POINTS_PER_YUAN = 10;

function inviteCode(state) {
  for (;;) {
    const code = String(crypto.randomInt(100000, 1000000));
    if (![...state.users.values()].some((u) => u.invite_code === code)) return code;
  }
}

export function newUser(state, { id, email = null }) {
  const now = Date.now();
  const user = {
    id,
    email,
    balance: 500,
    line_expires_ms: now + 30 * DAY_MS,
    opened: true,
    blocked: null,
    invite_code: inviteCode(state),
    invited: 0,
    bound: null,
    created_ms: now,
    membership: null, // {tier, tier_name, period, expires_ms}
    plan_points: 0,
    ledger: [],
    assistant_used: 0,
  };
  state.users.set(id, user);
  return user;
}

export function addLedger(user, delta, kind, note) {
  user.ledger.unshift({ id: `l-${user.ledger.length + 1}`, delta, kind, note, ts: Math.floor(Date.now() / 1000) });
}

export function iso(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export function lineExpired(user) {
  return user.line_expires_ms <= Date.now();
}

// What GET /v1/account answers.
export function accountView(state, user, req) {
  const now = Date.now();
  const daysLeft = Math.max(0, Math.ceil((user.line_expires_ms - now) / DAY_MS));
  return {
    user_id: user.id,
    email: user.email,
    name: state.opts.name,
    device: req ? req.headers['x-virelo-device'] || null : null,
    line: {
      enabled: true,
      active: !lineExpired(user) && !user.blocked,
      opened: user.opened,
      expires_at: iso(user.line_expires_ms),
      days_left: daysLeft,
    },
    assistant: { enabled: true, used: user.assistant_used, limit: 200, resets_at: iso(now + 7 * DAY_MS) },
    cards: CARDS,
    ledger: user.ledger.slice(0, 50),
    available: user.balance + user.plan_points,
    balance: user.balance,
    plan_points: { remaining: user.plan_points, expires_at: user.membership ? iso(user.membership.expires_ms) : null },
    max_devices: 3,
    points_per_yuan: POINTS_PER_YUAN,
  };
}

// The user of the request's bearer token, or a 401 already sent.
export function userOf(state, req, res, sendJson) {
  const h = req.headers.authorization || '';
  const token = h.startsWith('Bearer ') ? h.slice(7) : null;
  const user = token ? state.tokens.get(token) : null;
  if (!user) {
    sendJson(res, 401, { message: '登录已失效，请重新导入激活码' });
    return null;
  }
  return user;
}

export { DAY_MS };
