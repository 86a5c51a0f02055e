// velmora's windows as the program creates them: the five auxiliary windows
// exist hidden once the start is done, the overlay pages carry the one
// transparent-background style element and the others none, the main
// page's ready report is answered, and the pages load in their turn: the main
// page alone, then the recorder's, the other hidden ones once it is in.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { call, startVelmora } from './lib/velmora.mjs';

const AUXILIARY = {
  'island-notice': ['index.html?islandNotice=1', true],
  recorder: ['index.html?overlay=1', true],
  'hot-word-toast': ['index.html?hotWordToast=1', true],
  'ask-result': ['index.html?askResult=1', false],
  'language-picker': ['index.html?languagePicker=1', false],
};

describe('the windows of velmora', () => {
  let app;
  const pages = {};

  before(async () => {
    app = await startVelmora();
    for (const [label, [url]] of Object.entries(AUXILIARY)) {
      pages[label] = await app.page((candidate) => candidate === `velmora://localhost/${url}`);
      // Hidden windows draw no frames: poll by time.
      await pages[label].waitForFunction(() => window.__velmora !== undefined && document.readyState === 'complete', null, {
        polling: 100,
      });
    }
    pages.main = await app.page((candidate) => candidate === 'velmora://localhost/index.html');
    await pages.main.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  });

  after(async () => {
    await app?.stop();
  });

  test('the five auxiliary windows exist hidden after the start', async () => {
    for (const label of Object.keys(AUXILIARY)) {
      assert.deepEqual(await call(pages[label], 'plugin:window|is_visible'), { ok: true, value: false }, label);
    }
  });

  test('only the overlay pages hold the transparent-background style, once', async () => {
    for (const [label, [, overlay]] of Object.entries(AUXILIARY)) {
      const styles = await pages[label].evaluate(() =>
        [...document.querySelectorAll('#recorder-transparent-bootstrap')].map((element) => ({
          tag: element.tagName,
          text: element.textContent,
          inHead: element.parentElement === document.head,
        })),
      );
      const expected = overlay
        ? [{ tag: 'STYLE', text: 'html,body,#root{background:transparent!important}', inHead: true }]
        : [];
      assert.deepEqual(styles, expected, label);
      if (overlay) {
        const background = await pages[label].evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, 'rgba(0, 0, 0, 0)', label);
      }
    }
  });

  test('the main and the recorder pages load together, the other hidden pages once the main page has loaded and the recorder is in', async () => {
    const timing = async (page) =>
      page.evaluate(() => {
        const navigation = performance.getEntriesByType('navigation')[0];
        return { start: performance.timeOrigin, loaded: performance.timeOrigin + navigation.loadEventEnd, scriptsRun: performance.timeOrigin + navigation.domContentLoadedEventEnd };
      });
    const main = await timing(pages.main);
    const recorder = await timing(pages.recorder);
    // In a renderer of its own, the recorder's page does not wait for the main page's load.
    assert.ok(recorder.start < main.loaded, `the recorder's page began ${recorder.start - main.loaded} ms after the main page had loaded`);
    for (const label of Object.keys(AUXILIARY).filter((name) => name !== 'recorder')) {
      const own = await timing(pages[label]);
      assert.ok(own.start > recorder.scriptsRun, `${label}'s page began ${recorder.scriptsRun - own.start} ms before the recorder's scripts had run`);
      assert.ok(own.start >= main.loaded - 1, `${label}'s page began ${main.loaded - own.start} ms before the main page had loaded`);
    }
  });

  test('the main page is answered when it reports itself ready', async () => {
    assert.deepEqual(await call(pages.main, 'main_renderer_ready'), { ok: true, value: null });
  });
});
