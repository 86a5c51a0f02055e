// The application context in the Qt shell with all seven windows, driven over the DevTools
// port: each window renders the role its address selects, the access list holds for each
// window label, and a page of another origin has no bridge at all.
//
// VELMORA_WEB_TARGET=velmora runs the same checks on the program itself (VELMORA_BIN), less
// those that need the test shell's extras (a window of another origin, a stand-in command).

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { call, startVelmora } from './lib/velmora.mjs';

const ROLES = {
  main: ['index.html', 'main'],
  settings: ['index.html?settingsWindow=1', 'settings'],
  recorder: ['index.html?overlay=1', 'recorder'],
  'ask-result': ['index.html?askResult=1', 'ask-result'],
  'island-notice': ['index.html?islandNotice=1', 'island-notice'],
  'hot-word-toast': ['index.html?hotWordToast=1', 'hot-word-toast'],
  'language-picker': ['index.html?languagePicker=1', 'language-picker'],
};
const LABELS = Object.keys(ROLES);
const ON_VELMORA = process.env.VELMORA_WEB_TARGET === 'velmora';
// A program command every window may call: the test shell's echo, or one of velmora's own.
const PROGRAM_COMMAND = ON_VELMORA ? 'get_channel_diagnostics' : 'e2e_echo';

