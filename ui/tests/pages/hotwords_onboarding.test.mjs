// The hot-word toast exchange between the recorder and toast pages, polish invalidations and
// the onboarding replay reaching the main page: several pages of one browser context, each
// with the fake shell, and events sent to a label relayed to the page of that role.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { buildUiCopy, fakeShell, nativeCaptureControl, shellCalls, startHarness, waitForShellCall } from './harness.mjs';
import { walkControls } from './look.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', account: 'tester', nickname: 'Tester', loggedInAt: '2026-03-01T08:00:00Z' };
const SIGNING = { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' };
const STATE_KEY = 'velmora.personalization.hot-word-state.v2';

const labelOf = (url) => {
  const query = new URL(url).searchParams;
  if (query.get('overlay') === '1') return 'recorder';
  if (query.get('hotWordToast') === '1') return 'hot-word-toast';
  if (query.get('settingsWindow') === '1') return 'settings';
  return 'main';
};

// Page-side: sends to another label leave through the binding the context exposes.
function relaySends() {
  window.__fakeShell.state.handlers['plugin:event|emit_to'] = (args) => window.__relayEmitTo(args);
}

// A correction whose created word waits in a toast, as a dictation earlier left it.
function seedToastDocument(key) {
  const word = {
    key: 'kubernetes',
    word: 'Kubernetes',
    desiredIncluded: true,
    status: 'ready',
    provenance: 'created-by-job',
    item: { hotWordId: 'hw-7', word: 'Kubernetes', source: 'USER', addSource: 'AUTO', editable: true },
    toastPending: true,
  };
  const document = {
    version: 2,
    accounts: {
      'account:tester': {
        completedEventIds: ['e1'],
        vocabularyRevision: 1,
        corrections: { c1: { correctionId: 'c1', desiredRevision: 1, ackedRevision: 1, toastReady: true, events: {}, words: { kubernetes: word }, updatedAt: 1 } },
      },
    },
  };
  localStorage.setItem(key, JSON.stringify(document));
}

const shell = (label, extra = {}) => ({
  label,
  answers: {
    get_settings: { uiLanguage: 'en', theme: 'light' },
    get_login_state: LOGIN,
    get_realtime_ticket_signing_context: SIGNING,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    is_legacy_installation: false,
    has_local_history: true,
    get_permission_state: { microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'granted', required: false } },
    get_account_polish_config: { polish: { smartPolishEnabled: true, removeTrailingPeriod: false } },
    list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
    ...extra,
  },
});

// In the toast page, timers of a second or more wait ten minutes instead: its 3 s countdown
// then cannot end before the test has acted, however loaded the machine is. (Vitest covers the
// countdown's own timing on a fake clock.)
function holdLongTimers() {
  const original = window.setTimeout.bind(window);
  window.setTimeout = (callback, delay, ...rest) => original(callback, typeof delay === 'number' && delay >= 1_000 ? 600_000 : delay, ...rest);
}

const sentTo = async (page, event) =>
  (await shellCalls(page, 'plugin:event|emit_to')).filter((call) => call.args.event === event).map((call) => call.args);

