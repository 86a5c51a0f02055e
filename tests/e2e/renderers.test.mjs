// The web engine's processes behind velmora's windows: the seven pages of its own origin share
// one renderer, a page of another origin (the login page, with a framed page of a third) is kept
// out of it, and when the shared renderer dies every window's page loads again in a new one
// while the login page, in a process of its own, lives on untouched.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { call, connectPages, startVelmora } from './lib/velmora.mjs';
import { invoke, loginPages, mainPage, startLoginStandIns, until } from './lib/login_standins.mjs';
import { descendantsOf, roleOf } from '../../bench/lib/process_tree.mjs';

const OWN_PAGES = [
  'index.html',
  'index.html?settingsWindow=1',
  'index.html?islandNotice=1',
  'index.html?overlay=1',
  'index.html?hotWordToast=1',
  'index.html?askResult=1',
  'index.html?languagePicker=1',
].map((path) => `velmora://localhost/${path}`);

const renderersOf = (app) => descendantsOf(app.child.pid).filter((pid) => roleOf(pid) === 'renderer');
// In clock ticks since boot.
const startedAt = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[19]);

// Each own page by its address once it is loaded with its bridge (hidden windows draw no frames:
// polled).
async function ownPages(app) {
  const pages = {};
  for (const url of OWN_PAGES) {
    pages[url] = await app.page((candidate) => candidate === url);
    await pages[url].waitForFunction(
      () => window.__velmora !== undefined && window.__VELMORA_BRIDGE__ !== undefined && document.readyState === 'complete',
      null,
      { polling: 100, timeout: 15_000 },
    );
  }
  return pages;
}

describe('the renderers behind the windows', () => {
  let standIns;
  let app;

  before(async () => {
    standIns = await startLoginStandIns();
    app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await standIns?.stop();
  });

  test('one renderer holds every own page, the login page has its own, and a dead renderer brings every window back', async () => {
    const pages = await ownPages(app);
    // The signed-out main page opens the login view by itself once it is up; opened here too,
    // whichever comes first: the own pages' renderer is then the one that started first.
    const main = await mainPage(app);
    assert.deepEqual(await invoke(main, 'open_login_window', { request: { source: 'settings-account' } }), { ok: true, value: null });
    const login = await until(() => loginPages(app)[0], 'the login page');
    await login.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100 });
    await until(() => login.frames().some((frame) => frame.url().includes('/planted.html')), 'the framed page');
    const before = renderersOf(app);
    assert.ok(before.length >= 2, `renderers with the login page: ${before}`);
    const [shared] = [...before].sort((a, b) => startedAt(a) - startedAt(b));

    // What a document holds is gone when it loads again, and kept while it lives.
    for (const page of [...Object.values(pages), login]) await page.evaluate(() => (window.__before = true));
    process.kill(shared, 'SIGKILL');
    await until(() => !descendantsOf(app.child.pid).includes(shared), 'the shared renderer to end');

    // A fresh client: the first one saw its pages' targets crash.
    await app.browser.close().catch(() => {});
    ({ browser: app.browser, page: app.page } = await connectPages(app.port));
    const again = await ownPages(app);
    for (const [url, page] of Object.entries(again)) {
      assert.equal(await page.evaluate(() => window.__before ?? false), false, `${url} was not in the renderer that died`);
    }
    assert.deepEqual(await call(again[OWN_PAGES[3]], 'plugin:window|is_visible'), { ok: true, value: false });
    assert.equal((await call(again[OWN_PAGES[0]], 'get_login_state')).ok, true);
    const [loginAgain] = loginPages(app);
    assert.equal(await loginAgain.evaluate(() => window.__before ?? false), true, 'the login page died with the own pages');
    // All seven in one new renderer, beside the login page's.
    assert.equal(renderersOf(app).length, before.length, `renderers after the reload: ${renderersOf(app)}`);
  });
});
