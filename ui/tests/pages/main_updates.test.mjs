// The main window's update dialog on the built page with the fake shell: the automatic prompt,
// ordered progress, a revoked offer, "Later" in one window closing another's dialog, and how the
// sidebar's indicator and the window's buttons look while an offer is pending.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { contrastRatio, fakeShell, screenPixels, useHarness, waitForShellCall } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', loggedInAt: '2026-03-01T08:00:00Z' };
const OFFER = { configured: true, available: true, version: '2.0.0', currentVersion: '1.1.0', notes: 'Faster start', offerId: 'offer-1', publishedAt: '' };
const shell = (extra = {}) => ({
  label: 'main',
  answers: {
    get_settings: { uiLanguage: 'en' },
    // A returning user: a first install would be shown the onboarding instead of the home page.
    has_local_history: true,
    is_legacy_installation: false,
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    list_history_page: { items: [], nextCursor: null },
    check_for_update: OFFER,
    present_update_notice: false,
    ...extra,
  },
});

// install_update keeps its reply until __finishInstall(ok, error); __progress(index, message)
// pushes one channel message.
function installControl() {
  window.__fakeShell.state.handlers.install_update = ({ onEvent }) =>
    new Promise((resolve, reject) => {
      window.__progress = (index, payload) => window.__fakeShell.push({ kind: 'channel', channel: onEvent.__velmoraChannel, index, payload });
      window.__finishInstall = (ok, error) => (ok ? resolve(null) : reject(new Error(error)));
    });
}

