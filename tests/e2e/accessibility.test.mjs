// An accessibility checker (axe-core, the page tests' own, ui/tests/pages/accessibility.mjs) over
// the pages of a real velmora as its engine draws them: the sign-in gate signed out, the
// onboarding's first step, the main window's four pages signed in and each tab of the settings
// window. None may hold a serious or critical finding beyond those the product's given colours
// and labels make; each page's counts are printed.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { accessibilityFindings } from '../../ui/tests/pages/accessibility.mjs';
import { call, startVelmora } from './lib/velmora.mjs';
import { mainPage, startLoginStandIns } from './lib/login_standins.mjs';
import { windowPages } from './lib/settings_sync.mjs';
import { sceneMissing, startSignedIn } from './lib/signed_in.mjs';

const missing = sceneMissing();

// The findings of one page, printed, and its serious ones not given by the product, returned.
async function check(page, where) {
  const { blocking, given, other } = await accessibilityFindings(page);
  const rules = (lines) => (lines.length > 0 ? ` (${[...new Set(lines.map((line) => line.split(' ')[0]))].join(', ')})` : '');
  console.log(`accessibility: ${where}: ${blocking.length} serious or critical, ${given.length} of the product's given look and labels${rules(given)}, ${other.length} minor or moderate${rules(other)}`);
  return blocking.map((line) => `${where}: ${line}`);
}

describe('velmora: an accessibility checker over its pages', { skip: missing || false }, () => {
  test('signed out: the sign-in gate', async () => {
    const standIns = await startLoginStandIns();
    const app = await startVelmora({ home: standIns.home, env: standIns.env });
    try {
      const main = await mainPage(app);
      await main.locator('.loginGate').waitFor({ timeout: 30_000 });
      assert.deepEqual(await check(main, 'sign-in gate'), []);
    } finally {
      await app.stop();
      await standIns.stop();
    }
  });

  test('the onboarding of a first sign-in', async () => {
    const scene = await startSignedIn({ onboardingSeen: false });
    try {
      await scene.main.locator('.firstRunOnboarding').waitFor({ timeout: 30_000 });
      // The step once it knows the microphones (this run has none) or the permissions.
      await scene.main.locator('.micTest, .onboardingDeviceError, .onboardingPermissionCard').first().waitFor();
      assert.deepEqual(await check(scene.main, 'onboarding, first step'), []);
    } finally {
      await scene.stop();
    }
  });

  describe('signed in', () => {
    let scene;
    let pages;

    before(async () => {
      scene = await startSignedIn();
      pages = await windowPages(scene.app);
      await pages.main.locator('.mainShell').waitFor({ timeout: 30_000 });
    });

    after(async () => {
      await scene?.stop();
    });

    test("the main window's pages", async () => {
      const main = pages.main;
      const found = [];
      const entries = main.locator('.sidebar nav button');
      for (let entry = 0; entry < (await entries.count()); entry += 1) {
        await entries.nth(entry).click();
        await main.waitForFunction((index) => document.querySelectorAll('.sidebar nav button')[index]?.getAttribute('aria-current') === 'page', entry);
        const page = await main.evaluate(() => document.querySelector('.mainShell').getAttribute('data-page'));
        found.push(...(await check(main, `main window, ${page}`)));
      }
      assert.deepEqual(found, []);
    });

    test('each tab of the settings window', async () => {
      const opened = await call(pages.main, 'open_settings_window', { tab: null });
      assert.equal(opened.ok, true, opened.error);
      const settings = pages.settings;
      await settings.locator('.settingsWindow').waitFor({ timeout: 15_000 });
      const found = [];
      for (const tab of await settings.locator('.settingsTab').evaluateAll((list) => list.map((entry) => entry.getAttribute('data-tab')))) {
        await settings.locator(`.settingsTab[data-tab="${tab}"]`).click();
        await settings.waitForFunction((value) => document.querySelector('.settingsWindow')?.getAttribute('data-tab') === value, tab);
        found.push(...(await check(settings, `settings, ${tab}`)));
      }
      await call(settings, 'hide_settings_window');
      assert.deepEqual(found, []);
    });
  });
});
