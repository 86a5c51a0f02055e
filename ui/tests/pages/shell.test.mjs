// The page shell on the built page in Chromium: roles and their style hooks, the custom window
// controls, the theme, the error boundary, the exit acknowledgement and browser preview.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { buildUiCopy, fakeShell, shellCalls, startHarness, useHarness, waitForShellCall } from './harness.mjs';

const settle = (ms = 50) => new Promise((resolve) => setTimeout(resolve, ms));

const calls = shellCalls;
const waitForCall = waitForShellCall;

describe('the page shell', () => {
  const harness = useHarness();

  describe('roles', () => {
    const cases = [
      ['index.html', 'main', { html: ['appWindowRoot'], body: [] }],
      ['index.html?settingsWindow=1', 'settings', { html: ['settingsWindowRoot'], body: ['settingsWindowBody'] }],
      ['index.html?overlay=1', 'recorder', { html: ['appWindowRoot', 'overlayRoot'], body: ['overlayBody'] }],
      ['index.html?overlay=1&platform=win32', 'recorder', { html: ['overlayRoot'], body: ['overlayBody', 'windowsOverlayBody'] }],
      ['index.html?askResult=1', 'ask-result', { html: ['appWindowRoot'], body: ['askResultBody'] }],
      ['index.html?islandNotice=1', 'island-notice', { html: ['islandNoticeRoot'], body: [] }],
      ['index.html?hotWordToast=1', 'hot-word-toast', { html: ['appWindowRoot', 'overlayRoot'], body: ['overlayBody'] }],
      ['index.html?languagePicker=1', 'language-picker', { html: ['languagePickerWindowRoot'], body: ['languagePickerWindowBody'] }],
      ['index.html?settingsWindow=1&overlay=1', 'settings', { html: ['settingsWindowRoot'], body: [] }],
      ['index.html?islandNotice=1&hotWordToast=1', 'island-notice', { html: ['islandNoticeRoot'], body: [] }],
    ];
    for (const [url, role, hooks] of cases) {
      it(`renders ${role} for ${url} with its style hooks`, async () => {
        const page = await harness.open(url);
        await settle();
        const seen = await page.evaluate(() => ({
          role: document.querySelector('[data-role]').getAttribute('data-role'),
          html: [...document.documentElement.classList],
          body: [...document.body.classList],
        }));
        assert.equal(seen.role, role);
        for (const name of hooks.html) assert.ok(seen.html.includes(name), `${url}: html lacks ${name} (${seen.html})`);
        for (const name of hooks.body) assert.ok(seen.body.includes(name), `${url}: body lacks ${name} (${seen.body})`);
        if (role !== 'recorder' || !url.includes('win32')) assert.ok(!seen.body.includes('windowsOverlayBody'));
        await page.close();
      });
    }

    it('suppresses every context menu of the page', async () => {
      const page = await harness.open('index.html');
      const cancelled = await page.evaluate(() => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector('[data-role]').dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(cancelled, true);
      await page.close();
    });
  });

  describe('custom window controls', () => {
    const controls = (page) => page.locator('[role="toolbar"][aria-label="窗口控件"]');

    it('appear in the main and settings windows of a Windows page only', async () => {
      const cases = [
        ['index.html?platform=win32', 'main', 1],
        ['index.html?settingsWindow=1&platform=win32', 'settings', 1],
        ['index.html?overlay=1&platform=win32', 'recorder', 0],
        ['index.html?askResult=1&platform=win32', 'ask-result', 0],
        ['index.html?islandNotice=1&platform=win32', 'island-notice', 0],
        ['index.html?platform=darwin', 'main', 0],
        // Inside the program without a platform the Windows rules hold, whatever the engine reports.
        ['index.html', 'main', 1],
        ['index.html?platform=linux', 'main', 0],
      ];
      for (const [url, label, count] of cases) {
        const page = await harness.open(url, { initScript: fakeShell, initArg: { label } });
        await settle();
        assert.equal(await controls(page).count(), count, url);
        const root = await page.evaluate(() => document.documentElement.classList.contains('windowsCustomTitlebarRoot'));
        assert.equal(root, count === 1, url);
        await page.close();
      }
    });

    it('minimise, follow the maximised state on every resize, and hide maximise when it cannot', async () => {
      const page = await harness.open('index.html?platform=win32', {
        initScript: fakeShell,
        initArg: { answers: { 'plugin:window|is_maximized': false, 'plugin:window|is_maximizable': true } },
      });
      const bar = controls(page);
      await bar.getByRole('button', { name: '最大化' }).waitFor();
      await bar.getByRole('button', { name: '最小化' }).click();
      await waitForCall(page, 'plugin:window|minimize');

      await page.evaluate(() => {
        window.__fakeShell.state.answers['plugin:window|is_maximized'] = true;
        window.__fakeShell.emit('velmora://resize', { width: 1920, height: 1040 });
      });
      await bar.getByRole('button', { name: '还原窗口' }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('windowsMainWindowMaximized')), true);
      await bar.getByRole('button', { name: '还原窗口' }).click();
      await waitForCall(page, 'plugin:window|toggle_maximize');

      await page.evaluate(() => {
        window.__fakeShell.state.answers['plugin:window|is_maximizable'] = false;
        window.__fakeShell.emit('velmora://resize', { width: 880, height: 600 });
      });
      await page.waitForFunction(() => document.querySelectorAll('.windowsWindowControl').length === 2);
      // The buttons never take the focus.
      assert.equal(await bar.getByRole('button', { name: '最小化' }).getAttribute('tabindex'), '-1');
      await page.close();
    });

    it('close once for one press and release, also on an unfocused window, and log the request', async () => {
      const page = await harness.open('index.html?platform=win32', { initScript: fakeShell });
      const close = controls(page).getByRole('button', { name: '关闭' });
      await close.waitFor();
      await close.click();
      await waitForCall(page, 'plugin:window|close');
      await settle(100);
      assert.equal((await calls(page, 'plugin:window|close')).length, 1);

      // The window has lost the focus; the press on close is also the one that activates it.
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      const box = await close.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.mouse.up();
      await waitForCall(page, 'plugin:window|close', 2);
      await settle(100);
      assert.equal((await calls(page, 'plugin:window|close')).length, 2);

      const logged = (await calls(page, 'write_diagnostic_log')).map((call) => call.args.entry);
      const requests = logged.filter((entry) => entry.scope === 'window-controls');
      assert.deepEqual(
        requests.map((entry) => [entry.phase, entry.payload.source, entry.payload.label]),
        [
          ['close-request', 'pointer-up', 'main'],
          ['close-request-completed', 'pointer-up', 'main'],
          ['close-request', 'pointer-up', 'main'],
          ['close-request-completed', 'pointer-up', 'main'],
        ],
      );
      assert.equal(requests[1].payload.completed, true);
      assert.equal(Number.isInteger(requests[1].payload.elapsedMs), true);
      await page.close();
    });
  });

  describe('the theme', () => {
    it('follows the system dark mode for "system", and not for a chosen theme', async () => {
      for (const [theme, darkWhenSystemDark] of [['system', true], ['light', false], ['dark', true]]) {
        const page = await harness.open('index.html', {
          initScript: fakeShell,
          initArg: { answers: { get_settings: { theme, uiLanguage: 'zh' } } },
        });
        const isDark = () => page.evaluate(() => [document.documentElement.classList.contains('dark'), document.documentElement.dataset.appTheme]);
        await page.emulateMedia({ colorScheme: 'light' });
        await page.waitForFunction((t) => document.documentElement.dataset.appTheme === (t === 'dark' ? 'dark' : 'light'), theme);
        await page.emulateMedia({ colorScheme: 'dark' });
        // A theme that follows the system changes once the page has heard of it; one that does
        // not is given a moment in which it must stay.
        if (darkWhenSystemDark) {
          await page.waitForFunction(() => document.documentElement.classList.contains('dark') && document.documentElement.dataset.appTheme === 'dark');
        } else {
          await settle(100);
        }
        assert.deepEqual(await isDark(), darkWhenSystemDark ? [true, 'dark'] : [false, 'light'], theme);
        await page.close();
      }
    });

    it('takes a theme from "settings:changed" without a reload', async () => {
      const page = await harness.open('index.html?islandNotice=1', {
        initScript: fakeShell,
        initArg: { label: 'island-notice', answers: { get_settings: { theme: 'light' } } },
      });
      await page.waitForFunction(() => document.documentElement.dataset.appTheme === 'light');
      await page.evaluate(() => window.__fakeShell.emit('settings:changed', { theme: 'dark' }));
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await page.close();
    });
  });

  describe('the renderer error boundary', () => {
    function breakMatchMedia() {
      const count = Number(sessionStorage.getItem('loads') ?? '0') + 1;
      sessionStorage.setItem('loads', String(count));
      window.matchMedia = () => {
        throw new Error('matchMedia broke');
      };
    }

    it('shows the Chinese failure page, keeps the window controls and reloads on request', async () => {
      const broken = await harness.open('index.html?platform=win32', {
        initScript: breakMatchMedia,
        ready: '[data-renderer-error-boundary]',
        expectErrors: true,
      });
      const alert = broken.getByRole('alert');
      assert.equal(await alert.locator('h1').textContent(), '页面加载失败');
      assert.equal(await alert.locator('p').textContent(), '错误信息已写入诊断日志，请重新加载页面。');
      assert.equal(await broken.locator('[role="toolbar"][aria-label="窗口控件"]').count(), 1);
      assert.equal(await broken.locator('[data-role]').count(), 0);
      await alert.getByRole('button', { name: '重新加载' }).click();
      await broken.waitForFunction(() => sessionStorage.getItem('loads') === '2');
      await broken.close();
    });

    it('reports the failure once, with the component path and no message', async () => {
      const reporting = await harness.context.newPage();
      await reporting.addInitScript(fakeShell, {});
      await reporting.addInitScript(() => {
        window.matchMedia = () => {
          throw new Error('matchMedia broke: 私密');
        };
      });
      await reporting.goto(`${harness.origin}/index.html`);
      await reporting.locator('[data-renderer-error-boundary]').waitFor();
      await settle(200);
      const entries = (await calls(reporting, 'write_diagnostic_log'))
        .map((call) => call.args.entry)
        .filter((entry) => entry.scope === 'renderer-error' && entry.phase === 'renderer-error-boundary');
      assert.equal(entries.length, 1);
      assert.equal(entries[0].level, 'warn');
      assert.match(entries[0].payload.componentPath, /^[A-Za-z0-9_.:/<>$-]+$/);
      assert.ok(entries[0].payload.componentStackLength > 0);
      assert.equal(JSON.stringify(entries[0]).includes('私密'), false);
      // A broken page must not leave shortcut capture on.
      assert.deepEqual((await calls(reporting, 'set_hotkey_capture_mode')).map((call) => call.args), [{ active: false }]);
      await reporting.close();
    });
  });

  describe('the exit acknowledgement', () => {
    it('answers "app:shutdown-requested" in the main and recorder windows only', async () => {
      for (const [url, label, answers] of [['index.html', 'main', true], ['index.html?overlay=1', 'recorder', true], ['index.html?settingsWindow=1', 'settings', false]]) {
        const page = await harness.open(url, { initScript: fakeShell, initArg: { label } });
        await settle();
        await page.evaluate(() => window.__fakeShell.emit('app:shutdown-requested', { requestId: 'exit-42' }));
        if (answers) await waitForCall(page, 'acknowledge_app_exit');
        else await settle(150);
        const acknowledged = (await calls(page, 'acknowledge_app_exit')).map((call) => call.args);
        assert.deepEqual(acknowledged, answers ? [{ requestId: 'exit-42' }] : [], label);
        await page.close();
      }
    });
  });

  describe('the command facade', () => {
    it('is installed inside the shell only, and refreshes permissions in main and settings', async () => {
      const shellPage = await harness.open('index.html?settingsWindow=1', { initScript: fakeShell, initArg: { label: 'settings' } });
      assert.equal(await shellPage.evaluate(() => typeof window.velmora?.listHotWords), 'function');
      await shellPage.evaluate(() => window.dispatchEvent(new Event('focus')));
      await waitForCall(shellPage, 'get_permission_state');
      await shellPage.evaluate(() => window.__fakeShell.emit('permissions:backend-changed', null));
      await waitForCall(shellPage, 'get_permission_state', 2);
      await shellPage.close();

      const preview = await harness.open('index.html');
      assert.equal(await preview.evaluate(() => typeof window.velmora), 'undefined');
      await preview.close();
    });
  });

  describe('browser preview', () => {
    it('carries a settings change made in one tab to another tab of the same origin', async () => {
      const first = await harness.open('index.html');
      // The settings window follows the settings in preview (the island notice keeps the system theme there).
      const second = await harness.open('index.html?settingsWindow=1');
      await second.waitForFunction(() => document.documentElement.dataset.appTheme !== undefined);
      await first.evaluate(() => localStorage.setItem('velmora-settings', JSON.stringify({ theme: 'dark' })));
      await second.waitForFunction(() => document.documentElement.classList.contains('dark'));
      await first.evaluate(() => localStorage.clear());
      await first.close();
      await second.close();
    });
  });
});