describe('the update dialog', () => {
  const harness = useHarness();

  const openMain = async (extra, init = []) => {
    const page = await harness.context.newPage();
    await page.clock.install();
    await page.addInitScript(fakeShell, shell(extra));
    for (const [script, arg] of init) await page.addInitScript(script, arg);
    await page.goto(`${harness.origin}/index.html`);
    await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
    await page.clock.runFor(2_600);
    await waitForShellCall(page, 'check_for_update');
    return page;
  };

  it('opens by itself after the start-up check and shows the progress in message order', async () => {
    const page = await openMain({}, [[installControl]]);
    const dialog = page.getByRole('dialog', { name: 'v2.0.0' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Current version v1\.1\.0.*What’s newFaster start/);
    assert.deepEqual((await waitForShellCall(page, 'check_for_update')).map((call) => call.args), [{ entry: 'startup' }]);
    await page.getByRole('button', { name: 'Version 2.0.0 is available' }).waitFor();
    await dialog.getByRole('button', { name: 'Download and install' }).click();
    await waitForShellCall(page, 'install_update');
    // The size arrives as message 1: until message 0 is there, nothing is applied.
    await page.evaluate(() => window.__progress(1, { event: 'Started', data: { contentLength: 200 } }));
    await page.clock.runFor(50);
    assert.equal(await dialog.locator('.updatePercent').textContent(), '…');
    // "Progress" before "Started" adds to the received bytes without a percentage.
    await page.evaluate(() => window.__progress(0, { event: 'Progress', data: { chunkLength: 50 } }));
    await dialog.locator('.updatePercent', { hasText: '25%' }).waitFor();
    await page.evaluate(() => window.__progress(2, { event: 'Progress', data: { chunkLength: 50 } }));
    await dialog.locator('.updatePercent', { hasText: '50%' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Later' }).isDisabled(), true);
    await page.evaluate(() => window.__progress(3, { event: 'Finished' }));
    await dialog.locator('.updatePercent', { hasText: '100%' }).waitFor();
    await page.evaluate(() => window.__finishInstall(true));
    await dialog.getByText('Update installed').waitFor();
    await dialog.getByRole('button', { name: 'Restart now' }).click();
    await waitForShellCall(page, 'restart_app');
    assert.equal(await dialog.getByRole('button', { name: 'Later' }).count(), 0);
    await page.close();
  });

  it('turns an expired offer into "check again"', async () => {
    const page = await openMain({}, [[installControl]]);
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Download and install' }).click();
    await waitForShellCall(page, 'install_update');
    await page.evaluate(() => window.__finishInstall(false, 'install refused: UPDATE_OFFER_EXPIRED'));
    await dialog.getByText('Update stopped').waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Check for updates again');
    assert.equal(await dialog.getByRole('alert').textContent(), 'This update is no longer available or has changed. Check for updates again.');
    assert.equal(await dialog.locator('.updateNotes').count(), 0);
    await page.evaluate(() => (window.__fakeShell.state.answers.check_for_update = { configured: true, available: false, currentVersion: '1.1.0' }));
    await dialog.getByRole('button', { name: 'Check again' }).click();
    const checks = await waitForShellCall(page, 'check_for_update', 2);
    assert.deepEqual(checks[1].args, { entry: 'setting' });
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('"Later" snoozes the version and closes another window\'s automatic dialog', async () => {
    const first = await openMain();
    const second = await openMain();
    try {
      await first.getByRole('dialog').waitFor();
    await second.getByRole('dialog').waitFor();
    await first.getByRole('dialog').getByRole('button', { name: 'Later' }).click();
    await first.getByRole('dialog').waitFor({ state: 'detached' });
    await second.getByRole('dialog').waitFor({ state: 'detached' });
    const stored = await second.evaluate(() => JSON.parse(localStorage.getItem('velmora.update-reminder.v1:2.0.0')));
    assert.equal(stored.version, '2.0.0');
    assert.equal(Number.isFinite(stored.until), true);
    // Opened by hand from the indicator, the dialog shows although the version is snoozed.
    await second.getByRole('button', { name: 'Version 2.0.0 is available' }).click();
    await second.getByRole('dialog').waitFor();
    } finally {
      await second.evaluate(() => localStorage.clear());
      await first.close();
      await second.close();
    }
  });

  it('keeps the name beside a small indicator, and the window\'s buttons drawn over the backdrop, in both themes', async () => {
    const named = { ...LOGIN, nickname: 'Stand-in user-1' };
    for (const [theme, uiLanguage] of [
      ['light', 'en'],
      ['dark', 'en'],
      ['light', 'zh-CN'],
    ]) {
      const page = await harness.context.newPage();
      await page.setViewportSize({ width: 880, height: 600 });
      await page.clock.install();
      await page.addInitScript(
        fakeShell,
        shell({ get_settings: { uiLanguage, theme }, get_login_state: named, restore_account_session: { login: named, sessionStatus: 'verified' }, 'plugin:window|is_decorated': false }),
      );
      await page.goto(`${harness.origin}/index.html`);
      await page.locator('.mainShell').waitFor();
      const whole = await page.locator('.displayName').evaluate((name) => name.getBoundingClientRect().width);
      await page.clock.runFor(2_600);
      await page.locator('.updateDialog').waitFor();
      const row = await page.evaluate(() => {
        const size = (selector) => parseFloat(getComputedStyle(document.querySelector(selector)).fontSize);
        return { name: document.querySelector('.displayName').getBoundingClientRect().width, nameSize: size('.displayName'), indicatorSize: size('.updateIndicator') };
      });
      const where = `${theme}/${uiLanguage}`;
      assert.ok(row.indicatorSize < row.nameSize, `${where}: the indicator's ${row.indicatorSize} px text beside a ${row.nameSize} px name`);
      assert.ok(row.name >= whole / 2, `${where}: the name keeps ${row.name} of its ${whole} px`);
      // The close button's glyph against the dimmed page around it.
      const box = await page.locator('.windowsWindowControlClose').boundingBox();
      const { pixels } = await screenPixels(page, { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.floor(box.width), height: Math.floor(box.height) });
      const ground = pixels.slice(0, 3);
      let glyph = 1;
      for (let at = 0; at < pixels.length; at += 4) glyph = Math.max(glyph, contrastRatio(pixels.slice(at, at + 3), ground));
      assert.ok(glyph >= 3, `${where}: the close glyph stands ${glyph.toFixed(2)}:1 from the backdrop`);
      await page.close();
    }
  });

  it('asks the host to present the offer first and opens no dialog when it did', async () => {
    const page = await openMain({ present_update_notice: true });
    await waitForShellCall(page, 'present_update_notice');
    await page.clock.runFor(100);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.evaluate(() => window.__fakeShell.emit('app-update:open', null));
    await page.getByRole('dialog', { name: 'v2.0.0' }).waitFor();
    await page.close();
  });
});
