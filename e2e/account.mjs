#!/usr/bin/env node
// e2e-suite (scripts/test finds and runs every file with this line)
// End-to-end: a new user's way in and the account screens, in the real application window. A
// fresh data directory, the test backend in demo mode (local proxies as the nodes), the stand-in
// core and the stand-in macOS tools; everything on loopback. The user types what a person types:
// the address, the one-time code read from the test backend's mail log, the invitation code and
// an enrolment code; payments are marked paid through the backend's control, as a phone would.
//
//   node e2e/account.mjs --build build
//
// Screenshots of the screens in the light and the dark theme go to e2e/output/account-*.png.
// The closing line is "N passed, N failed".
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Children, appEnv, attachWindow, buildDir, collect, freeListenPort, freePort, inPrivateBus, outputDir, portOpen, privateInstall, runFolder, startXvfb, testSuite, until,
} from './lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// What a person does with the window: type into a field, press a button by its text.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
async function findXpath(wd, xpath) {
  const v = await wd.call('POST', wd.s('/element'), { using: 'xpath', value: xpath });
  return v[ELEMENT] ?? Object.values(v)[0];
}
async function typeInto(wd, css, text) {
  const id = await wd.find(css);
  await wd.call('POST', wd.s(`/element/${id}/click`), {});
  await wd.call('POST', wd.s(`/element/${id}/value`), { text });
}
// WebKitWebDriver's element click takes an SVG icon inside a button for something covering
// the button and refuses; buttons with icons are pressed with a pointer at their centre instead.
async function tap(wd, css) {
  const id = await wd.find(css);
  await wd.call('POST', wd.s('/actions'), {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await wd.call('DELETE', wd.s('/actions'));
}
async function press(wd, label) {
  const id = await until(() => findXpath(wd, `//button[normalize-space()="${label}"]`), `a button "${label}"`, 15000, 100);
  try {
    await wd.call('POST', wd.s(`/element/${id}/click`), {});
  } catch (e) {
    throw new Error(`pressing "${label}": ${e.message}`);
  }
}
const bodyText = (wd) => wd.exec('return document.body.innerText');
const shows = (wd, text, what = `"${text}" on the screen`, ms = 15000) =>
  until(async () => (await bodyText(wd)).includes(text), what, ms, 100);

async function main() {
  const argv = process.argv.slice(2);
  const build = buildDir(argv);
  const output = outputDir();
  const children = new Children();
  const { test, expect, failSetUp, finish } = testSuite();
  try {
    const display = await startXvfb(children);
    const run = runFolder('virelo-e2e-account-');
    const mixedPort = await freeListenPort();
    // Auto-connect off: connecting is the user's own press in this suite.
    const { bin } = privateInstall(build, run, { auto_connect: false, mixed_port: mixedPort });

    // No --data: the demo places no account, so the screens below are the only way in.
    const demo = children.spawn(process.execPath, [path.join(here, '..', 'testbed', 'demo.mjs'), '--exit-with-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const demoOut = collect(demo, path.join(output, 'account-demo.log'));
    await demoOut.waitFor('\nready');
    const base = /test backend at (http:\/\/127\.0\.0\.1:\d+)/.exec(demoOut.text)?.[1];
    expect(base, 'the test backend address in the demo output');
    const control = async (p, body) =>
      (await fetch(`${base}${p}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })).json();
    const backend = await control('/__state');

    const inspector = await freePort();
    const env = appEnv(run, display, inspector, { VIRELO_API: base });
    const launch = async (extraEnv = {}, log = 'account-app.log') => {
      const app = children.spawn(path.join(bin, 'virelo-desktop'), [], { env: { ...env, ...extraEnv } });
      collect(app, path.join(output, log));
      const wd = await attachWindow(children, env, inspector);
      return { app, wd };
    };
    const stopApp = async (app, wd) => {
      await wd.end();
      app.kill('SIGTERM');
      await until(() => app.exitCode !== null || app.signalCode !== null, 'the application to end', 15000);
      await until(async () => !(await portOpen(inspector)), 'the automation server to go', 10000);
    };
    // The web view's snapshot waits for its next paint, and a still page may not paint for a
    // long time: an invisible dot changes while the picture is taken. One that does not come is
    // noted rather than failing the check.
    const shot = async (wd, name) => {
      await wd.exec(`const d = document.createElement('div'); d.id = '__paintNudge';
        d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';
        document.body.appendChild(d);
        window.__paintNudge = setInterval(() => { d.style.opacity = d.style.opacity === '0' ? '0.01' : '0'; }, 50);`);
      try {
        await wd.screenshot(path.join(output, `account-${name}.png`));
      } catch (e) {
        console.log(`# note: no screenshot ${name}: ${e.message}`);
      } finally {
        await wd.exec("clearInterval(window.__paintNudge); document.getElementById('__paintNudge')?.remove();");
      }
    };

    // Signs up as a person would; leaves the window on the account created screen.
    const signUp = async (wd, email, theme) => {
      await until(async () => !!(await wd.exec('return document.querySelector(".onboarding-form")')), 'the onboarding form');
      await shot(wd, `onboarding-${theme}`);
      await typeInto(wd, '.onboarding-form input[type=email]', email);
      await typeInto(wd, '.onboarding-form input[aria-label="邀请码"]', `我的邀请码：${backend.invite_code.slice(0, 3)}-${backend.invite_code.slice(3)}`);
      await shows(wd, '✓ 邀请码有效');
      await press(wd, '发送验证码');
      await shows(wd, `验证码已发到 ${email}，10 分钟内有效。`);
      await shows(wd, `登录时会一起绑定邀请码 ${backend.invite_code}`);
      await shot(wd, `code-step-${theme}`);
      const mail = await control('/__mail');
      const code = mail.filter((m) => m.to === email).at(-1)?.code;
      expect(/^\d{6}$/.test(code ?? ''), `a code in the mail log: ${JSON.stringify(mail)}`);
      // Six digits complete the code and log in at once, without a press of 登录.
      await typeInto(wd, '.code-input', code);
      await shows(wd, '账号已创建', 'the account created screen', 20000);
      await shows(wd, '开始使用');
      await shot(wd, `created-${theme}`);
    };
    const openSettingsAt = async (wd, page) => {
      if (!(await wd.exec('return !!document.querySelector(".settings-window")'))) await tap(wd, 'button[aria-label="设置"]');
      await until(async () => !!(await wd.exec('return document.querySelector(".settings-window")')), 'the settings window');
      await tap(wd, `.settings-nav-item[data-page="${page}"]`);
      await until(async () => (await wd.exec('return document.querySelector(".settings-window")?.dataset.page')) === page, `the ${page} page`);
    };
    const status = async (wd) => (await wd.invoke('get_status')).ok;

    let { app, wd } = await launch();
    const email = 'e2e-newcomer@example.com';

    await test('a new user signs up with an e-mail code and an invitation code, enters the workspace and connects', async () => {
      await signUp(wd, email, 'light');
      const bound = await control('/__account', { email });
      expect(bound.bound?.code === backend.invite_code, `the invitation is bound: ${JSON.stringify(bound.bound)}`);
      await press(wd, '开始使用');
      await until(async () => !!(await wd.exec('return document.querySelector(".workspace")')), 'the workspace');
      // The pill's label may carry the reachability verdict (no outside sites here); its button says 连接.
      await until(async () => (await wd.exec('return document.querySelector(".sb-pill .sb-act")?.textContent')) === '连接', 'the connect button');
      await wd.click('.sb-pill .sb-act');
      const s = await until(async () => {
        const v = await status(wd);
        return v?.phase === 'connected' ? v : null;
      }, 'phase connected', 30000, 100);
      expect(s.mixed_port === mixedPort, `mixed port ${s.mixed_port}`);
      await until(async () => (await wd.exec('return document.querySelector(".sb-pill .sb-act")?.textContent')) !== '连接', 'the button to change');
      await shot(wd, 'workspace-connected-light');
    });

    // Screenshots of the account screens in one theme.
    const pages = async (theme) => {
      await openSettingsAt(wd, 'account');
      await shows(wd, '总剩余积分');
      await shot(wd, `page-account-${theme}`);
      await openSettingsAt(wd, 'membership');
      await shows(wd, '生成付款码');
      await shot(wd, `page-membership-${theme}`);
      await openSettingsAt(wd, 'invite');
      await shows(wd, '复制邀请链接');
      await shot(wd, `page-invite-${theme}`);
    };

    await test('top-up: the order is paid at the backend, and the dialog shows 已到账 with the new balance', async () => {
      const before = (await control('/__account', { email })).balance;
      await openSettingsAt(wd, 'account');
      await shows(wd, '总剩余积分');
      await press(wd, '充值积分');
      await shows(wd, '1 元 = ');
      await shot(wd, 'topup-form-light');
      await press(wd, '用微信支付付款');
      await shows(wd, '打开手机微信，扫一扫', 'the order view');
      await until(async () => !!(await wd.exec('return document.querySelector(".pay-qr svg[aria-label=\\"付款二维码\\"]")')), 'the QR code');
      await shot(wd, 'topup-order-light');
      const { orders } = await control('/__orders', {});
      const mine = orders.filter((o) => o.status === 'pending').at(-1);
      expect(mine, `a pending order: ${JSON.stringify(orders)}`);
      await control('/__orders', { id: mine.id, status: 'paid' });
      const after = (await control('/__account', { email })).balance;
      expect(after === before + mine.points, `the backend's balance: ${before} + ${mine.points} = ${after}`);
      await shows(wd, `已到账 ${mine.points} 积分`, 'the paid view', 15000);
      await shows(wd, `现在余额 ${after} 积分`);
      await shot(wd, 'topup-paid-light');
      await press(wd, '完成');
      await until(async () => !(await wd.exec('return document.querySelector(".topup-dialog")')), 'the dialog to close');
    });

    await test('the account, membership and invite pages in the light theme', async () => {
      await pages('light');
    });

    await test('logging out on the network page, and back in through the enrolment code entry', async () => {
      await openSettingsAt(wd, 'network');
      await press(wd, '退出');
      await press(wd, '确认退出');
      await until(async () => !!(await wd.exec('return document.querySelector(".onboarding-form")')), 'the onboarding screen', 20000);
      const s = await status(wd);
      expect(s.has_profile === false && s.phase === 'idle', `after logout: ${s.has_profile} ${s.phase}`);
      await press(wd, '有激活码？用激活码登录');
      await typeInto(wd, 'input[aria-label="激活码"]', 'not a code');
      await press(wd, '导入');
      await until(async () => !!(await wd.exec('return document.querySelector(".onboarding-enrol .ob-error")')), 'the rejection inline');
      await shot(wd, 'enrolment-rejected-light');
      // Clear the field and type the code from the administrator.
      await wd.call('POST', wd.s(`/element/${await wd.find('input[aria-label="激活码"]')}/clear`), {});
      await typeInto(wd, 'input[aria-label="激活码"]', backend.code);
      await shot(wd, 'enrolment-code-light');
      await press(wd, '导入');
      await until(async () => !!(await wd.exec('return document.querySelector(".workspace")')), 'the workspace after the enrolment code', 20000);
      expect((await status(wd)).has_profile === true, 'a profile after the enrolment code');
    });

    // The same screens in the dark theme, on a second start of the application.
    await stopApp(app, wd);
    ({ app, wd } = await launch({ GTK_THEME: 'Adwaita:dark' }, 'account-app-dark.log'));

    await test('the screens in the dark theme', async () => {
      const dark = await wd.exec('return matchMedia("(prefers-color-scheme: dark)").matches');
      if (!dark) console.log('# note: the web view did not report a dark preference under GTK_THEME=Adwaita:dark');
      await until(async () => !!(await wd.exec('return document.querySelector(".workspace")')), 'the workspace');
      await pages('dark');
      await openSettingsAt(wd, 'account');
      await press(wd, '充值积分');
      await shows(wd, '1 元 = ');
      await shot(wd, 'topup-form-dark');
      await wd.click('.topup-dialog .xs-close');
      await openSettingsAt(wd, 'network');
      await press(wd, '退出');
      await press(wd, '确认退出');
      await signUp(wd, 'e2e-second@example.com', 'dark');
      await press(wd, '开始使用');
      await until(async () => !!(await wd.exec('return document.querySelector(".workspace")')), 'the workspace');
    });
    await wd.end();
    demo.stdin.end();
  } catch (e) {
    failSetUp(e.message);
  } finally {
    await children.stopAll();
  }
  finish();
}

// Last, so that the helpers above exist when it runs.
if (!inPrivateBus(import.meta.url)) await main();
