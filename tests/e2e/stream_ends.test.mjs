// Dictations whose stream ends early, through velmora and the speech stand-in, one row per way
// it can end: each ends within the limit that the row names, the user sees the message of that
// end or the text, and the audio of every one that did not complete stays on disk as a recovery
// recording the user can turn into text later, with the failure record, all of what the
// microphone played up to the end.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';

import { call, freePort } from './lib/velmora.mjs';
import { historyOf, loginOf, sceneMissing, speak, startSignedIn, until } from './lib/signed_in.mjs';

// 64 samples: more than the resampler's filter reaches.
const RESAMPLER_TAIL_BYTES = 128;

const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: 2 });
after(() => spoken.remove());

const about = { utteranceId: '$utteranceId', sessionId: '$sessionId' };
// What the overlay shows for each kind of end (the interface speaks Chinese by default).
const SIGN_IN = '请重新登录后继续';
const CANNOT_START = '暂时无法开始录音，请稍后再试';
const CANNOT_FINISH = '暂时无法完成，请稍后再试';
const KEPT_TEXT = '内容可能不完整，已保留识别内容';
// The waits of the reconnect series before its six attempts, each within ±20 %.
const SERIES = [200, 500, 1_000, 2_000, 5_000, 10_000];
const uploadRefused = { status: 503, code: 503, errorCode: 'RECOVERY_UNAVAILABLE', retryable: false, msg: 'down' };

// Cut mid-utterance, every reconnection cut as `cuts` scripts it, and the upload refused: the
// six reconnects of the series (0.2 + 0.5 + 1 + 2 + 5 + 10 s, each ±20 %) run out while the stop
// waits, which then uploads once and is refused; the first connection and the six of the
// series, none after.
function seriesRunsOut(name, cuts) {
  return {
    name,
    script: { on: { 'frame-total:8': [{ destroy: true }], ...cuts }, recoveryRefusal: uploadRefused },
    speakMs: 3000,
    limit: { from: 'start', ms: 45_000, what: 'the reconnect series, then the refused upload' },
    maxConnections: 7,
    ticketWaits: SERIES,
    message: CANNOT_FINISH,
    // The upload's refusal: the dictation took the recovery path.
    failureCode: 'RECOVERY_UNAVAILABLE',
  };
}

