// A switch in the settings window of a real velmora reaches every other window through the
// program: each page hears "settings:changed" with the stored value, the themed windows restyle,
// and the stored settings file holds it. Signed in, the settings window's "View again" shows the
// onboarding in the main window.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { call, startVelmora } from './lib/velmora.mjs';
import { chooseTheme, recordMicTest, seen, stopMicTest, THEMED, until, watch, windowPages } from './lib/settings_sync.mjs';
import { sceneMissing, speak, startSignedIn, until as waitUntil } from './lib/signed_in.mjs';

// The scripted microphone plays a tone: 48 kHz stereo float, as a Windows device delivers.
const folder = mkdtempSync(join(tmpdir(), 'velmora-settings-'));
const tone = join(folder, 'tone48.wav');
const sox = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-e', 'floating-point', '-b', '32', tone, 'synth', '30', 'sine', '440', 'vol', '0.3']);
const missing = sox.status === 0 ? '' : 'sox is not installed';

describe('velmora: a settings switch reaches every window', () => {
  let app;
  let pages;

  before(async () => {
    app = await startVelmora({ env: missing ? {} : { VELMORA_AUDIO_SCRIPT_WAV: tone } });
    pages = await windowPages(app);
    await watch(pages);
  });

  after(async () => {
    await app?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  test('the dark theme chosen in settings is heard by all windows and worn by the themed ones', async () => {
    await chooseTheme(pages.settings, 'dark');
    for (const [label, page] of Object.entries(pages)) {
      if (label === 'settings') continue;
      await until(async () => (await seen(page)).events.some((event) => event.theme === 'dark')).catch(() => assert.fail(`${label} never heard the change`));
    }
    for (const label of THEMED) {
      await until(() => pages[label].evaluate(() => document.documentElement.dataset.theme === 'dark')).catch(() => assert.fail(`${label} kept its theme`));
    }
    const stored = await call(pages.main, 'get_settings');
    assert.equal(stored.ok, true, stored.error);
    assert.equal(stored.value.theme, 'dark');
    // The settings window itself shows what it saved.
    assert.equal(await pages.settings.evaluate(() => document.querySelector('input[name="theme"][value="dark"]').checked), true);
  });

  test('a change made elsewhere reaches the settings page', async () => {
    const current = await call(pages.main, 'get_settings');
    const changed = await call(pages.main, 'set_settings', { settings: { ...current.value, autoPaste: !current.value.autoPaste } });
    assert.equal(changed.ok, true, changed.error);
    await until(() =>
      pages.settings.evaluate(
        (expected) => document.querySelector('[role="switch"][aria-label="自动粘贴"], [role="switch"][aria-label="Auto paste"]')?.getAttribute('aria-checked') === String(expected),
        changed.value.autoPaste,
      ),
    );
  });

  test('the microphone test records through the native capture and plays back a 16 kHz mono 16-bit WAV', { skip: missing || false }, async () => {
    await recordMicTest(pages.settings);
    // A second of the tone, then stop.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    const file = join(folder, 'take.wav');
    writeFileSync(file, Buffer.from(await stopMicTest(pages.settings), 'base64'));
    const info = (flag) => spawnSync('soxi', [flag, file], { encoding: 'utf8' }).stdout.trim();
    assert.deepEqual([info('-r'), info('-c'), info('-b'), info('-t')], ['16000', '1', '16', 'wav']);
    assert.ok(Number(info('-D')) >= 0.5, `the take lasts ${info('-D')} s`);
  });
});

// A sentence for the signed-in dictation, and two seconds of quiet after it.
const spoken = speak('Hello, Velmora.', { silenceSeconds: 2 });
after(() => spoken.remove());

describe('velmora signed in: hot-word suggestions and the onboarding replayed from the settings window', { skip: sceneMissing() || spoken.missing || false }, () => {
  let scene;
  const hotWords = async () => (await fetch(`${scene.speech.base_url}/hotwords-control/state`)).json();

  before(async () => {
    scene = await startSignedIn({ wav: spoken.wav });
  });

  after(async () => {
    await scene?.stop();
  });

  test('a suggestion heard during a dictation becomes a dictionary word, shown in the toast, and its undo deletes it', async () => {
    const { main } = scene;
    await main.locator('.mainShell').waitFor({ timeout: 30_000 });
    // The service suggests a word while it hears the sentence; the dictation itself ends as usual.
    await scene.speechScript({
      on: {
        'frame-total:10': [
          {
            send: {
              type: 'hot-word.suggestions',
              payload: { correctionId: 'corr-e2e-1', generationId: 'gen-e2e-1', suggestions: [{ word: 'Kubernetes', confidence: 0.92, reasonCode: 'USER_CORRECTION' }] },
              envelope: { sessionId: '$sessionId', utteranceId: '$utteranceId' },
            },
          },
        ],
      },
    });
    const toast = await scene.app.page((url) => url === 'velmora://localhost/index.html?hotWordToast=1');
    const started = await call(main, 'toggle_dictation', {});
    assert.ok(started.ok, JSON.stringify(started));
    await waitUntil(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= 16000), 'the service to hear a second', 60_000);
    const stopped = await call(main, 'toggle_dictation', {});
    assert.ok(stopped.ok, JSON.stringify(stopped));

    const created = await waitUntil(async () => (await hotWords()).words.find((word) => word.word === 'Kubernetes'), 'the word at the dictionary', 60_000);
    await toast.locator('.hotWordToast').waitFor({ timeout: 60_000 });
    assert.match(await toast.locator('.hotWordToastText').textContent(), /Kubernetes/);
    // The toast window takes no focus, so the press is the button's own click.
    await toast.evaluate(() => document.querySelector('.hotWordToastUndo').click());
    await waitUntil(async () => !(await hotWords()).words.some((word) => word.hotWordId === created.hotWordId), 'the word to be deleted', 60_000);
    // The service heard the word taken, then, after the undo, the suggestion turned down.
    const actions = await waitUntil(async () => {
      const sent = (await hotWords()).suggestions.filter((entry) => entry.correctionId === 'corr-e2e-1').map((entry) => entry.body);
      return sent.at(-1)?.action === 'REJECTED' ? sent : null;
    }, 'the suggestion turned down', 60_000);
    assert.deepEqual(actions, [
      { action: 'ACCEPTED', words: ['Kubernetes'] },
      { action: 'REJECTED', words: [] },
    ]);
  });

  test('"View again" in settings shows the onboarding in the main window, over the workspace', async () => {
    const { main } = scene;
    await main.locator('.mainShell').waitFor({ timeout: 30_000 });
    const settings = await scene.app.page((url) => url === 'velmora://localhost/index.html?settingsWindow=1');
    await settings.waitForFunction(() => document.querySelector('.settingsWindow[data-tab="general"]') !== null, null, { polling: 100, timeout: 30_000 });
    // The settings window is not shown, so the press is the button's own click.
    const pressed = await settings.evaluate(() => {
      const button = [...document.querySelectorAll('.settingsWindow button')].find((element) => ['重新查看', 'View again'].includes(element.textContent.trim()));
      button?.click();
      return button !== undefined;
    });
    assert.equal(pressed, true, 'the general page has no "View again"');
    await main.locator('.firstRunOnboarding[data-step="permissions"]').waitFor({ timeout: 30_000 });
    assert.equal(await main.locator('.mainShell').count(), 0);
    assert.equal(await main.evaluate(() => document.body.classList.contains('firstRunOnboardingBody')), true);
  });
});
