import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { distDir, startHarness } from './harness.mjs';

describe('the built page', () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(async () => {
    await harness?.close();
  });

  it('is one index.html with relative references to files under assets/', async () => {
    const html = await readFile(path.join(distDir, 'index.html'), 'utf8');
    const references = [...html.matchAll(/\b(?:src|href)="([^"]+)"/g)].map((match) => match[1]);
    assert.ok(references.length > 0, 'index.html references no script');
    const assets = new Set(await readdir(path.join(distDir, 'assets')));
    for (const reference of references) {
      assert.match(reference, /^\.\/assets\/[^/]+$/, `${reference} is not relative to index.html`);
      assert.ok(assets.has(reference.slice('./assets/'.length)), `${reference} is not in the build`);
    }
  });

  const roles = [
    ['index.html', 'main'],
    ['index.html?settingsWindow=1', 'settings'],
    ['index.html?overlay=1', 'recorder'],
    ['index.html?languagePicker=1', 'language-picker'],
  ];
  for (const [url, role] of roles) {
    it(`renders the ${role} role for ${url}`, async () => {
      const page = await harness.open(url);
      const app = page.locator('[data-role]');
      assert.equal(await app.count(), 1);
      assert.equal(await app.getAttribute('data-role'), role);
      // Signed out in browser preview, the main window is its login gate: the sign-in page in a frame.
      if (role === 'main') await page.locator('iframe[title="Sign in"]').waitFor({ state: 'attached' });
      else assert.equal((await page.locator('h1').textContent())?.trim(), 'OrvaneVelmora');
      assert.equal(await page.title(), 'OrvaneVelmora');
      assert.equal(await page.locator('html').getAttribute('lang'), 'en');
      await page.close();
    });
  }

  // Each window fetches its own role's page and none of the others': the hidden windows load
  // beside the main one at start and must not hold it up with code they never run.
  const rolePages = ['MainWindow', 'RecorderApp', 'AskResultWindow', 'IslandNoticeWindow', 'LanguagePickerWindow'];
  const roleScripts = [
    ['index.html', 'MainWindow'],
    ['index.html?overlay=1', 'RecorderApp'],
    ['index.html?askResult=1', 'AskResultWindow'],
    ['index.html?islandNotice=1&noticePreview=typing&noticeLanguage=en', 'IslandNoticeWindow', '.islandTyping'],
    ['index.html?languagePicker=1', 'LanguagePickerWindow'],
    ['index.html?settingsWindow=1', null],
  ];
  // Playwright's own 'networkidle' can miss its moment and never come (a request that starts and
  // ends while the frame still counts as idle leaves it without a timer), so the quiet spell is
  // watched here: nothing in flight and nothing asked for in the last 500 ms.
  async function untilNetworkQuiet(context, { quietMs = 500, limitMs = 30_000 } = {}) {
    const inFlight = new Set();
    let lastActivity = Date.now();
    const started = (request) => {
      inFlight.add(request);
      lastActivity = Date.now();
    };
    const ended = (request) => {
      inFlight.delete(request);
      lastActivity = Date.now();
    };
    context.on('request', started);
    context.on('requestfinished', ended);
    context.on('requestfailed', ended);
    try {
      const deadline = Date.now() + limitMs;
      while (inFlight.size > 0 || Date.now() - lastActivity < quietMs) {
        if (Date.now() > deadline) {
          throw new Error(`the network never went quiet: ${[...inFlight].map((request) => request.url()).join(', ')}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    } finally {
      context.off('request', started);
      context.off('requestfinished', ended);
      context.off('requestfailed', ended);
    }
  }

  for (const [url, own, ready] of roleScripts) {
    it(`fetches only its own role's page for ${url}`, async () => {
      const scripts = [];
      const record = (request) => {
        if (request.resourceType() === 'script') scripts.push(path.basename(new URL(request.url()).pathname));
      };
      harness.context.on('request', record);
      try {
        const page = await harness.open(url, ready === undefined ? {} : { ready });
        await page.waitForLoadState('load');
        await untilNetworkQuiet(harness.context);
        const fetched = rolePages.filter((name) => scripts.some((script) => script.startsWith(`${name}-`)));
        assert.deepEqual(fetched, own === null ? [] : [own], `${url} fetched ${scripts.join(', ')}`);
        await page.close();
      } finally {
        harness.context.off('request', record);
      }
    });
  }

  it('in browser preview rejects commands clearly and still lets the page listen', async () => {
    const page = await harness.open('index.html');
    const result = await page.evaluate(async () => {
      const api = window.__velmora;
      const outcome = await api.invoke('x').then(
        () => 'resolved',
        (error) => (error instanceof Error ? error.message : `not an Error: ${String(error)}`),
      );
      const emitted = await api.emit('e', 1).then(
        () => 'resolved',
        (error) => error.message,
      );
      const unlisten = await api.listen('e', () => undefined);
      unlisten();
      return { outcome, emitted, unlisten: typeof unlisten, label: api.windowLabel(), shell: api.isShellPresent() };
    });
    assert.deepEqual(result, {
      outcome: 'velmora bridge unavailable: x',
      emitted: 'velmora bridge unavailable: plugin:event|emit',
      unlisten: 'function',
      label: null,
      shell: false,
    });
    await page.close();
  });

  after(() => {
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });
});
