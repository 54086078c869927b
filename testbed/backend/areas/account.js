// The account screen's calls: GET /v1/account and the e-mail binding with a one-time code.
import { sendJson } from '../lib/respond.js';
import { accountView, userOf } from '../lib/users.js';
import { sendCode, takeCode } from './mail.js';

function emailOf(body) {
  return body && typeof body.email === 'string' && body.email.includes('@') ? body.email : null;
}

export const routes = [
  {
    method: 'GET',
    path: '/v1/account',
    handle(state, req, res) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      sendJson(res, 200, accountView(state, user, req));
    },
  },
  {
    method: 'POST',
    path: '/v1/account/email/start',
    handle(state, req, res, ctx) {
      if (!userOf(state, req, res, sendJson)) return;
      const email = emailOf(ctx.json);
      if (!email) return sendJson(res, 400, { message: '邮箱地址不对' });
      sendJson(res, 200, sendCode(state, email, 'bind'));
    },
  },
  {
    method: 'POST',
    path: '/v1/account/email/verify',
    handle(state, req, res, ctx) {
      const user = userOf(state, req, res, sendJson);
      if (!user) return;
      const email = emailOf(ctx.json);
      if (!email) return sendJson(res, 400, { message: '邮箱地址不对' });
      if (!takeCode(state, email, 'bind', ctx.json.code)) return sendJson(res, 400, { message: '验证码不对' });
      user.email = email;
      sendJson(res, 200, { ok: true, email, user_id: user.id, account: accountView(state, user, req) });
    },
  },
];
