// The web engine's processes behind velmora's windows: the seven pages of its own origin share
// two renderers, the main page's and the recorder's (which loads beside it at start, so it is
// not in the main page's), a page of another origin (the login page, with a framed page of a
// third) is kept out of both, and when one dies each of its windows' pages loads again while the
// others, and the login page in a process of its own, live on untouched. The windows stay as the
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
// In clock ticks since boot; two renderers started within one tick go by their ids, which the
// zygote hands out in turn.
const startedAt = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[19]);
const inStartOrder = (pids) => [...pids].sort((a, b) => startedAt(a) - startedAt(b) || a - b);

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

// The tests' client goes first: attached to pages that die while others of its targets live on,
// it trips over its own bookkeeping (an internal assertion of the client, not the program's).
async function killRenderers(app, pids) {
  await app.browser.close().catch(() => {});
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  await until(() => !pids.some((pid) => descendantsOf(app.child.pid).includes(pid)), 'the renderers to end');
}

const heldBefore = (page) => page.evaluate(() => window.__before ?? false);

// A fresh client, once the own pages are back.
async function reconnect(app) {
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

  test('two renderers hold the own pages, the recorder apart from the main page, the login page has its own, and a dead renderer brings its windows back', async () => {
    const pages = await ownPages(app);
    // The signed-out main page opens the login view by itself once it is up; opened here too,
    // whichever comes first: the own pages' renderers are then the two that started first.
    const main = await mainPage(app);
    assert.deepEqual(await invoke(main, 'open_login_window', { request: { source: 'settings-account' } }), { ok: true, value: null });
    const login = await until(() => loginPages(app)[0], 'the login page');
    await login.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100 });
    await until(() => login.frames().some((frame) => frame.url().includes('/planted.html')), 'the framed page');
    const before = inStartOrder(renderersOf(app));
    assert.ok(before.length >= 3, `renderers with the login page: ${before}`);
    const [mainRenderer, recorderRenderer] = before;
    otherSites = before.slice(2);
    // The user closes the main window (it hides); a start's show must not bring it back.
    assert.deepEqual(await call(main, 'plugin:window|close'), { ok: true, value: null });
    assert.deepEqual(await call(main, 'plugin:window|is_visible'), { ok: true, value: false });

    // What a document holds is gone when it loads again, and kept while it lives.
    for (const page of [...Object.values(pages), login]) await page.evaluate(() => (window.__before = true));
    // The main page's renderer dies: the main page comes back, the recorder's never left.
    await killRenderers(app, [mainRenderer]);
    let again = await reconnect(app);
    assert.equal(await heldBefore(again[OWN_PAGES[0]]), false, 'the main page was not in the first renderer');
    assert.equal(await heldBefore(again[OWN_PAGES[3]]), true, 'the recorder page shared the main page\'s renderer');
    await until(() => app.output().includes('[window][main] page-load=finished urlScheme=velmora renewed=true'), 'the new main page to load');
    await until(() => app.output().includes('[window][main] renderer-ready renewed=true'), 'the new main page to report ready');
    assert.deepEqual(await call(again[OWN_PAGES[0]], 'plugin:window|is_visible'), { ok: true, value: false });

    // Then every own page's renderer dies: all seven come back.
    for (const page of Object.values(again)) await page.evaluate(() => (window.__before = true));
    const own = renderersOf(app).filter((pid) => !otherSites.includes(pid));
    assert.ok(own.includes(recorderRenderer) && !own.includes(mainRenderer), `the own renderers: ${own}`);
    await killRenderers(app, own);
    again = await reconnect(app);
    for (const [url, page] of Object.entries(again)) {
      assert.equal(await heldBefore(page), false, `${url} was not in the renderers that died`);
    }
    assert.deepEqual(await call(again[OWN_PAGES[3]], 'plugin:window|is_visible'), { ok: true, value: false });
    assert.deepEqual(await call(again[OWN_PAGES[0]], 'plugin:window|is_visible'), { ok: true, value: false });
    assert.equal((await call(again[OWN_PAGES[0]], 'get_login_state')).ok, true);
    const [loginAgain] = loginPages(app);
    assert.equal(await loginAgain.evaluate(() => window.__before ?? false), true, 'the login page died with the own pages');
    // The own pages in at most two new renderers, beside the login page's untouched ones.
    const after = renderersOf(app);
    assert.ok(otherSites.every((pid) => after.includes(pid)), `renderers after the reload: ${after}`);
    const ownAfter = after.filter((pid) => !otherSites.includes(pid));
    assert.ok(ownAfter.length >= 1 && ownAfter.length <= 2 && !ownAfter.some((pid) => own.includes(pid)), `own renderers after: ${ownAfter}`);
  });

  test('a dictation started while the pages come back reaches the new recorder page', async () => {
    const pages = await ownPages(app);
    // Onboarding lets a dictation start without a signed-in account.
    assert.equal((await call(pages[OWN_PAGES[0]], 'set_onboarding_active', { active: true })).ok, true);
    await until(() => app.output().includes('bindings synced'), 'the helper to hear its shortcuts');
    const own = renderersOf(app).filter((pid) => !otherSites.includes(pid));
    assert.ok(own.length >= 1 && own.length <= 2, `own renderers: ${own}`);
    const renewed = countIn(app.output(), 'label=recorder action=page-renewed');

    await killRenderers(app, own);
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
