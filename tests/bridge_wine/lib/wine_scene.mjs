// The Wine dictation scene, for its test and its benchmark: velmora signed in
// (the native build, under an X server of its own), starting travik.exe and
// mirelle.exe itself through Wine as it does in production; Wine's notepad in
// front; and the scene driver (scene_driver.cpp), a Wine program of ours that
// is the user's hands and eyes: it seeds and reads the clipboard, presses keys
// with SendInput and reads notepad back. Runs under scripts/with-wine (its
// prefix, its display, its desktop pin).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { call, placeProgram } from '../../e2e/lib/velmora.mjs';
import { sceneMissing, startSignedIn, until } from '../../e2e/lib/signed_in.mjs';

export { call, until };

export const RIGHT_ALT = 165;
const PROGRAMS = ['VELMORA_TRAVIK_EXE', 'VELMORA_MIRELLE_EXE', 'VELMORA_WIN32_HOST_EXE'];

// Why the scene cannot run here, or ''.
export function wineSceneMissing(extra = []) {
  for (const name of ['VELMORA_BIN', 'VELMORA_SCENE_DRIVER_EXE', ...PROGRAMS, ...extra]) {
    if (!process.env[name] || !existsSync(process.env[name])) return `${name} does not name a built program`;
  }
  if (!process.env.WINEPREFIX || !process.env.DISPLAY) return 'not under scripts/with-wine';
  return sceneMissing();
}

