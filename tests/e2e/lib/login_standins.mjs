// What the sign-in runs share (the end-to-end test and the benchmark): the
// account stand-in over HTTP, the hosted login page stand-in over HTTPS with a
// CA made for the run and trusted only through an NSS database in the run's
// home, the environment that points velmora at them, and page helpers.

import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { makeHome } from './velmora.mjs';
import { make_test_ca, start_peer } from '../../peers/lib/harness.mjs';

const run = promisify(execFile);
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function until(check, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The engine reads the certificates it trusts from $HOME/.pki/nssdb.
async function trustInHome(home, caFile) {
  const db = join(home.root, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  await run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  await run('certutil', ['-A', '-d', `sql:${db}`, '-n', 'velmora-test-ca', '-t', 'C,,', '-i', caFile]);
}

// `framed`: the login page holds a page of another origin (the planted sign-in
// event); the figures leave it out, as the hosted page has none.
export async function startLoginStandIns({ framed = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-login-'));
  const tls = await make_test_ca(dir);
  const account = await start_peer({ routes: ['account'] });
  const login = await start_peer({ routes: ['login_page'], tls });
  const home = makeHome();
  await trustInHome(home, tls.ca_file);
  const query = new URLSearchParams({ account: account.base_url });
  if (framed) query.set('frame', `https://localhost:${login.port}/login-page/planted.html`);
  return {
    account,
    login,
    home,
    // The home outlives each run: a restart reads what the run before it stored.
    kept_home: { ...home, remove: () => {} },
    env: {
      VITE_TARN_URL: account.base_url,
      NIMBRA_LOGIN_PAGE_URL: `https://127.0.0.1:${login.port}/login/index.html?${query}#/`,
    },
    async stop() {
      await account.stop();
      await login.stop();
      home.remove();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function mainPage(app) {
  const page = await app.page((url) => url === 'velmora://localhost/index.html');
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  return page;
}

// A first sign-in on a profile without history shows the onboarding in front of the workspace;
// the scenes that test the workspace are of a user who has been through it on this profile.
// Set before the sign-in, as the main page decides when the login arrives.
export async function markOnboardingSeen(main) {
  await main.evaluate(() => localStorage.setItem('velmora-onboarding-complete-v1', '1'));
}

export function invoke(page, command, args) {
  return page.evaluate(
    ({ command, args }) =>
      window.__velmora.invoke(command, args).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    { command, args },
  );
}

export function loginPages(app) {
  return app.browser
    .contexts()
    .flatMap((context) => context.pages())
    .filter((page) => page.url().includes('/login/index.html'));
}

// Keeps every event of `names` the main page hears, with Date.now() at its arrival.
export function recordEvents(page, names) {
  return page.evaluate((names) => {
    window.__signInEvents = [];
    for (const name of names) {
      window.__velmora.listen(name, (event) => window.__signInEvents.push({ name, payload: event.payload, at: Date.now() }));
    }
  }, names);
}

export function recordedEvents(page) {
  return page.evaluate(() => window.__signInEvents);
}

