// The recording windows on the built page in Chromium, each inside a fake shell: the recorder
// overlay driven by host events, its pointer pass-through with a fake cursor, the ask-result
// window, the island notice, the language picker, and the theme and motion of the style layer.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { emitToPage, fakeShell, useHarness, waitForShellCall } from './harness.mjs';

const waitForCall = waitForShellCall;

const emit = emitToPage;

describe('the recording windows', () => {
  const harness = useHarness();

  describe('recorder overlay', () => {
    const open = (answers = {}) =>
      harness.open('index.html?overlay=1', {
        initScript: fakeShell,
        initArg: {
          label: 'recorder',
          answers: {
            get_settings: { showDictationResult: true, uiLanguage: 'en' },
            get_login_state: { loggedIn: true, userId: 'u1' },
            'plugin:window|outer_position': { x: 1000, y: 500 },
            'plugin:window|scale_factor': 2,
            'plugin:window|cursor_position': { x: 0, y: 0 },
            ...answers,
          },
        },
      });

    it('reports ready at start-up, shows a completed result as a card and copies it', async () => {
      const page = await open({ write_clipboard: true });
      await waitForCall(page, 'recorder_ready');
      await emit(page, 'dictation:completed', { input: { mode: 'dictate' }, response: { result: '<b>hi</b> there' } });
      const card = page.locator('.recorderCard');
      await card.waitFor();
      assert.equal(await card.locator('.recorderCardBody').textContent(), '<b>hi</b> there');
      assert.equal(await page.locator('.recorderPill').textContent(), 'Click to copy');
      await page.locator('.recorderPill').click();
      assert.deepEqual((await waitForCall(page, 'write_clipboard')).map((call) => call.args), [{ text: '<b>hi</b> there' }]);
      await waitForCall(page, 'finish_dictation');
      await page.locator('.recorderCard').waitFor({ state: 'detached' });
      await page.close();
    });

    // The window keeps its plain size for a result: a long one scrolls in the card's body, and
    // the card's header and close button stay inside the window, in either language.
    it('keeps a long result card at its size with its header and close button in the window', async () => {
      const results = { zh: '这是一段很长的口述结果，'.repeat(16), en: 'This is a long dictation result that goes on and on. '.repeat(8) };
      for (const [uiLanguage, result] of Object.entries(results)) {
        const page = await open({ get_settings: { showDictationResult: true, uiLanguage } });
        await page.setViewportSize({ width: 377, height: 246 });
        await waitForCall(page, 'recorder_ready');
        await emit(page, 'dictation:completed', { input: { mode: 'dictate' }, response: { result } });
        await page.locator('.recorderCard').waitFor();
        const boxes = await page.evaluate(() => {
          const box = (selector) => {
            const rect = document.querySelector(selector).getBoundingClientRect();
            return { top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right, width: rect.width, height: rect.height };
          };
          const body = document.querySelector('.recorderCardBody');
          return { card: box('.recorderCard'), header: box('.recorderCardHeader'), close: box('.recorderCardClose'), pill: box('.recorderPill'), scrolls: body.scrollHeight > body.clientHeight };
        });
        assert.deepEqual([boxes.card.width, boxes.card.height], [265, 82], uiLanguage);
        for (const part of ['header', 'close', 'pill']) {
          const { top, bottom, left, right } = boxes[part];
          assert.ok(top >= 0 && bottom <= 246 && left >= 0 && right <= 377, `${uiLanguage}: the ${part} at ${JSON.stringify(boxes[part])} is outside the window`);
        }
        assert.ok(boxes.card.bottom <= boxes.pill.top, `${uiLanguage}: the card runs into the pill`);
        assert.equal(boxes.scrolls, true, uiLanguage);
        assert.equal(await page.locator('.recorderCardBody').textContent(), result);
        await page.close();
      }
    });

    it('shows a failure feedback in the interface language and the cancelled pill', async () => {
      const page = await open();
      await waitForCall(page, 'recorder_ready');
      await emit(page, 'dictation:failed', {
        transcript: '',
        recorderFeedback: { severity: 'action-required', message: '请重新登录后继续', durationMs: 5000 },
      });
      await page.locator('.recorderPill.failed').waitFor();
      assert.equal(await page.locator('.recorderPill.failed').textContent(), '!Sign in again to continue.');
      await emit(page, 'recorder:cancel-feedback', '');
      await page.locator('.recorderPill.cancelled').waitFor();
      assert.equal(await page.locator('.recorderPill.cancelled').getAttribute('data-hit-region'), null);
      await page.close();
    });

    it('lets the pointer through except over its controls, in logical pixels, and releases it afterwards', async () => {
      const page = await open();
      await waitForCall(page, 'recorder_ready');
      await emit(page, 'dictation:completed', { input: {}, response: { result: 'text' } });
      await page.locator('.recorderPill').waitFor();
      const first = await waitForCall(page, 'set_recorder_cursor_passthrough');
      assert.deepEqual(first[0].args, { ignore: true });
      // Move the fake cursor onto the copy pill: physical = window origin + logical × scale.
      const box = await page.locator('.recorderPill').boundingBox();
      await page.evaluate(
        ([x, y]) => (window.__fakeShell.state.answers['plugin:window|cursor_position'] = { x, y }),
        [1000 + (box.x + box.width / 2) * 2, 500 + (box.y + box.height / 2) * 2],
      );
      const second = await waitForCall(page, 'set_recorder_cursor_passthrough', 2);
      assert.deepEqual(second[1].args, { ignore: false });
      // Closing the result returns to idle: polling ends with the pointer taken again.
      await page.locator('.recorderCardClose').click();
      await emit(page, 'recorder:status', 'idle');
      const last = await waitForCall(page, 'set_recorder_cursor_passthrough', 3);
      assert.deepEqual(last.at(-1).args, { ignore: false });
      await page.close();
    });
  });

  describe('ask result', () => {
    it('shows the answer literally, falls back to the page clipboard, and waits again on an empty exchange', async () => {
      const page = await harness.open('index.html?askResult=1', {
        initScript: fakeShell,
        initArg: {
          label: 'ask-result',
          answers: { get_ask_result: { transcript: 'what is <script>1</script>?', answer: 'line one\n<img src=x onerror=alert(1)>' } },
          failures: { write_clipboard: 'no clipboard here' },
        },
      });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
      const answer = page.locator('.askAnswerText');
      await page.waitForFunction(() => document.querySelector('.askAnswerText')?.textContent.startsWith('line one'));
      assert.equal(await answer.textContent(), 'line one\n<img src=x onerror=alert(1)>');
      assert.equal(await page.locator('.askAnswerText img').count(), 0);
      await page.getByRole('button', { name: '复制回答' }).click();
      await page.getByRole('button', { name: '已复制回答' }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'line one\n<img src=x onerror=alert(1)>');
      await emit(page, 'ask:result', null);
      await page.waitForFunction(() => document.querySelector('.askAnswerText')?.textContent === '正在等待回答...');
      assert.equal(await page.getByRole('button', { name: '复制问题' }).isDisabled(), true);
      await page.getByRole('button', { name: '关闭' }).click();
      await waitForCall(page, 'close_ask_result');
      await page.close();
    });

    it('moves the frameless window by its background, never by its texts or buttons', async () => {
      const page = await harness.open('index.html?askResult=1', {
        initScript: fakeShell,
        initArg: { label: 'ask-result', answers: { get_ask_result: { transcript: 'a question', answer: 'an answer' } } },
      });
      await page.setViewportSize({ width: 860, height: 520 });
      await page.locator('.askAnswerText', { hasText: 'an answer' }).waitFor();
      const drags = () => page.evaluate(() => window.__fakeShell.commands().filter((command) => command === 'plugin:window|start_dragging').length);
      const press = async (selector, where) => {
        const box = await page.locator(selector).first().boundingBox();
        await page.mouse.move(box.x + (where?.x ?? box.width / 2), box.y + (where?.y ?? box.height / 2));
        await page.mouse.down();
        await page.mouse.up();
      };
      for (const selector of ['.askAnswerText', '.askQuestion', '.askCopy', '.askResultClose']) await press(selector);
      // The press's call goes out on the page's next task: a round trip to the page lets it.
      await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      assert.equal(await drags(), 0);
      await press('.askResultWindow', { x: 430, y: 510 });
      await press('.askResultTitle');
      await page.waitForFunction(() => window.__fakeShell.commands().filter((command) => command === 'plugin:window|start_dragging').length === 2);
      assert.equal(await page.evaluate(() => window.__fakeShell.commands().includes('plugin:window|internal_toggle_maximize')), false);
      await page.close();
    });
  });

  describe('island notice', () => {
    it('takes every event, never lets the subscribe answer replace a newer notice, and reports each as presented', async () => {
      const page = await harness.open('index.html?islandNotice=1', {
        initScript: fakeShell,
        initArg: { label: 'island-notice', answers: { island_notice_subscribe: { id: 2, kind: 'typing', language: 'zh', shortcut: 'RightAlt' } } },
      });
      await page.locator('[data-notice-id="2"]').waitFor();
      assert.equal(await page.locator('.islandKeycap').textContent(), 'Right Alt');
      await emit(page, 'island-notice:changed', { id: 1, kind: 'update', language: 'en', shortcut: '', version: '1.2.0' });
      await page.locator('[data-notice-id="1"]').waitFor();
      assert.match(await page.locator('.islandUpdate').textContent(), /Velmora update availablev1\.2\.0/);
      assert.deepEqual((await waitForCall(page, 'island_notice_presented', 2)).map((call) => call.args.id), [2, 1]);
      await page.evaluate(() => (window.__fakeShell.state.failures.open_island_update = 'refused'));
      await page.getByRole('button', { name: /View update/ }).click();
      await page.getByRole('button', { name: /Could not open\. Try again\./ }).waitFor();
      await page.getByRole('button', { name: 'Dismiss tip' }).click();
      assert.deepEqual((await waitForCall(page, 'dismiss_island_notice')).map((call) => call.args), [{ id: 1 }]);
      await emit(page, 'island-notice:changed', null);
      await page.locator('.islandCard').waitFor({ state: 'detached' });
      await page.close();
    });

    it('in browser preview shows the preview notice and clears it on close', async () => {
      const page = await harness.open('index.html?islandNotice=1&noticePreview=typing&noticeLanguage=en&noticeTheme=dark');
      await page.locator('.islandTyping').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
      await page.getByRole('button', { name: 'Dismiss tip' }).click();
      await page.locator('.islandTyping').waitFor({ state: 'detached' });
      await page.close();
    });
  });

  describe('language picker', () => {
    it('chooses for the window that opened it, and closes on Escape', async () => {
      const page = await harness.open('index.html?languagePicker=1', {
        initScript: fakeShell,
        initArg: {
          label: 'language-picker',
          answers: {
            get_settings: { targetLanguage: 'en' },
            get_realtime_ticket_signing_context: null,
          },
        },
      });
      // The fetch fails (this build signs nothing), so the day-old cache entry is what shows.
      await page.evaluate(() => {
        const scope = 'prod:https://speech.velmora.invalid/api/v1/translation/target-languages';
        const options = [
          { value: 'en', label: '英语' },
          { value: 'ja', label: '日语' },
        ];
        localStorage.setItem(`velmora-target-languages:v4:${encodeURIComponent(scope)}`, JSON.stringify({ environment: 'prod', requestScope: scope, cachedAt: 1, options }));
      });
      await emit(page, 'language-picker:open', { targetLanguage: 'ja', sourceWindow: 'main', surface: 'home' });
      await page.locator('.languageOption[data-value="ja"][aria-pressed="true"]').first().waitFor();
      await page.locator('.languageOption[data-value="en"]').first().click();
      assert.deepEqual((await waitForCall(page, 'select_target_language')).map((call) => call.args), [{ targetLanguage: 'en', sourceWindow: 'main' }]);
      await page.keyboard.press('Escape');
      await waitForCall(page, 'close_language_picker');
      await page.evaluate(() => localStorage.clear());
      await page.close();
    });
  });

  describe('style layer', () => {
    it('recolours the tokens with the root class, keeps the recorder transparent in the dark', async () => {
      const page = await harness.open('index.html?overlay=1');
      const read = () =>
        page.evaluate(() => {
          const style = getComputedStyle(document.documentElement);
          return {
            text: style.getPropertyValue('--app-text').trim(),
            bg: style.getPropertyValue('--v11_color_bg_1').trim(),
            body: getComputedStyle(document.body).backgroundColor,
            shell: getComputedStyle(document.querySelector('.shell')).backgroundColor,
          };
        });
      await page.evaluate(() => {
        document.documentElement.classList.remove('dark');
        document.documentElement.classList.add('light');
        document.documentElement.dataset.appTheme = 'light';
      });
      const light = await read();
      await page.evaluate(() => {
        document.documentElement.classList.replace('light', 'dark');
        document.documentElement.dataset.appTheme = 'dark';
      });
      const dark = await read();
      assert.equal(light.bg, '#fff');
      assert.equal(dark.bg, '#0b0c0d');
      assert.notEqual(light.text, dark.text);
      assert.equal(dark.body, 'rgba(0, 0, 0, 0)');
      assert.equal(dark.shell, 'rgba(0, 0, 0, 0)');
      await page.close();
    });

    it('gives the main window the tab background in the dark and stops motion under reduced motion', async () => {
      const page = await harness.open('index.html');
      await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      // The shell takes the theme a render after the root class.
      await page
        .waitForFunction(
          () => getComputedStyle(document.querySelector('.shell')).backgroundColor === 'rgb(20, 21, 23)',
          null,
          { timeout: 5000 },
        )
        .catch(() => {});
      const seen = await page.evaluate(() => {
        const probe = document.createElement('button');
        probe.className = 'windowsWindowControl';
        document.body.append(probe);
        const transition = getComputedStyle(probe).transitionDuration;
        probe.remove();
        return { shell: getComputedStyle(document.querySelector('.shell')).backgroundColor, transition };
      });
      assert.equal(seen.shell, 'rgb(20, 21, 23)');
      assert.ok(['0s', '1e-05s'].includes(seen.transition), seen.transition);
      await page.close();
    });
  });
});
