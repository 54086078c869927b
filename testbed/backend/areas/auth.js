// E-mail login before there is an account: a one-time code by mail, then a fresh enrolment
// code. An invitation code given at sign-up binds the new user to its owner.
import { enrolmentCode, newToken } from '../lib/keys.js';
import { sendJson } from '../lib/respond.js';
import { newUser } from '../lib/users.js';
import { bindInvite } from './invite.js';
import { sendCode, takeCode } from './mail.js';

function emailOf(body) {
  return body && typeof body.email === 'string' && body.email.includes('@') ? body.email : null;
}

export const routes = [
  {
    method: 'POST',
    path: '/v1/auth/email/start',
    handle(state, req, res, ctx) {
      const email = emailOf(ctx.json);
      if (!email) return sendJson(res, 400, { message: '邮箱地址不对' });
      sendJson(res, 200, sendCode(state, email, 'login'));
    },
  },
  {
    method: 'POST',
    path: '/v1/auth/email/verify',
    handle(state, req, res, ctx) {
      const body = ctx.json;
      const email = emailOf(body);
      if (!email) return sendJson(res, 400, { message: '邮箱地址不对' });
      if (!takeCode(state, email, 'login', body.code)) return sendJson(res, 400, { message: '验证码不对' });
      let user = [...state.users.values()].find((u) => u.email === email);
      const created = !user;
      if (!user) user = newUser(state, { id: `u-${2000 + state.users.size}`, email });
      const token = newToken();
      state.tokens.set(token, user);
      const activation = enrolmentCode({
        api: [state.base],
        token,
        pk: state.opts.pk ? state.signer.publicKeyB64 : null,
        name: state.opts.name,
      });
      let invite = null;
      if (typeof body.invite === 'string') {
        const bound = bindInvite(state, user, body.invite, body.invite_source || 'signup');
        invite = bound.ok ? { ok: true, reward: ['7 天会员'] } : { ok: false, message: bound.message };
      }
      sendJson(res, 200, { activation, user_id: user.id, created, invite });
    },
  },
];
