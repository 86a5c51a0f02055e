// One dictation as a user makes it in a Windows editor under Wine (the scene:
// lib/wine_scene.mjs): the shortcut pressed with SendInput in notepad starts
// and stops it, the text lands at notepad's caret once, the user's clipboard
// comes back, the history keeps one record; slow editors and a closed one.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, beforeEach, describe, test } from 'node:test';

import { speak } from '../e2e/lib/signed_in.mjs';
import {
  clearHistory, dictate, heard, historyOf, lineReader, startWine, startWineScene, until, utf16leHex,
  wineSceneMissing, workerCompletion,
} from './lib/wine_scene.mjs';

const CF_BITMAP = 2;
const CF_UNICODETEXT = 13;
const RESULT = 'Hello, Velmora.';
const SILENCE_SECONDS = 2;
// What the user is told when the text has nowhere to go (the record keeps it).
const NO_TARGET_NOTICE = '当前没有可用的目标输入窗口，结果已保留，可点击复制。';
const BEFORE_CARET = 'Dear Ann, ';
const AFTER_CARET = ' Yours, Bo';

const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

describe('a dictation into notepad under Wine', { skip: wineSceneMissing(['VELMORA_WORKER_TARGET_EXE']) || spoken.missing || false }, () => {
  let ws;
  let heardEnough;
  let userClipboard;

  before(async () => {
    const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(offline.status, 0, offline.stderr);
    // Half a second into the quiet after the sentence.
    heardEnough = Buffer.from(offline.stdout.trim(), 'base64').length / 2 - (SILENCE_SECONDS - 0.5) * 16000;
    ws = await startWineScene({
      wav: spoken.wav,
      // The user's letter so far, the caret between its two parts.
      letter: BEFORE_CARET + AFTER_CARET,
      caret: BEFORE_CARET.length,
      beforeVelmora: async (driver) => {
        assert.equal(await driver.ask('seed'), 'seeded');
        userClipboard = await driver.clipboard();
      },
    });
  });

  after(async () => {
    const leftOver = await ws?.stop();
    assert.deepEqual(leftOver ?? [], [], 'velmora left its Wine programs running');
  });

  beforeEach(async () => {
    await ws.scene.speech.reset();
    await clearHistory(ws.scene);
    assert.equal(await ws.driver.ask('seed'), 'seeded');
  });

  test('press, speak, press again: the text lands in notepad once, the clipboard is the user\'s again, one record', async () => {
    const { driver, window, edit } = ws;
    assert.equal(await driver.ask(`front Notepad`), `front ${window} ${edit}`);
    const { start } = await dictate(ws, heardEnough, {
      whileRecording: async () => {
        assert.equal(await driver.ask('foreground'), `foreground ${window}`, 'notepad lost the foreground during the recording');
      },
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

    const records = await historyOf(ws.scene);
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
        assert.equal(await ws.driver.ask('foreground'), `foreground ${hwnd.slice(5)}`);
        await dictate(ws, heardEnough);
        const read = await output.next((line) => line.startsWith('read'), 30_000);
        assert.equal(read, `read 13 ${utf16leHex(RESULT + '\0')}`);
        // The worker's own verdict decides what the clipboard holds after it: the user's content
        // back once it saw the read, the dictated text kept for a paste it did not see.
        const complete = await until(() => workerCompletion(ws.scene), 'the worker\'s completion', 30_000);
        const text = (await ws.driver.clipboard()).get(CF_UNICODETEXT);
        assert.equal(text, complete.restored ? userClipboard.get(CF_UNICODETEXT) : utf16leHex(RESULT + '\0'), JSON.stringify(complete));
        const records = await historyOf(ws.scene);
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
    assert.equal(await ws.driver.ask(`front Notepad`), `front ${ws.window} ${ws.edit}`);
    const { ended } = await dictate(ws, heardEnough, { whileRecording: () => ws.notepad.stop() });
    assert.equal(ended.name, 'dictation:completed', JSON.stringify(ended));
    const records = await historyOf(ws.scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].result, RESULT);
    const notices = await until(async () => {
      const told = (await heard(ws.scene.main)).filter((e) => e.name === 'app:notice').map((e) => e.payload);
      return told.length > 0 ? told : null;
    }, 'the notice', 30_000);
    assert.deepEqual(notices, [NO_TARGET_NOTICE]);
    const now = await ws.driver.clipboard();
    for (const [format, bytes] of userClipboard) assert.equal(now.get(format), bytes, `clipboard format ${format}`);
  });
});
