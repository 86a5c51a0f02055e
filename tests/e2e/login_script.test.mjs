// The login view's initialization script in Debian's Chromium, as the view
// runs it (at document creation, before the page's scripts), with and without
// a Windows user agent: answers only to a function callback and only later,
// forwarded and dropped event keys, the event navigation with its payload and
// the view's secret (caught over the DevTools protocol), outside links through
// window.open, the blocked context menu, the one style element, the markers
// and the dispatcher names. Pages are served by request interception: nothing
// leaves the browser.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchChromium } from './lib/chromium.mjs';

const TEMPLATE = readFileSync(new URL('../../src/account/login_script.inl', import.meta.url), 'utf8').match(
  /R"JS\(([\s\S]*?)\)JS"/,
)[1];

// The program's substitution: each placeholder, every occurrence, as plain text.
function script({ label = 'account-login', secret = 'view-secret-1' } = {}) {
  const values = {
    __BRIDGE_SECRET__: JSON.stringify(secret),
    __APP_VERSION__: '1.1.0',
    __DEVICE_ID__: JSON.stringify('0b7c1e528f4a4c3e9d216a5b4c3d2e1f'),
    __WINDOW_LABEL__: JSON.stringify(label),
    __DISTRIBUTION_CHANNEL__: JSON.stringify('direct'),
    __WINDOWS_WINDOW_CONTROLS__: 'false',
    __ALLOW_WINDOW_MINIMIZE__: 'true',
    __ALLOW_WINDOW_MAXIMIZE__: 'true',
  };
  let text = TEMPLATE;
  for (const [placeholder, value] of Object.entries(values)) text = text.split(placeholder).join(value);
  return text;
}

const WINDOWS_AGENT =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/102.0.0.0 Safari/537.36';
const PAGE = `<!doctype html><html><head><title>login</title></head><body>
<div class="login-shell embedded"><div class="login-primary"><a id="outside" href="https://outside.test/help?q=1"><span id="inner">help</span></a>
<a id="same" href="/other.html">same</a></div></div></body></html>`;

