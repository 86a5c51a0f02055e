// Recording figures in a signed-in velmora under Xvfb, the scripted microphone
// playing a spoken sentence, the speech stand-in on loopback:
//   recording_start_to_capture_ms      "recorder:start" in the recorder page →
//                                      the page's own status "recording" (its
//                                      capture ready; warmed by the dictations
//                                      before), median
//   recording_start_to_first_frame_ms  "recorder:start" → the first audio frame
//                                      at the stand-in (its connection warmed),
//                                      median
//   recording_passthrough_round_ms     the recorder page's main-thread time of
//                                      one pointer pass-through round (the
//                                      window's cursor, position and scale read
//                                      through the bridge, the hit regions
//                                      measured and compared), from the
//                                      renderer's own task time over 200 rounds
// One line per figure: "name value unit".

import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { call } from '../tests/e2e/lib/velmora.mjs';
import { speak, startSignedIn, until } from '../tests/e2e/lib/signed_in.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_REALTIME_SIGNING_SECRET_FILE ??= join(root, 'build/bench/ui/realtime-signing-secret.txt');
const RUNS = Number(process.env.VELMORA_BENCH_RECORDING_RUNS ?? 7);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const spoken = speak('Hello, Velmora.', { silenceSeconds: 1 });
if (spoken.missing) throw new Error(spoken.missing);
const scene = await startSignedIn({ wav: spoken.wav });
const figures = [];
try {
  const main = scene.main;
  const expectedLogin = (await call(main, 'get_login_state')).value;
  const recorder = await scene.app.page((url) => url.endsWith('index.html?overlay=1'));
  await recorder.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  await recorder.evaluate(async () => {
    window.__seen = [];
    for (const name of ['recorder:start', 'recorder:status']) {
      await window.__velmora.listen(name, (event) => window.__seen.push({ name, at: Date.now(), payload: event.payload }));
    }
    // The page's own state: the overlay shows "recording" once its capture runs.
    new MutationObserver(() => {
      const status = document.querySelector('.recorderOverlay')?.dataset.status;
      if (status !== window.__domStatus) {
        window.__domStatus = status;
        window.__seen.push({ name: 'overlay', at: Date.now(), payload: { status } });
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] });
  });
  const toCapture = [];
  const toFrame = [];
  for (let run = 0; run <= RUNS; ++run) {
    await scene.speech.reset();
    await recorder.evaluate(() => window.__seen.splice(0));
    assert((await call(main, 'toggle_dictation', {})).ok, 'the dictation did not start');
    const seen = await until(async () => {
      const events = await recorder.evaluate(() => window.__seen);
      const start = events.find((e) => e.name === 'recorder:start');
      const recording = events.find((e) => e.name === 'overlay' && e.payload.status === 'recording' && e.at >= start?.at);
      return start && recording ? { start, recording } : null;
    }, 'the recording', 30_000);
    const firstFrame = await until(async () => {
      const times = Object.values((await scene.speechState()).firstFrames);
      return times.length > 0 ? Math.min(...times) : null;
    }, 'the first audio frame at the stand-in', 30_000);
    // Stopped once the service has heard the sentence, so that every dictation is stored.
    await until(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= 16000 * 1.8), 'the sentence heard', 30_000);
    await call(main, 'toggle_dictation', {});
    await until(async () => {
      const page = await call(main, 'list_history_page', { query: {}, expectedLogin });
      return page.ok && page.value.items.some((item) => item.traceId === seen.start.payload.traceId);
    }, 'the stored dictation', 60_000).catch(async (error) => {
      const page = await call(main, 'list_history_page', { query: {}, expectedLogin });
      throw new Error(`${error.message}: ${JSON.stringify(page).slice(0, 1500)}\n${scene.app.output().slice(-2500)}`);
    });
    console.error(`run ${run} capture ${seen.recording.at - seen.start.at} frame ${firstFrame - seen.start.at}`);
    // The first dictation warms the capture and the connection: not counted.
    if (run === 0) continue;
    toCapture.push(seen.recording.at - seen.start.at);
    toFrame.push(firstFrame - seen.start.at);
  }
  figures.push(['recording_start_to_capture_ms', median(toCapture), 'ms']);
  figures.push(['recording_start_to_first_frame_ms', median(toFrame), 'ms']);

  // The round as the page runs it, 200 times in a row while the recorder is idle (its own
  // polling stopped), against the renderer's task time.
  const session = await recorder.context().newCDPSession(recorder);
  await session.send('Performance.enable');
  const taskSeconds = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const rounds = 200;
  const idleBefore = await taskSeconds();
  await recorder.evaluate(() => new Promise((resolve) => setTimeout(resolve, 2000)));
  const idlePerSecond = (await taskSeconds()) - idleBefore;
  const before = await taskSeconds();
  const wall = await recorder.evaluate(async (count) => {
    const op = (name) => window.__velmora.invoke(`plugin:window|${name}`);
    const started = performance.now();
    for (let i = 0; i < count; ++i) {
      const [cursor, origin, scale] = await Promise.all([op('cursor_position'), op('outer_position'), op('scale_factor')]);
      const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
      const point = { x: (cursor.x - origin.x) / factor, y: (cursor.y - origin.y) / factor };
      const rects = [...document.querySelectorAll('[data-hit-region]')].map((element) => element.getBoundingClientRect());
      rects.some((r) => point.x >= r.left - 6 && point.x <= r.right + 6 && point.y >= r.top - 6 && point.y <= r.bottom + 6);
    }
    return performance.now() - started;
  }, rounds);
  const busy = (await taskSeconds()) - before - idlePerSecond * (wall / 2000);
  figures.push(['recording_passthrough_round_ms', ((busy * 1000) / rounds).toFixed(3), 'ms']);
  figures.push(['recording_passthrough_round_wall_ms', (wall / rounds).toFixed(2), 'ms']);
} finally {
  await scene.stop();
  spoken.remove();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);

function assert(condition, message) {
  if (!condition) throw new Error(message);
}
