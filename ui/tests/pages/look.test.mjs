// Every control of every window role, walked in the real browser in both themes: none may keep
// the browser's own look (its background, border style and border width equal those of the same
// element in a document without our style sheets), the ones with a drawn size keep it, and at
// the windows' minimum sizes no label is cut off or runs out of its box, in English or Chinese.
// Every state walked is also put to an accessibility checker (axe-core), which may find nothing
// serious or critical there but what the product's given colours and labels make
// (accessibility.mjs names them); each state's count of findings is printed.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { accessibilityFindings } from './accessibility.mjs';
import { contrastRatio, emitToPage, fakeShell, mainWindowPages, nativeCaptureControl, screenPixels, useHarness } from './harness.mjs';
import { walkControls } from './look.mjs';

// A name longer than the sidebar's personal card has room for.
const LOGIN = { loggedIn: true, userId: 'u1', account: 'tester', nickname: 'Tester of a long display name', loggedInAt: '2026-03-01T08:00:00Z' };
const PERMISSIONS = {
  microphone: { kind: 'microphone', status: 'granted', required: true },
  accessibility: { kind: 'accessibility', status: 'granted', required: false },
};
const THEMES = [
  ['light', 'en'],
  ['dark', 'zh-CN'],
];

const POPUP_IMAGE = `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="320" height="400"><rect width="320" height="400" fill="#ffb82e"/></svg>')}`;
// Page-side: the target languages as a day-old fetch left them, since this build's own fails.
function seedTargetLanguages() {
  const scope = 'prod:https://speech.velmora.invalid/api/v1/translation/target-languages';
  const options = [
    { value: 'en', label: '英语' },
    { value: 'ja', label: '日语' },
  ];
  localStorage.setItem(`velmora-target-languages:v4:${encodeURIComponent(scope)}`, JSON.stringify({ environment: 'prod', requestScope: scope, cachedAt: 1, options }));
}
const HISTORY = Array.from({ length: 6 }, (_, index) => ({
  id: `h${index}`,
  createdAt: new Date(Date.UTC(2026, 2, 1, 8, index)).toISOString(),
  mode: index % 3 === 0 ? 'translate' : 'dictate',
  source: `source ${index}`,
  result: index === 2 ? '' : `result ${index}`,
}));

// The strongest contrast between a drawn pixel of the first `selector` and the ground around it:
// the element's picture with a 2 px margin, read back through an image in the page.
async function drawnRing(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  const clip = { x: Math.floor(box.x) - 2, y: Math.floor(box.y) - 2, width: Math.ceil(box.width) + 4, height: Math.ceil(box.height) + 4 };
  const { pixels } = await screenPixels(page, clip);
  const ground = pixels.slice(0, 3);
  let ratio = 1;
  for (let at = 0; at < pixels.length; at += 4) ratio = Math.max(ratio, contrastRatio(pixels.slice(at, at + 3), ground));
  return { ratio, ground };
}

// The strongest contrast between the left edge of the first `selector` (its border, not its
// text) and the ground just outside it, halfway down the box.
async function edgeContrast(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  const clip = { x: Math.floor(box.x) - 2, y: Math.round(box.y + box.height / 2) - 2, width: 5, height: 4 };
  const { pixels } = await screenPixels(page, clip);
  const ground = pixels.slice(0, 3);
  let ratio = 1;
  for (let at = 0; at < pixels.length; at += 4) ratio = Math.max(ratio, contrastRatio(pixels.slice(at, at + 3), ground));
  return ratio;
}

// A take of a second in the microphone test on the page: the record button stays where it was
// pressed while the take runs, so the second press at the same place stops it; noted otherwise.
async function takeInPlace(page, note, where) {
  const record = page.locator('.micTestRecord');
  const before = await record.boundingBox();
  await record.click();
  await page.waitForFunction(() => window.__fakeShell.calls.some((call) => call.command === 'start_native_audio_capture'));
  await page.evaluate(() => window.__sendSecond());
  await page.locator('.micTest[data-phase="recording"]').waitFor();
  const during = await record.boundingBox();
  if (Math.abs(during.x - before.x) > 0.5 || Math.abs(during.y - before.y) > 0.5) {
    note(where, `the record button moved from ${before.x},${before.y} to ${during.x},${during.y} once the take began`);
  }
}