function serveForeignPages() {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><title>foreign ${request.url}</title><p>another origin</p>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Listens in the page for one event; answers, once the page listens, a function that waits for
// the event or answers "timeout".
async function nextEvent(page, event, ms = 15_000) {
  await page.evaluate(
    ([name, limit]) =>
      new Promise((listening) => {
        window.__nextEvent = new Promise((resolve) => {
          window.__velmora.listen(name, (message) => resolve(message.payload)).then(listening);
          setTimeout(() => resolve('timeout'), limit);
        });
      }),
    [event, ms],
  );
  return () => page.evaluate(() => window.__nextEvent);
}


const refusal = (command, label) => `${command} is not allowed in the window "${label}"`;

describe('the web interface in its seven windows', () => {
  let app;
  let server;
  let origin;
  const pages = {};

  before(async () => {
    server = await serveForeignPages();
    origin = `http://127.0.0.1:${server.address().port}`;
    app = await startVelmora({ args: ON_VELMORA ? [] : ['--foreign-url', `${origin}/login.html`, '--show', 'settings'] });
    for (const label of LABELS) {
      const url = `velmora://localhost/${ROLES[label][0]}`;
      pages[label] = await app.page((candidate) => candidate === url);
      // Hidden windows draw no frames, so the check polls by time rather than by frame.
      await pages[label].waitForFunction(() => window.__velmora !== undefined && document.querySelector('[data-role]'), null, {
        polling: 100,
      });
    }
  });

  after(async () => {
    await app?.stop();
    server?.close();
  });

  test('each window renders the role its address selects, under its own label', async () => {
    for (const label of LABELS) {
      const seen = await pages[label].evaluate(() => ({
        role: document.querySelector('[data-role]')?.getAttribute('data-role'),
        label: window.__velmora.windowLabel(),
        facade: typeof window.velmora?.getSettings,
        title: document.title,
      }));
      assert.deepEqual(seen, { role: ROLES[label][1], label, facade: 'function', title: 'OrvaneVelmora' }, label);
    }
  });

  test('only the recorder and the island notice may let the pointer pass through', async () => {
    for (const label of LABELS) {
      const result = await call(pages[label], 'plugin:window|set_ignore_cursor_events', { value: false });
      if (label === 'recorder' || label === 'island-notice') assert.deepEqual(result, { ok: true, value: null }, label);
      else assert.deepEqual(result, { ok: false, error: refusal('plugin:window|set_ignore_cursor_events', label) }, label);
    }
  });

  test('the main and settings windows may minimise, maximise and close themselves, no other window may', async () => {
    for (const label of LABELS) {
      for (const command of ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']) {
        if (label === 'main' || label === 'settings') continue;
        assert.deepEqual(await call(pages[label], command), { ok: false, error: refusal(command, label) }, `${command} ${label}`);
      }
    }
    const settings = pages.settings;
    if (!ON_VELMORA) assert.equal(await settings.evaluate(() => document.visibilityState), 'visible');
    assert.deepEqual(await call(settings, 'plugin:window|toggle_maximize'), { ok: true, value: null });
    assert.deepEqual(await call(settings, 'plugin:window|is_maximized'), { ok: true, value: true });
    assert.deepEqual(await call(settings, 'plugin:window|toggle_maximize'), { ok: true, value: null });
    // Closing goes through the program, which hides the window.
    assert.deepEqual(await call(settings, 'plugin:window|close'), { ok: true, value: null });
    await settings.waitForFunction(() => document.visibilityState === 'hidden', null, { polling: 100 });
    assert.deepEqual(await call(settings, 'plugin:window|is_visible'), { ok: true, value: false });
    assert.deepEqual(await call(settings, 'plugin:window|minimize'), { ok: true, value: null });
  });

  test('every window may read its size and place, list the screens, send events and start a drag', async () => {
    for (const label of LABELS) {
      const page = pages[label];
      const size = await call(page, 'plugin:window|inner_size');
      assert.equal(size.ok, true, label);
      assert.ok(size.value.width > 0 && size.value.height > 0, label);
      assert.equal((await call(page, 'plugin:window|outer_position')).ok, true, label);
      assert.equal((await call(page, 'plugin:window|scale_factor')).value, 1, label);
      const monitors = await call(page, 'plugin:window|available_monitors');
      assert.equal(monitors.value.length >= 1, true, label);
      assert.equal((await call(page, 'plugin:window|cursor_position')).ok, true, label);
      assert.equal((await call(page, 'plugin:event|emit_to', { target: 'main', event: 'e2e:hello', payload: label })).ok, true);
      // A bare X server has no move loop to hand the window to; the call is let through all the same.
      const drag = await call(page, 'plugin:window|start_dragging');
      assert.ok(drag.ok || !drag.error.includes('is not allowed'), `${label}: ${drag.error}`);
    }
  });

  test('no window may reach the clipboard, dialogs, the opener or the updater through the shell', async () => {
    const facilities = ['plugin:clipboard-manager|read_text', 'plugin:clipboard-manager|write_text', 'plugin:dialog|open', 'plugin:dialog|save', 'plugin:opener|open_url', 'plugin:updater|check', 'plugin:autostart|enable', 'plugin:window|show', 'plugin:window|set_size'];
    for (const label of LABELS) {
      for (const command of facilities) {
        assert.deepEqual(await call(pages[label], command, { text: 'x', url: 'https://example.invalid/' }), { ok: false, error: refusal(command, label) });
      }
      // The program's own commands stay open to every window.
      assert.equal((await call(pages[label], PROGRAM_COMMAND, {})).ok, true, label);
    }
  });

  test('events reach the window they are addressed to, and the resize of a window reaches its page', async () => {
    const received = await nextEvent(pages.recorder, 'history-retry:sync');
    assert.equal((await call(pages.main, 'plugin:event|emit_to', { target: 'recorder', event: 'history-retry:sync', payload: { id: 'h1' } })).ok, true);
    assert.deepEqual(await received(), { id: 'h1' });

    const resized = await nextEvent(pages.main, 'velmora://resize');
    await call(pages.main, 'plugin:window|toggle_maximize');
    const size = await resized();
    assert.notEqual(size, 'timeout');
    assert.ok(size.width > 0 && size.height > 0);
    await call(pages.main, 'plugin:window|toggle_maximize');
  });

  test('a page of another origin gets no bridge, in its own window or in a frame of ours', { skip: ON_VELMORA }, async () => {
    const login = await app.page((url) => url === `${origin}/login.html`);
    await login.waitForLoadState('load');
    const probe = () => ({
      bridge: typeof window.__VELMORA_BRIDGE__,
      label: typeof window.__VELMORA_WINDOW_LABEL__,
      qt: typeof window.qt,
      facade: typeof window.velmora,
      api: typeof window.__velmora,
    });
    const none = { bridge: 'undefined', label: 'undefined', qt: 'undefined', facade: 'undefined', api: 'undefined' };
    assert.deepEqual(await login.evaluate(probe), none);

    await pages.main.evaluate((address) => {
      const frame = document.createElement('iframe');
      frame.src = address;
      document.body.append(frame);
      return new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    }, `${origin}/frame.html`);
    const frame = pages.main.frames().find((candidate) => candidate.url() === `${origin}/frame.html`);
    assert.ok(frame, 'the foreign frame loaded');
    assert.deepEqual(await frame.evaluate(probe), none);
  });

  test('a page of ours cannot be navigated to another origin', async () => {
    const page = pages['ask-result'];
    await page.evaluate((address) => {
      window.location.href = address;
    }, `${origin}/elsewhere.html`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(page.url(), 'velmora://localhost/index.html?askResult=1');
    assert.equal((await call(page, PROGRAM_COMMAND, {})).ok, true);
  });
});
