// One dictation as a user makes it in a Windows editor under Wine (the scene:
// lib/wine_scene.mjs): the shortcut pressed with SendInput in notepad starts
// and stops it, the text lands at notepad's caret once, the user's clipboard
// comes back, the history keeps one record; slow editors, a refused ticket,
// velmora killed mid-dictation and started again, and a closed editor.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';

import { speak } from '../e2e/lib/signed_in.mjs';
import {
  call, clearHistory, dictate, heard, helpersOf, historyOf, killVelmora, lineReader, RIGHT_ALT, samplesHeardAfter, startVelmoraAgain,
  startWine, startWineScene, typedInto, until, utf16leHex, wineSceneMissing, workerCompletion,
} from './lib/wine_scene.mjs';

const CF_BITMAP = 2;
const CF_UNICODETEXT = 13;
const RESULT = 'Hello, Velmora.';
const SILENCE_SECONDS = 2;
// What the user is told when the text has nowhere to go (the record keeps it).
const NO_TARGET_NOTICE = '当前没有可用的目标输入窗口，结果已保留，可点击复制。';
// What the recorder shows when the service refuses the account a ticket for its weekly quota.
const QUOTA_FEEDBACK = ['本周额度已用完，请下周再试', 'Weekly limit reached. Try again next week.'];
const BEFORE_CARET = 'Dear Ann, ';
const AFTER_CARET = ' Yours, Bo';

const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

