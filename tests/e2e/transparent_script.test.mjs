// The overlay windows' transparent-background script in Chromium, as the
// shell runs it (before the page's own scripts, at document creation): it
// waits for the document when there is nothing to insert into yet, goes into
// the head, falls back to the document element of a document without a head,
// and never adds a second element. Playwright gives the browser a fresh
// profile of its own and removes it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchChromium } from './lib/chromium.mjs';

const source = readFileSync(new URL('../../src/windows/window_set.cpp', import.meta.url), 'utf8');
const SCRIPT = source.match(/kTransparentBackgroundScript\[\] = R"JS\(([\s\S]*?)\)JS";/)[1];
const ID = 'recorder-transparent-bootstrap';

const PAGES = {
  '/plain.html': ['text/html', '<!doctype html><html><head><title>t</title></head><body><div id="root">x</div></body></html>'],
  '/own.html': ['text/html', `<!doctype html><html><head><style id="${ID}">p{}</style></head><body></body></html>`],
  '/image.svg': ['image/svg+xml', '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>'],
};

describe('the transparent-background script', () => {
  let browser;

  before(async () => {
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
  });

  async function open(path) {
    const page = await browser.newPage();
    await page.route('http://127.0.0.1/**', (route) => {
      const [type, body] = PAGES[new URL(route.request().url()).pathname];
      return route.fulfill({ status: 200, contentType: type, body });
    });
    await page.addInitScript(SCRIPT);
    await page.goto(`http://127.0.0.1${path}`);
    return page;
  }

  const inserted = (page) =>
    page.evaluate((id) => [...document.querySelectorAll(`[id="${id}"]`)].map((e) => [e.parentNode.nodeName.toLowerCase(), e.textContent]), ID);

  test('waits for the document, then goes into the head once', async () => {
    const page = await open('/plain.html');
    assert.deepEqual(await inserted(page), [['head', 'html,body,#root{background:transparent!important}']]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    // Run again (a second injection): still one element.
    await page.evaluate(SCRIPT);
    assert.equal((await inserted(page)).length, 1);
    await page.close();
  });

  test('leaves a page that already holds the element alone', async () => {
    const page = await open('/own.html');
    assert.deepEqual(await inserted(page), [['head', 'p{}']]);
    await page.close();
  });

  test('falls back to the document element of a document without a head', async () => {
    const page = await open('/image.svg');
    assert.deepEqual((await inserted(page)).map(([parent]) => parent), ['svg']);
    await page.close();
  });
});
