// Membership, payments and line cards. Orders are idempotent by request id; a test control
// marks them paid, failed or closed, or lets them expire. Line cards debit points and extend
// the line, which the next signed profile shows. Every request id is charged once, whatever
// endpoint or route repeats it.
import crypto from 'node:crypto';
import { sendJson } from '../lib/respond.js';
import { CARDS, DAY_MS, POINTS_PER_YUAN, accountView, addLedger, iso, userOf } from '../lib/users.js';

const ORDER_LIFE_MS = 15 * 60 * 1000;

const PACKAGES = [
  { id: 'p30', yuan: 30, points: 300, member_points: 330, bonus: 0 },
  { id: 'p100', yuan: 100, points: 1000, member_points: 1100, bonus: 50 },
];
const METHODS = [{ id: 'wechat', name: '微信支付' }, { id: 'alipay', name: '支付宝' }];

export const TIERS = [
  {
    id: 'basic', name: '基础会员', includes_line: true, topup_discount: 0.95,
    plans: [
      { id: 'basic-month', period: 'month', months: 1, price: 30, monthly_price: 30, direct_monthly: 30, save_percent: 0, points: 300 },
      { id: 'basic-year', period: 'year', months: 12, price: 300, monthly_price: 25, direct_monthly: 30, save_percent: 17, points: 3600 },
    ],
  },
  {
    id: 'pro', name: '高级会员', includes_line: true, topup_discount: 0.9,
    plans: [
      { id: 'pro-month', period: 'month', months: 1, price: 60, monthly_price: 60, direct_monthly: 60, save_percent: 0, points: 800 },
    ],
  },
];

function planById(id) {
  for (const tier of TIERS) for (const plan of tier.plans) if (plan.id === id) return { tier, plan };
  return null;
}

// The order's status now: a pending order past its time has closed.
function current(order) {
  if (order.status === 'pending' && Date.now() > order.expires_ms) order.status = 'closed';
  const { expires_ms, user_id, request_id, ...shown } = order;
  return { ...shown, expires_at: iso(expires_ms) };
}

function membershipView(user) {
  const now = Date.now();
  const m = user.membership && user.membership.expires_ms > now ? user.membership : null;
  const tiers = TIERS.map((t) => ({
    ...t,
    plans: t.plans.map((p) => ({
      ...p,
      preview: {
        action: m ? (m.tier === t.id ? 'renew' : 'switch') : 'new',
        expires_at: iso((m && m.tier === t.id ? m.expires_ms : now) + p.months * 30 * DAY_MS),
      },
    })),
  }));
  return {
    enabled: true,
    purchasable: true,
    message: null,
    recommended: 'basic-year',
    tiers,
    current: m
      ? { active: true, tier: m.tier, tier_name: m.tier_name, period: m.period, expires_at: iso(m.expires_ms), days_left: Math.ceil((m.expires_ms - now) / DAY_MS) }
      : { active: false, tier: null, tier_name: null, period: null, expires_at: null, days_left: 0 },
    plan_points: { remaining: user.plan_points, expires_at: m ? iso(m.expires_ms) : null },
  };
}

// Marks an order paid: points to the balance, or the plan's membership and points.
export function settle(state, order, status) {
  if (order.status !== 'pending') return;
  order.status = status;
  if (status !== 'paid') return;
  const user = state.users.get(order.user_id);
  if (!user) return;
  if (order.plan) {
    const { tier, plan } = planById(order.plan.id);
    const from = user.membership && user.membership.expires_ms > Date.now() && user.membership.tier === tier.id ? user.membership.expires_ms : Date.now();
    user.membership = { tier: tier.id, tier_name: tier.name, period: plan.period, expires_ms: from + plan.months * 30 * DAY_MS };
    user.plan_points += plan.points;
    user.line_expires_ms = Math.max(user.line_expires_ms, user.membership.expires_ms);
    addLedger(user, plan.points, 'plan', tier.name);
  } else {
    user.balance += order.points;
    addLedger(user, order.points, 'topup', `充值 ¥${order.amount}`);
  }
  order.balance = user.balance;
}

