// One dictation as a user makes it in a Windows editor: velmora signed in
// (the native build, under an X server of its own), starting travik.exe and
// mirelle.exe itself through Wine as it does in production; Wine's notepad in
// front; the shortcut pressed with SendInput by a test program of ours, which
// also puts the user's own clipboard content there first and reads notepad
// back. Run by the mingw tree under scripts/with-wine (its prefix, its
// display, its desktop pin).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createInterface } from 'node:readline';

import { call, placeProgram } from '../e2e/lib/velmora.mjs';
import { sceneMissing, speak, startSignedIn, until } from '../e2e/lib/signed_in.mjs';

const RIGHT_ALT = 165;
const CF_BITMAP = 2;
const CF_UNICODETEXT = 13;
const RESULT = 'Hello, Velmora.';
const SILENCE_SECONDS = 2;
// What the user is told when the text has nowhere to go (the record keeps it).
const NO_TARGET_NOTICE = '当前没有可用的目标输入窗口，结果已保留，可点击复制。';
const BEFORE_CARET = 'Dear Ann, ';
const AFTER_CARET = ' Yours, Bo';

function missing() {
  for (const name of ['VELMORA_BIN', 'VELMORA_TRAVIK_EXE', 'VELMORA_MIRELLE_EXE', 'VELMORA_WIN32_HOST_EXE', 'VELMORA_SCENE_DRIVER_EXE', 'VELMORA_WORKER_TARGET_EXE']) {
    if (!process.env[name] || !existsSync(process.env[name])) return `${name} does not name a built program`;
  }
  if (!process.env.WINEPREFIX || !process.env.DISPLAY) return 'not under scripts/with-wine';
  return sceneMissing();
}

const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

// A Wine program of the run, started through the wine loader (whose process id is the
// program's), ended by that id.
function startWine(program, args = [], stdio = 'ignore') {
  const child = spawn('wine', [program, ...args], { stdio, detached: true, env: process.env });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(child.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await exited;
    },
  };
}

// The driver program: one request, its answer (or the block up to "end").
function startDriver() {
  const wine = startWine(process.env.VELMORA_SCENE_DRIVER_EXE, [], ['pipe', 'pipe', 'ignore']);
  const lines = [];
  let wake = () => {};
  createInterface({ input: wine.child.stdout }).on('line', (line) => {
    lines.push(line.replace(/\r$/, ''));
    wake();
  });
  const nextLine = async (timeoutMs) => {
    const deadline = Date.now() + timeoutMs;
    while (lines.length === 0) {
      if (Date.now() > deadline) throw new Error('the scene driver did not answer');
      if (wine.child.exitCode !== null) throw new Error(`the scene driver ended with ${wine.child.exitCode}`);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 200);
      });
    }
    return lines.shift();
  };
  return {
    wine,
    async ask(request, timeoutMs = 60_000) {
      wine.child.stdin.write(`${request}\n`);
      return nextLine(timeoutMs);
    },
    async clipboard() {
      wine.child.stdin.write('clipboard\n');
      const formats = new Map();
      for (let line = await nextLine(60_000); line !== 'end'; line = await nextLine(60_000)) {
        const [, format, hex = ''] = line.split(' ');
        formats.set(Number(format), hex);
      }
      return formats;
    },
    // Sets the control's text with the caret at `caret` (in UTF-16 units).
    async edit(window, caret, text) {
      const hex = [...Array(text.length).keys()].map((i) => text.charCodeAt(i).toString(16).padStart(4, '0')).join('');
      return this.ask(`edit ${window} ${caret} ${hex}`);
    },
    async text(window) {
      const answer = await this.ask(`text ${window}`);
      const hex = answer.slice('text '.length);
      let text = '';
      for (let i = 0; i + 4 <= hex.length; i += 4) text += String.fromCharCode(parseInt(hex.slice(i, i + 4), 16));
      return text;
    },
    async stop() {
      wine.child.stdin.end();
      await wine.stop();
    },
  };
}