// Each row: the script of the speech stand-in (or of its HTTP front), how long the microphone
// plays before the stop ('none': the dictation ends by itself), the limit that ends it, measured
// from the start or from the stop, and what the user is shown: `text` (completed) or `message`.
// Optional: `failureCode` of the record; `maxConnections` or `connections` the service saw;
// `ticketWaits`, the least time before each ticket after the first (one of the series' waits,
// less its jitter); `heardWhole`, the service holds every sample the microphone played up to
// the stop, once and in order. A row whose text came over the stream leaves its utterance
// unresolved until a later connection's sync: the next row must not cut the sync.
const rows = [
  {
    name: 'close 1006 mid-utterance without resumption',
    script: { segmentResume: false, on: { 'frame-total:8': [{ destroy: true }] } },
    speakMs: 2500,
    // A close without resumption goes on locally; the stop uploads the recording.
    limit: { from: 'stop', ms: 15_000, what: 'the recovery upload after the stop' },
    text: 'Hello, Velmora.',
  },
  {
    name: 'close 1011 mid-utterance',
    script: { on: { 'frame-total:8': [{ close: 1011 }] } },
    speakMs: 2500,
    limit: { from: 'stop', ms: 15_000, what: 'the first reconnect, whose resume goes on' },
    text: 'Hello, Velmora.',
  },
  {
    name: 'six reconnections resumed, then cut after 3 accepted frames each',
    script: {
      ackEvery: 1,
      on: { 'frame-total:8': [{ destroy: true }], 'resumed-frame:4': [{ destroy: true, times: 6 }] },
      // Only the stream itself can bring the text.
      recoveryRefusal: uploadRefused,
    },
    speakMs: 3000,
    // Each resume whose audio the service accepted recovered the connection: every cut starts
    // the series anew, and the seventh resume carries the rest and the end.
    limit: { from: 'stop', ms: 15_000, what: 'the last resume, whose audio goes on' },
    connections: 8,
    ticketWaits: Array(7).fill(SERIES[0]),
    heardWhole: true,
    text: 'Hello, Velmora.',
  },
  {
    name: 'close 4001 (idle time-out) mid-utterance',
    script: { on: { 'frame-total:8': [{ close: 4001 }] } },
    speakMs: 'none',
    // Not recoverable and no lease lost: the utterance fails at the close.
    limit: { from: 'start', ms: 15_000, what: 'the close itself' },
    message: CANNOT_FINISH,
  },
  {
    name: 'close 4002 (replaced) mid-utterance',
    script: { on: { 'frame-total:8': [{ close: 4002 }] } },
    speakMs: 2500,
    limit: { from: 'stop', ms: 15_000, what: 'the recovery upload after the stop' },
    text: 'Hello, Velmora.',
  },
  {
    name: 'no "utterance.ready" (time-out)',
    script: { on: { start: [] } },
    speakMs: 'none',
    limit: { from: 'start', ms: 20_000, what: 'the 12 s ready timer' },
    message: CANNOT_START,
  },
  {
    name: 'the final result lost (the service gives up on it)',
    script: {
      on: {
        'frame-total:4': [{ send: { type: 'transcript.partial', payload: { revision: 1, fullText: 'seven quick voices' }, envelope: about } }],
        end: [{ send: { type: 'utterance.failed', payload: { code: 'ASR_FINAL_TIMEOUT', retryable: false }, envelope: about } }],
      },
    },
    speakMs: 2500,
    limit: { from: 'stop', ms: 10_000, what: "the service's own failure" },
    message: KEPT_TEXT,
    transcript: 'seven quick voices',
  },
  {
    name: 'the ticket refused with 401',
    script: { ticketRefusal: { status: 401, code: 401, errorCode: 'AUTH_REQUIRED', msg: 'sign in' } },
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: 'the refusal (not retried)' },
    message: SIGN_IN,
  },
  {
    name: 'the ticket refused with 401 after 1.7 s',
    front: { status: 401, json: { code: 401, msg: 'sign in', data: { errorCode: 'AUTH_REQUIRED' } }, delayMs: 1700 },
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: 'the refusal (not retried)' },
    message: SIGN_IN,
  },
  {
    name: 'the ticket refused with 403',
    script: { ticketRefusal: { status: 403, code: 403, msg: 'forbidden' } },
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: 'the refusal' },
    message: CANNOT_START,
  },
  {
    name: 'the ticket refused with 503',
    front: { status: 503, json: { code: 503, msg: 'unavailable' } },
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: 'the initial connection\'s four attempts' },
    message: CANNOT_START,
  },
  {
    name: 'the ticket answered with what is not JSON',
    front: { status: 200, body: '<html>gateway</html>' },
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: 'the invalid answer' },
    message: CANNOT_START,
  },
  {
    name: 'the service unreachable from the start',
    script: async () => ({ websocketBase: `ws://127.0.0.1:${await freePort()}` }),
    speakMs: 'none',
    limit: { from: 'start', ms: 10_000, what: "the initial connection's four attempts" },
    message: CANNOT_START,
  },
  seriesRunsOut('every reconnection cut, and the upload refused', { resume: [{ destroy: true }] }),
  // A resume that carried no audio the service accepted is a failed attempt of the series.
  seriesRunsOut('every reconnection resumed, then cut on its first audio frame, and the upload refused', {
    'resumed-frame:1': [{ destroy: true }],
  }),
  {
    name: 'cut at the end, and every reconnection cut',
    script: { on: { end: [{ destroy: true }], sync: [{ destroy: true }], resume: [{ destroy: true }] } },
    speakMs: 2500,
    // The ended utterance waits for its text on a new connection: the series runs out long
    // before the 90 s the stop gives the result.
    limit: { from: 'stop', ms: 40_000, what: 'the reconnect series' },
    maxConnections: 7,
    ticketWaits: SERIES,
    message: CANNOT_FINISH,
  },
];