describe('hot-word toast, polish invalidation and onboarding replay across pages', () => {
  let harness;
  let outDir;
  before(async () => {
    // The hot-word and polish commands are signed: a build with a test key signs them.
    outDir = await buildUiCopy({ VITE_NIMBRA_SERVER_SECRET_KEY: 'Qa1Ws2Ed3Rf4Tg5Yh6Uj7Ik8Ol9Pz0Xc' });
    harness = await startHarness(outDir);
    await harness.context.exposeBinding('__relayEmitTo', async ({ frame }, { target, event, payload }) => {
      const to = harness.context.pages().filter((page) => !page.isClosed() && labelOf(page.url()) === target && page.url() !== frame.url());
      for (const page of to) {
        await page.evaluate(([name, value]) => window.__fakeShell?.emit(name, value), [event, payload]).catch(() => undefined);
      }
      return null;
    });
  });
  after(async () => {
    await harness?.close();
    if (outDir) await rm(outDir, { recursive: true, force: true });
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });

  it('shows a waiting word in the toast, pauses its countdown under the pointer, and undoes it through the recorder', async () => {
    const toast = await harness.open('index.html?hotWordToast=1', {
      initScript: fakeShell,
      initArg: shell('hot-word-toast'),
      moreInit: [[relaySends], [holdLongTimers]],
    });
    const recorder = await harness.open('index.html?overlay=1', {
      initScript: fakeShell,
      initArg: shell('recorder', { delete_hot_word: true, submit_suggestion_action: true }),
      moreInit: [[relaySends], [seedToastDocument, STATE_KEY]],
    });

    // The recorder asks the toast, which started first, to say it is ready, then shows the group.
    await toast.locator('.hotWordToast').waitFor();
    assert.match(await toast.locator('.hotWordToastText').textContent(), /“Kubernetes” added to dictionary/);
    assert.ok((await sentTo(recorder, 'hot-word-toast:probe')).length >= 1);
    await waitForShellCall(toast, 'set_hot_word_toast_visible');
    assert.deepEqual((await shellCalls(toast, 'set_hot_word_toast_visible')).at(-1).args, { visible: true });

    // Its controls keep their drawn look in both themes, and a word of ten characters makes the
    // widest toast.
    const faults = [];
    for (const theme of ['dark', 'light']) {
      await toast.evaluate((value) => window.__fakeShell.emit('settings:changed', { uiLanguage: 'en', theme: value }), theme);
      await toast.waitForFunction((value) => document.documentElement.classList.contains(value), theme);
      const found = await toast.evaluate(walkControls, { figures: [['.hotWordToast', 352, null]], fit: true });
      faults.push(...found.map((fault) => `${theme}: ${fault}`));
    }
    assert.deepEqual(faults, []);

    // Under the pointer the ring stops; the toast stays well past its 3 s.
    await toast.bringToFront();
    await toast.locator('.hotWordToast').hover();
    await toast.waitForFunction(() => document.querySelector('.hotWordToast')?.getAttribute('data-countdown') === 'paused');
    const ring = await toast.locator('.hotWordToastRing').evaluate((element) => getComputedStyle(element).animationPlayState);
    assert.equal(ring, 'paused');

    await toast.getByRole('button', { name: 'Undo' }).click();
    await toast.locator('.hotWordToast').waitFor({ state: 'detached' });
    assert.deepEqual((await sentTo(toast, 'hot-word-toast:action')).at(-1).payload, { type: 'undo', correctionId: 'c1', itemId: 'c1:hw-7' });
    const deletes = await waitForShellCall(recorder, 'delete_hot_word');
    assert.equal(deletes[0].args.hotWordId, 'hw-7');
    assert.ok(deletes[0].args.signedParams, 'the delete is signed');
    const actions = await waitForShellCall(recorder, 'submit_suggestion_action');
    assert.deepEqual([actions[0].args.correctionId, actions[0].args.action, actions[0].args.words], ['c1', 'REJECTED', []]);
    await recorder.waitForFunction((key) => JSON.parse(localStorage.getItem(key)).accounts['account:tester'].corrections.c1.words.kubernetes.status === 'deleted', STATE_KEY);
    await toast.close();
    await recorder.close();
  });

  it('a polish change announced by another window makes main read its polish settings again', async () => {
    const main = await harness.open('index.html', { initScript: fakeShell, initArg: shell('main'), moreInit: [[relaySends]], ready: '.mainShell' });
    await waitForShellCall(main, 'get_account_polish_config');
    const settings = await harness.open('index.html?settingsWindow=1', { initScript: fakeShell, initArg: shell('settings'), moreInit: [[relaySends]] });
    const identity = JSON.stringify([LOGIN.userId, LOGIN.loggedInAt]);
    const scope = JSON.stringify([identity, JSON.stringify([false, '', ''])]);
    const before = (await shellCalls(main, 'get_account_polish_config')).length;
    // Another scope and main's own kind of message from a stranger: only the matching scope counts.
    await settings.evaluate(([value]) => window.__velmora.emitTo('main', 'account-polish:invalidated', { scope: 'other', source: 'settings-1' }), [scope]);
    await settings.evaluate(([value]) => window.__velmora.emitTo('main', 'account-polish:invalidated', { scope: value, source: 'settings-1' }), [scope]);
    await waitForShellCall(main, 'get_account_polish_config', before + 1);
    const reads = await shellCalls(main, 'get_account_polish_config');
    assert.equal(reads.length, before + 1);
    assert.deepEqual(reads.at(-1).args.expectedLogin, LOGIN);
    await settings.close();
    await main.close();
  });

  it('replays the onboarding in main from the settings window\'s "View again", holds its first step until the microphone test made a take, and skipping it returns home', async () => {
    const main = await harness.open('index.html', { initScript: fakeShell, initArg: shell('main'), moreInit: [[nativeCaptureControl]], ready: '.mainShell' });
    const settings = await harness.open('index.html?settingsWindow=1', { initScript: fakeShell, initArg: shell('settings') });
    await settings.getByRole('button', { name: 'View again' }).click();
    await main.locator('.firstRunOnboarding[data-step="permissions"]').waitFor();
    assert.deepEqual((await waitForShellCall(main, 'set_onboarding_active')).at(-1).args, { active: true });
    assert.equal(await main.evaluate(() => document.body.classList.contains('firstRunOnboardingBody')), true);

    // The settings window's microphone test, in Chinese, holds the step until it has a take.
    const primary = main.locator('.onboardingFooter .primaryButton');
    assert.deepEqual([await primary.textContent(), await primary.isDisabled()], ['试音后继续', true]);
    const test = main.getByRole('region', { name: '录音与试听' });
    await test.getByRole('button', { name: '开始录音' }).click();
    await waitForShellCall(main, 'start_native_audio_capture');
    await main.evaluate(() => window.__sendSecond());
    await test.getByRole('button', { name: '结束录音' }).click();
    await waitForShellCall(main, 'stop_native_audio_capture');
    await test.getByRole('button', { name: '播放录音' }).waitFor();
    await main.getByRole('button', { name: '继续', exact: true }).click();
    await main.locator('.firstRunOnboarding[data-step="shortcut"]').waitFor();
    assert.deepEqual((await waitForShellCall(main, 'set_hotkey_capture_mode')).at(-1).args, { active: true });
    // The hand is drawn by the animation player, fetched as its own asset.
    await main.locator('.onboardingKeyGuide[data-player="ready"] svg').waitFor({ state: 'attached' });

    await main.getByRole('button', { name: '跳过教程' }).click();
    await main.locator('.mainShell[data-page="home"]').waitFor();
    assert.equal(await main.evaluate(() => localStorage.getItem('velmora-onboarding-complete-v1')), '1');
    assert.deepEqual((await shellCalls(main, 'set_onboarding_active')).at(-1).args, { active: false });
    assert.deepEqual((await shellCalls(main, 'set_active_mode')).at(-1).args, { mode: 'dictate' });
    await settings.close();
    await main.close();
  });

  it('shows the onboarding at a first start without history, but not after the flag of the older product', async () => {
    const first = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: shell('main', { has_local_history: false }),
      moreInit: [[() => localStorage.clear()]],
      ready: '.firstRunOnboarding',
    });
    await first.close();
    const legacy = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: shell('main', { has_local_history: false }),
      moreInit: [[() => {
        localStorage.clear();
        localStorage.setItem('lumetra-nimbra-onboarding-complete-v1', '1');
      }]],
      ready: '.mainShell',
    });
    assert.equal(await legacy.locator('.firstRunOnboarding').count(), 0);
    // Not shown, and the host is told so.
    const told = await waitForShellCall(legacy, 'set_onboarding_active');
    assert.deepEqual([...new Set(told.map((call) => call.args.active))], [false]);
    assert.equal(await legacy.evaluate(() => localStorage.getItem('velmora-onboarding-complete-v1')), '1');
    await legacy.evaluate(() => localStorage.clear());
    await legacy.close();
  });
});