// Programs velmora started from `folder` that are still running (ps lists Wine programs by
// their Windows path's file name and their command line).
function programsFrom(folder) {
  const listed = spawnSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' }).stdout.split('\n');
  return listed
    .map((line) => line.trim())
    .filter((line) => line.includes(folder))
    .map((line) => ({ pid: Number(line.split(/\s+/)[0]), args: line }));
}

describe('a dictation into notepad under Wine', { skip: missing() || spoken.missing || false }, () => {
  let folder;
  let driver;
  let notepad;
  let scene;
  let heardEnough;
  let window;
  let edit;
  let userClipboard;
  const leftOver = [];

  before(async () => {
    const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(offline.status, 0, offline.stderr);
    heardEnough = Buffer.from(offline.stdout.trim(), 'base64').length / 2 - (SILENCE_SECONDS - 0.5) * 16000;

    // velmora finds the helpers beside its program file, as an installation has them.
    folder = mkdtempSync(join(tmpdir(), 'velmora-wine-scene-'));
    const program = placeProgram(folder);
    copyFileSync(join(dirname(process.env.VELMORA_BIN), 'vendor.dat'), join(folder, 'vendor.dat'));
    for (const name of ['VELMORA_TRAVIK_EXE', 'VELMORA_MIRELLE_EXE', 'VELMORA_WIN32_HOST_EXE']) {
      copyFileSync(process.env[name], join(folder, process.env[name].split('/').pop()));
    }
    // velmora runs under an X server of its own: its windows are not Win32 windows and must
    // not take Wine's foreground from notepad. The Wine programs it starts run on the Wine
    // display, as every other Wine program of the scene.
    const wine = join(folder, 'wine-bin');
    spawnSync('mkdir', ['-p', wine]);
    for (const [name, body] of [['wine', `DISPLAY='${process.env.DISPLAY}' exec wine "$@"`], ['wineserver', 'exec wineserver "$@"']]) {
      writeFileSync(join(wine, name), `#!/bin/sh\n${body}\n`);
      chmodSync(join(wine, name), 0o755);
    }

    driver = startDriver();
    assert.equal(await driver.ask('seed'), 'seeded');
    userClipboard = await driver.clipboard();

    scene = await startSignedIn({ wav: spoken.wav, binary: program, display: '', env: { VELMORA_WINE_COMMAND: join(wine, 'wine') } });
    // The user puts velmora's window away and writes in notepad (on velmora's own display its
    // window would otherwise keep the focus, and velmora would take itself for the target).
    const closed = await call(scene.main, 'plugin:window|close', {});
    assert.ok(closed.ok, JSON.stringify(closed));
    // The signed-in bindings have reached travik's hook once it reports its state reset for them.
    await until(() => {
      const log = velmoraLog(scene);
      const synced = log.lastIndexOf('[hotkey] bindings synced loggedIn=true');
      return synced >= 0 && log.indexOf('native state reset reason=shortcuts-updated', synced) > synced;
    }, 'travik to take the signed-in shortcuts', 90_000);

    notepad = startWine('notepad.exe');
    const front = await driver.ask('front Notepad', 90_000);
    assert.match(front, /^front \d+ \d+$/, front);
    [, window, edit] = front.split(' ');
    assert.notEqual(edit, '0', 'notepad has no edit control');
    // The user's letter so far, the caret between its two parts.
    assert.equal(await driver.edit(edit, BEFORE_CARET.length, BEFORE_CARET + AFTER_CARET), 'edited');
    await listen(scene);
  });

  after(async () => {
    await scene?.stop();
    // What velmora started must have ended with it; anything left is ended here, and counts.
    if (folder) {
      for (const { pid, args } of programsFrom(folder)) {
        leftOver.push(args);
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // ended meanwhile
        }
      }
    }
    await notepad?.stop();
    await driver?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
    assert.deepEqual(leftOver, [], 'velmora left its Wine programs running');
  });

  beforeEach(async () => {
    await scene.speech.reset();
    await clearHistory(scene);
    assert.equal(await driver.ask('seed'), 'seeded');
  });

  test('press, speak, press again: the text lands in notepad once, the clipboard is the user\'s again, one record', async () => {
    assert.equal(await driver.ask(`front Notepad`), `front ${window} ${edit}`);
    const { start } = await dictate(scene, driver, heardEnough, async () => {
      assert.equal(await driver.ask('foreground'), `foreground ${window}`, 'notepad lost the foreground during the recording');
    });
    assert.equal(start.source, 'hotkey', JSON.stringify(start));
    assert.equal(start.mode, 'dictate', JSON.stringify(start));
    const letter = BEFORE_CARET + AFTER_CARET;
    const typed = await until(async () => {
      const text = await driver.text(edit);
      return text !== letter ? text : null;
    }, 'the text in notepad', 30_000);
    assert.equal(typed, BEFORE_CARET + RESULT + AFTER_CARET);

    // The user's formats come back once the transaction ends.
    // (Private-range data cannot be kept by anyone but its owner; the worker says so and drops it.)
    const userFormats = [...userClipboard.keys()].filter((format) => userClipboard.get(format) !== '');
    for (const seeded of [CF_UNICODETEXT, CF_BITMAP]) assert.ok(userFormats.includes(seeded), `format ${seeded} was not seeded`);
    assert.equal(userFormats.filter((format) => format >= 0xc000).length, 2, 'HTML and the registered format were not seeded');
    let now;
    await until(async () => {
      now = await driver.clipboard();
      return userFormats.every((format) => now.get(format) === userClipboard.get(format));
    }, 'the user\'s clipboard to come back', 30_000).catch(() => {});
    for (const format of userFormats) {
      assert.equal(now.get(format), userClipboard.get(format), `clipboard format ${format}`);
    }
    // Nothing else was typed meanwhile.
    assert.equal(await driver.text(edit), BEFORE_CARET + RESULT + AFTER_CARET);

    const records = await historyOf(scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].result, RESULT);
    assert.equal(records[0].applicationId, 'notepad.exe');
  });

  // Slow editors read the clipboard a while after the paste chord: whenever they read, they get
  // the dictated text, never the user's older content.
  for (const delayMs of [500, 2200]) {
    test(`an editor that reads ${delayMs} ms after the chord pastes the dictated text`, async () => {
      const editor = startWine(process.env.VELMORA_WORKER_TARGET_EXE, ['target', `after-${delayMs}`], ['pipe', 'pipe', 'ignore']);
      try {
        const output = lineReader(editor.child.stdout);
        const hwnd = await output.next((line) => line.startsWith('hwnd '), 60_000);
        assert.equal(await driver.ask('foreground'), `foreground ${hwnd.slice(5)}`);
        await dictate(scene, driver, heardEnough);
        const read = await output.next((line) => line.startsWith('read'), 30_000);
        assert.equal(read, `read 13 ${utf16leHex(RESULT + '\0')}`);
        // The worker's own verdict decides what the clipboard holds after it: the user's content
        // back once it saw the read, the dictated text kept for a paste it did not see.
        const complete = await until(() => workerCompletion(scene), 'the worker\'s completion', 30_000);
        const text = (await driver.clipboard()).get(CF_UNICODETEXT);
        if (complete.restored) {
          assert.equal(text, userClipboard.get(CF_UNICODETEXT), JSON.stringify(complete));
        } else {
          assert.equal(text, utf16leHex(RESULT + '\0'), JSON.stringify(complete));
        }
        const records = await historyOf(scene);
        assert.equal(records.length, 1, JSON.stringify(records));
        assert.equal(records[0].applicationId, 'worker_test_target.exe');
      } finally {
        editor.child.stdin.end();
        await editor.stop();
      }
    });
  }

  // Last: notepad is gone afterwards.
  test('notepad closed before the stop: the user is told the text is kept, the clipboard is untouched, the record holds it', async () => {
    assert.equal(await driver.ask(`front Notepad`), `front ${window} ${edit}`);
    const { ended } = await dictate(scene, driver, heardEnough, async () => {
      await notepad.stop();
    });
    assert.equal(ended.name, 'dictation:completed', JSON.stringify(ended));
    const records = await historyOf(scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].result, RESULT);
    const notices = await until(async () => {
      const told = (await heard(scene.main)).filter((e) => e.name === 'app:notice').map((e) => e.payload);
      return told.length > 0 ? told : null;
    }, 'the notice', 30_000);
    assert.deepEqual(notices, [NO_TARGET_NOTICE]);
    const now = await driver.clipboard();
    for (const [format, bytes] of userClipboard) assert.equal(now.get(format), bytes, `clipboard format ${format}`);
  });
});

