// One-time e-mail codes: drawn per request, kept in the mail log that tests read through
// GET /__mail (demo mode also prints each one, so a person can log in), used up on success.
import crypto from 'node:crypto';

const CODE_LIFE_MS = 10 * 60 * 1000;

export function sendCode(state, email, purpose) {
  const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
  const entry = { seq: state.mail.length + 1, to: email, purpose, code, at_ms: Date.now(), used: false };
  state.mail.push(entry);
  if (state.opts.demo) process.stderr.write(`testbed mail to ${email} (${purpose}): ${code}\n`);
  return { ok: true, resend_after: 60, expires_in: CODE_LIFE_MS / 1000 };
}

// True and the code used up when it is the newest unused, unexpired code for this address.
export function takeCode(state, email, purpose, code) {
  for (let i = state.mail.length - 1; i >= 0; i--) {
    const m = state.mail[i];
    if (m.to !== email || m.purpose !== purpose) continue;
    if (m.used || m.code !== code || Date.now() - m.at_ms > CODE_LIFE_MS) return false;
    m.used = true;
    return true;
  }
  return false;
}

export const routes = [];
