// scripts/run as a new user takes it on a fresh machine: no display, no Wine
// prefix, no service address anywhere. It starts the local stand-ins and says
// how to sign in and dictate; the user signs in on the stand-in login page,
// dictates a spoken sample into Wine's notepad and finds the stand-in's text at
// the caret; Ctrl+C ends velmora, and the stand-ins, the virtual display and
// Wine's server end with the script.
//
// Every process the script starts inherits a mark in its environment, so
// "nothing left running" is read from /proc rather than from names.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

import { connectPages, freePort, waitForDevTools } from '../e2e/lib/velmora.mjs';
import { signIn, until } from '../e2e/lib/signed_in.mjs';
import { dictate, listen, readyForShortcuts, startDriver, startWine, typedInto } from './lib/wine_scene.mjs';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const SENTENCE = 'Seven quick voices write the morning letter.';
const STAND_IN_TEXT = 'Hello, Velmora.';
// What the environment may carry that would point the run elsewhere than a fresh machine's.
const NOT_FRESH = ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'WINEPREFIX', 'WINEDEBUG', 'VITE_TARN_URL', 'NIMBRA_LOGIN_PAGE_URL',
  'NIMBRA_SERVER_BASE_URL', 'VELMORA_LOG_SERVICE_URL', 'VELMORA_LOG_UPLOAD_URL', 'VELMORA_ATTRIBUTION_PRODUCTION_URL',
  'VELMORA_ATTRIBUTION_TEST_URL', 'VELMORA_ERROR_REPORT_DSN', 'VELMORA_AUDIO_SCRIPT_WAV', 'QTWEBENGINE_CHROMIUM_FLAGS'];

const user = mkdtempSync(join(tmpdir(), 'velmora-run-user-'));
after(() => {
  // The run's Wine prefix is in `user`; Debian's Wine leaves its server's folder, named in the
  // prefix, in TMPDIR (see scripts/with-wine).
  let server = '';
  try {
    server = readFileSync(join(user, '.wine', 'wineserver'), 'latin1').trim();
  } catch {
    // no server was started, or it kept its socket elsewhere
  }
  if (/^wine-[A-Za-z0-9]{6}$/.test(server)) rmSync(join(tmpdir(), server), { recursive: true, force: true });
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

const listening = (port) => new Promise((resolve) => {
  const socket = connect(port, '127.0.0.1');
  socket.on('connect', () => { socket.destroy(); resolve(true); });
  socket.on('error', () => resolve(false));
});

test('a fresh start through scripts/run: sign in on the stand-in page, dictate a sample into notepad, Ctrl+C, nothing left', { timeout: 400_000 }, async () => {
  const mark = `VELMORA_RUN_TEST_MARK=${randomUUID()}`;
  const runtime = join(user, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const port = await freePort();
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
    const [, display, xauthority, prefix] = told(/DISPLAY=(:\d+) XAUTHORITY=(\S+) WINEPREFIX=(\S+) wine notepad &/);
    assert.equal(prefix, join(user, '.wine'));
    const [, speech] = told(/error collector (http:\/\/127\.0\.0\.1:\d+)/);
    const [, home] = told(/velmora's files for this run: (\S+) \(removed when it ends\)/);
    const standInPorts = [...output.matchAll(/https?:\/\/127\.0\.0\.1:(\d+)/g)].map((m) => Number(m[1]));

    await waitForDevTools(port, run, 60_000);
    app = await connectPages(port);
    const scene = {
      ...app,
      app,
      home: { root: home, env: { XDG_DATA_HOME: join(home, 'data') } },
      speechState: async () => (await fetch(`${speech}/speech-control/state`)).json(),
    };
    const login = await signIn(app);
    assert.equal(login.userId, 'user-1');
    scene.main = await app.page((url) => url === 'velmora://localhost/index.html');
    await readyForShortcuts(scene, 0);

    // The user's notepad and hands, on velmora's display and Wine.
    Object.assign(process.env, { DISPLAY: display, XAUTHORITY: xauthority, WINEPREFIX: prefix, WINEDEBUG: '-all' });
    driver = startDriver();
    notepad = startWine('notepad.exe');
    const front = await driver.ask('front Notepad', 90_000);
    assert.match(front, /^front \d+ \d+$/, front);
    const [, , edit] = front.split(' ');
    await listen(scene);
    const ws = { scene, driver };
    const { ended: dictation } = await dictate(ws, 16000);
    assert.equal(dictation.name, 'dictation:completed', JSON.stringify(dictation));
    assert.equal(await typedInto(ws, edit, ''), STAND_IN_TEXT);

    // The terminal stayed readable: one line for the missing crash-reporting SDK, in this
    // platform's words, and none of the sound libraries' own.
    const crash = output.split('\n').filter((line) => line.includes('Sentry Native/Crashpad disabled: '));
    assert.equal(crash.length, 1, crash.join('\n'));
    assert.doesNotMatch(crash[0], /\.dll|\.exe/);
    assert.doesNotMatch(output, /^ALSA lib /m);

    await app.browser.close().catch(() => {});
    app = null;
    process.kill(-run.pid, 'SIGINT');
    const { code } = await within(ended, 60_000, { code: 'still running after 60 s' });
    assert.equal(code, 0, tail());
    assert.deepEqual(marked(mark), [], 'the run left these running');
    for (const standIn of standInPorts) assert.equal(await listening(standIn), false, `a stand-in still listens on ${standIn}`);
    assert.equal(existsSync(home), false, 'the run\'s home is still there');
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
