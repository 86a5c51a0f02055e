// Several windows of one browser context behind one host in Node, routing commands and events
// by window label as the shell does: the target language chosen in the picker for a translating
// overlay, notices that reach only the window they are sent to, and settings that every window
// follows after one window writes them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness, startShellHost } from './harness.mjs';

const SCOPE = 'prod:https://speech.velmora.invalid/api/v1/translation/target-languages';
const OPTIONS = [
  { value: 'en', label: '英语' },
  { value: 'ja', label: '日语' },
];

// The day-old cache of the target-language options: this build signs nothing, so the fetch
// fails and the cache is what both windows show.
function seedOptions([scope, options]) {
  localStorage.setItem(`velmora-target-languages:v4:${encodeURIComponent(scope)}`, JSON.stringify({ environment: 'prod', requestScope: scope, cachedAt: 1, options }));
}

const LOGIN = { loggedIn: true, userId: 'u1', loggedInAt: '2026-03-01T08:00:00Z' };

describe('windows behind one host', () => {
  let harness;
  let host;
  before(async () => {
    harness = await startHarness();
    host = await startShellHost(harness, {
      settings: { uiLanguage: 'en', targetLanguage: 'en', showDictationResult: true },
      answers: {
        get_login_state: LOGIN,
        restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
        get_realtime_ticket_signing_context: null,
        // A returning user: a first install would be shown the onboarding instead of the home page.
        has_local_history: true,
        is_legacy_installation: false,
        list_history_page: { items: [], nextCursor: null },
        'plugin:window|outer_position': { x: 0, y: 0 },
        'plugin:window|scale_factor': 1,
        'plugin:window|cursor_position': { x: -1, y: -1 },
      },
      handlers: {
        // The shell shows the picker with the anchor's language, for the window that asked.
        open_language_picker: async ({ anchor }, { label, host: self }) => {
          await self.emit('language-picker:open', { targetLanguage: anchor.targetLanguage, sourceWindow: label, surface: anchor.surface }, 'language-picker');
          return null;
        },
        // It hides the picker and hands the choice to the window that opened it, and only to it.
        select_target_language: async ({ targetLanguage, sourceWindow }, { host: self }) => {
          if (self.pages(sourceWindow).length === 0) throw new Error('未知的语种选择器来源窗口。');
          await self.emit('language-picker:selected', targetLanguage, sourceWindow);
          return null;
        },
      },
    });
  });
  after(async () => {
    for (const page of host?.pages() ?? []) await page.close();
    await harness?.close();
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });

  it('takes the language chosen in the picker into the translating overlay and every window', async () => {
    const recorder = await host.open('index.html?overlay=1', { label: 'recorder', moreInit: [[seedOptions, [SCOPE, OPTIONS]]] });
    const picker = await host.open('index.html?languagePicker=1', { label: 'language-picker' });
    const main = await host.open('index.html', { label: 'main' });
    await host.waitForCall('recorder_ready', { label: 'recorder' });
    await host.emit('recorder:mode', 'translate', 'recorder');
    const trigger = recorder.getByRole('button', { name: 'Select translation target language' });
    await trigger.waitFor();
    // The trigger shows the option's label, which is Chinese in either interface language.
    assert.match(await trigger.textContent(), /英语/);
    await trigger.click();
    const [opened] = await host.waitForCall('open_language_picker', { label: 'recorder' });
    assert.equal(opened.args.anchor.targetLanguage, 'en');
    await picker.locator('.languageOption[data-value="en"][aria-pressed="true"]').first().waitFor();
    await picker.locator('.languageOption[data-value="ja"]').first().click();
    const [selected] = await host.waitForCall('select_target_language', { label: 'language-picker' });
    assert.deepEqual(selected.args, { targetLanguage: 'ja', sourceWindow: 'recorder' });
    // The overlay writes the choice; the host stores it and every window hears of it.
    const [written] = await host.waitForCall('set_settings', { label: 'recorder' });
    assert.equal(written.args.settings.targetLanguage, 'ja');
    await recorder.waitForFunction(() => document.querySelector('.targetLanguageTrigger')?.textContent.includes('日语'));
    assert.equal(host.settings.targetLanguage, 'ja');
    assert.equal(host.callsOf('set_settings', 'main').length, 0);
    // A notice sent to the main window shows there and nowhere else.
    await host.emit('app:notice', 'Disk is full', 'main');
    await main.locator('.appNotice', { hasText: 'Disk is full' }).waitFor();
    assert.equal(await recorder.locator('.appNotice').count(), 0);
    // A settings change from the host reaches every window: the main window turns Chinese.
    await host.emit('settings:changed', { ...host.settings, uiLanguage: 'zh' });
    await main.getByRole('navigation', { name: '主导航' }).waitFor();
    for (const page of [recorder, picker, main]) await page.close();
  });
});
