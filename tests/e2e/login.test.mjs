// Sign-in end to end: velmora under Xvfb, the hosted login page stand-in over
// HTTPS with a CA made for this run (trusted only through an NSS database in
// the run's own home), the account service stand-in over HTTP on 127.0.0.1.
// From the login view's page to a verified login with nickname and avatar, a
// restart that checks the stored token in again, and a logout that signs out
// only after the service's reset answered code 0. And the same sign-in as a
// user meets it: a signed-out main window shows its login gate, which opens the
// login view by itself; once verified the window leaves the gate for its
// workspace, and a logout brings the gate back.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { startVelmora, startupTimeline } from './lib/velmora.mjs';
import { invoke, loginPages, mainPage, markOnboardingSeen, recordEvents, recordedEvents, startLoginStandIns, until } from './lib/login_standins.mjs';

describe('sign-in through the embedded login view', () => {
  let standIns;
  let account;
  let app;

  before(async () => {
    standIns = await startLoginStandIns();
    account = standIns.account;
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await standIns?.stop();
  });

  const start = () => startVelmora({ home: standIns.kept_home, env: standIns.env });

  test('signs in from the login page, refuses a framed page without the secret, restores and logs out', async () => {
    app = await start();
    let main = await mainPage(app);
    await recordEvents(main, ['app:notice', 'account:login-view-status', 'account:session-status-changed']);
    const opened = await invoke(main, 'open_login_window', { request: { source: 'settings-account' } });
    assert.deepEqual(opened, { ok: true, value: null });

    const page = await until(() => loginPages(app)[0], 'the login page');
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100 });
    assert.match(await page.textContent('#device'), /^[0-9a-f]{32}$/);
    assert.match(page.url(), /\?account=.*&frame=.*&theme=(light|dark)&embedded=1#\/$/);

    // A page of another origin inside the login page navigates the top to a sign-in event.
    const framed = await until(() => page.frames().find((frame) => frame.url().includes('/planted.html')), 'the framed page');
    await framed.evaluate(() => document.getElementById('plant').click());
    await until(
      () => app.output().includes("[account][login-window] callback failed: login bridge event does not carry the view's secret"),
      'the planted event refused',
    );
    const untouched = await invoke(main, 'get_login_state');
    assert.notEqual(untouched.value.pci, 'planted');

    await page.evaluate(() => document.getElementById('sign-in').click());
    const signedIn = await until(async () => {
      const state = await invoke(main, 'get_login_state');
      return state.value.loggedIn && state.value.nickname ? state.value : null;
    }, 'a verified login with its profile');
    assert.equal(signedIn.userId, 'user-1');
    assert.equal(signedIn.nickname, 'Stand-in user-1');
    assert.equal(signedIn.avatar, 'https://avatars.invalid/user-1.png');
    await until(() => loginPages(app).length === 0, 'the login view to close');
    const heard = await recordedEvents(main);
    assert.ok(heard.some((e) => e.name === 'account:login-view-status' && e.payload === 'finished'));
    assert.ok(heard.some((e) => e.name === 'account:session-status-changed' && e.payload === 'verified'));
    assert.ok(heard.some((e) => e.name === 'app:notice' && JSON.stringify(e.payload).includes('账号登录成功，用户信息已同步。')));
    const restored = await invoke(main, 'restore_account_session');
    assert.equal(restored.value.sessionStatus, 'verified');

    // A restart checks the stored token in again and keeps the login.
    await app.stop();
    // The stand-in keeps its sessions across the restart, as the service would.
    app = await start();
    main = await mainPage(app);
    const checkIns = await until(async () => {
      const seen = await account.requests({ path: '/login/acc/co/cq' });
      return seen.length > 0 ? seen : null;
    }, 'the check-in with the stored token');
    assert.ok(checkIns[0].headers['tarn-pc']);
    assert.equal((await invoke(main, 'get_login_state')).value.loggedIn, true);
    // The check-in gave the session back, so the start-up's own restore settles on verified.
    const prewarmed = await until(() => {
      const records = startupTimeline(standIns.home).filter((record) => record.phase === 'account-prewarm-complete');
      return records.length === 2 ? records : null;
    }, 'the restart\'s prewarm on the start-up timeline');
    assert.deepEqual(prewarmed.map((record) => record.detail), ['signedOut', 'verified']);
    assert.equal((await invoke(main, 'restore_account_session')).value.sessionStatus, 'verified');

    // A refused reset keeps the login; an agreed one signs out.
    await account.script('GET', '/login/acc/se/reset', [{ status: 200, json: { code: 1, msg: '稍后再试' } }]);
    const refused = await invoke(main, 'logout_account');
    assert.deepEqual(refused, { ok: false, error: '稍后再试' });
    assert.equal((await invoke(main, 'get_login_state')).value.loggedIn, true);
    const done = await invoke(main, 'logout_account');
    assert.deepEqual(done, { ok: true, value: { loggedIn: false } });
  });
});

describe('sign-in from the main window\'s login gate', () => {
  let standIns;
  let app;

  before(async () => {
    standIns = await startLoginStandIns();
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await standIns?.stop();
  });

  test('the gate opens the login view, the page signs in, the window leaves the gate for the workspace', async () => {
    app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
    const main = await mainPage(app);
    await markOnboardingSeen(main);
    await recordEvents(main, ['app:notice', 'account:session-status-changed']);
    await main.locator('section.loginGate').waitFor({ timeout: 20_000 });
    assert.equal(await main.locator('.mainShell').count(), 0);

    // Nothing here asks for the view: the gate does, as the window is visible.
    const page = await until(() => loginPages(app)[0], 'the login view the gate opens');
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100 });
    await until(async () => (await main.getAttribute('section.loginGate', 'data-login-gate')) === 'idle', 'the gate to see the page loaded');

    await page.evaluate(() => document.getElementById('sign-in').click());
    await main.locator('.mainShell').waitFor({ timeout: 20_000 });
    assert.equal(await main.locator('section.loginGate').count(), 0);
    await until(() => loginPages(app).length === 0, 'the login view to close');
    const heard = await recordedEvents(main);
    assert.ok(heard.some((e) => e.name === 'account:session-status-changed' && e.payload === 'verified'));
    assert.ok(heard.some((e) => e.name === 'app:notice' && JSON.stringify(e.payload).includes('账号登录成功，用户信息已同步。')));
    const state = await until(async () => {
      const seen = (await invoke(main, 'get_login_state')).value;
      return seen.nickname ? seen : null;
    }, 'the profile in the stored login');
    assert.deepEqual([state.loggedIn, state.userId, state.nickname, state.avatar],
      [true, 'user-1', 'Stand-in user-1', 'https://avatars.invalid/user-1.png']);

    // Signing out puts the gate back in front of the workspace, and it asks for the view again.
    assert.deepEqual(await invoke(main, 'logout_account'), { ok: true, value: { loggedIn: false } });
    await main.locator('section.loginGate').waitFor({ timeout: 20_000 });
    assert.equal(await main.locator('.mainShell').count(), 0);
  });
});