// A deployment's build names its signing secret; a build without one (as ours is made only
// where no test secret is configured) must fail its signed requests plainly.
describe('a build without a signing secret', () => {
  let harness;
  let outDir;
  before(async () => {
    outDir = await buildUiCopy({ VITE_NIMBRA_SERVER_SECRET_KEY: '' });
    harness = await startHarness(outDir);
  });
  after(async () => {
    await harness?.close();
    if (outDir) await rm(outDir, { recursive: true, force: true });
  });

  it('turns a signing failure of the shipped build into a request error event', async () => {
    const page = await harness.open('index.html?overlay=1', {
      initScript: fakeShell,
      initArg: { label: 'recorder', answers: { get_realtime_ticket_signing_context: { product: 'velmora' } } },
    });
    const outcome = await page.evaluate(async () => {
      const raised = new Promise((resolve) =>
        window.addEventListener('velmora:request-error', (event) => resolve(event.detail.displayMessage), { once: true }),
      );
      const error = await window.velmora.getRealtimeTicket().catch((failure) => failure);
      return { name: error.name, code: error.code, message: error.message, display: await raised };
    });
    // Built without a secret: it is a setting of each deployment's build.
    assert.deepEqual(outcome, {
      name: 'AppRequestError',
      code: 'REQUEST_FAILED',
      message: '实时语音服务签名配置缺失：VITE_NIMBRA_SERVER_SECRET_KEY',
      display: '请求失败，请稍后重试。',
    });
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.commands().filter((c) => c.startsWith('get_realtime'))), [
      'get_realtime_ticket_signing_context',
    ]);
    await page.close();
  });
});