// A Wine program of the run, started through the wine loader (whose process id is the
// program's), ended by that id.
export function startWine(program, args = [], stdio = 'ignore') {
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

// Lines of a program's output, waited for by a condition.
export function lineReader(stream) {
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

export const utf16leHex = (text) => Buffer.from(text, 'utf16le').toString('hex');
// The driver's form: each UTF-16 unit as four hex digits, high first.
const unitsHex = (text) => [...Array(text.length).keys()].map((i) => text.charCodeAt(i).toString(16).padStart(4, '0')).join('');
const fromUnitsHex = (hex) => String.fromCharCode(...(hex.match(/.{4}/g) ?? []).map((unit) => parseInt(unit, 16)));

// The scene driver: one request, its answer (or the block up to "end").
export function startDriver() {
  const wine = startWine(process.env.VELMORA_SCENE_DRIVER_EXE, [], ['pipe', 'pipe', 'ignore']);
  const output = lineReader(wine.child.stdout);
  const next = () => output.next(() => true, 60_000);
  return {
    async ask(request, timeoutMs = 60_000) {
      wine.child.stdin.write(`${request}\n`);
      return output.next(() => true, timeoutMs);
    },
    // Format id → the bytes as hex ('' for a handle format, which cannot be read as bytes).
    async clipboard() {
      wine.child.stdin.write('clipboard\n');
      const formats = new Map();
      for (let line = await next(); line !== 'end'; line = await next()) {
        const [, format, hex = ''] = line.split(' ');
        formats.set(Number(format), hex);
      }
      return formats;
    },
    // Sets the control's text with the caret at `caret` (in UTF-16 units).
    edit(window, caret, text) {
      return this.ask(`edit ${window} ${caret} ${unitsHex(text)}`);
    },
    async text(window) {
      return fromUnitsHex((await this.ask(`text ${window}`)).slice('text '.length));
    },
    // Sends `keys`, then waits for the control's text to change: the new text and the
    // milliseconds from the keys to the change, by the Wine side's own clock; and by the wall
    // clock (Date.now()'s), when the change was seen and when the clipboard first changed
    // after the keys (0 if it did not).
    async keysUntilText(window, keys, timeoutMs = 60_000) {
      const answer = await this.ask(`keys-until-text ${window} ${timeoutMs} ${keys}`, timeoutMs + 30_000);
      const [word, ms, hex = '', seenAt, clipboardAt] = answer.split(' ');
      assert.equal(word, 'changed', answer);
      return { text: fromUnitsHex(hex), ms: Number(ms), seenAt: Number(seenAt), clipboardAt: Number(clipboardAt) };
    },
    async stop() {
      wine.child.stdin.end();
      await wine.stop();
    },
  };
}

// Programs still running from `folder` (ps lists a Wine program by its command line).
function programsFrom(folder) {
  return spawnSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' })
    .stdout.split('\n')
    .map((line) => line.trim())
    .filter((line) => line.includes(folder))
    .map((line) => ({ pid: Number(line.split(/\s+/)[0]), args: line }));
}

export function velmoraLog(scene) {
  const file = join(scene.home.env.XDG_DATA_HOME, 'com.velmora', 'logs', 'velmora.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// The recorder and main pages' events of the scene, kept in order.
export async function listen(scene) {
  scene.recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
  const lists = [
    [scene.recorder, ['recorder:start', 'recorder:stop', 'native-audio:frame']],
    [scene.main, ['dictation:completed', 'dictation:failed', 'history:changed', 'app:notice']],
  ];
  for (const [page, names] of lists) {
    await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100, timeout: 30_000 });
    await page.evaluate(async (list) => {
      window.__heard = [];
      for (const name of list) {
        await window.__velmora.listen(name, (event) => window.__heard.push({ name, at: Date.now(), payload: name === 'native-audio:frame' ? null : event.payload }));
      }
    }, names);
  }
}

export const heard = (page) => page.evaluate(() => window.__heard);

// Starts the scene: velmora with the helpers beside it (as an installation has them), signed in,
// its window put away, travik holding the signed-in shortcuts; the driver; notepad in front with
// `letter` in it and the caret at `caret`. `beforeVelmora(driver)` runs first (the user's
// clipboard, say); `env` adds to velmora's environment, which the helpers inherit.
// `wineStarts` names a file where each Wine program velmora starts is noted as it is started,
// "<Unix time in seconds, to the microsecond> <program>" a line.
export async function startWineScene({ wav, letter = '', caret = 0, beforeVelmora = async () => {}, env = {}, wineStarts = '' }) {
  const folder = mkdtempSync(join(tmpdir(), 'velmora-wine-scene-'));
  const ws = { folder, driver: null, notepad: null, scene: null, window: '', edit: '', leftOver: [] };
  ws.stop = async () => {
    await ws.scene?.stop();
    // What velmora started must have ended with it; anything left is ended here, and reported.
    for (const { pid, args } of programsFrom(folder)) {
      ws.leftOver.push(args);
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    await ws.notepad?.stop();
    await ws.driver?.stop();
    rmSync(folder, { recursive: true, force: true });
    return ws.leftOver;
  };
  try {
    const program = placeProgram(folder);
    copyFileSync(join(dirname(process.env.VELMORA_BIN), 'vendor.dat'), join(folder, 'vendor.dat'));
    for (const name of PROGRAMS) copyFileSync(process.env[name], join(folder, basename(process.env[name])));
    // velmora runs under an X server of its own: its windows are not Win32 windows and must not
    // take Wine's foreground from notepad. The Wine programs it starts run on the Wine display,
    // as every other Wine program of the scene.
    const wine = join(folder, 'wine-bin');
    mkdirSync(wine);
    // bash's EPOCHREALTIME notes the start without a process of its own.
    const note = wineStarts ? `printf '%s %s\\n' "$EPOCHREALTIME" "$1" >> '${wineStarts}'\n` : '';
    for (const [name, body] of [['wine', `${note}DISPLAY='${process.env.DISPLAY}' exec wine "$@"`], ['wineserver', 'exec wineserver "$@"']]) {
      writeFileSync(join(wine, name), `#!/bin/${note ? 'bash' : 'sh'}\n${body}\n`);
      chmodSync(join(wine, name), 0o755);
    }

    ws.driver = startDriver();
    await beforeVelmora(ws.driver);
    ws.scene = await startSignedIn({ wav, binary: program, display: '', env: { VELMORA_WINE_COMMAND: join(wine, 'wine'), ...env } });
    await readyForShortcuts(ws.scene, 0);

    ws.notepad = startWine('notepad.exe');
    const front = await ws.driver.ask('front Notepad', 90_000);
    assert.match(front, /^front \d+ \d+$/, front);
    [, ws.window, ws.edit] = front.split(' ');
    assert.notEqual(ws.edit, '0', 'notepad has no edit control');
    assert.equal(await ws.driver.edit(ws.edit, caret, letter), 'edited');
    await listen(ws.scene);
    return ws;
  } catch (error) {
    await ws.stop();
    throw error;
  }
}

// A started velmora as the user leaves it to write elsewhere: its window put away (on velmora's
// own display the window would otherwise keep the focus, and velmora would take itself for the
// target), and travik holding the signed-in shortcuts. `logFrom` is where this run's lines begin
// in the log, which a home kept across starts shares.
export async function readyForShortcuts(scene, logFrom) {
  const closed = await call(scene.main, 'plugin:window|close', {});
  assert.ok(closed.ok, JSON.stringify(closed));
  // The signed-in bindings have reached travik's hook once it reports its state reset for them.
  await until(() => {
    const log = velmoraLog(scene);
    const synced = log.lastIndexOf('[hotkey] bindings synced loggedIn=true');
    return synced >= (log.length < logFrom ? 0 : logFrom) && log.indexOf('native state reset reason=shortcuts-updated', synced) > synced;
  }, 'travik to take the signed-in shortcuts', 90_000);
}

// The samples the service has heard half a second into the quiet that follows the sentence of
// `wav` (`silenceSeconds` of quiet end it): enough to stop the dictation on.
export function samplesHeardAfter(wav, silenceSeconds) {
  const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(offline.status, 0, offline.stderr);
  return Buffer.from(offline.stdout.trim(), 'base64').length / 2 - (silenceSeconds - 0.5) * 16000;
}

// The Wine programs velmora started from the scene's folder, by process id.
export const helpersOf = (ws) => programsFrom(ws.folder).filter(({ args }) => /travik\.exe|mirelle\.exe/i.test(args));

const running = (pid) => spawnSync('ps', ['-o', 'pid=', '-p', String(pid)], { encoding: 'utf8' }).stdout.trim() !== '';

// velmora killed outright (SIGKILL, by its own process id, not its group's): answers the helpers
// it had started and whether each ended by itself once velmora was gone.
export async function killVelmora(ws) {
  const { app } = ws.scene;
  const helpers = helpersOf(ws);
  process.kill(app.child.pid, 'SIGKILL');
  await app.exited;
  await until(() => helpers.every(({ pid }) => !running(pid)), 'velmora\'s Wine programs to end', 30_000).catch(() => {});
  const outlived = helpers.filter(({ pid }) => running(pid));
  // Its display and web processes go with the rest of its group.
  await ws.scene.stopApp();
  return { helpers, outlived };
}

// velmora started again on the same home, signed in from the stored login, ready for the shortcut.
export async function startVelmoraAgain(ws) {
  const logFrom = velmoraLog(ws.scene).length;
  await ws.scene.start();
  await readyForShortcuts(ws.scene, logFrom);
  await listen(ws.scene);
}

// One dictation with the shortcut: pressed and released to start, and again to stop once the
// service has heard `samples` (`whileRecording` runs in between; `stop` sends the stop keys and
// answers what it likes; `press` presses and releases the shortcut, by default through the
// driver's SendInput). Answers the recorder's start payload, the first audio frame's arrival on
// the recorder page, the moment of the start keys, the stop's answer and the end event.
export async function dictate(ws, samples, { whileRecording = async () => {}, stop = null, press = null } = {}) {
  const { scene, driver } = ws;
  const shortcut = press ?? (async () => assert.equal(await driver.ask(`keys ${RIGHT_ALT}d ${RIGHT_ALT}u`), 'sent 2'));
  await scene.recorder.evaluate(() => window.__heard.splice(0));
  await scene.main.evaluate(() => window.__heard.splice(0));
  const pressedAt = Date.now();
  await shortcut();
  const start = await until(async () => (await heard(scene.recorder)).find((e) => e.name === 'recorder:start'),
    'recorder:start on the recorder page', 30_000);
  // The capture runs: the service hears the microphone, the whole sentence and some quiet.
  await until(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= samples),
    'the service to hear the sentence', 60_000);
  const firstFrame = (await heard(scene.recorder)).find((e) => e.name === 'native-audio:frame');
  await whileRecording();
  const stopped = stop ? await stop() : await shortcut();
  const ended = await until(async () => (await heard(scene.main)).find((e) =>
    (e.name === 'dictation:completed' && e.payload.input.traceId === start.payload.traceId) || e.name === 'dictation:failed'),
  'the dictation to end', 60_000);
  return { start: start.payload, pressedAt, firstFrameAt: firstFrame?.at, stopped, ended };
}

// The control's text once it is no longer `before`; when it stays, the failure tells how
// velmora's delivery went.
export async function typedInto(ws, edit, before) {
  try {
    return await until(async () => {
      const text = await ws.driver.text(edit);
      return text !== before ? text : null;
    }, 'the text in notepad', 30_000);
  } catch (error) {
    const delivery = velmoraLog(ws.scene).split('\n').filter((line) => /\[mirelle\]|\[paste\]|\[timing\]\[paste\]|\[text-input\]/.test(line));
    throw new Error(`${error.message}\n${delivery.slice(-20).join('\n')}`);
  }
}

async function loginOf(scene) {
  return (await call(scene.main, 'get_login_state', {})).value;
}

// The history once the dictation's record is stored.
export async function historyOf(scene) {
  const expectedLogin = await loginOf(scene);
  return until(async () => {
    const page = await call(scene.main, 'list_history_page', { query: {}, expectedLogin });
    assert.ok(page.ok, JSON.stringify(page));
    return page.value.items.length > 0 ? page.value.items : null;
  }, 'the stored record', 30_000);
}

export async function clearHistory(scene) {
  const cleared = await call(scene.main, 'clear_history', { expectedLogin: await loginOf(scene) });
  assert.ok(cleared.ok, JSON.stringify(cleared));
}

// The clipboard worker's completion for the last dictation's paste, from velmora's log.
export function workerCompletion(scene) {
  const log = velmoraLog(scene);
  const route = log.lastIndexOf('phase=route-selected');
  if (route < 0) return null;
  const line = log.slice(route).split('\n').find((l) => l.includes('[mirelle]') && l.includes('"event":"complete"'));
  return line ? JSON.parse(line.slice(line.indexOf('{'))) : null;
}
