// Sign-in end to end: velmora under Xvfb, the hosted login page stand-in over
// HTTPS with a CA made for this run (trusted only through an NSS database in
// the run's own home), the account service stand-in over HTTP on 127.0.0.1.
// From the login view's page to a verified login with nickname and avatar, a
// restart that checks the stored token in again, and a logout that signs out
// only after the service's reset answered code 0.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { makeHome, startVelmora } from './lib/velmora.mjs';
import { make_test_ca, start_peer } from '../peers/lib/harness.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function mainPage(app) {
  const page = await app.page((url) => url === 'velmora://localhost/index.html');
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  return page;
}

function invoke(page, command, args) {
  return page.evaluate(
    ({ command, args }) =>
      window.__velmora.invoke(command, args).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    { command, args },
  );
}

function loginPages(app) {
  return app.browser.contexts().flatMap((context) => context.pages()).filter((page) => page.url().includes('/login/index.html'));
}

// The engine reads certificates it trusts from $HOME/.pki/nssdb.
async function trustInHome(home, caFile) {
  const db = join(home.root, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  await run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  await run('certutil', ['-A', '-d', `sql:${db}`, '-n', 'velmora-test-ca', '-t', 'C,,', '-i', caFile]);
}

describe('sign-in through the embedded login view', () => {
  let dir;
  let account;
  let login;
  let home;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'velmora-login-'));
    const tls = await make_test_ca(dir);
    account = await start_peer({ routes: ['account'] });
    login = await start_peer({ routes: ['login_page'], tls });
    home = makeHome();
    await trustInHome(home, tls.ca_file);
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await account?.stop();
    await login?.stop();
    home?.remove();
    rmSync(dir, { recursive: true, force: true });
  });

  const environment = () => {
    const framed = `https://localhost:${login.port}/login-page/planted.html`;
    const query = new URLSearchParams({ account: account.base_url, frame: framed });
    return {
      VITE_TARN_URL: account.base_url,
      NIMBRA_LOGIN_PAGE_URL: `https://127.0.0.1:${login.port}/login/index.html?${query}#/`,
    };
  };
  // The home outlives each run: the restart reads what the first run stored.
  const start = () => startVelmora({ home: { ...home, remove: () => {} }, env: environment() });

  test('signs in from the login page, refuses a framed page without the secret, restores and logs out', async () => {
    app = await start();
    let main = await mainPage(app);
    const opened = await invoke(main, 'open_login_window', { request: { source: 'settings-account' } });
    assert.deepEqual(opened, { ok: true, value: null });

    const page = await until(() => loginPages(app)[0], 'the login page');
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100 });
    assert.match(await page.textContent('#device'), /^[0-9a-f]{32}$/);
    assert.match(page.url(), /\?account=.*&frame=.*&theme=(light|dark)&embedded=1#\/$/);

    // A page of another origin inside the login page navigates the top to a sign-in event.
    const framed = await until(() => page.frames().find((frame) => frame.url().includes('/planted.html')), 'the framed page');
    await framed.click('#plant');
    await sleep(500);
    const untouched = await invoke(main, 'get_login_state');
    assert.notEqual(untouched.value.pci, 'planted');

    await page.click('#sign-in');
    const signedIn = await until(async () => {
      const state = await invoke(main, 'get_login_state');
      return state.value.loggedIn && state.value.nickname ? state.value : null;
    }, 'a verified login with its profile');
    assert.equal(signedIn.userId, 'user-1');
    assert.equal(signedIn.nickname, 'Stand-in user-1');
    assert.equal(signedIn.avatar, 'https://avatars.invalid/user-1.png');
    await until(() => loginPages(app).length === 0, 'the login view to close');
    const restored = await invoke(main, 'restore_account_session');
    assert.equal(restored.value.sessionStatus, 'verified');
    const token = (await account.requests({ path: '/login/acc/query/accountinfo' })).length > 0;
    assert.ok(token);

    // A restart checks the stored token in again and keeps the login.
    await app.stop();
    await account.control('POST', 'reset', {}).catch(() => {});
    app = await start();
    main = await mainPage(app);
    const checkIns = await until(async () => {
      const seen = await account.requests({ path: '/login/acc/co/cq' });
      return seen.length > 0 ? seen : null;
    }, 'the check-in with the stored token');
    assert.ok(checkIns[0].headers['tarn-pc']);
    assert.equal((await invoke(main, 'get_login_state')).value.loggedIn, true);

    // A refused reset keeps the login; an agreed one signs out.
    await account.script('GET', '/login/acc/se/reset', [{ status: 200, json: { code: 1, msg: '稍后再试' } }]);
    const refused = await invoke(main, 'logout_account');
    assert.deepEqual(refused, { ok: false, error: '稍后再试' });
    assert.equal((await invoke(main, 'get_login_state')).value.loggedIn, true);
    const done = await invoke(main, 'logout_account');
    assert.deepEqual(done, { ok: true, value: { loggedIn: false } });
  });
});
