// scripts/run as a new user takes it on a fresh machine, along the README's
// words: no display, no Wine prefix, no service address anywhere. It starts the
// local stand-ins and says how to sign in and dictate, with the terminal kept to
// its banner and velmora's warnings; the user presses "Sign in" on the stand-in
// login page velmora's window shows, goes through the onboarding a first start
// opens (a microphone take, the shortcut, the translation), starts notepad with
// the lines the banner prints and dictates a spoken sample into it, finding the
// stand-in's text at the caret. A second scripts/run hands over to the running
// velmora in one line, and its main window takes the keyboard; the banner's last
// line gives it back to notepad, and the next dictation lands there too.
// Ctrl+C ends velmora, and the stand-ins, the virtual display and Wine's server
// end with the script.
//
// The terminal is read as the run goes on: a warning velmora logs is there at once. The
// shortcut is pressed as a keyboard presses it, through the X server (XTEST), on the display
// scripts/run made, where no window manager moves the keyboard from one window to another.
//
// Every process the script starts inherits a mark in its environment, so
// "nothing left running" is read from /proc rather than from names.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

import { assertOverlayPlacementsWhole, connectPages, devToolsPort, waitForDevTools } from '../e2e/lib/velmora.mjs';
import { invoke, until } from '../e2e/lib/signed_in.mjs';
import { dictate, listen, startDriver, typedInto, velmoraLog } from './lib/wine_scene.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const SENTENCE = 'Seven quick voices write the morning letter.';
const STAND_IN_TEXT = 'Hello, Velmora.';
// What the environment may carry that would point the run elsewhere than a fresh machine's.
const NOT_FRESH = ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'WINEPREFIX', 'WINEDEBUG', 'VITE_TARN_URL', 'NIMBRA_LOGIN_PAGE_URL',
  'NIMBRA_SERVER_BASE_URL', 'VELMORA_LOG_SERVICE_URL', 'VELMORA_LOG_UPLOAD_URL', 'VELMORA_ATTRIBUTION_PRODUCTION_URL',
  'VELMORA_ATTRIBUTION_TEST_URL', 'VELMORA_ERROR_REPORT_DSN', 'VELMORA_AUDIO_SCRIPT_WAV', 'QTWEBENGINE_CHROMIUM_FLAGS'];

const user = mkdtempSync(join(tmpdir(), 'velmora-run-user-'));
after(() => {
  // The run's Wine prefix is in `user`; Debian's Wine leaves its server's folder, named in the
  // prefix, in TMPDIR (see scripts/with-wine).
  // The run removes it itself (the test says so); this is for a run that failed first.
  const server = wineServerFolder(join(user, '.wine'));
  if (server) rmSync(server, { recursive: true, force: true });
  rmSync(user, { recursive: true, force: true });
});

// Processes whose environment carries `mark`: what the run started and left.
function marked(mark) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(mark)) {
        found.push(`${name} ${readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' ').trim()}`);
      }
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

// `promise`'s value, or `fallback` once `ms` have passed (the timer never outlives the wait).
async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve(fallback), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// The onboarding's footer button: its text and whether it can be pressed.
const footer = (main) => main.evaluate(() => {
  const button = document.querySelector('.onboardingFooter .primaryButton');
  return button ? [button.textContent.trim(), button.disabled] : null;
});

// A first start's onboarding, as the user takes it in the main window: the microphone step
// holds until a take has been recorded, then the shortcut and the translation steps.
async function onboarding(main) {
  await main.locator('.firstRunOnboarding[data-step="permissions"]').waitFor({ timeout: 60_000 });
  assert.deepEqual(await footer(main), ['试音后继续', true]);
  await main.click('.micTestRecord');
  await main.locator('.micTest[data-phase="recording"] .micTestTime:has-text("0:01")').waitFor({ timeout: 30_000 });
  await main.click('.micTestRecord');
  await main.locator('.micTestPlay').waitFor({ timeout: 30_000 });
  assert.deepEqual(await footer(main), ['继续', false]);
  await main.click('.onboardingFooter .primaryButton');
  await main.locator('.firstRunOnboarding[data-step="shortcut"]').waitFor({ timeout: 30_000 });
  await main.click('.onboardingFooter .primaryButton');
  await main.locator('.firstRunOnboarding[data-step="translation"]').waitFor({ timeout: 30_000 });
  // The target language comes from the stand-in's list.
  await main.locator('.firstRunOnboarding[data-step="translation"] :text("英语")').first().waitFor({ timeout: 30_000 });
  assert.deepEqual(await footer(main), ['完成', false]);
  await main.click('.onboardingFooter .primaryButton');
  await main.locator('.mainShell').waitFor({ timeout: 30_000 });
}