describe('the login view script', () => {
  let browser;

  before(async () => {
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
  });

  // A page on https://login.test with the script; `navigations` collects what the top frame was asked to load.
  async function open({ userAgent, label } = {}) {
    const context = await browser.newContext(userAgent ? { userAgent } : {});
    const page = await context.newPage();
    await page.route('https://login.test/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }));
    await page.addInitScript(script({ label }));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Page.enable');
    const navigations = [];
    cdp.on('Page.frameRequestedNavigation', (event) => navigations.push(event.url));
    await page.goto('https://login.test/login/index.html');
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => window.__opened.push(args);
    });
    return { context, page, navigations };
  }

  const events = (navigations) =>
    navigations
      .filter((url) => url.startsWith('velmora-login:'))
      .map((url) => {
        const query = new URLSearchParams(url.slice(url.indexOf('?') + 1));
        return { payload: JSON.parse(query.get('payload')), secret: query.get('secret') };
      });

  test('answers later and only to a function callback, and forwards only the keys the program reads', async () => {
    const { context, page, navigations } = await open({ userAgent: WINDOWS_AGENT });
    const answers = await page.evaluate(async () => {
      const bridge = window.QuendalWebViewJavascriptBridge;
      const seen = [];
      let synchronous = true;
      bridge.callHandler('config', null, (answer) => seen.push(['config', synchronous, answer]));
      bridge.callHandler('getClientInfo', null, (answer) => seen.push(['info', synchronous, answer]));
      bridge.callHandler('whatever', null, (answer) => seen.push(['other', synchronous, answer]));
      bridge.callHandler('config', null, 'not a function');
      synchronous = false;
      await new Promise((resolve) => setTimeout(resolve, 20));
      return { seen, same: window.QuendalWebJavascriptBridge === bridge };
    });
    assert.equal(answers.same, true);
    assert.deepEqual(answers.seen.map(([name, sync]) => [name, sync]), [['config', false], ['info', false], ['other', false]]);
    assert.deepEqual(answers.seen[0][2], { code: 1000, errMsg: 'config:ok' });
    assert.deepEqual(answers.seen[2][2], { code: 1000, errMsg: 'whatever:ok' });
    const info = answers.seen[1][2];
    assert.equal(info.imei, '0b7c1e528f4a4c3e9d216a5b4c3d2e1f');
    assert.equal(info.in, info.imei);
    assert.equal(info.osVersion, '10.0');
    assert.equal(info.mid, '10.0');
    assert.equal(info.hostname, 'OrvaneVelmora');
    assert.equal(info.distributionChannel, 'direct');
    assert.equal(info.version, '1.1.0');
    assert.equal(info.isGuestMode, false);
    assert.match(info.screen, /^\d+x\d+$/);

    const forwarded = await page.evaluate(async () => {
      const bridge = window.QuendalWebViewJavascriptBridge;
      const replies = [];
      const send = (event) => bridge.callHandler('onTriggerWebEvent', event, (answer) => replies.push(answer.errMsg));
      send({ key: 'smsSent', from: 'web' });
      send({ key: 'loginInfo', from: 'WeChatLogin', param: {} });
      send({ key: 'register', from: 'web', param: { a: [1, '&?'] } });
      await new Promise((resolve) => setTimeout(resolve, 50));
      return replies;
    });
    assert.deepEqual(forwarded, ['onTriggerWebEvent:ok', 'onTriggerWebEvent:ok', 'onTriggerWebEvent:ok']);
    // The navigation is reported over the DevTools protocol, apart from the page; the dropped
    // events came first, so any of them forwarded would be reported before it.
    for (const deadline = Date.now() + 15_000; events(navigations).length === 0 && Date.now() < deadline; ) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(events(navigations), [
      { payload: { key: 'register', from: 'web', param: { a: [1, '&?'] } }, secret: 'view-secret-1' },
    ]);
    await context.close();
  });

  test('on Windows: outside links go through window.open, the menu is blocked and one style element is added', async () => {
    const { context, page } = await open({ userAgent: WINDOWS_AGENT });
    await page.click('#inner');
    const state = await page.evaluate(() => {
      // A link of the page's own origin passes the script untouched; this test stops its navigation itself.
      let samePrevented = null;
      document.addEventListener('click', (event) => {
        samePrevented = event.defaultPrevented;
        event.preventDefault();
      }, { once: true });
      document.getElementById('same').click();
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(menu);
      return {
        opened: window.__opened,
        samePrevented,
        menuBlocked: menu.defaultPrevented,
        styles: document.querySelectorAll('#velmora-windows-login-layout-stability').length,
        minHeight: getComputedStyle(document.querySelector('.login-primary')).minHeight,
        markers: [window.__hasQuendalWebJavascriptBridgeInThisFile, window.__hasQuendalWebViewJavascriptBridgeInThisFile],
        dispatchers: window.__velmoraVmkDispatch === window.__nimbraVmkDispatch && typeof window.__velmoraVmkDispatch,
      };
    });
    assert.deepEqual(state.opened, [['https://outside.test/help?q=1', '_blank', 'noopener,noreferrer']]);
    assert.equal(state.samePrevented, false);
    assert.equal(state.menuBlocked, true);
    assert.equal(state.styles, 1);
    assert.equal(state.minHeight, '375px');
    assert.deepEqual(state.markers, [true, true]);
    assert.equal(state.dispatchers, 'function');

    const dispatched = await page.evaluate(async () => {
      const seen = [];
      window.QuendalWebViewJavascriptBridge.registerHandler('onLogin', (payload) => seen.push(payload));
      window.QuendalWebViewJavascriptBridge.registerHandler('ignored', 'not a function');
      window.__velmoraVmkDispatch('onLogin', { ok: 1 });
      window.__nimbraVmkDispatch('nobody', 1);
      window.__nimbraVmkDispatch('ignored', 1);
      const before = seen.length;
      await new Promise((resolve) => setTimeout(resolve, 20));
      return { before, seen };
    });
    assert.deepEqual(dispatched, { before: 0, seen: [{ ok: 1 }] });
    await context.close();
  });

  test('without a Windows user agent: no link handling, no style; the menu is still blocked', async () => {
    const { context, page } = await open();
    const state = await page.evaluate(() => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById('inner').dispatchEvent(click);
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(menu);
      return {
        linkPrevented: click.defaultPrevented,
        opened: window.__opened,
        menuBlocked: menu.defaultPrevented,
        styles: document.querySelectorAll('#velmora-windows-login-layout-stability').length,
      };
    });
    assert.deepEqual(state, { linkPrevented: false, opened: [], menuBlocked: true, styles: 0 });
    await context.close();
  });

  test('on Windows in a view of another label: no style element', async () => {
    const { context, page } = await open({ userAgent: WINDOWS_AGENT, label: 'main' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#velmora-windows-login-layout-stability').length), 0);
    await context.close();
  });
});