// One dictation with the shortcut, pressed and released to start and again to stop once the
// service has heard the sentence (`whileRecording` runs in between); answers once it has completed
// or failed.
async function dictate(scene, driver, heardEnough, whileRecording = async () => {}) {
  await scene.recorder.evaluate(() => window.__heard.splice(0));
  await scene.main.evaluate(() => window.__heard.splice(0));
  assert.equal(await driver.ask(`keys ${RIGHT_ALT}d ${RIGHT_ALT}u`), 'sent 2');
  const start = await until(async () => (await heard(scene.recorder)).find((e) => e.name === 'recorder:start')?.payload,
    'recorder:start on the recorder page', 30_000);
  // The capture runs: the service hears the microphone, the whole sentence and some quiet.
  await until(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= heardEnough),
    'the service to hear the sentence', 60_000);
  await whileRecording();
  assert.equal(await driver.ask(`keys ${RIGHT_ALT}d ${RIGHT_ALT}u`), 'sent 2');
  const ended = await until(async () => (await heard(scene.main)).find((e) =>
    (e.name === 'dictation:completed' && e.payload.input.traceId === start.traceId) || e.name === 'dictation:failed'),
  'the dictation to end', 60_000);
  return { start, ended };
}

// The history once the dictation's record is stored.
async function historyOf(scene) {
  const login = (await call(scene.main, 'get_login_state', {})).value;
  return until(async () => {
    const page = await call(scene.main, 'list_history_page', { query: {}, expectedLogin: login });
    assert.ok(page.ok, JSON.stringify(page));
    return page.value.items.length > 0 ? page.value.items : null;
  }, 'the stored record', 30_000);
}