// Right Alt pressed and released through the X server, as the keyboard sends it: to the window
// that has the keyboard on the display, as every key the user types. By its key code (108, the
// right Alt of a PC keyboard), as a keyboard sends it: pressed by its name (Alt_R), xdotool's
// press did not reach the input helper as right Alt.
async function pressRightAlt() {
  const pressed = spawnSync('xdotool', ['key', '108'], { env: process.env, encoding: 'utf8' });
  assert.equal(pressed.status, 0, pressed.stderr);
}

// The name of the window that has the X keyboard focus on the run's display.
function focusedWindowName() {
  const asked = spawnSync('xdotool', ['getwindowfocus', 'getwindowname'], { env: process.env, encoding: 'utf8' });
  return asked.status === 0 ? asked.stdout.trim() : `none (${asked.stderr.trim()})`;
}

// Wine's server folder for the prefix, which Debian's Wine keeps in TMPDIR (see scripts/with-wine).
function wineServerFolder(prefix) {
  try {
    const name = readFileSync(join(prefix, 'wineserver'), 'latin1').trim();
    return /^wine-[A-Za-z0-9]{6}$/.test(name) ? join(tmpdir(), name) : '';
  } catch {
    return '';  // no server was started, or it kept its socket elsewhere
  }
}

const listening = (port) => new Promise((resolve) => {
  const socket = connect(port, '127.0.0.1');
  socket.on('connect', () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

test('a fresh start through scripts/run: sign in on the stand-in page, the onboarding, a sample dictated into notepad, a second run taking the keyboard into the main window, the printed line giving it back, a second sample dictated, Ctrl+C, nothing left', { timeout: 400_000 }, async () => {
  const mark = `VELMORA_RUN_TEST_MARK=${randomUUID()}`;
  const runtime = join(user, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const port = await devToolsPort();
  const env = { ...process.env, HOME: user, XDG_RUNTIME_DIR: runtime, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  for (const name of NOT_FRESH) delete env[name];
  env[mark.split('=')[0]] = mark.split('=')[1];

  // Its own process group, as a terminal's foreground job: Ctrl+C reaches all of it.
  const run = spawn(join(ROOT, 'scripts/run'), [`--sample=${SENTENCE}`], { cwd: ROOT, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  run.stdout.on('data', (chunk) => (output += chunk));
  run.stderr.on('data', (chunk) => (output += chunk));
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let app = null;
  let notepad = null;
  let driver = null;
  const tail = () => output.slice(-6000);
  try {
    // The build is there already; a fresh Wine prefix is most of the wait.
    await until(() => output.includes('Ctrl+C ends velmora') || run.exitCode !== null, 'the run to say how to use it', 300_000);
    assert.equal(run.exitCode, null, tail());
    const told = (pattern) => {
      const match = pattern.exec(output);
      assert.ok(match, `the run did not say ${pattern}\n${tail()}`);
      return match;
    };
    told(/runs against local stand-ins on 127\.0\.0\.1/);
    told(/does not recognise speech: every dictation comes back as its own\s+text, "Hello, Velmora\."/);
    told(/press its "Sign in" \(the\s+stand-in account "user-1"/);
    const [, variables, display, xauthority, prefix, wineDebug, wineTmp, notepadLines] =
      told(/\n {7}(export DISPLAY=(:\d+) XAUTHORITY=(\S+) WINEPREFIX=(\S+) WINEDEBUG=(\S+) TMPDIR=(\S+))\n {7}(wine notepad &\n {7}xdotool .*)\n/);
    assert.equal(prefix, join(user, '.wine'));
    // Wine's server folder is under TMPDIR: a shell with another one would start a second server.
    assert.equal(wineTmp, tmpdir());
    const [, speech] = told(/error collector (http:\/\/127\.0\.0\.1:\d+)/);
    const [, home] = told(/velmora's files for this run: (\S+) \(removed when it ends\); its log:/);
    const [, logFile] = told(/its log:\s+(\S+velmora\.log)/);
    assert.equal(logFile, join(home, 'data', 'com.velmora', 'logs', 'velmora.log'));
    const standInPorts = [...output.matchAll(/https?:\/\/127\.0\.0\.1:(\d+)/g)].map((m) => Number(m[1]));

    await waitForDevTools(port, run, 60_000, () => output);
    app = await connectPages(port);
    const scene = {
      ...app,
      app,
      home: { root: home, env: { XDG_DATA_HOME: join(home, 'data') } },
      speechState: async () => (await fetch(`${speech}/speech-control/state`)).json(),
    };
    scene.main = await app.page((url) => url === 'velmora://localhost/index.html');
    // The window shows the stand-in login page by itself; the user presses its "Sign in".
    const loginPage = await app.page((url) => url.startsWith('https://127.0.0.1:') && url.includes('/login/'));
    await loginPage.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100, timeout: 30_000 });
    await loginPage.evaluate(() => document.getElementById('sign-in').click());
    const login = await until(async () => {
      const state = await invoke(scene.main, 'get_login_state');
      return state.ok && state.value.loggedIn ? state.value : null;
    }, 'a verified login', 30_000);
    assert.equal(login.userId, 'user-1');
    await onboarding(scene.main);

    // A warning velmora logs while it is idle reaches the terminal at once, not once more output
    // has filled some buffer: the record is written when the call returns.
    const warned = output.length;
    const written = await invoke(scene.main, 'write_diagnostic_log', {
      entry: { level: 'warn', scope: 'run-test', phase: 'terminal', payload: {} },
    });
    assert.ok(written.ok, JSON.stringify(written));
    assert.match(velmoraLog(scene), /\[WARN\]\[userId=[^\]\n]*\][^\n]*\[renderer\]\[run-test\] phase=terminal/);
    await until(() => output.includes('[renderer][run-test] phase=terminal', warned), 'the warning on the terminal', 3_000);

    // The user's notepad and hands, on velmora's display and Wine: notepad started by the lines
    // the run printed, which give it the keyboard (the display has no window manager).
    Object.assign(process.env, { DISPLAY: display, XAUTHORITY: xauthority, WINEPREFIX: prefix, WINEDEBUG: wineDebug, TMPDIR: wineTmp });
    driver = startDriver();
    const giveNotepadTheKeyboard = notepadLines.split('\n').at(-1);
    // The lines end once notepad has the keyboard; notepad goes on in their process group.
    const lines = spawn('bash', ['-c', `${variables}\n${notepadLines}`], { detached: true, stdio: 'ignore', env: process.env });
    notepad = {
      stop: async () => {
        try {
          process.kill(-lines.pid, 'SIGKILL');
        } catch {
          // gone
        }
      },
    };
    const linesEnded = await within(new Promise((resolve) => lines.on('exit', (code) => resolve({ code }))), 90_000, { code: 'still running after 90 s' });
    assert.equal(linesEnded.code, 0, 'the lines for notepad did not end well');
    const front = await driver.ask('front Notepad', 90_000);
    assert.match(front, /^front \d+ \d+$/, front);
    const [, notepadWindow, edit] = front.split(' ');
    assert.equal(focusedWindowName(), 'Untitled - Notepad');
    // The signed-in bindings have reached travik once it reports its state reset for them.
    await until(() => {
      const log = velmoraLog(scene);
      const synced = log.lastIndexOf('[hotkey] bindings synced loggedIn=true onboardingActive=false');
      return synced >= 0 && log.indexOf('native state reset reason=shortcuts-updated', synced) > synced;
    }, 'travik to take the signed-in shortcuts', 90_000);
    await listen(scene);
    const ws = { scene, driver };
    const { ended: dictation } = await dictate(ws, 16000, { press: pressRightAlt });
    assert.equal(dictation.name, 'dictation:completed', JSON.stringify(dictation));
    assert.equal(await typedInto(ws, edit, ''), STAND_IN_TEXT);

    // A second scripts/run while this one runs: one line, and the running velmora shows its
    // window, which takes the keyboard from notepad.
    const again = spawn(join(ROOT, 'scripts/run'), [], { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let againOutput = '';
    again.stdout.on('data', (chunk) => (againOutput += chunk));
    again.stderr.on('data', (chunk) => (againOutput += chunk));
    const againEnded = await within(new Promise((resolve) => again.on('exit', (code) => resolve({ code }))), 120_000, { code: 'still running after 120 s' });
    assert.equal(againEnded.code, 0, againOutput);
    const againLines = againOutput.split('\n').filter((line) => line !== '');
    assert.deepEqual(againLines, ['run: velmora is already running; its main window is shown again (it keeps its own services, display and microphone)'], againOutput);
    assert.doesNotMatch(againOutput, /stand-ins|127\.0\.0\.1/);
    await until(() => velmoraLog(scene).includes('phase=second-instance'), 'the running velmora to take the second start', 30_000);
    await until(() => focusedWindowName() === 'OrvaneVelmora' || null, 'the main window to take the keyboard', 10_000)
      .catch((error) => assert.fail(`${error.message}: the keyboard is with "${focusedWindowName()}"`));

    // The banner's last line again gives the keyboard back, and Wine's foreground with it: the
    // next dictation lands in notepad.
    const back = spawnSync('bash', ['-c', `${variables}\n${giveNotepadTheKeyboard}`], { env: process.env, encoding: 'utf8', timeout: 90_000 });
    assert.equal(back.status, 0, `${back.stdout}${back.stderr}`);
    assert.equal(focusedWindowName(), 'Untitled - Notepad');
    assert.equal(await driver.ask('foreground'), `foreground ${notepadWindow}`);
    const { ended: next } = await dictate(ws, 16000, { press: pressRightAlt });
    assert.equal(next.name, 'dictation:completed', JSON.stringify(next));
    assert.equal(await typedInto(ws, edit, STAND_IN_TEXT), STAND_IN_TEXT + STAND_IN_TEXT);
    assertOverlayPlacementsWhole(velmoraLog(scene));

    // The terminal stayed readable: the banner, then velmora's warnings and errors only (its
    // log has every line). One line for the missing crash-reporting SDK, in this platform's
    // words, as for the sound server; none of the sound libraries' own, no page object printed
    // as "[object Object]", no service route the stand-ins lack, no Wine hint.
    // Every line after the banner is one of velmora's records, Qt's own messages among them (no
    // "Cannot create platform OpenGL context" of Qt's, no blank line after one).
    const banner = 'what this script started, stop after it.\n\n';
    assert.ok(output.includes(banner), tail());
    // Less the engine's own note of the DevTools port this test asked for (a blank line, then
    // "DevTools listening on ..."), which a run without the port does not print.
    const afterBanner = output.slice(output.indexOf(banner) + banner.length)
      .replace(/^\nDevTools listening on ws:\/\/127\.0\.0\.1:\d+\/devtools\/browser\/[\w-]+\n/m, '').split('\n').slice(0, -1);
    const notVelmoras = afterBanner.filter((line) => !/^\[\d{4}-\d\d-\d\d [\d:]+\]\[[^\]]+\]\[(WARN|ERROR)\]\[userId=[^\]]*\] /.test(line));
    assert.deepEqual(notVelmoras, [], afterBanner.join('\n'));
    const crash = output.split('\n').filter((line) => line.includes('Sentry Native/Crashpad disabled: '));
    assert.equal(crash.length, 1, crash.join('\n'));
    assert.doesNotMatch(crash[0], /\.dll|\.exe/);
    assert.doesNotMatch(output, /^ALSA lib /m);
    assert.doesNotMatch(output, /\]\[(INFO|DEBUG|TRACE)\]\[userId=/);
    assert.match(velmoraLog(scene), /\]\[INFO\]\[userId=user-1\] /);
    assert.doesNotMatch(output, /\[object Object\]|COM initialization|USAGE_RESPONSE_INVALID|wine32|failed to refresh options/);
    // Nor the engine's notes on the pages' consoles ("js: ..."): its pages may play and capture;
    // nor its failures to reach a session bus as they play, which the run's own display has not.
    assert.doesNotMatch(output, /^js: |Failed to connect to the bus/m);
    assert.doesNotMatch(velmoraLog(scene), /USAGE_RESPONSE_INVALID|目标语言服务|目标语言接口/);

    await app.browser.close().catch(() => {});
    app = null;
    process.kill(-run.pid, 'SIGINT');
    const { code } = await within(ended, 60_000, { code: 'still running after 60 s' });
    assert.equal(code, 0, tail());
    assert.deepEqual(marked(mark), [], 'the run left these running');
    for (const standIn of standInPorts) assert.equal(await listening(standIn), false, `a stand-in still listens on ${standIn}`);
    assert.equal(existsSync(home), false, 'the run\'s home is still there');
    const server = wineServerFolder(prefix);
    assert.ok(server === '' || !existsSync(server), `Wine's server folder is still there: ${server}`);
  } finally {
    await app?.browser.close().catch(() => {});
    if (run.exitCode === null && run.signalCode === null) {
      try {
        process.kill(-run.pid, 'SIGINT');
      } catch {
        // gone
      }
      const gone = await within(ended.then(() => true), 30_000, false);
      if (!gone) {
        try {
          process.kill(-run.pid, 'SIGKILL');
        } catch {
          // gone
        }
      }
    }
    await notepad?.stop();
    await driver?.stop();
    // A failed run must not leave its programs to the next test.
    for (const line of marked(mark)) {
      try {
        process.kill(Number(line.split(' ')[0]), 'SIGKILL');
      } catch {
        // gone
      }
    }
  }
});