function createOrder(state, user, body) {
  if (body.platform !== 'mac') return { status: 400, json: { message: '平台不对' } };
  if (typeof body.request_id !== 'string' || body.request_id === '') return { status: 400, json: { message: '缺少 request_id' } };
  if (body.method !== undefined && !METHODS.some((m) => m.id === body.method)) return { status: 400, json: { message: '付款方式不对' } };
  let amount;
  let points;
  let plan = null;
  if (typeof body.plan === 'string') {
    const found = planById(body.plan);
    if (!found) return { status: 400, json: { message: '没有这个套餐' } };
    plan = { id: found.plan.id, tier_name: found.tier.name };
    amount = found.plan.price;
    points = found.plan.points;
  } else if (typeof body.package === 'string') {
    const p = PACKAGES.find((x) => x.id === body.package);
    if (!p) return { status: 400, json: { message: '没有这个充值包' } };
    amount = p.yuan;
    points = user.membership ? p.member_points : p.points;
  } else if (typeof body.yuan === 'number') {
    if (!(body.yuan >= 1 && body.yuan <= 5000)) return { status: 400, json: { message: '金额不对' } };
    amount = body.yuan;
    points = Math.round(body.yuan * POINTS_PER_YUAN);
  } else {
    return { status: 400, json: { message: '请选择充值金额' } };
  }
  const id = 'ord_' + crypto.randomBytes(8).toString('hex');
  const method = body.method || 'wechat';
  const order = {
    id, status: 'pending', expires_ms: Date.now() + ORDER_LIFE_MS, amount,
    qr: `${method}://pay/${id}`, method, points, balance: user.balance,
    user_id: user.id, request_id: body.request_id,
  };
  if (plan) order.plan = plan;
  state.orders.set(id, order);
  return { status: 200, order };
}

export const routes = [
  {
    method: 'GET',
    path: '/v1/membership',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      if (ctx.query.get('platform') !== 'mac') return sendJson(res, 400, { message: '平台不对' });
      sendJson(res, 200, membershipView(user));
    },
  },
  {
    method: 'GET',
    path: '/v1/pay/options',
    handle(state, req, res) {
      if (!userOf(state, req, res, sendJson)) return;
      sendJson(res, 200, {
        enabled: true, message: null, methods: METHODS, packages: PACKAGES,
        custom: { min: 1, max: 5000, points_per_yuan: POINTS_PER_YUAN },
        points_per_yuan: POINTS_PER_YUAN, member_discount: 0.9,
      });
    },
  },
  {
    method: 'POST',
    path: '/v1/pay/orders',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const body = ctx.json || {};
      const key = `order:${body.request_id}`;
      if (typeof body.request_id === 'string' && state.charges.has(key)) {
        const order = state.orders.get(state.charges.get(key));
        return sendJson(res, 200, { order: current(order) });
      }
      const made = createOrder(state, user, body);
      if (!made.order) return sendJson(res, made.status, made.json);
      state.charges.set(key, made.order.id);
      sendJson(res, 200, { order: current(made.order) });
    },
  },
  {
    method: 'GET',
    path: '/v1/pay/orders',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const limit = Math.min(100, Number(ctx.query.get('limit') || 20) || 20);
      const mine = [...state.orders.values()].filter((o) => o.user_id === user.id).reverse().slice(0, limit);
      sendJson(res, 200, { orders: mine.map(current), limit });
    },
  },
  {
    method: 'GET',
    path: /^\/v1\/pay\/orders\/([^/]+)$/,
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const order = state.orders.get(ctx.match[1]);
      if (!order || order.user_id !== user.id) return sendJson(res, 404, { message: '没有这个订单' });
      sendJson(res, 200, { order: current(order) });
    },
  },
  {
    method: 'POST',
    path: '/v1/line/purchase',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const body = ctx.json || {};
      if (typeof body.request_id !== 'string' || body.request_id === '') return sendJson(res, 400, { message: '缺少 request_id' });
      const key = `card:${body.request_id}`;
      if (state.charges.has(key)) return sendJson(res, 200, state.charges.get(key));
      const card = CARDS.find((c) => c.id === body.card_id);
      if (!card) return sendJson(res, 400, { message: '没有这种线路卡' });
      if (user.balance < card.points) return sendJson(res, 400, { message: '余额不足' });
      user.balance -= card.points;
      user.line_expires_ms = Math.max(user.line_expires_ms, Date.now()) + card.days * DAY_MS;
      user.opened = true;
      addLedger(user, -card.points, 'card', card.name);
      state.purchases.push({ request_id: body.request_id, user_id: user.id, card_id: card.id, points: card.points });
      const reply = { ok: true, account: accountView(state, user, req) };
      state.charges.set(key, reply);
      sendJson(res, 200, reply);
    },
  },
];
