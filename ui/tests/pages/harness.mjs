// Shared set-up of the page tests: the built page served from 127.0.0.1 and Debian's
// Chromium driven by playwright-core. Not a test file itself (node --test runs *.test.mjs).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createReadStream } from 'node:fs';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { socketTempFolder } from '../../../tests/support/socket_temp_folder.mjs';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The native build writes its own dist folder and passes it in; a plain `npm run build` leaves
// the page in ui/dist.
export const distDir = path.resolve(process.env.VELMORA_UI_DIST ?? path.join(uiDir, 'dist'));

const CHROMIUM = '/usr/bin/chromium';
// Without the background-networking flags Chromium keeps dialling out, and every attempt is
// refused on these machines' closed network.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Preview pages name remote services (the target-language list, the account service): no
  // name but the loopback's resolves, so nothing leaves the machine, not even a DNS query.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
];

const CONTENT_TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.json', 'application/json'],
  ['.svg', 'image/svg+xml'],
  ['.png', 'image/png'],
  ['.woff2', 'font/woff2'],
  ['.otf', 'font/otf'],
  ['.wasm', 'application/wasm'],
]);

async function isFile(file) {
  try {
    return (await stat(file)).isFile();
  } catch {
    return false;
  }
}

// Serves root the way the shell's scheme handler does: exact paths, no directory listing, and
// nothing outside root.
// A build of the interface of its own, made with `env` over this process's environment (a
// deployment's signing secret, say, or none); the caller removes the folder.
// The test files run in parallel and two of them build a copy: Vite refuses a second build of
// one project while another runs, a guard for builds into one folder. Each copy has a folder of
// its own, so the guard is passed by.
export async function buildUiCopy(env = {}) {
  const outDir = await mkdtemp(path.join(tmpdir(), 'velmora-ui-build-'));
  await promisify(execFile)(
    process.execPath,
    [path.join(uiDir, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--bypass-lock', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'],
    { cwd: uiDir, env: { ...process.env, ...env } },
  );
  return outDir;
}

export async function serveDist(folder = distDir) {
  const root = path.resolve(folder);
  if (!(await isFile(path.join(root, 'index.html')))) {
    throw new Error(`no built page at ${root}/index.html: run "npm run build" in ui/ or set VELMORA_UI_DIST`);
  }
  const server = createServer(async (request, response) => {
    const { pathname } = new URL(request.url ?? '/', 'http://127.0.0.1');
    let file;
    try {
      file = path.join(root, decodeURIComponent(pathname));
    } catch {
      file = null;
    }
    if (file === null || !file.startsWith(root + path.sep) || !(await isFile(file))) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    response.writeHead(200, {
      'content-type': CONTENT_TYPES.get(path.extname(file)) ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    createReadStream(file).pipe(response);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// A fresh profile per launch, so no state of an earlier run leaks into the page.
// extraArgs: further Chromium switches (a fake microphone, for instance).
export async function launchChromium(extraArgs = []) {
  const userDataDir = await mkdtemp(path.join(tmpdir(), 'velmora-ui-pages-'));
  const browserTemp = socketTempFolder('chromium');
  const removeFolders = async () => {
    await rm(userDataDir, { recursive: true, force: true });
    browserTemp.remove();
  };
  try {
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...extraArgs],
      env: { ...process.env, TMPDIR: browserTemp.path },
    });
    return {
      context,
      close: async () => {
        await context.close();
        await removeFolders();
      },
    };
  } catch (error) {
    await removeFolders();
    throw error;
  }
}

// One server and one browser for a whole test file; each test opens its own page.
export async function startHarness(folder = distDir, extraArgs = []) {
  const site = await serveDist(folder);
  let browser;
  try {
    browser = await launchChromium(extraArgs);
  } catch (error) {
    await site.close();
    throw error;
  }
  const pageErrors = [];
  return {
    origin: site.origin,
    pageErrors,
    context: browser.context,
    // initScript: a function run in the page before its scripts, with initArg as its argument;
    // ready: what to wait for once loaded (a role's frame unless said otherwise).
    // moreInit: further [script, argument] pairs run after initScript (page-side command handlers).
    async open(relativeUrl, { initScript, initArg, moreInit = [], ready = '[data-role]', expectErrors = false } = {}) {
      const page = await browser.context.newPage();
      if (!expectErrors) page.on('pageerror', (error) => pageErrors.push(`${relativeUrl}: ${error.message}`));
      if (initScript !== undefined) await page.addInitScript(initScript, initArg);
      for (const [script, arg] of moreInit) await page.addInitScript(script, arg);
      await page.goto(`${site.origin}/${relativeUrl}`);
      // The App is the page's last step at start, so once it rendered the bridge is exposed.
      await page.locator(ready).first().waitFor({ state: 'attached' });
      return page;
    },
    async close() {
      await browser.close();
      await site.close();
    },
  };
}

// The harness of the enclosing suite: started before its tests and closed after them, failing
// the suite when any of its pages threw. The object is filled in once the harness has started.
export function useHarness(folder, extraArgs) {
  const harness = {};
  before(async () => {
    Object.assign(harness, await startHarness(folder, extraArgs));
  });
  after(async () => {
    await harness.close?.();
    assert.deepEqual(harness.pageErrors ?? [], []);
  });
  return harness;
}

// Stands in for what the shell injects before the page's scripts: a window label and a promise
// of a WebChannel-like bridge. Commands are answered on a later task from `answers` (a value per
// command name; names without one answer null), every call is recorded in window.__fakeShell,
// and a test can push any message to the page. Passed to page.addInitScript with its options.
// A page-side function in window.__fakeShell.state.handlers[command] answers instead when set:
// its value (or promise) is the reply, a throw or rejection the failure.
export function fakeShell({ label = 'main', answers = {}, failures = {} } = {}) {
  const receivers = [];
  const calls = [];
  const state = { answers: { ...answers }, failures: { ...failures }, handlers: {} };
  const push = (message) => {
    for (const receiver of receivers) receiver(JSON.stringify(message));
  };
  window.__fakeShell = {
    calls,
    state,
    push,
    emit: (event, payload) => push({ kind: 'event', event, payload }),
    commands: () => calls.map((call) => call.command),
  };
  window.__VELMORA_WINDOW_LABEL__ = label;
  window.__VELMORA_BRIDGE__ = Promise.resolve({
    invoke(callId, command, value) {
      const args = JSON.parse(JSON.stringify(value));
      calls.push({ command, args });
      setTimeout(() => {
        const handler = state.handlers[command];
        if (handler !== undefined) {
          Promise.resolve()
            .then(() => handler(args))
            .then(
              (value) => push({ kind: 'reply', id: callId, ok: true, value: value ?? null }),
              (error) => push({ kind: 'reply', id: callId, ok: false, error: error instanceof Error ? error.message : error }),
            );
          return;
        }
        if (command in state.failures) {
          push({ kind: 'reply', id: callId, ok: false, error: state.failures[command] });
          return;
        }
        const value = command in state.answers ? state.answers[command] : null;
        push({ kind: 'reply', id: callId, ok: true, value });
      }, 0);
    },
    message: {
      connect(callback) {
        receivers.push(callback);
      },
    },
  });
}

// Page-side, after fakeShell: the native capture of the fake shell. Start answers with a capture
// id (or fails with window.__refuseCapture when set); window.__sendSecond() pushes one second of
// a 440 Hz tone at a quarter of full scale as 16 kHz 16-bit frames; stop reports the last one.
export function nativeCaptureControl() {
  const state = window.__fakeShell.state;
  window.__sent = 0;
  state.handlers.start_native_audio_capture = () => {
    if (window.__refuseCapture) throw new Error(window.__refuseCapture);
    return { captureId: 'cap-1', backend: 'fake', outputSampleRateHz: 16000, inputSampleRateHz: 48000, channels: 1 };
  };
  state.handlers.stop_native_audio_capture = () => ({ lastSequence: window.__sent - 1 });
  window.__sendSecond = () => {
    const bytes = new Uint8Array(32000);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < 16000; i += 1) view.setInt16(i * 2, Math.round(Math.sin((2 * Math.PI * 440 * i) / 16000) * 8000), true);
    let text = '';
    for (const byte of bytes) text += String.fromCharCode(byte);
    window.__fakeShell.emit('native-audio:frame', { captureId: 'cap-1', sequence: window.__sent, pcmBase64: btoa(text) });
    window.__sent += 1;
  };
}

// What the page asked the fake shell for, and a wait for the n-th call of a command.
export function shellCalls(page, command) {
  return page.evaluate((name) => window.__fakeShell.calls.filter((call) => call.command === name), command);
}

// What the engine drew in `clip` (page pixels), read back through an image in the page:
// { width, height, pixels } with the pixels as one flat RGBA list.
export async function screenPixels(page, clip) {
  const shot = (await page.screenshot({ clip, scale: 'css' })).toString('base64');
  return page.evaluate(async (data) => {
    const image = new Image();
    image.src = `data:image/png;base64,${data}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = [image.width, image.height];
    const pen = canvas.getContext('2d', { willReadFrequently: true });
    pen.drawImage(image, 0, 0);
    return { width: image.width, height: image.height, pixels: [...pen.getImageData(0, 0, image.width, image.height).data] };
  }, shot);
}

// The contrast ratio of two colours given as [r, g, b] in 0 to 255.
export function contrastRatio(first, second) {
  const luminance = (rgb) =>
    rgb
      .slice(0, 3)
      .map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, channel) => sum + c * [0.2126, 0.7152, 0.0722][channel], 0);
  const [light, dark] = [luminance(first), luminance(second)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// An event from the fake shell to the page, as the shell sends one.
export function emitToPage(page, event, payload) {
  return page.evaluate(([name, value]) => window.__fakeShell.emit(name, value), [event, payload]);
}

export async function waitForShellCall(page, command, count = 1) {
  await page.waitForFunction(([name, n]) => window.__fakeShell.calls.filter((call) => call.command === name).length >= n, [command, count]);
  return shellCalls(page, command);
}

// One host in Node for several pages of one browser context, as the shell is for its windows:
// each page gets the bridge of fakeShell under its own window label, every command of every
// page reaches this host (recorded with its label), and events go to the pages of the labels
// named (all pages when none is). Commands are answered by a handler (args, { label, page, host })
// when one is set, else from answers[label]?.[command], else answers[command], else null; a
// throw is the failure. The host keeps one settings object: "set_settings" stores it and sends
// "settings:changed" to every page, as the shell does. The page-side window.__fakeShell keeps
// its calls, emit and push, so shellCalls and waitForShellCall work on these pages too.
export async function startShellHost(harness, { answers = {}, handlers = {}, settings = {} } = {}) {
  const pages = new Set();
  const calls = [];
  const waiters = new Set();
  const host = {
    calls,
    answers: { ...answers },
    handlers: { ...handlers },
    settings: { ...settings },
    pages: (label) => [...pages].filter((entry) => label === undefined || entry.label === label).map((entry) => entry.page),
    async emit(event, payload, to) {
      const labels = to === undefined ? null : [to].flat();
      const targets = [...pages].filter((entry) => labels === null || labels.includes(entry.label));
      await Promise.all(
        targets.map((entry) => entry.page.evaluate(([name, value]) => window.__fakeShell.emit(name, value), [event, payload]).catch(() => undefined)),
      );
    },
    commands: (label) => calls.filter((call) => label === undefined || call.label === label).map((call) => call.command),
    callsOf: (command, label) => calls.filter((call) => call.command === command && (label === undefined || call.label === label)),
    // Resolves with the calls of a command (from one label, when given) once there are count of them.
    waitForCall(command, { label, count = 1, timeoutMs = 30_000 } = {}) {
      return new Promise((resolve, reject) => {
        const waiter = {
          check: () => {
            const found = host.callsOf(command, label);
            if (found.length < count) return false;
            clearTimeout(waiter.timer);
            waiters.delete(waiter);
            resolve(found);
            return true;
          },
        };
        if (waiter.check()) return;
        waiter.timer = setTimeout(() => {
          waiters.delete(waiter);
          reject(new Error(`no ${count} call(s) of ${command}${label ? ` from ${label}` : ''} within ${timeoutMs} ms; seen: ${host.commands(label).join(', ')}`));
        }, timeoutMs);
        waiters.add(waiter);
      });
    },
    async open(relativeUrl, { label, moreInit = [], ready, expectErrors } = {}) {
      const page = await harness.open(relativeUrl, { initScript: hostBridge, initArg: { label }, moreInit, ready, expectErrors });
      const entry = { label, page };
      pages.add(entry);
      page.once('close', () => pages.delete(entry));
      return page;
    },
  };
  const defaults = {
    get_settings: () => host.settings,
    set_settings: async ({ settings: next }) => {
      host.settings = { ...host.settings, ...next };
      await host.emit('settings:changed', host.settings);
      return host.settings;
    },
  };
  const answer = async (label, page, command, args) => {
    const handler = host.handlers[command] ?? defaults[command];
    if (handler !== undefined) return handler(args, { label, page, host });
    const own = host.answers[label];
    if (own !== null && typeof own === 'object' && command in own) return own[command];
    return command in host.answers ? host.answers[command] : null;
  };
  await harness.context.exposeBinding('__velmoraShellHost', async ({ page }, label, command, argsJson) => {
    const args = JSON.parse(argsJson);
    calls.push({ label, command, args });
    for (const waiter of [...waiters]) waiter.check();
    try {
      return { ok: true, value: (await answer(label, page, command, args)) ?? null };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : error };
    }
  });
  return host;
}

// The page side of startShellHost: the shell's bridge, forwarding every command to the host.
function hostBridge({ label }) {
  const receivers = [];
  const calls = [];
  const push = (message) => {
    for (const receiver of receivers) receiver(JSON.stringify(message));
  };
  window.__fakeShell = {
    calls,
    push,
    emit: (event, payload) => push({ kind: 'event', event, payload }),
    commands: () => calls.map((call) => call.command),
  };
  window.__VELMORA_WINDOW_LABEL__ = label;
  window.__VELMORA_BRIDGE__ = Promise.resolve({
    // The channel carries the argument object itself and serialises it within its own message;
    // the binding to Node takes the same JSON text.
    invoke(callId, command, value) {
      const argsJson = JSON.stringify(value);
      calls.push({ command, args: JSON.parse(argsJson) });
      window.__velmoraShellHost(label, command, argsJson).then(
        (reply) => push(reply.ok ? { kind: 'reply', id: callId, ok: true, value: reply.value } : { kind: 'reply', id: callId, ok: false, error: reply.error }),
        (error) => push({ kind: 'reply', id: callId, ok: false, error: String(error) }),
      );
    },
    message: {
      connect(callback) {
        receivers.push(callback);
      },
    },
  });
}

// The main window's pages as a test goes through them, each seen by `see(where)`: `over` opens
// something over a page and sees it, `closeDialog` closes the dialog on top, and `eachPage`
// opens the sidebar's entries in their order, sees each page, then runs its own steps.
export function mainWindowPages(page, see) {
  const over = async (open, shown, where) => {
    await page.locator(open).first().click();
    await page.locator(shown).first().waitFor();
    await see(where);
  };
  const closeDialog = async () => {
    await page.keyboard.press('Escape');
    await page.locator('[role="dialog"]').first().waitFor({ state: 'detached' });
  };
  const eachPage = async (states) => {
    const entries = page.locator('.sidebar nav button');
    for (const [index, entry] of Object.keys(states).entries()) {
      await entries.nth(index).click();
      await page.waitForFunction((value) => document.querySelector('.mainShell')?.getAttribute('data-page') === value, entry);
      await see(entry);
      await states[entry]();
    }
  };
  return { over, closeDialog, eachPage };
}
