// The English interface: every window role brought to its states with the interface language
// "en" shows no Chinese, Japanese or Korean character in its visible texts and in the names it
// gives assistive technology, apart from the few places and texts that are Chinese in both
// languages (FIXED_CHINESE, FIXED_CHINESE_TEXTS).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { emitToPage, fakeShell, mainWindowPages, nativeCaptureControl, useHarness } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', account: 'tester', nickname: 'Tester', loggedInAt: '2026-03-01T08:00:00Z' };
const PERMISSIONS = {
  microphone: { kind: 'microphone', status: 'granted', required: true },
  accessibility: { kind: 'accessibility', status: 'granted', required: false },
};
const HISTORY = Array.from({ length: 4 }, (_, index) => ({
  id: `h${index}`,
  createdAt: new Date(Date.now() - index * 60_000).toISOString(),
  mode: index % 2 === 0 ? 'translate' : 'dictate',
  source: `source ${index}`,
  result: `result ${index}`,
  characterCount: 8,
}));

// Where the texts are Chinese whatever the interface language. Anything else that turns up
// Chinese in English is a fault, so each place is kept as narrow as the rule behind it.
const FIXED_CHINESE = [
  // The onboarding exists in Chinese only, its microphone test and language panel included.
  '.firstRunOnboarding',
  // The language picker's panel speaks Chinese in every interface language: its headings,
  // search, groups and index, and each language's label and its own name.
  '.languagePickerPanel',
  // A target-language trigger shows the language's label as the list gives it ("英语" for
  // English); its accessible name is the surface's own followed by that label, and is checked
  // less the label.
  '.targetLanguageTrigger > span',
  // The custom window controls have Chinese names only.
  '.windowsWindowControls',
];
const FIXED_CHINESE_TEXTS = new Set([
  // The interface language choice names each language in itself.
  '中文',
  // The host sends its notices as fixed Chinese sentences and the interface has no English
  // for them, so they show as sent.
  '当前没有可用的目标输入窗口，结果已保留，可点击复制。',
]);

// Page-side: the shown texts and accessible names that hold a CJK character, outside `skip`.
function cjkTexts({ skip, allowed }) {
  const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
  const skipped = (element) => skip.some((selector) => element.closest(selector) !== null);
  const visible = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const found = new Set();
  const add = (where, text) => {
    const value = text.replace(/\s+/g, ' ').trim();
    if (CJK.test(value) && !allowed.includes(value)) found.add(`${where}: ${value}`);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const element = node.parentElement;
    if (element === null || ['SCRIPT', 'STYLE', 'TEMPLATE'].includes(element.tagName) || skipped(element) || !visible(element)) continue;
    add(element.tagName.toLowerCase(), node.textContent ?? '');
  }
  for (const element of document.body.querySelectorAll('[aria-label], [placeholder], [title], [alt], [aria-valuetext]')) {
    if (skipped(element) || !visible(element)) continue;
    // The shown label a trigger's accessible name carries, as its visible text must be.
    const shown = element.matches('.targetLanguageTrigger') ? element.querySelector(':scope > span')?.textContent ?? '' : '';
    for (const name of ['aria-label', 'placeholder', 'title', 'alt', 'aria-valuetext']) {
      let value = element.getAttribute(name);
      if (value !== null && name === 'aria-label' && shown !== '' && value.endsWith(shown)) value = value.slice(0, -shown.length);
      if (value !== null) add(`${element.tagName.toLowerCase()}[${name}]`, value);
    }
  }
  if (CJK.test(document.title)) found.add(`title: ${document.title}`);
  return [...found];
}

// Page-side: the target languages as a day-old fetch left them, since this build's own fails.
function seedTargetLanguages() {
  const scope = 'prod:https://speech.velmora.invalid/api/v1/translation/target-languages';
  const options = [
    { value: 'en', label: '英语' },
    { value: 'ja', label: '日语', nativeLabel: '日本語' },
    { value: 'fr', label: '法语' },
    { value: 'de', label: '德语' },
  ];
  localStorage.setItem(`velmora-target-languages:v4:${encodeURIComponent(scope)}`, JSON.stringify({ environment: 'prod', requestScope: scope, cachedAt: Date.now(), options }));
}