describe('the look of every window role', () => {
  const harness = useHarness();

  // Opens a role once per theme (the second also in Chinese) and hands it to visit, which brings
  // each state to the screen and walks it with walk(where).
  // shell: false opens the browser preview instead, whose theme the query's themeQuery names.
  async function walkRole({ url, label, answers = {}, ready, size, figures = [], visit, init = [], shell = true, themeQuery }) {
    const faults = [];
    const findings = [];
    for (const [theme, uiLanguage] of THEMES) {
      const page = await harness.context.newPage();
      if (size !== undefined) await page.setViewportSize(size);
      if (shell) await page.addInitScript(fakeShell, { label, answers: { get_settings: { uiLanguage, theme }, ...answers } });
      for (const [script, argument] of init) await page.addInitScript(script, argument);
      page.on('pageerror', (error) => harness.pageErrors.push(`${url}: ${error.message}`));
      await page.goto(`${harness.origin}/${url}${shell ? '' : `&${themeQuery}=${theme}`}`);
      await page.locator(ready).first().waitFor();
      await page.waitForFunction((value) => document.documentElement.classList.contains(value), theme);
      const walk = async (where) => {
        const found = await page.evaluate(walkControls, { figures, fit: size !== undefined });
        faults.push(...found.map((fault) => `${theme}/${uiLanguage} ${where}: ${fault}`));
        const { blocking, given, other } = await accessibilityFindings(page);
        findings.push(...blocking.map((finding) => `${theme}/${uiLanguage} ${where}: ${finding}`));
        const rules = (lines) => (lines.length > 0 ? ` (${[...new Set(lines.map((line) => line.split(' ')[0]))].join(', ')})` : '');
        console.log(
          `accessibility: ${label} ${theme}/${uiLanguage} ${where}: ${blocking.length} serious or critical, ${given.length} of the product's given look and labels${rules(given)}, ${other.length} minor or moderate${rules(other)}`,
        );
      };
      const note = (where, fault) => faults.push(`${theme}/${uiLanguage} ${where}: ${fault}`);
      await visit(page, walk, note);
      await page.close();
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(findings, []);
  }

  const MAIN = {
    has_local_history: true,
    is_legacy_installation: false,
    get_permission_state: PERMISSIONS,
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    get_local_history_characters: 1234,
    list_history_page: { items: HISTORY, nextCursor: null },
    list_history_ids: HISTORY.map((item) => item.id),
    get_history_item: HISTORY[1],
    get_weekly_usage: null,
    get_speech_statistics: null,
    list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
  };

  it('main window: its pages, at its minimum size', async () => {
    await walkRole({
      url: 'index.html',
      label: 'main',
      answers: MAIN,
      ready: '.mainShell',
      size: { width: 880, height: 600 },
      // The history list's rows: a translation with its result takes two lines, the others one.
      figures: [
        ['.historyPage [data-record-id="h0"]', null, 65],
        ['.historyPage [data-record-id="h1"]', null, 44],
        ['.historyPage [data-record-id="h2"]', null, 44],
        // The compact list is at least 146 px wide and stays 8 px inside the window.
        ['.appSelectList.compact', [146, 864], [0, 248]],
      ],
      visit: async (page, walk, note) => {
        // What opens over each page, reached by its place rather than its text (both languages).
        const { over, closeDialog, eachPage } = mainWindowPages(page, walk);
        const states = {
          home: async () => {
            // Each mode card shows its mark.
            const marks = await page.locator('.modeCard .modeIcon svg').evaluateAll((icons) => icons.map((icon) => icon.getBoundingClientRect().width));
            if (marks.length !== 2 || marks.some((width) => width < 16)) note('home', `the mode cards' marks are ${JSON.stringify(marks)} px wide`);
          },
          history: async () => {
            await over('.retentionSelect', '.appSelectList', 'history, retention list');
            await page.locator('.appSelectList [role="option"]').nth(1).click();
            await page.locator('.modalDialog').waitFor();
            await walk('history, retention dialog');
            await closeDialog();
            await over('.recordMenuAnchor button', '.recordMenu', 'history, row menu');
            await page.keyboard.press('Escape');
            await over('.historyMore .toolbarIconButton', '.historyMoreMenu', 'history, more menu');
            await page.keyboard.press('Escape');
            await over('.historySearch .toolbarIconButton', '.historySearch input', 'history, search');
            await over('.historyPage .recordRow .recordText', '[data-detail-id]', 'history, record detail');
            await page.keyboard.press('Escape');
          },
          account: async () => {
            // The empty days' ring as the engine draws it: a 1 px circle on an 11 px dot comes out
            // paler than its colour, so the drawn pixels are what must stand 3:1 from the page.
            const ring = await drawnRing(page, '.heatmapGrid .heatmapDay.level0');
            if (ring.ratio < 3) note('usage', `an empty day's ring drawn at ${ring.ratio.toFixed(2)}:1 on rgb(${ring.ground.join(', ')})`);
            // Walked once the card previews are drawn: a preview is what can outgrow the dialog.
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

  it('main window: the sign-in gate, the onboarding and the launch pop-up', async () => {
    await walkRole({
      url: 'index.html',
      label: 'main',
      answers: { ...MAIN, get_login_state: { loggedIn: false }, restore_account_session: { login: { loggedIn: false }, sessionStatus: 'none' } },
      ready: '[data-role="main"]',
      size: { width: 880, height: 600 },
      visit: async (_page, walk) => walk('sign-in gate'),
    });
    await walkRole({
      url: 'index.html',
      label: 'main',
      answers: { ...MAIN, has_local_history: false },
      init: [[() => localStorage.clear()], [nativeCaptureControl]],
      ready: '.firstRunOnboarding',
      size: { width: 880, height: 600 },
      // The record button of the microphone step: its ring is what the user presses, so an
      // unstyled button (a bare glyph) fails here even though it no longer looks like the browser's.
      figures: [['.micTestRecord', 48, 48]],
      visit: async (page, walk, note) => {
        const record = page.locator('.micTestRecord');
        await record.waitFor();
        await walk('onboarding, microphone');
        // A take of a second opens the way to the other steps.
        await takeInPlace(page, note, 'onboarding, microphone');
        await record.click();
        await page.locator('.micTestPlay').waitFor();
        await walk('onboarding, microphone take');
        const primary = page.locator('.onboardingFooter .primaryButton');
        for (const step of ['shortcut', 'translation']) {
          await primary.click();
          await page.locator(`.firstRunOnboarding[data-step="${step}"]`).waitFor();
          await walk(`onboarding, ${step}`);
        }
      },
    });
    await walkRole({
      url: 'index.html',
      label: 'main',
      answers: {
        ...MAIN,
        check_for_update: { configured: true, available: false, currentVersion: '1.1.0' },
        get_app_launch_popup: { token: 'tok-1', imageUrl: POPUP_IMAGE, linkUrl: 'https://example.invalid/a', validUntil: null, campaignId: 'c1' },
        mark_app_launch_popup_shown: true,
      },
      ready: '.launchPopup',
      size: { width: 880, height: 600 },
      visit: async (page, walk) => {
        await page.waitForFunction(() => document.querySelector('.launchPopupImage')?.disabled === false);
        await walk('launch pop-up');
      },
    });
  });

  it('settings window: every tab, at its minimum size', async () => {
    // The shortcut field's key caps are told apart from the field by their outline: the dark
    // theme's must stand out at least as far as the light theme's (walked first) does.
    let lightCapEdge = null;
    await walkRole({
      url: 'index.html?settingsWindow=1',
      label: 'settings',
      answers: {
        get_permission_state: PERMISSIONS,
        sync_permission_state: PERMISSIONS,
        get_login_state: LOGIN,
        refresh_account_info: { login: LOGIN },
        list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
        // A window without a frame of its own, which draws its title bar's buttons.
        'plugin:window|is_decorated': false,
      },
      init: [[nativeCaptureControl]],
      ready: '.settingsWindow',
      size: { width: 620, height: 420 },
      visit: async (page, walk, note) => {
        const tabs = page.locator('.settingsTab');
        for (const tab of await tabs.evaluateAll((list) => list.map((entry) => entry.getAttribute('data-tab')))) {
          await page.locator(`.settingsTab[data-tab="${tab}"]`).click();
          await page.waitForFunction((value) => document.querySelector('.settingsWindow')?.getAttribute('data-tab') === value, tab);
          await walk(tab);
          if (tab === 'shortcuts') {
            const edge = await edgeContrast(page, '.hotkeyShortcut kbd');
            const theme = await page.evaluate(() => (document.documentElement.classList.contains('dark') ? 'dark' : 'light'));
            if (theme === 'light') lightCapEdge = edge;
            else if (lightCapEdge === null || edge < lightCapEdge) note(tab, `a key cap's outline stands ${edge.toFixed(2)}:1 from the field, the light theme's ${lightCapEdge?.toFixed(2)}:1`);
          }
          // Scrolled down, the page shows nothing under the window's title bar and its buttons: at
          // each point of the bar, what lies over any of the page's content is opaque.
          const under = await page.evaluate(() => {
            const content = document.querySelector('.settingsContent');
            content.scrollTop = content.scrollHeight;
            // The bar: the page's drag area, and the window's buttons where they are drawn.
            const bottom = Math.max(...[...document.querySelectorAll('.settingsContent > .settingsDragArea, .windowsWindowControls')].map((bar) => bar.getBoundingClientRect().bottom));
            const box = content.getBoundingClientRect();
            const opaque = (element) => /^rgb\(/.test(getComputedStyle(element).backgroundColor);
            const seen = [];
            for (let x = box.left + 4; x < box.right - 8; x += 16) {
              for (const y of [2, bottom / 2, bottom - 2]) {
                for (const hit of document.elementsFromPoint(x, y)) {
                  if (hit === content) break;
                  if (!content.contains(hit) || hit.closest('.settingsDragArea, .settingsSaveStatus') !== null) {
                    if (opaque(hit)) break;
                    continue;
                  }
                  seen.push(`${hit.tagName.toLowerCase()}.${hit.classList[0] ?? ''}`);
                  break;
                }
              }
            }
            content.scrollTop = 0;
            return [...new Set(seen)];
          });
          for (const what of under) note(tab, `${what} shows under the title bar`);
          if (tab === 'general') {
            await page.locator('.micTestButton').click();
            await page.locator('.micTestDialog').waitFor();
            await walk('general, microphone test');
            // While a take runs the dialog keeps its record button in place, stays inside the
            // window and leaves the title bar's buttons clear.
            await takeInPlace(page, note, 'general, microphone test');
            await walk('general, microphone take');
            const covered = await page.evaluate(() => {
              const dialog = document.querySelector('.micTestDialog').getBoundingClientRect();
              const meets = (box) => box.left < dialog.right && box.right > dialog.left && box.top < dialog.bottom && box.bottom > dialog.top;
              const buttons = [...document.querySelectorAll('.windowsWindowControl')].filter((button) => meets(button.getBoundingClientRect()));
              return { buttons: buttons.map((button) => button.getAttribute('aria-label')), top: dialog.top, bottom: dialog.bottom, drawn: document.querySelectorAll('.windowsWindowControl').length };
            });
            if (covered.drawn === 0) note('general, microphone take', 'the window draws no buttons of its own');
            if (covered.buttons.length > 0) note('general, microphone take', `the dialog (${covered.top} to ${covered.bottom}) covers the window's ${covered.buttons.join(', ')}`);
            if (covered.bottom > 420.5) note('general, microphone take', `the dialog ends at ${covered.bottom}, past the window`);
            await page.keyboard.press('Escape');
            await page.locator('.micTestDialog').waitFor({ state: 'detached' });
          }
        }
      },
    });
  });

  it('recorder overlay: the pill, the result card and the failure', async () => {
    await walkRole({
      url: 'index.html?overlay=1',
      label: 'recorder',
      answers: {
        get_login_state: LOGIN,
        'plugin:window|outer_position': { x: 1000, y: 500 },
        'plugin:window|scale_factor': 1,
        'plugin:window|cursor_position': { x: 0, y: 0 },
      },
      ready: '.recorderPill',
      figures: [
        ['.recorderPill:not(.failed)', 160, 40],
        ['.recorderPill.failed', 245, 40],
        ['.recorderCard', 265, 82],
        ['.recorderTargetSelector', null, 38],
      ],
      visit: async (page, walk) => {
        await walk('idle');
        await emitToPage(page, 'dictation:completed', { input: { mode: 'dictate' }, response: { result: 'hello there' } });
        await page.locator('.recorderCard').waitFor();
        await walk('result card');
        await emitToPage(page, 'dictation:failed', {
          transcript: '',
          recorderFeedback: { severity: 'action-required', message: '请重新登录后继续', durationMs: 60_000 },
        });
        await page.locator('.recorderPill.failed').waitFor();
        await walk('failed');
      },
    });
  });

  it('the accessibility checker sets aside only the pairs the look fixes, on their elements and no fainter', async () => {
    const page = await harness.context.newPage();
    await page.setContent(`<html lang="en"><head><title>Given colours</title></head><body><main>
      <div role="menu"><button role="menuitem" class="danger" style="color:#ff3650;background:#f4f5f7;border:0">Delete</button></div>
      <p style="background:#f4f5f7"><span class="danger" style="color:#ff3650">Delete, not a menu entry</span></p>
      <p style="background:#fff"><span style="color:#969799">A muted text on white</span></p>
      <p style="background:#fff"><span class="recordTime" style="color:#969799">09:41, a time on white</span></p>
    </main></body></html>`);
    const { blocking, given } = await accessibilityFindings(page);
    const at = (lines) => lines.map((line) => line.match(/\(#[0-9a-f]+ on #[0-9a-f]+/)?.[0] + ' ' + line.split(', at ')[1]?.split(' (')[0]).sort();
    assert.deepEqual(at(given), ['(#ff3650 on #f4f5f7 button']);
    assert.deepEqual(at(blocking), ['(#969799 on #ffffff .recordTime', '(#969799 on #ffffff p:nth-child(3) > span', '(#ff3650 on #f4f5f7 p:nth-child(2) > .danger']);
    await page.close();
  });

  it('the small windows: ask result, island notice and language picker (the hot-word toast is walked where its page test shows it)', async () => {
    await walkRole({
      url: 'index.html?askResult=1',
      label: 'ask-result',
      answers: { get_ask_result: { transcript: 'what is it?', answer: 'an answer' } },
      ready: '.askAnswerText',
      visit: async (_page, walk) => walk('answer'),
    });
    await walkRole({
      url: 'index.html?islandNotice=1&noticePreview=typing&noticeLanguage=en',
      label: 'island-notice',
      shell: false,
      themeQuery: 'noticeTheme',
      ready: '.islandTyping',
      visit: async (_page, walk) => walk('typing'),
    });
    // The update offer at the window's own size: its card keeps clear of the window's edges, so
    // its corners and shadow are drawn whole.
    await walkRole({
      url: 'index.html?islandNotice=1&noticePreview=update&noticeLanguage=en',
      label: 'island-notice',
      shell: false,
      themeQuery: 'noticeTheme',
      ready: '.islandUpdate',
      size: { width: 380, height: 140 },
      visit: async (page, walk, note) => {
        await walk('update');
        const card = await page.locator('.islandUpdate').boundingBox();
        if (card.x < 12 || card.x + card.width > 380 - 12) note('update', `the card spans ${Math.round(card.x)} to ${Math.round(card.x + card.width)} of the window's 380 px`);
      },
    });
    await walkRole({
      url: 'index.html?languagePicker=1',
      label: 'language-picker',
      answers: { get_realtime_ticket_signing_context: null },
      init: [[seedTargetLanguages]],
      ready: '[data-role]',
      visit: async (page, walk) => {
        await emitToPage(page, 'language-picker:open', { targetLanguage: 'ja', sourceWindow: 'main', surface: 'home' });
        await page.locator('.languageOption[aria-pressed="true"]').first().waitFor();
        await walk('picker');
      },
    });
  });
});
