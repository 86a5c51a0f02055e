// The web engine's processes behind velmora's windows: the seven pages of its own origin share
// one renderer, a page of another origin (the login page, with a framed page of a third) is kept
// out of it, and when the shared renderer dies every window's page loads again in a new one
// while the login page, in a process of its own, lives on untouched. The windows stay as the
// user had them, and what is sent to a page while it comes back waits for it.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { withHelperStandIn } from './lib/helper_stand_in.mjs';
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

// How often velmora's log holds `text`.
const countIn = (output, text) => output.split(text).length - 1;

async function killOwnRenderer(app, shared) {
  process.kill(shared, 'SIGKILL');
  await until(() => !descendantsOf(app.child.pid).includes(shared), 'the shared renderer to end');
}

// A fresh client, once the own pages are back: the first one saw its pages' targets crash.
async function reconnect(app) {
  await app.browser.close().catch(() => {});
  ({ browser: app.browser, page: app.page } = await connectPages(app.port));
  return ownPages(app);
}

describe('the renderers behind the windows', () => {
  let standIns;
  let app;
  let folder;
  let helper;
  // The renderers of the other sites' pages (found by the first test), which outlive the own
  // pages' renderer.
  let otherSites;

  before(async () => {
    standIns = await startLoginStandIns();
    // The input helper's stand-in brings the user's shortcut while no page of velmora's is up.
    folder = mkdtempSync(join(tmpdir(), 'velmora-renderers-'));
    helper = withHelperStandIn(folder);
    app = await startVelmora({ home: standIns.kept_home, binary: helper.binary, env: { ...standIns.env, ...helper.env } });
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await standIns?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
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
    otherSites = before.filter((pid) => pid !== shared);
    // The user closes the main window (it hides); a start's show must not bring it back.
    assert.deepEqual(await call(main, 'plugin:window|close'), { ok: true, value: null });
    assert.deepEqual(await call(main, 'plugin:window|is_visible'), { ok: true, value: false });

    // What a document holds is gone when it loads again, and kept while it lives.
    for (const page of [...Object.values(pages), login]) await page.evaluate(() => (window.__before = true));
    await killOwnRenderer(app, shared);
    const again = await reconnect(app);
    for (const [url, page] of Object.entries(again)) {
      assert.equal(await page.evaluate(() => window.__before ?? false), false, `${url} was not in the renderer that died`);
    }
    assert.deepEqual(await call(again[OWN_PAGES[3]], 'plugin:window|is_visible'), { ok: true, value: false });
    assert.equal((await call(again[OWN_PAGES[0]], 'get_login_state')).ok, true);
    // The new main page has loaded and reported ready as a first one does at start.
    await until(() => app.output().includes('[window][main] page-load=finished urlScheme=velmora renewed=true'), 'the new main page to load');
    await until(() => app.output().includes('[window][main] renderer-ready renewed=true'), 'the new main page to report ready');
    assert.deepEqual(await call(again[OWN_PAGES[0]], 'plugin:window|is_visible'), { ok: true, value: false });
    const [loginAgain] = loginPages(app);
    assert.equal(await loginAgain.evaluate(() => window.__before ?? false), true, 'the login page died with the own pages');
    // All seven in one new renderer, beside the login page's.
    assert.equal(renderersOf(app).length, before.length, `renderers after the reload: ${renderersOf(app)}`);
  });

  test('a dictation started while the pages come back reaches the new recorder page', async () => {
    const pages = await ownPages(app);
    // Onboarding lets a dictation start without a signed-in account.
    assert.equal((await call(pages[OWN_PAGES[0]], 'set_onboarding_active', { active: true })).ok, true);
    await until(() => app.output().includes('bindings synced'), 'the helper to hear its shortcuts');
    const [shared, ...rest] = renderersOf(app).filter((pid) => !otherSites.includes(pid));
    assert.deepEqual(rest, [], 'one renderer for the own pages');
    const renewed = countIn(app.output(), 'label=recorder action=page-renewed');

    await killOwnRenderer(app, shared);
    await until(() => countIn(app.output(), 'label=recorder action=page-renewed') > renewed, "the recorder's new page");
    // The shortcut while the new page loads: what it sends the recorder must wait for the page.
    for (const line of ['hotkey_down:dictate', 'hotkey:dictate', 'hotkey_up:dictate']) helper.say(line);
    const trace = await until(() => app.output().match(/phase=captured traceId=(recording-[0-9a-f-]+)/)?.[1], 'the dictation to start');
    // The recorder page answers the dictation's start by starting to record it (it has no
    // microphone here, which does not matter: it heard the start).
    await until(
      () => app.output().split('\n').some((line) => line.includes('phase=recording-start payload=') && line.includes(trace)),
      `the new recorder page to start ${trace}`,
    );
  });
});