describe('a dictation into notepad under Wine', { skip: wineSceneMissing(['VELMORA_WORKER_TARGET_EXE']) || spoken.missing || false }, () => {
  let ws;
  let heardEnough;
  let userClipboard;

  before(async () => {
    heardEnough = samplesHeardAfter(spoken.wav, SILENCE_SECONDS);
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
    assert.equal(await typedInto(ws, edit, letter), BEFORE_CARET + RESULT + AFTER_CARET);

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

  test('the service refuses the ticket of a cold connection: the recorder says why, nothing typed or kept as text, notepad and the clipboard untouched', async () => {
    const { driver, window, edit, scene } = ws;
    const letter = BEFORE_CARET + AFTER_CARET;
    assert.equal(await driver.edit(edit, BEFORE_CARET.length, letter), 'edited');
    // The account is out of its weekly quota; the service closes the warm connection (it goes
    // down), so the next press must ask for a ticket.
    await scene.speechScript({ ticketRefusal: { status: 403, code: 403, errorCode: 'WEEKLY_QUOTA_EXCEEDED', retryable: false, msg: '本周免费字符额度已用完，请等待下周额度重置。' } });
    const { closed: warm } = await (await fetch(`${scene.speech.base_url}/speech-control/close`, { method: 'POST', body: '{}' })).json();
    await until(async () => (await scene.speechState()).closes.filter((c) => c.code === 1001).length === warm, 'the warm connection to close', 30_000);
    await scene.recorder.evaluate(() => window.__heard.splice(0));
    await scene.main.evaluate(() => window.__heard.splice(0));
    assert.equal(await driver.ask('front Notepad'), `front ${window} ${edit}`);

    assert.equal(await driver.ask(`keys ${RIGHT_ALT}d ${RIGHT_ALT}u`), 'sent 2');
    const start = await until(async () => (await heard(scene.recorder)).find((e) => e.name === 'recorder:start'), 'recorder:start on the recorder page', 30_000);
    const failed = await until(async () => (await heard(scene.main)).find((e) => e.name === 'dictation:failed'), 'the failed start', 60_000);
    const told = typeof failed.payload === 'string' ? JSON.parse(failed.payload) : failed.payload;
    assert.equal(told.traceId, start.payload.traceId, JSON.stringify(told));
    assert.ok(QUOTA_FEEDBACK.includes(told.recorderFeedback?.message), JSON.stringify(told));
    assert.equal(told.recorderFeedback.action, 'usage', JSON.stringify(told));
    await scene.recorder.waitForFunction((texts) => texts.some((text) => document.body.innerText.includes(text)), QUOTA_FEEDBACK, { polling: 100, timeout: 30_000 });
    // The failure display ends by itself.
    await scene.recorder.waitForFunction((texts) => !texts.some((text) => document.body.innerText.includes(text)), QUOTA_FEEDBACK, { polling: 100, timeout: 30_000 });
    // The clipboard worker started for the dictation's insertion ends with the dictation.
    await until(() => !helpersOf(ws).some(({ args }) => /mirelle\.exe/i.test(args)), 'the unused clipboard worker to end', 30_000);

    const state = await scene.speechState();
    assert.equal(state.connections, 0, 'a socket was opened without a ticket');
    assert.deepEqual(state.utterances, {});
    const { requests } = await (await fetch(`${scene.speech.base_url}/__control/requests?method=POST`)).json();
    assert.ok(requests.some((r) => r.path === '/api/v1/realtime/tickets'), 'no ticket was asked for');
    // Nothing dictated is kept as text. What the microphone caught while the ticket was asked for
    // (a few milliseconds, when any) stays with a failure record, as every failure's audio does.
    const page = await call(scene.main, 'list_history_page', { query: {}, expectedLogin: (await call(scene.main, 'get_login_state', {})).value });
    const records = page.value.items;
    assert.ok(records.length <= 1, JSON.stringify(records));
    for (const record of records) {
      assert.equal(record.traceId, start.payload.traceId, JSON.stringify(record));
      assert.equal(record.failureCode, 'WEEKLY_QUOTA_EXCEEDED', JSON.stringify(record));
      assert.equal(record.result, '', JSON.stringify(record));
      assert.ok(record.audio, JSON.stringify(record));
    }
    assert.equal(await driver.text(edit), letter);
    const now = await driver.clipboard();
    for (const [format, bytes] of userClipboard) assert.equal(now.get(format), bytes, `clipboard format ${format}`);
    // The quota refusal brought velmora's window up on the account page; the user puts it away again.
    const closed = await call(scene.main, 'plugin:window|close', {});
    assert.ok(closed.ok, JSON.stringify(closed));
  });

  test('velmora killed while the audio streams: its Wine programs end with it, the recording is kept whole on disk, a new start asks the service about it and dictates on', async () => {
    const { driver, window, edit } = ws;
    const letter = BEFORE_CARET + AFTER_CARET;
    assert.equal(await driver.edit(edit, BEFORE_CARET.length, letter), 'edited');
    assert.equal(await driver.ask('front Notepad'), `front ${window} ${edit}`);
    assert.equal(await driver.ask(`keys ${RIGHT_ALT}d ${RIGHT_ALT}u`), 'sent 2');
    await until(async () => (await heard(ws.scene.recorder)).find((e) => e.name === 'recorder:start'), 'recorder:start on the recorder page', 30_000);
    // A second of the sentence has reached the service.
    await until(async () => Object.values((await ws.scene.speechState()).utterances).some((u) => u.samples >= 16000), 'the service to hear the start of the sentence', 60_000);

    const { helpers, outlived } = await killVelmora(ws);
    assert.ok(helpers.some(({ args }) => /travik\.exe/i.test(args)), `travik was not running: ${JSON.stringify(helpers)}`);
    // The clipboard worker waits for the text from the start of the recording: it ends too.
    assert.ok(helpers.some(({ args }) => /mirelle\.exe/i.test(args)), `no clipboard worker was waiting: ${JSON.stringify(helpers)}`);
    assert.deepEqual(outlived, [], 'Wine programs outlived velmora');

    // What the service accepted is all in the local recording, which waits for its recovery.
    const [[utteranceId, utterance]] = Object.entries((await ws.scene.speechState()).utterances);
    assert.equal(utterance.ended, false);
    const accepted = Buffer.from(utterance.pcmBase64, 'base64');
    const recording = () => {
      const found = spawnSync('find', [ws.scene.home.root, '-path', '*/recovery/*', '-name', `${utteranceId}.*`], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean).sort();
      assert.equal(found.length, 2, `the recording of ${utteranceId}: ${JSON.stringify(found)}`);
      const [metadata, pcm] = found;
      return { metadata: JSON.parse(readFileSync(metadata, 'utf8')), pcm: readFileSync(pcm) };
    };
    const kept = recording();
    assert.equal(kept.metadata.utteranceId, utteranceId);
    assert.equal(kept.metadata.sessionId, utterance.sessionId, JSON.stringify(kept.metadata));
    assert.ok(kept.pcm.length >= accepted.length, `the recording holds ${kept.pcm.length} bytes, the service accepted ${accepted.length}`);
    assert.ok(kept.pcm.subarray(0, accepted.length).equals(accepted), 'the recording differs from what the service accepted');
    assert.equal(await driver.text(edit), letter, 'something was typed');

    await startVelmoraAgain(ws);
    const again = recording();
    assert.ok(again.pcm.equals(kept.pcm), 'the new start changed the kept recording');
    assert.equal(await driver.text(edit), letter, 'something was typed');
    const now = await driver.clipboard();
    for (const [format, bytes] of userClipboard) assert.equal(now.get(format), bytes, `clipboard format ${format}`);

    // The next dictation goes as the first did; its connection asks the service about the
    // utterance the kill left unresolved, when the page's store kept it (the web view writes its
    // local storage to disk a moment after a change, and a kill before then loses the change).
    const unresolved = await ws.scene.recorder.evaluate(() => localStorage.getItem('velmora.realtime.v2.unresolved'));
    const remembered = (JSON.parse(unresolved ?? '[]') ?? []).some((u) => u.utteranceId === utteranceId);
    await ws.scene.speech.reset();
    assert.equal(await driver.ask('foreground'), `foreground ${window}`, 'the new start took the foreground from notepad');
    const { ended } = await dictate(ws, heardEnough);
    assert.equal(ended.name, 'dictation:completed', JSON.stringify(ended));
    assert.equal(await typedInto(ws, edit, letter), BEFORE_CARET + RESULT + AFTER_CARET);
    const records = await historyOf(ws.scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].result, RESULT);
    const syncs = (await ws.scene.speechState()).messages.filter((m) => m.type === 'connection.sync');
    if (remembered) assert.ok(syncs.some((m) => m.payload.unresolvedUtterances.some((u) => u.utteranceId === utteranceId)),
      `the service was not asked about the utterance the kill left: ${JSON.stringify(syncs)}`);
  });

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