describe('a dictation whose stream ends early', { skip: sceneMissing() || spoken.missing || false }, () => {
  let scene;
  let played;

  before(async () => {
    const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(offline.status, 0, offline.stderr);
    played = Buffer.from(offline.stdout.trim(), 'base64');
    scene = await startSignedIn({ wav: spoken.wav });
    await scene.main.evaluate(async () => {
      window.__heard = [];
      for (const name of ['history:changed', 'recorder:status', 'dictation:completed', 'dictation:failed']) {
        await window.__velmora.listen(name, (event) => window.__heard.push({ name, payload: event.payload, at: Date.now() }));
      }
    });
  });

  after(async () => {
    await scene?.stop();
  });

  beforeEach(async () => {
    // The connection the last row left open would be reused: the service lets it go as idle.
    const { closed } = await (await fetch(`${scene.speech.base_url}/speech-control/close`, { method: 'POST', body: JSON.stringify({ code: 4001, reason: 'idle' }) })).json();
    await until(async () => (await scene.speechState()).closes.filter((c) => c.code === 4001).length >= closed, 'the idle connection to close', 10_000);
    await scene.speech.reset();
    const cleared = await call(scene.main, 'clear_history', { expectedLogin: await loginOf(scene) });
    assert.ok(cleared.ok, JSON.stringify(cleared));
    await scene.main.evaluate(() => window.__heard.splice(0));
  });

  for (const row of rows) {
    test(row.name, async () => {
      await scene.speechScript(typeof row.script === 'function' ? await row.script() : (row.script ?? {}));
      if (row.front) {
        const response = await fetch(`${scene.speech.base_url}/__control/script`, {
          method: 'POST',
          body: JSON.stringify({ method: 'POST', path: '/api/v1/realtime/tickets', responses: Array(8).fill(row.front) }),
        });
        assert.ok(response.ok);
      }
      const outcome = await dictation(scene, row);
      const from = row.limit.from === 'start' ? outcome.startedAt : outcome.stoppedAt;
      const tookMs = outcome.end.at - from;
      const shown = JSON.stringify(outcome.end.payload);
      assert.ok(tookMs <= row.limit.ms, `ended ${tookMs} ms after the ${row.limit.from}, past ${row.limit.what}`);

      const service = await scene.speechState();
      if (row.maxConnections !== undefined) assert.ok(service.connections <= row.maxConnections, `${service.connections} connections were opened`);
      if (row.connections !== undefined) assert.equal(service.connections, row.connections, 'connections opened');
      if (row.ticketWaits !== undefined) {
        const waits = service.tickets.slice(1).map((at, i) => at - service.tickets[i]);
        assert.ok(waits.length <= row.ticketWaits.length, `${service.tickets.length} tickets, waits ${waits}`);
        waits.forEach((wait, i) => assert.ok(wait >= row.ticketWaits[i] * 0.8, `ticket ${i + 2} came ${wait} ms after the one before (waits ${waits})`));
      }
      const records = await historyOf(scene);
      assert.equal(records.length, 1, JSON.stringify(records));
      const [record] = records;
      if (row.text !== undefined) {
        assert.equal(outcome.end.name, 'dictation:completed', shown);
        assert.equal(record.result, row.text);
        assert.ok(!record.error, JSON.stringify(record));
        if (row.heardWhole) {
          const heard = Buffer.from(service.utterances[record.utteranceId]?.pcmBase64 ?? '', 'base64');
          assertAllPlayed(heard, 'the audio the service holds', played, scene.app.output(), outcome.trace);
        }
        // Its audio is archived once the record is stored.
        await until(async () => (await historyOf(scene))[0]?.audio, `the audio of ${JSON.stringify(record)}`, 15_000);
        return;
      }
      assert.equal(outcome.end.name, 'dictation:failed', shown);
      assert.equal(outcome.end.payload.recorderFeedback?.message, row.message, shown);
      if (row.transcript) assert.equal(outcome.end.payload.transcript, row.transcript, shown);
      assert.ok(record.error, JSON.stringify(record));
      if (row.failureCode) assert.equal(record.failureCode, row.failureCode, JSON.stringify(record));
      if (row.transcript) assert.equal(record.source, row.transcript, JSON.stringify(record));
      // The recording stays for the user: whole, in order, from the first sample played, and
      // marked for the user's action.
      const kept = recoveryRecording(scene, record.utteranceId);
      assert.ok(kept, `no recovery recording of ${record.utteranceId}: ${JSON.stringify(record)}`);
      assert.equal(kept.metadata.state, 'NEED_USER_ACTION', JSON.stringify(kept.metadata));
      assert.ok(kept.pcm.length > 0, 'no audio kept');
      assert.equal(kept.metadata.capturedPcmBytes, kept.pcm.length);
      assertAllPlayed(kept.pcm, 'the kept audio', played, scene.app.output(), outcome.trace);
    });
  }
});

