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
import { sceneMissing, startSignedIn } from './lib/signed_in.mjs';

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

describe('velmora signed in: the onboarding replayed from the settings window', { skip: sceneMissing() || false }, () => {
  let scene;

  before(async () => {
    scene = await startSignedIn();
  });

  after(async () => {
    await scene?.stop();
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