async function clearHistory(scene) {
  const login = (await call(scene.main, 'get_login_state', {})).value;
  const cleared = await call(scene.main, 'clear_history', { expectedLogin: login });
  assert.ok(cleared.ok, JSON.stringify(cleared));
}

// The clipboard worker's last completion in velmora's log, once there is one after the last
// dictation's paste route was chosen.
function workerCompletion(scene) {
  const log = velmoraLog(scene);
  const route = log.lastIndexOf('phase=route-selected');
  if (route < 0) return null;
  const line = log.slice(route).split('\n').find((l) => l.includes('[mirelle]') && l.includes('"event":"complete"'));
  return line ? JSON.parse(line.slice(line.indexOf('{'))) : null;
}

function utf16leHex(text) {
  return Buffer.from(text, 'utf16le').toString('hex');
}

// Lines of a program's output, waited for by a condition.
function lineReader(stream) {
  const lines = [];
  createInterface({ input: stream }).on('line', (line) => lines.push(line.replace(/\r$/, '')));
  return {
    async next(matches, timeoutMs) {
      return until(() => {
        const index = lines.findIndex(matches);
        return index < 0 ? null : lines.splice(0, index + 1).at(-1);
      }, 'a line of the program', timeoutMs);
    },
  };
}

function velmoraLog(scene) {
  const file = join(scene.home.env.XDG_DATA_HOME, 'com.velmora', 'logs', 'velmora.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// The recorder and main pages' events of the scene, kept in order.
async function listen(scene) {
  scene.recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
  const names = { [scene.recorder.url()]: ['recorder:start', 'recorder:stop'], [scene.main.url()]: ['dictation:completed', 'dictation:failed', 'history:changed', 'app:notice'] };
  for (const page of [scene.recorder, scene.main]) {
    await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100, timeout: 30_000 });
    await page.evaluate(async (list) => {
      window.__heard = [];
      for (const name of list) await window.__velmora.listen(name, (event) => window.__heard.push({ name, payload: event.payload }));
    }, names[page.url()]);
  }
}

const heard = (page) => page.evaluate(() => window.__heard);