// Starts a dictation from the main page, lets the microphone play for `speakMs` and stops it,
// or waits for it to end by itself; answers when it started and stopped, and its end as the
// main page heard it, once its record is stored.
async function dictation(scene, row) {
  const startedAt = Date.now();
  const started = await call(scene.main, 'toggle_dictation', {});
  assert.ok(started.ok, JSON.stringify(started));
  const ended = () => scene.main.evaluate(() => window.__heard.find((e) => e.name === 'dictation:completed' || e.name === 'dictation:failed'));
  let stoppedAt = startedAt;
  if (row.speakMs !== 'none') {
    await until(async () => (await ended()) || (await scene.main.evaluate(() => window.__heard.some((e) => e.name === 'recorder:status' && e.payload.status === 'recording'))), 'the recording to start', 30_000);
    await new Promise((resolve) => setTimeout(resolve, row.speakMs));
    if (!(await ended())) {
      stoppedAt = Date.now();
      const stopped = await call(scene.main, 'toggle_dictation', {});
      assert.ok(stopped.ok, JSON.stringify(stopped));
    }
  }
  const end = await until(ended, 'the dictation to end', row.limit.ms + 30_000);
  await until(async () => (await historyOf(scene)).length > 0, 'the stored record', 30_000);
  const trace = end.payload.traceId ?? end.payload.input?.traceId;
  // The user closes the overlay (a result with a failure note stays until then).
  await call(scene.main, 'finish_dictation', { traceId: trace });
  return { startedAt, stoppedAt, end, trace };
}

// The recovery recording of the utterance, when there is one: its PCM and its metadata.
function recoveryRecording(scene, utteranceId) {
  const found = spawnSync('find', [scene.home.root, '-path', '*/audio/recovery/*', '-name', `${utteranceId}.json`], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
  if (found.length !== 1) return null;
  const pcm = found[0].replace(/\.json$/, '.pcm.part');
  if (!existsSync(pcm)) return null;
  return { metadata: JSON.parse(readFileSync(found[0], 'utf8')), pcm: readFileSync(pcm) };
}

// The samples the capture of `trace` took in, at 16 kHz, from its device line and its end line.
function capturedSamples(output, trace) {
  const opened = output.match(new RegExp(`phase=device-open traceId=${trace} .*?inputRate=(\\d+)`));
  const ended = output.match(new RegExp(`input-ended traceId=${trace} .*?inputFrames=(\\d+)`));
  if (!opened || !ended) return null;
  return Math.floor((Number(ended[1]) * 16000) / Number(opened[1]));
}

// `pcm` is all of what the microphone played up to the end of the dictation of `trace`, in
// order: a prefix of `played`, as long as what the capture took in by its own log line's count
// at the microphone's rate.
function assertAllPlayed(pcm, what, played, output, trace) {
  // Cut mid-sentence, the resampler's last few samples are made from the end of its input
  // rather than from what came after it: they alone may differ.
  const differs = firstDifference(pcm, played);
  assert.ok(differs === -1 || differs >= pcm.length - RESAMPLER_TAIL_BYTES, `${what} (${pcm.length} bytes) differs from what the microphone played at byte ${differs}`);
  const captured = capturedSamples(output, trace);
  assert.ok(captured !== null, `no capture count for ${trace}`);
  assert.ok(Math.abs(pcm.length / 2 - captured) <= 16, `${what} holds ${pcm.length / 2} samples of the ${captured} captured`);
}

// The first byte where `kept` differs from the start of `played`, -1 when it is a prefix of it.
function firstDifference(kept, played) {
  const length = Math.min(kept.length, played.length);
  for (let i = 0; i < length; i += 1) if (kept[i] !== played[i]) return i;
  return kept.length <= played.length ? -1 : length;
}
