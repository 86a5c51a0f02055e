// Dictation control through velmora: a dictation started from the main page
// reaches the recorder page as its events, in order. The recorder page
// reports ready by itself once it has loaded; until it has, the events wait
// (the commands tests hold that part: here the page is the real one).

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { assertOverlayPlacementsWhole, call, droppedCapturePackets, startVelmora } from './lib/velmora.mjs';
import { withHelperStandIn } from './lib/helper_stand_in.mjs';
import { historyOf, loginOf, sceneMissing, speak, startSignedIn, until } from './lib/signed_in.mjs';

// The microphone goes quiet after the sentence, so a dictation stopped once the service has
// heard the sentence and some of the quiet holds all of it, whatever the machine's load.
const SILENCE_SECONDS = 2;
const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

describe('dictation control before sign-in', () => {
let app;

before(async () => {
  app = await startVelmora();
});

after(async () => {
  await app?.stop();
});

test("a dictation's recorder events reach the recorder page in order", async () => {
  const main = await app.page((url) => url.endsWith('/index.html'));
  const recorder = await app.page((url) => url.endsWith('index.html?overlay=1'));
  for (const page of [main, recorder]) {
    await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  }
  await recorder.evaluate(async () => {
    window.__events = [];
    for (const name of ['recorder:start', 'recorder:status', 'recorder:stop']) {
      await window.__velmora.listen(name, (event) => window.__events.push({ name, payload: event.payload }));
    }
  });
  // Onboarding lets a dictation start without a signed-in account.
  const started = await main.evaluate(async () => {
    await window.__velmora.invoke('set_onboarding_active', { active: true });
    await window.__velmora.invoke('toggle_dictation', {});
    return window.__velmora.invoke('get_recorder_mode', {});
  });
  assert.equal(started, 'dictate');
  await recorder.waitForFunction(() => window.__events.length >= 2, null, { polling: 50 });
  const first = (await recorder.evaluate(() => window.__events)).slice(0, 2);
  assert.deepEqual(first.map((event) => event.name), ['recorder:status', 'recorder:start']);
  const trace = first[1].payload.traceId;
  assert.match(trace, /^recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(first[0].payload, { status: 'recording', traceId: trace });
  assert.equal(first[1].payload.onboardingActive, true);
  assert.equal(first[1].payload.source, 'other');

  // The real page may end the dictation its own way first (it has no microphone or speech service
  // here); either way the session leaves "recording" for the same trace, and nothing of another trace
  // reaches the page.
  await main.evaluate(() => window.__velmora.invoke('stop_dictation', {}).catch(() => undefined));
  await recorder.waitForFunction(
    () => window.__events.slice(2).some((event) => event.name === 'recorder:status' && event.payload.status !== 'recording'),
    null,
    { polling: 50 },
  );
  const later = (await recorder.evaluate(() => window.__events)).slice(2);
  for (const event of later) {
    if (event.payload && typeof event.payload === 'object' && 'traceId' in event.payload) {
      assert.equal(event.payload.traceId, trace, JSON.stringify(event));
    }
  }
});
});

// Signed in, with the speech stand-in and a spoken sentence on the scripted microphone.
// The samples the scripted microphone plays, as the capture makes them, and half a second into
// the quiet after the sentence.
let played;
let heardEnough;
function decodePlayed() {
  if (played !== undefined) return;
  const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(offline.status, 0, offline.stderr);
  played = Buffer.from(offline.stdout.trim(), 'base64');
  heardEnough = played.length / 2 - (SILENCE_SECONDS - 0.5) * 16000;
}

// What the service heard is what the microphone played, from its first sample on. A mismatch
// says where it begins and what velmora logged of its captures and the page's audio meanwhile
// since the test began, so that a run that fails once can be read.
let testLogFrom = 0;
function assertPlayed(accepted, scene) {
  assert.ok(accepted.length >= heardEnough * 2, `the service heard ${accepted.length} bytes`);
  if (accepted.equals(played.subarray(0, accepted.length))) return;
  let at = 0;
  while (at < accepted.length && accepted[at] === played[at]) at += 1;
  const sample = Math.floor(at / 2);
  const audio = scene.app.output().slice(testLogFrom).split('\n').filter((line) => /\[native-audio\]|\[renderer\]\[realtime\]/.test(line));
  assert.fail(`the service heard other samples than were played, from sample ${sample} of ${accepted.length / 2} ` +
    `(${(sample / 16).toFixed(1)} ms in)\n${audio.join('\n')}`);
}

describe('a signed-in dictation from the main page', { skip: sceneMissing() || spoken.missing || false }, () => {
  let scene;

  before(async () => {
    decodePlayed();
    scene = await startSignedIn({ wav: spoken.wav });
    await listenOnMain(scene.main);
  });

  after(async () => {
    await scene?.stop();
  });

  beforeEach(async () => {
    testLogFrom = scene.app.output().length;
    await scene.speech.reset();
    await clearHistory(scene);
  });

  test('reaches the speech service, is stored with its audio and shown on the main page', async () => {
    const trace = await dictate(scene, heardEnough);
    const records = await historyOf(scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    const [record] = records;
    assert.equal(record.result, 'Hello, Velmora.');
    const [utterance] = Object.values((await scene.speechState()).utterances);
    assert.ok(utterance.ended);
    const accepted = Buffer.from(utterance.pcmBase64, 'base64');
    assertPlayed(accepted, scene);
    assert.ok((await storedAudio(scene, record)).equals(accepted), 'the stored audio is not what the service accepted');
    const heard = await heardOnMain(scene.main);
    assert.ok(heard.some((e) => e.name === 'history:changed'));
    assert.ok(heard.some((e) => e.name === 'dictation:completed' && e.payload.input.traceId === trace));
    await scene.main.waitForFunction((text) => document.body.innerText.includes(text), 'Hello, Velmora.', { polling: 100, timeout: 30_000 });

    assertOverlayPlacementsWhole(scene.app.output());
  });

  // The overlay goes once the page has shown the result: its following of the cursor (a step asks
  // the main thread for the cursor and the monitors every 100 ms) ends with it, the page hears
  // "recorder:reset" for the trace, and a completion of that trace coming late paints nothing.
  test('once the overlay hides after a dictation, its following ends and a late completion of the hidden trace paints nothing', async () => {
    const recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
    await recorder.evaluate(async () => {
      window.__resets = [];
      await window.__velmora.listen('recorder:reset', (event) => window.__resets.push(event.payload));
    });
    const logFrom = scene.app.output().length;
    const trace = await dictate(scene, heardEnough);
    await recorder.waitForFunction((id) => window.__resets.includes(id), trace, { polling: 100, timeout: 60_000 });
    const following = () => {
      const log = scene.app.output().slice(logFrom);
      const of = (action) => [...log.matchAll(new RegExp(`action=follow-cursor-${action} generation=(\\d+)`, 'g'))].map((m) => m[1]);
      return { started: of('started'), ended: of('ended') };
    };
    const settled = await until(() => {
      const { started, ended } = following();
      return started.length > 0 && started.every((g) => ended.includes(g)) ? started : null;
    }, 'every follow-cursor task of the dictation to end', 30_000);
    assert.equal(new Set(settled).size, settled.length, JSON.stringify(settled));

    const late = 'A late answer of the hidden trace.';
    // Heard after the page's own handler (registered at its load): what the page shows once that ran.
    await recorder.evaluate(async () => {
      let shown;
      window.__painted = new Promise((resolve) => (shown = resolve));
      await window.__velmora.listen('dictation:completed', () => setTimeout(() => shown(document.body.innerText), 0));
    });
    await scene.main.evaluate(([id, text]) => window.__velmora.emitTo('recorder', 'dictation:completed', {
      input: { traceId: id, mode: 'dictate', transcript: 'late' },
      // Shown whatever the settings say of results, as a paste recovery's is.
      response: { result: text, traceId: id, forceRecorderResult: true },
    }), [trace, late]);
    assert.ok(!(await recorder.evaluate(() => window.__painted)).includes(late), 'the late completion was painted');
    assert.deepEqual(following().started, settled, 'a follow-cursor task started after the overlay was hidden');
  });

  test('a dropped socket mid-utterance resumes: one record, its audio all that was played', async () => {
    await scene.speechScript({ on: { 'frame-total:12': [{ destroy: true }] } });
    await dictate(scene, heardEnough);
    const state = await scene.speechState();
    assert.equal(state.drops.length, 1);
    const started = state.messages.find((m) => m.type === 'utterance.start');
    const resumed = state.messages.find((m) => m.type === 'utterance.resume');
    assert.ok(resumed, 'no resume after the drop');
    assert.ok(resumed.receivedAt >= state.drops[0], 'the resume came before the drop');
    assert.equal(resumed.utteranceId, started.utteranceId);
    const utterances = Object.values(state.utterances);
    assert.equal(utterances.length, 1);
    const accepted = Buffer.from(utterances[0].pcmBase64, 'base64');
    assertPlayed(accepted, scene);
    const records = await historyOf(scene);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].result, 'Hello, Velmora.');
    assert.ok((await storedAudio(scene, records[0])).equals(accepted), 'the stored audio is not what the service accepted');
  });

  // velmora's main thread held still mid-sentence (as a long page load or a synchronous write to
  // disk holds it): the capture goes on meanwhile, its frames wait for the page and reach it in
  // order once the thread is back, none dropped or made silence, and the record holds it all.
  for (const pauseMs of [1000, 3000]) {
    test(`a main thread held still for ${pauseMs / 1000} s mid-sentence loses none of the sentence`, async (t) => {
      const recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
      await hearFrames(recorder);
      const logFrom = scene.app.output().length;
      const trace = await startDictation(scene, 8000);
      const pause = await pauseMainThread(scene.app, pauseMs);
      if (pause.refused) return t.skip(pause.refused);
      await until(async () => {
        const state = await scene.speechState();
        return Object.values(state.utterances).some((u) => u.samples >= heardEnough);
      }, 'the service to hear the whole sentence', 60_000);
      await finishDictation(scene);

      const frames = await hearFrames(recorder);
      assert.ok(frames.length > 0, 'no frame reached the recorder page');
      const { captureId } = frames.at(-1);
      const ours = frames.filter((frame) => frame.captureId === captureId);
      assert.deepEqual(ours.map((frame) => frame.sequence), ours.map((_, index) => index + 1), 'the frames came out of order or with gaps');
      // The thread was held: no frame came for that long, then the ones made meanwhile came at once.
      const longest = Math.max(...ours.slice(1).map((frame, index) => frame.at - ours[index].at));
      assert.ok(longest >= pauseMs * 0.8, `the longest wait between frames was ${Math.round(longest)} ms`);
      assert.equal(droppedCapturePackets(scene.app.output().slice(logFrom)), 0, 'the capture dropped packets while the main thread was held');

      const records = await historyOf(scene);
      assert.equal(records.length, 1, JSON.stringify(records));
      assert.equal(records[0].result, 'Hello, Velmora.');
      assert.ok((await heardOnMain(scene.main)).some((e) => e.name === 'dictation:completed' && e.payload.input.traceId === trace));
      const [utterance] = Object.values((await scene.speechState()).utterances);
      const accepted = Buffer.from(utterance.pcmBase64, 'base64');
      assertPlayed(accepted, scene);
      assert.ok((await storedAudio(scene, records[0])).equals(accepted), 'the stored audio is not what the service accepted');
    });
  }

  test('a cancel while the service works leaves one record: the failure with the recognised text', async () => {
    // The service answers the end late, long after the user's cancel.
    const late = (type, payload) => ({ send: { type, payload, envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' } } });
    await scene.speechScript({
      on: {
        end: [
          { delayMs: 3000 },
          late('transcript.final', { rawText: 'hello velmora' }),
          late('generation.completed', { resultText: 'Hello, Velmora.', generationId: 'gen-late', operation: 'POLISH', billedChars: 15, isSensitive: false, sourceText: 'hello velmora' }),
        ],
      },
    });
    const trace = await startDictation(scene, heardEnough);
    await call(scene.main, 'toggle_dictation', {});
    await until(async () => (await statusesOn(scene.main, trace)).includes('processing'), 'the processing state', 30_000);
    await until(async () => (await scene.speechState()).messages.some((m) => m.type === 'utterance.end'), 'the utterance end', 30_000);
    await cancelAsTheHelperDoes(scene, trace);
    const records = await until(async () => {
      const now = await historyOf(scene);
      return now.length > 0 ? now : null;
    }, 'the failure record', 60_000);
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.equal(records[0].source, 'hello velmora', JSON.stringify(records[0]));
    assert.equal(records[0].failureCode, 'UTTERANCE_CANCELLED');
    assert.equal(records[0].result, '');
    // The late answer arrives, and stores nothing more.
    await until(async () => (await scene.speechState()).sent.some((e) => e.type === 'generation.completed'), 'the late answer', 30_000);
    await until(async () => (await statusesOn(scene.main, trace)).at(-1) === 'idle', 'the recorder to go idle', 30_000);
    const settled = await historyOf(scene);
    assert.deepEqual(settled.map((r) => r.id), records.map((r) => r.id), JSON.stringify(settled));
    assert.ok(!(await heardOnMainPeek(scene.main)).some((e) => e.name === 'dictation:completed'));
  });

  // A cancelled dictation, then a new one at once or once the cancelled overlay has gone (both
  // within the moments the cancel's feedback and its capture take to end): the new press shows the
  // overlay, captures from its first sample and its text lands, beside the cancelled one's record.
  // The cancel key tells the recorder page first; the host's own cancel tells it only "idle".
  const cancels = {
    'the cancel key': cancelAsTheHelperDoes,
    "the host's cancel": async (scene, trace) => {
      const cancelled = await call(scene.main, 'cancel_dictation', { traceId: trace });
      assert.ok(cancelled.ok, JSON.stringify(cancelled));
    },
  };
  for (const [how, when] of [
    ['the cancel key', 'at once'],
    ["the host's cancel", 'at once'],
    ["the host's cancel", 'once the cancelled overlay has gone'],
  ]) {
    test(`a dictation started ${when} after ${how} captures from its press and its text lands`, async () => {
      const recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
      await recorder.evaluate(async () => {
        if (window.__cancelResets !== undefined) return;
        window.__cancelResets = [];
        await window.__velmora.listen('recorder:reset', (event) => window.__cancelResets.push(event.payload));
      });
      const cancelled = await startDictation(scene, 8000);
      await cancels[how](scene, cancelled);
      if (when !== 'at once') {
        await recorder.waitForFunction((id) => window.__cancelResets.includes(id), cancelled, { polling: 50, timeout: 30_000 });
      }
      const trace = await startDictation(scene, heardEnough);
      assert.notEqual(trace, cancelled);
      await until(async () => (await call(recorder, 'plugin:window|is_visible')).value === true, 'the overlay of the new dictation', 30_000);
      const stopped = await call(scene.main, 'toggle_dictation', {});
      assert.ok(stopped.ok, JSON.stringify(stopped));
      await until(async () => (await heardOnMainPeek(scene.main)).some((e) => e.name === 'dictation:completed' && e.payload.input.traceId === trace), 'the new dictation to complete', 60_000);
      const records = await until(async () => {
        const now = await historyOf(scene);
        return now.length === 2 ? now : null;
      }, 'the two records', 30_000);
      const landed = records.find((r) => r.result === 'Hello, Velmora.');
      assert.ok(landed, JSON.stringify(records));
      assert.ok(records.some((r) => r.failureCode === 'UTTERANCE_CANCELLED'), JSON.stringify(records));
      const utterance = (await scene.speechState()).utterances[landed.utteranceId];
      assert.ok(utterance?.ended, JSON.stringify(landed));
      assertPlayed(Buffer.from(utterance.pcmBase64, 'base64'), scene);
    });
  }

  // One failed record (a dictation is the slow part): first the service refuses its retry, then
  // a second retry goes through.
  // Bounded, so that a wait without a deadline of its own fails here instead of taking the file's time.
  test('a record whose polish failed, retried from the main page through the recorder window: refused it stays as it was with the failure shown, retried again it holds the new text', { timeout: 240_000 }, async () => {
    const failed = await failedDictation(scene, heardEnough);
    await hearSyncReplies(scene.main);

    await scene.speechScript({ generation: { refusal: { status: 409, code: 1, errorCode: 'GENERATION_NOT_RETRYABLE', retryable: false, msg: 'not again' } } });
    await retryFromTheList(scene.main, failed.id);
    const failureShown = () => ['暂时无法完成，请稍后再试', 'Something went wrong. Please try again later.'].some((text) => document.body.innerText.includes(text));
    await scene.main.waitForFunction(failureShown, null, { polling: 100, timeout: 60_000 });
    const { requests } = await (await fetch(`${scene.speech.base_url}/__control/requests?method=POST`)).json();
    const generationsPath = `/api/v1/speech-sessions/${failed.sessionId}/generations`;
    assert.equal(requests.filter((r) => r.path === generationsPath).length, 1, 'the refused retry never reached the service');
    assert.deepEqual(await historyOf(scene), [failed]);

    await scene.speechScript({ generation: { resultText: 'Seven quick voices write the morning letter.' } });
    await retryFromTheList(scene.main, failed.id);
    const retried = await until(async () => {
      const [record] = await historyOf(scene);
      return record?.result === 'Seven quick voices write the morning letter.' ? record : null;
    }, 'the retried text in the record', 60_000);
    assert.equal(retried.id, failed.id);
    assert.equal(retried.source, 'hello velmora');
    assert.ok(!retried.error, JSON.stringify(retried));
    // Each time the recorder window (which holds the speech connection) asked the service about
    // the utterance and answered main with what the service told it: the text it recognised,
    // whose polish had failed.
    const told = { kind: 'generation', sessionId: failed.sessionId, utteranceId: failed.utteranceId, source: 'hello velmora' };
    const answered = await hearSyncReplies(scene.main);
    assert.deepEqual(answered.map((p) => p.snapshot), [told, told], JSON.stringify(answered));
    assert.notEqual(answered[0].requestId, answered[1].requestId);
    const state = await scene.speechState();
    const syncs = state.messages.filter((m) => m.type === 'connection.sync' && m.payload.unresolvedUtterances.some((u) => u.utteranceId === failed.utteranceId));
    assert.ok(syncs.length >= 2, `${syncs.length} syncs about the utterance reached the service`);
    assert.deepEqual(state.generations.map((g) => [g.sessionId, g.request]), [[failed.sessionId, { type: 'POLISH', selectedText: null, targetLanguage: null }]]);
    await scene.main.waitForFunction((text) => document.body.innerText.includes(text), 'Seven quick voices write the morning letter.', { polling: 100, timeout: 30_000 });
  });

  // Last: the program ends here.
  test('the program asked to end during a dictation closes the speech socket with 1000 "app exit" and ends', async () => {
    await startDictation(scene, 3200);
    const pid = velmoraPid(scene.app);
    process.kill(pid, 'SIGTERM');
    const closes = await until(async () => {
      const { closes } = await scene.speechState();
      return closes.length > 0 ? closes : null;
    }, 'the socket to close', 30_000);
    assert.deepEqual(closes.map(({ code, reason }) => ({ code, reason })), [{ code: 1000, reason: 'app exit' }]);
    let ended = null;
    scene.app.exited.then((how) => (ended = how));
    await until(() => ended, 'the program to end', 30_000);
    assert.equal(ended.code, 0, JSON.stringify(ended));
  });
});

// The user's keys as the input helper reports them (its stand-in beside velmora): the cancel key
// ends a dictation with its feedback on show for a moment, and the shortcut pressed again while
// the feedback shows, or once the overlay has gone, starts a dictation that shows its overlay,
// captures from its press and lands its text.
describe('the cancel key, then the shortcut again', { skip: sceneMissing() || spoken.missing || false }, () => {
  let scene;
  let helper;
  let folder;
  const press = () => {
    for (const line of ['hotkey_down:dictate', 'hotkey:dictate', 'hotkey_up:dictate']) helper.say(line);
  };

  before(async () => {
    decodePlayed();
    folder = mkdtempSync(join(tmpdir(), 'velmora-helper-'));
    helper = withHelperStandIn(folder);
    scene = await startSignedIn({ wav: spoken.wav, binary: helper.binary, env: helper.env });
    await listenOnMain(scene.main);
    await until(() => scene.app.output().includes('bindings synced loggedIn=true'), 'the helper to hear the signed-in shortcuts', 30_000);
  });

  after(async () => {
    await scene?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  beforeEach(async () => {
    testLogFrom = scene.app.output().length;
    await scene.speech.reset();
    await clearHistory(scene);
  });

  for (const when of ['while its feedback is on show', 'once the overlay has gone']) {
    test(`after the cancel key, a dictation started ${when} shows its overlay, captures from its press and lands`, async () => {
      const recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
      await recorder.evaluate(async () => {
        if (window.__keyResets !== undefined) return;
        window.__keyResets = [];
        await window.__velmora.listen('recorder:reset', (event) => window.__keyResets.push(event.payload));
      });
      const cancelled = await startDictation(scene, 8000, press);
      helper.say('recorder_escape');
      await until(async () => (await statusesOn(scene.main, cancelled)).at(-1) === 'idle', 'the cancel', 30_000);
      if (when === 'while its feedback is on show') {
        await recorder.waitForFunction(() => document.querySelector('.recorderPill.cancelled') !== null, null, { polling: 20, timeout: 30_000 });
      } else {
        await recorder.waitForFunction((id) => window.__keyResets.includes(id), cancelled, { polling: 50, timeout: 30_000 });
      }
      const trace = await startDictation(scene, heardEnough, press);
      await until(async () => (await call(recorder, 'plugin:window|is_visible')).value === true, 'the overlay of the new dictation', 30_000);
      helper.say('hotkey:dictate');
      await until(async () => (await heardOnMainPeek(scene.main)).some((e) => e.name === 'dictation:completed' && e.payload.input.traceId === trace), 'the new dictation to complete', 60_000);
      const landed = await until(async () => (await historyOf(scene)).find((r) => r.result === 'Hello, Velmora.'), 'the landed record', 30_000);
      const utterance = (await scene.speechState()).utterances[landed.utteranceId];
      assert.ok(utterance?.ended, JSON.stringify(landed));
      assertPlayed(Buffer.from(utterance.pcmBase64, 'base64'), scene);
    });
  }
});

// A dictation whose polish fails on the service after its text was recognised, as a user meets
// it: the failure record, with the service session it was dictated in.
async function failedDictation(scene, samples) {
  const about = { utteranceId: '$utteranceId', sessionId: '$sessionId' };
  await scene.speechScript({
    on: {
      end: [
        { send: { type: 'transcript.final', payload: { rawText: 'hello velmora' }, envelope: about } },
        { send: { type: 'generation.failed', payload: { code: 'GENERATION_FAILED', retryable: true }, envelope: about } },
      ],
    },
  });
  await dictate(scene, samples);
  const records = await historyOf(scene);
  assert.equal(records.length, 1, JSON.stringify(records));
  const [record] = records;
  const [[utteranceId, utterance]] = Object.entries((await scene.speechState()).utterances);
  assert.ok(record.error, JSON.stringify(record));
  assert.equal(record.result, '');
  assert.equal(record.sessionId, utterance.sessionId, JSON.stringify(record));
  assert.equal(record.utteranceId, utteranceId, JSON.stringify(record));
  await scene.speechScript({});
  return record;
}

// Chooses retry in the record's menu of the main page's list (opened unless it still is), as a
// user would.
async function retryFromTheList(main, id) {
  const row = `[data-record-id="${id}"]`;
  await main.waitForFunction((row) => document.querySelector(`${row} [aria-haspopup="menu"]`) !== null, row, { polling: 100, timeout: 30_000 });
  await main.evaluate((row) => {
    const menu = document.querySelector(`${row} [aria-haspopup="menu"]`);
    if (menu.getAttribute('aria-expanded') !== 'true') menu.click();
  }, row);
  const retry = (row) => [...document.querySelectorAll(`${row} [role="menuitem"]`)].find((b) => ['重试', 'Retry'].includes(b.textContent.trim()));
  await main.waitForFunction(`(${retry})(${JSON.stringify(row)})?.disabled === false`, null, { polling: 100, timeout: 30_000 });
  await main.evaluate(`(${retry})(${JSON.stringify(row)}).click()`);
}

// The recorder window's history-retry replies that main hears: the first call listens, later
// calls answer the replies heard since.
async function hearSyncReplies(main) {
  return main.evaluate(async () => {
    if (window.__syncReplies !== undefined) return window.__syncReplies.splice(0);
    window.__syncReplies = [];
    await window.__velmora.listen('history-retry:sync-reply', (event) => window.__syncReplies.push(event.payload));
    return [];
  });
}

// The velmora process itself (under xvfb-run when the run has no display).
function velmoraPid(app) {
  const own = spawnSync('ps', ['-o', 'pid=,comm=', '--ppid', String(app.child.pid)], { encoding: 'utf8' }).stdout;
  const child = own.split('\n').map((line) => line.trim().split(/\s+/)).find(([, name]) => name === 'velmora');
  return child ? Number(child[0]) : app.child.pid;
}

// The main page's events of the scene, kept with their order.
async function listenOnMain(main) {
  await main.evaluate(async () => {
    window.__heard = [];
    for (const name of ['history:changed', 'recorder:status', 'dictation:completed', 'dictation:failed', 'app:notice']) {
      await window.__velmora.listen(name, (event) => window.__heard.push({ name, payload: event.payload }));
    }
  });
}

const heardOnMain = (main) => main.evaluate(() => window.__heard.splice(0));
const heardOnMainPeek = (main) => main.evaluate(() => window.__heard);

async function statusesOn(main, trace) {
  const heard = await main.evaluate(() => window.__heard);
  return heard.filter((e) => e.name === 'recorder:status' && e.payload.traceId === trace).map((e) => e.payload.status);
}

async function clearHistory(scene) {
  const cleared = await call(scene.main, 'clear_history', { expectedLogin: await loginOf(scene) });
  assert.ok(cleared.ok, JSON.stringify(cleared));
  await scene.main.evaluate(() => window.__heard.splice(0));
}

// Starts a dictation and waits until the service has heard `samples` of it (of an utterance
// begun after the call: an earlier dictation of the test may have its own).
// `press` starts it (the main page's toggle unless given).
async function startDictation(scene, samples, press = undefined) {
  const heardBefore = await scene.main.evaluate(() => window.__heard.length);
  const earlier = new Set(Object.keys((await scene.speechState()).utterances));
  if (press) {
    press();
  } else {
    const started = await call(scene.main, 'toggle_dictation', {});
    assert.ok(started.ok, JSON.stringify(started));
  }
  const trace = await until(async () => {
    const heard = (await scene.main.evaluate(() => window.__heard)).slice(heardBefore);
    return heard.find((e) => e.name === 'recorder:status' && e.payload.status === 'recording')?.payload.traceId;
  }, 'the recording to start', 30_000);
  await until(async () => {
    const state = await scene.speechState();
    return Object.entries(state.utterances).some(([id, u]) => !earlier.has(id) && u.samples >= samples);
  }, 'the service to hear the whole sentence', 60_000);
  return trace;
}

// The cancel key as the input helper reports it: the recorder page hears the cancel feedback and
// the host ends the dictation. The overlay then goes, and the page hears "recorder:reset".
async function cancelAsTheHelperDoes(scene, trace) {
  await scene.main.evaluate((id) => window.__velmora.emitTo('recorder', 'recorder:cancel-feedback', id), trace);
  const cancelled = await call(scene.main, 'cancel_dictation', { traceId: trace });
  assert.ok(cancelled.ok, JSON.stringify(cancelled));
}

// One whole dictation: start, the sentence heard, stop, and the record stored.
async function dictate(scene, samples) {
  const trace = await startDictation(scene, samples);
  await finishDictation(scene);
  return trace;
}

// Stops the dictation under way and waits for its record.
async function finishDictation(scene) {
  const stopped = await call(scene.main, 'toggle_dictation', {});
  assert.ok(stopped.ok, JSON.stringify(stopped));
  await until(async () => {
    const heard = await scene.main.evaluate(() => window.__heard);
    return heard.some((e) => e.name === 'dictation:completed' || e.name === 'dictation:failed') &&
      heard.some((e) => e.name === 'history:changed') &&
      (await historyOf(scene)).length > 0;
  }, 'the stored dictation', 60_000);
}

// The capture frames the recorder page has heard since the last call, with the page's time of
// arrival; the first call starts listening.
async function hearFrames(recorder) {
  return recorder.evaluate(async () => {
    if (window.__frames !== undefined) return window.__frames.splice(0);
    window.__frames = [];
    await window.__velmora.listen('native-audio:frame', (event) =>
      window.__frames.push({ captureId: event.payload.captureId, sequence: event.payload.sequence, at: performance.now() }));
    return [];
  });
}

// Holds velmora's main thread still for `ms` (the other threads run on) and resolves once it
// runs again; `refused` says why when this machine does not let a test hold it.
async function pauseMainThread(app, ms) {
  const tool = spawn(process.env.VELMORA_THREAD_PAUSE, [String(velmoraPid(app)), String(ms)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  tool.stdout.on('data', (chunk) => (output += chunk));
  tool.stderr.on('data', (chunk) => (output += chunk));
  const code = await new Promise((resolve) => tool.on('exit', resolve));
  if (code === 77) return { refused: output.trim() };
  assert.equal(code, 0, output);
  assert.match(output, /paused\nresumed\n/);
  return {};
}

// The record's audio decoded by flac, as raw 16-bit samples: the one audio file of the home
// (each test starts from an empty history, whose clearing removes the files).
async function storedAudio(scene, record) {
  const file = await until(() => {
    const found = spawnSync('find', [scene.home.root, '-name', '*.flac'], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
    return found.length === 1 ? found[0] : null;
  }, `the one audio file of ${JSON.stringify(record)}`, 30_000);
  const decoded = spawnSync('flac', ['-d', '-s', '-c', '--force-raw-format', '--endian=little', '--sign=signed', file], { maxBuffer: 1 << 26 });
  assert.equal(decoded.status, 0, String(decoded.stderr));
  return decoded.stdout;
}