describe('the English interface', () => {
  const harness = useHarness();

  // Opens a role in English and hands it to visit, which brings each state to the screen and
  // checks it with check(where); every CJK text found is one fault.
  async function checkRole({ url, label, answers = {}, settings = {}, ready, visit, init = [], size }) {
    const faults = [];
    const page = await harness.context.newPage();
    if (size !== undefined) await page.setViewportSize(size);
    await page.addInitScript(fakeShell, { label, answers: { get_settings: { uiLanguage: 'en', theme: 'light', ...settings }, ...answers } });
    for (const [script, argument] of init) await page.addInitScript(script, argument);
    page.on('pageerror', (error) => harness.pageErrors.push(`${url}: ${error.message}`));
    await page.goto(`${harness.origin}/${url}`);
    await page.locator(ready).first().waitFor();
    const check = async (where) => {
      const found = await page.evaluate(cjkTexts, { skip: FIXED_CHINESE, allowed: [...FIXED_CHINESE_TEXTS] });
      faults.push(...found.map((fault) => `${where}: ${fault}`));
    };
    await visit(page, check);
    await page.close();
    assert.deepEqual(faults, []);
  }

  const MAIN = {
    has_local_history: true,
    is_legacy_installation: false,
    get_permission_state: PERMISSIONS,
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    get_local_history_characters: 32,
    get_local_history_usage: { totalCharacters: 32, dictateCharacters: 16, translateCharacters: 16, recordCount: 4, durationMs: 0, days: [] },
    list_history_page: { items: HISTORY, nextCursor: null },
    list_history_ids: HISTORY.map((item) => item.id),
    get_history_item: HISTORY[1],
    get_weekly_usage: null,
    get_speech_statistics: null,
    get_realtime_ticket_signing_context: null,
  };

  it('main window: the sign-in gate, every page with what opens over it, and a paste notice', async () => {
    await checkRole({
      url: 'index.html',
      label: 'main',
      answers: { ...MAIN, get_login_state: { loggedIn: false }, restore_account_session: { login: { loggedIn: false }, sessionStatus: 'none' } },
      ready: '.loginGate',
      visit: async (_page, check) => check('sign-in gate'),
    });
    await checkRole({
      url: 'index.html',
      label: 'main',
      answers: MAIN,
      init: [[seedTargetLanguages]],
      ready: '.mainShell',
      size: { width: 880, height: 600 },
      visit: async (page, check) => {
        const { over, closeDialog, eachPage } = mainWindowPages(page, check);
        const states = {
          home: async () => {
            // The host's notice for a paste that found no window to write into.
            await emitToPage(page, 'app:notice', '当前没有可用的目标输入窗口，结果已保留，可点击复制。');
            await page.getByRole('region', { name: 'App notifications' }).getByText('当前没有可用的目标输入窗口', { exact: false }).first().waitFor();
            await check('home, paste notice');
          },
          history: async () => {
            await over('.retentionSelect', '.appSelectList', 'history, retention list');
            await page.keyboard.press('Escape');
            await over('.recordMenuAnchor button', '.recordMenu', 'history, row menu');
            await page.keyboard.press('Escape');
            await over('.historyPage .recordRow .recordText', '[data-detail-id]', 'history, record detail');
            await page.keyboard.press('Escape');
          },
          account: async () => {
            await over('.pageTitleRow .primary', '.shareDialog img.sharePreview', 'usage, share dialog');
            await closeDialog();
          },
          vocabulary: async () => {
            await over('.pageTitleRow .primary', '.wordDialog', 'dictionary, add dialog');
            await closeDialog();
          },
        };
        await eachPage(states);
      },
    });
  });

  it('settings window: every tab and the microphone test', async () => {
    await checkRole({
      url: 'index.html?settingsWindow=1',
      label: 'settings',
      answers: {
        get_permission_state: PERMISSIONS,
        sync_permission_state: PERMISSIONS,
        get_login_state: LOGIN,
        refresh_account_info: { login: LOGIN },
        list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
        get_realtime_ticket_signing_context: null,
      },
      settings: { targetLanguage: 'ja' },
      init: [[seedTargetLanguages]],
      ready: '.settingsWindow',
      visit: async (page, check) => {
        const tabs = await page.locator('.settingsTab').evaluateAll((list) => list.map((entry) => entry.getAttribute('data-tab')));
        for (const tab of tabs) {
          await page.locator(`.settingsTab[data-tab="${tab}"]`).click();
          await page.waitForFunction((value) => document.querySelector('.settingsWindow')?.getAttribute('data-tab') === value, tab);
          await check(tab);
          if (tab === 'general') {
            await page.locator('.targetLanguageTrigger').filter({ hasText: '日语' }).waitFor();
            await page.locator('.micTestButton').click();
            await page.locator('.micTestDialog').waitFor();
            await check('general, microphone test');
            await page.keyboard.press('Escape');
            await page.locator('.micTestDialog').waitFor({ state: 'detached' });
          }
        }
      },
    });
  });

  it('recorder overlay: translating, the result card and a failure', async () => {
    await checkRole({
      url: 'index.html?overlay=1',
      label: 'recorder',
      answers: {
        get_login_state: LOGIN,
        get_realtime_ticket_signing_context: null,
        'plugin:window|outer_position': { x: 1000, y: 500 },
        'plugin:window|scale_factor': 1,
        'plugin:window|cursor_position': { x: 0, y: 0 },
      },
      init: [[seedTargetLanguages]],
      ready: '.recorderPill',
      visit: async (page, check) => {
        await check('idle');
        await emitToPage(page, 'recorder:mode', 'translate');
        await page.locator('.targetLanguageTrigger').filter({ hasText: '英语' }).waitFor();
        await check('translating');
        await emitToPage(page, 'dictation:completed', { input: { mode: 'dictate' }, response: { result: 'hello there' } });
        await page.locator('.recorderCard').waitFor();
        await check('result card');
        await emitToPage(page, 'dictation:failed', {
          transcript: '',
          recorderFeedback: { severity: 'action-required', message: '请重新登录后继续', durationMs: 60_000 },
        });
        await page.locator('.recorderPill.failed').waitFor();
        await check('failed');
      },
    });
  });

  it('the small windows: the ask result before and after a copy, the island notice and the language picker', async () => {
    await checkRole({
      url: 'index.html?askResult=1',
      label: 'ask-result',
      answers: { get_ask_result: { transcript: 'what is it?', answer: 'an answer' }, write_clipboard: true },
      ready: '.askAnswerText',
      visit: async (page, check) => {
        await check('answer');
        await page.getByRole('button', { name: 'Copy question' }).click();
        await page.getByRole('button', { name: 'Question copied' }).waitFor();
        await check('question copied');
      },
    });
    await checkRole({
      url: 'index.html?islandNotice=1&noticePreview=typing&noticeLanguage=en',
      label: 'island-notice',
      ready: '[data-role]',
      visit: async (_page, check) => check('typing'),
    });
    await checkRole({
      url: 'index.html?languagePicker=1',
      label: 'language-picker',
      answers: { get_realtime_ticket_signing_context: null },
      init: [[seedTargetLanguages]],
      ready: '[data-role]',
      visit: async (page, check) => {
        await emitToPage(page, 'language-picker:open', { targetLanguage: 'ja', sourceWindow: 'main', surface: 'home' });
        await page.locator('.languageOption[aria-pressed="true"]').first().waitFor();
        await check('picker');
        // Each language is filed by the pinyin initial of its label, in English too.
        assert.deepEqual(
          await page.locator('.languagePickerGroup').evaluateAll((groups) => groups.map((group) => [group.getAttribute('data-letter'), [...group.querySelectorAll('.languageOption')].map((option) => option.getAttribute('data-value'))])),
          [
            ['D', ['de']],
            ['F', ['fr']],
            ['R', ['ja']],
            ['Y', ['en']],
          ],
        );
        await page.getByRole('searchbox', { name: '搜索语种' }).fill('xyz');
        await page.getByText('没有匹配的语种').waitFor();
        await check('picker, no match');
      },
    });
  });
});
