// The settings window on the built page with the fake shell: tab rules, signing out, pasted
// feedback images, the onboarding replay handed to the main window, and the microphone test on
// frames the test sends itself.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { emitToPage, fakeShell, nativeCaptureControl, shellCalls, useHarness, waitForShellCall } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', loggedInAt: '2026-03-01T08:00:00Z', nickname: '  Mira  ' };
const PERMISSIONS = {
  microphone: { kind: 'microphone', status: 'granted', required: true },
  accessibility: { kind: 'accessibility', status: 'granted', required: false },
};
const shell = (answers = {}, failures = {}) => ({
  label: 'settings',
  answers: {
    get_settings: { uiLanguage: 'en' },
    get_permission_state: PERMISSIONS,
    sync_permission_state: PERMISSIONS,
    get_login_state: { loggedIn: false },
    refresh_account_info: { login: { loggedIn: false } },
    list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
    ...answers,
  },
  failures,
});

// set_settings answers with what it was given, as the program does for a valid object.
function echoSettings() {
  window.__fakeShell.state.handlers.set_settings = ({ settings }) => settings;
}

const emit = emitToPage;

describe('the settings window', () => {
  const harness = useHarness();

  const open = async (query, answers, failures, init = [[echoSettings]], clock = false) => {
    const page = await harness.context.newPage();
    if (clock) await page.clock.install();
    await page.addInitScript(fakeShell, shell(answers, failures));
    for (const [script, arg] of init) await page.addInitScript(script, arg);
    await page.goto(`${harness.origin}/index.html?settingsWindow=1${query}`);
    await page.getByRole('navigation', { name: 'Settings categories' }).waitFor();
    return page;
  };
  const activeTab = (page) => page.locator('.settingsWindow').getAttribute('data-tab');

  it('keeps the test service page to test mode, by query, by request and when test mode goes off', async () => {
    const page = await open('&tab=test-service');
    assert.equal(await activeTab(page), 'general');
    const tabs = page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button');
    assert.deepEqual(await tabs.allTextContents(), ['⚙General', '⌨Hotkeys', '◍Permissions', '☺Account', '✉Feedback', 'ⓘAbout']);
    await emit(page, 'settings:select-tab', 'test-service');
    await emit(page, 'settings:select-tab', 'about');
    await page.locator('.settingsWindow[data-tab="about"]').waitFor();

    await emit(page, 'settings:changed', { uiLanguage: 'en', testModeEnabled: true });
    await emit(page, 'settings:select-tab', 'test-service');
    await page.getByRole('heading', { name: 'Test service' }).waitFor();
    // The service addresses are written in the fixed-width stack.
    const family = await page.getByLabel('Expected WebSocket endpoint').evaluate((field) => getComputedStyle(field).fontFamily.replace(/"/g, ''));
    assert.equal(family, 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace');
    // A WebSocket address with a ticket parameter is refused before anything is saved.
    await page.getByLabel('Expected WebSocket endpoint').fill('wss://speech.example/ws/v1/realtime?Ticket=1');
    await page.getByText('WebSocket 地址不能包含 ticket 参数。').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Save endpoints' }).isDisabled(), true);
    await page.getByRole('button', { name: /^Local/ }).click();
    await page.getByLabel('Service Base URL').fill('http://127.0.0.1:16521//');
    await page.getByRole('button', { name: 'Save endpoints' }).click();
    await page.getByText('Test endpoints saved. They apply to the next voice input.').waitFor();
    const saved = (await shellCalls(page, 'set_settings')).at(-1).args.settings;
    assert.equal(saved.realtimeServerBaseUrl, 'http://127.0.0.1:16521');
    assert.equal(saved.realtimeWebsocketUrl, 'ws://127.0.0.1:16521/ws/v1/realtime');

    await emit(page, 'settings:changed', { uiLanguage: 'en', testModeEnabled: false });
    await page.locator('.settingsWindow[data-tab="general"]').waitFor();
    await page.close();
  });

  it('signs out behind a confirmation that stays open on a failure', async () => {
    let page = await open('&tab=account', { get_login_state: LOGIN, refresh_account_info: { login: LOGIN } }, { logout_account: 'session store locked' });
    await page.getByText('Mira', { exact: true }).waitFor();
    // The person and sign-out marks are drawn at the size of the window's other marks, the
    // person in the middle of its circle: as glyphs they came out 9 × 8 px and off centre.
    const marks = await page.evaluate(() =>
      ['.accountAvatarIcon', '.accountSignOut'].map((selector) => {
        const holder = document.querySelector(selector);
        const mark = holder.querySelector('svg')?.getBoundingClientRect();
        const box = holder.getBoundingClientRect();
        return mark === undefined ? [selector, 'no drawn mark'] : [selector, mark.width >= 14 && mark.height >= 14, Math.abs(mark.y + mark.height / 2 - (box.y + box.height / 2)) <= 0.5];
      }),
    );
    assert.deepEqual(marks, [
      ['.accountAvatarIcon', true, true],
      ['.accountSignOut', true, true],
    ]);
    await page.getByRole('button', { name: 'Sign out' }).click();
    const dialog = page.getByRole('dialog', { name: 'Sign out of this account?' });
    await dialog.getByRole('button', { name: 'Sign out' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'session store locked' }).waitFor();
    // A press on the backdrop closes it.
    await page.mouse.click(20, 700);
    await dialog.waitFor({ state: 'detached' });
    await page.close();

    page = await open('&tab=account', { get_login_state: LOGIN, refresh_account_info: { login: LOGIN }, logout_account: { loggedIn: false } });
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Not signed in').waitFor();
    assert.deepEqual((await shellCalls(page, 'logout_account')).length, 1);
    await page.getByRole('button', { name: 'Sign in' }).click();
    assert.deepEqual((await waitForShellCall(page, 'open_login_window'))[0].args, { request: { source: 'settings-account', allowWhenLoggedIn: false } });
    await page.close();
  });

  it('takes pasted images, refuses a fourth, and submits them with the trimmed text', async () => {
    const page = await open('&tab=feedback', { submit_feedback: null });
    const paste = (count, type = 'image/png') =>
      page.evaluate(
        ([n, mime]) => {
          const data = new DataTransfer();
          for (let i = 0; i < n; i += 1) data.items.add(new File([new Uint8Array([137, 80, 78, 71, i])], `shot${i}.png`, { type: mime }));
          document.querySelector('.feedbackForm textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        },
        [count, type],
      );
    await paste(2);
    await page.getByAltText('待上传图片 2').waitFor();
    await paste(2);
    await page.getByText('最多上传 3 张图片。').waitFor();
    assert.equal(await page.locator('.feedbackImage').count(), 2);
    await paste(1, 'image/bmp');
    // A BMP is not an image type of ours: the paste adds nothing and says which types count.
    await page.getByText('仅支持 JPG、PNG、WebP 或 GIF 图片。').waitFor();
    await page.getByLabel('删除图片 1').click();
    await page.locator('textarea').fill('  The window froze  ');
    await page.getByRole('button', { name: 'Submit feedback' }).click();
    await page.getByText('Thank you for your feedback.').waitFor();
    const [call] = await shellCalls(page, 'submit_feedback');
    assert.equal(call.args.payload.comments, 'The window froze');
    assert.equal('contact' in call.args.payload, false);
    assert.deepEqual(
      call.args.payload.images.map((image) => [image.name, image.mimeType, image.sizeBytes, image.dataBase64]),
      [['shot1.png', 'image/png', 5, 'iVBORwE=']],
    );
    assert.equal(await page.locator('.feedbackImage').count(), 0);
    await page.close();
  });

  // The tip's box by its rule: as wide as the window allows up to 260 px, 8 px under the button
  // when it keeps 12 px from the bottom, else 8 px over it, its left edge kept 12 px inside.
  it('places the smart-polish tip by its button whether hover or focus opens it, under it or over it', async () => {
    for (const size of [
      { width: 663, height: 434 },
      { width: 620, height: 260 },
    ]) {
      const page = await open('');
      await page.setViewportSize(size);
      const help = page.getByRole('button', { name: 'About smart polish' });
      const button = await help.boundingBox();
      const expected = (height) => {
        const width = Math.min(260, size.width - 24);
        const below = button.y + button.height + 8;
        const top = below + height <= size.height - 12 ? below : Math.max(12, button.y - 8 - height);
        return { x: Math.min(Math.max(12, button.x), size.width - width - 12), y: top, width };
      };
      const tipBox = async () => {
        const tip = page.getByRole('tooltip');
        await tip.waitFor();
        const box = await tip.boundingBox();
        return { x: box.x, y: box.y, width: box.width, height: box.height };
      };
      await help.hover();
      const hovered = await tipBox();
      assert.deepEqual({ ...hovered, height: undefined }, { ...expected(hovered.height), height: undefined }, `hovered at ${size.width} × ${size.height}`);
      assert.deepEqual(await help.boundingBox(), button);
      await page.mouse.move(2, size.height - 2);
      await page.getByRole('tooltip').waitFor({ state: 'detached' });
      await help.focus();
      assert.deepEqual(await tipBox(), hovered, `focused at ${size.width} × ${size.height}`);
      await page.keyboard.press('Escape');
      await page.getByRole('tooltip').waitFor({ state: 'detached' });
      await page.close();
    }
  });

  it('hands the onboarding replay to the main window and hides itself', async () => {
    const main = await harness.context.newPage();
    // Any page of the same origin hears the channel; a plain one starts nothing of its own.
    await main.goto(`${harness.origin}/no-such-page`);
    await main.evaluate(() => {
      window.__replays = [];
      new BroadcastChannel('velmora-onboarding-replay-v1').onmessage = (event) => window.__replays.push(event.data);
    });
    const page = await open('');
    await page.getByRole('button', { name: 'View again' }).click();
    await waitForShellCall(page, 'hide_settings_window');
    await main.waitForFunction(() => window.__replays.length === 1);
    assert.deepEqual(await main.evaluate(() => window.__replays), [{ type: 'replay' }]);
    await page.close();
    await main.close();
  });
});

describe('the microphone test', () => {
  const harness = useHarness(undefined, ['--autoplay-policy=no-user-gesture-required']);

  const openTest = async (refusal) => {
    const page = await harness.context.newPage();
    await page.clock.install();
    await page.addInitScript(fakeShell, shell());
    await page.addInitScript(echoSettings);
    await page.addInitScript(nativeCaptureControl);
    if (refusal !== undefined) await page.addInitScript((text) => (window.__refuseCapture = text), refusal);
    await page.goto(`${harness.origin}/index.html?settingsWindow=1`);
    await page.getByRole('button', { name: 'Test microphone' }).click();
    const dialog = page.getByRole('dialog', { name: 'Microphone test' });
    await dialog.getByRole('button', { name: 'Record' }).waitFor();
    return { page, dialog };
  };

  it('stops by itself at ten seconds and offers the take for playback', async () => {
    const { page, dialog } = await openTest();
    await dialog.getByRole('button', { name: 'Record' }).click();
    const [start] = await waitForShellCall(page, 'start_native_audio_capture');
    assert.match(start.args.traceId, /^mic-test-\d+$/);
    await page.evaluate(() => window.__sendSecond());
    await dialog.getByRole('button', { name: 'Stop recording' }).waitFor();
    await dialog.getByText('Say something into your mic').waitFor();
    // Twelve seconds of sound; the test keeps ten, and stops by itself once ten have passed.
    await page.evaluate(() => {
      for (let second = 1; second < 12; second += 1) window.__sendSecond();
    });
    await page.clock.runFor(10_100);
    await waitForShellCall(page, 'stop_native_audio_capture');
    await dialog.getByRole('button', { name: 'Play recording' }).waitFor();
    await dialog.getByText('Does your voice sound clear?').waitFor();
    assert.equal(await dialog.getByRole('slider', { name: 'Playback position' }).getAttribute('max'), '10');
    // The take is a real WAV file of the collected bytes.
    const header = await page.evaluate(async () => {
      const response = await fetch(document.querySelector('.micTest audio').src);
      const bytes = new Uint8Array(await response.arrayBuffer());
      return { size: bytes.byteLength, type: response.headers.get('content-type'), riff: String.fromCharCode(...bytes.subarray(0, 4)) };
    });
    assert.deepEqual(header, { size: 44 + 320000, type: 'audio/wav', riff: 'RIFF' });
    // Closing the dialog discards it; the button takes the focus back.
    await dialog.getByRole('button', { name: 'Close microphone test' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Test microphone');
    await page.close();
  });

  it('gives up when no audio arrives within five seconds', async () => {
    const { page, dialog } = await openTest();
    await dialog.getByRole('button', { name: 'Record' }).click();
    await waitForShellCall(page, 'start_native_audio_capture');
    await page.clock.runFor(5_100);
    await dialog.getByText('No audio received. Check your mic or choose another one.').waitFor();
    await waitForShellCall(page, 'cancel_native_audio_capture');
    await page.close();
  });

  it('refuses while a dictation records, without sending the user to system settings', async () => {
    const { page, dialog } = await openTest('已有原生录音正在进行。');
    await dialog.getByRole('button', { name: 'Record' }).click();
    await dialog.getByText('Finish dictation, then try your microphone again.').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Open System Settings' }).count(), 0);
    assert.equal(await dialog.getByRole('region', { name: 'Microphone setup' }).count(), 0);
    await page.close();
  });
});
