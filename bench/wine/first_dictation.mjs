// The shortcut press to the first audio frame on the recorder page, the first dictation after a
// start apart from the later ones, under Wine with the whole product at work (the scene of
// tests/bridge_wine/lib/wine_scene.mjs). velmora is started STARTS times on one home, with
// DICTATIONS_PER_START dictations into notepad after each start; "name value unit" per line:
// p50 and p95 of press → first frame for the first dictations and for the later ones, and the
// p50 of each hop on the way for both:
// - press → trigger: SendInput, travik's hook and its line, velmora's reader, up to the start of
//   the dictation (the start payload's `triggeredAtUnixMs`, velmora's clock);
// - trigger → page reached: velmora's start path (the target application, the overlay presented,
//   the start events) and the events' way to the recorder page;
// - page reached → capture start: the page's start of the recording up to the native capture
//   (the display reset, the start chime, the session made);
// - capture start → start command: the frame listener registered, the command sent;
// - start command → first frame: the audio control thread's start (a device opened unless the
//   press's warm-up had it open), the first packet, its frame emitted to the page.
// Beside the chain: when the driver had sent the keys (its answer); when the start chime sounded
// (its oscillator started: a first chime waits for the first audio); from velmora's log, whether
// the start found the device prepared and the control thread's own time for the start; and, over
// the starts after the first, how long after travik held the shortcuts the recorder's page was
// ready (velmora holds a start until then). Every clock is the machine's
// wall clock (the page's Date.now, velmora's system clock, this program's), so marks of different
// processes compare.
// Runs under scripts/with-wine (scripts/bench starts it so) with the programs' paths in the
// environment as the Wine test has them.

import { speak } from '../../tests/e2e/lib/signed_in.mjs';
import { dictate, samplesHeardAfter, startVelmoraAgain, startWineScene, until, velmoraLog, wineSceneMissing } from '../../tests/bridge_wine/lib/wine_scene.mjs';

const STARTS = Number(process.env.VELMORA_BENCH_FIRST_DICTATION_STARTS ?? 6);
const DICTATIONS_PER_START = 3;
const SILENCE_SECONDS = 1;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};

// The page's own marks, kept with its clock: its traces (console.info of the trace module) and
// the commands it sends through the shell's channel object.
async function instrument(recorder) {
  await recorder.evaluate(async () => {
    window.__marks = [];
    const info = console.info;
    console.info = (...args) => {
      const phase = args[1]?.phase;
      if (typeof phase === 'string') window.__marks.push({ at: Date.now(), name: `trace:${phase}`, traceId: args[1].traceId });
      info.apply(console, args);
    };
    // velmora sends "recorder:status" just before "recorder:start": its arrival is the page
    // reached. A listener of "recorder:start" itself would run after the recording's own, which
    // does the page's first work of the start before it returns.
    await window.__velmora.listen('recorder:status', () => window.__marks.push({ at: Date.now(), name: 'recorder:status' }));
    // The start chime sounds when its oscillator starts: a first chime waits for the recording's
    // first audio, so its delay after the press is a figure beside the frame's.
    const Context = window.AudioContext;
    window.AudioContext = class extends Context {
      createOscillator() {
        const oscillator = super.createOscillator();
        const start = oscillator.start.bind(oscillator);
        oscillator.start = (...args) => {
          window.__marks.push({ at: Date.now(), name: 'chime' });
          return start(...args);
        };
        return oscillator;
      }
    };
    const shell = await window.__VELMORA_BRIDGE__;
    const invoke = shell.invoke;
    shell.invoke = function (callId, command, ...rest) {
      window.__marks.push({ at: Date.now(), name: `invoke:${command}` });
      return invoke.call(this, callId, command, ...rest);
    };
  });
}

const HOPS = [
  ['press_to_trigger', 'press', 'trigger'],
  ['trigger_to_page_reached', 'trigger', 'pageReached'],
  ['page_reached_to_capture_start', 'pageReached', 'captureStart'],
  ['capture_start_to_start_command', 'captureStart', 'startCommand'],
  ['start_command_to_first_frame', 'startCommand', 'firstFrame'],
];

// The marks of the dictation just made: the first of each after the press.
async function marksOf(ws, pressedAt, start, firstFrameAt, logFrom) {
  const page = await ws.scene.recorder.evaluate(() => window.__marks.splice(0));
  const first = (name) => page.find((m) => m.name === name && m.at >= pressedAt)?.at;
  const log = velmoraLog(ws.scene).slice(logFrom);
  const startLine = log.split('\n').find((l) => l.includes('phase=start-complete') && l.includes(`traceId=${start.traceId} `)) ?? '';
  return {
    press: pressedAt,
    trigger: start.triggeredAtUnixMs,
    pageReached: first('recorder:status'),
    captureStart: first('trace:native-audio-start'),
    startCommand: first('invoke:start_native_audio_capture'),
    firstFrame: firstFrameAt,
    chime: first('chime'),
    prewarmed: /prewarmed=true/.test(startLine),
    controlStartMs: Number(/elapsedMs=(\d+)/.exec(startLine)?.[1] ?? NaN),
  };
}

const missing = wineSceneMissing();
if (missing) {
  console.error(`wine first dictation bench skipped: ${missing}`);
  process.exit(0);
}
const spoken = speak('Good morning.', { silenceSeconds: SILENCE_SECONDS });
if (spoken.missing) {
  console.error(`wine first dictation bench skipped: ${spoken.missing}`);
  process.exit(0);
}
const samples = samplesHeardAfter(spoken.wav, SILENCE_SECONDS);

const runs = { first: [], later: [] };
const pageWaits = [];
const ws = await startWineScene({ wav: spoken.wav });
// When the driver answered the shortcut's keys: SendInput has returned by then, which tells the
// user's hands (the driver under Wine) apart from travik and velmora in the first hop.
let keysAnsweredAt = 0;
const ask = ws.driver.ask.bind(ws.driver);
ws.driver.ask = async (request, timeoutMs) => {
  const answer = await ask(request, timeoutMs);
  if (request.startsWith('keys ') && keysAnsweredAt === 0) keysAnsweredAt = Date.now();
  return answer;
};
try {
  for (let start = 0; start < STARTS; ++start) {
    // The scene's own start wrote the log from its beginning.
    const startLogFrom = start === 0 ? 0 : velmoraLog(ws.scene).length;
    if (start > 0) {
      await ws.scene.stopApp();
      await startVelmoraAgain(ws);
    }
    // velmora holds a start until the recorder's page says it is ready, which after a start may
    // come later than travik's taking the shortcuts: a press then waits for the page. The first
    // dictation is pressed once the page is ready; how long that took after the shortcuts were
    // held (and listened to) is a figure of its own.
    const shortcutsHeldAt = Date.now();
    await until(() => {
      const log = velmoraLog(ws.scene);
      // A log that rotated meanwhile starts again from its beginning.
      return log.indexOf('[timing][recorder] phase=page-ready', log.length < startLogFrom ? 0 : startLogFrom) >= 0;
    }, 'the recorder page to be ready', 60_000);
    if (start > 0) pageWaits.push(Date.now() - shortcutsHeldAt);
    await instrument(ws.scene.recorder);
    for (let run = 0; run < DICTATIONS_PER_START; ++run) {
      await ws.scene.speech.reset();
      const logFrom = velmoraLog(ws.scene).length;
      keysAnsweredAt = 0;
      const { start: payload, pressedAt, firstFrameAt } = await dictate(ws, samples);
      const marks = { ...(await marksOf(ws, pressedAt, payload, firstFrameAt, logFrom)), keysAnswered: keysAnsweredAt };
      (run === 0 ? runs.first : runs.later).push(marks);
      console.error(`start ${start} dictation ${run}: ${JSON.stringify(marks)}`);
    }
  }
} finally {
  await ws.stop();
  spoken.remove();
}

for (const [group, list] of Object.entries(runs)) {
  const total = list.map((m) => m.firstFrame - m.press);
  const name = `wine_dictation.${group}_press_to_first_frame`;
  console.log(`${name}_p50_ms ${quantile(total, 0.5).toFixed(1)} ms`);
  console.log(`${name}_p95_ms ${quantile(total, 0.95).toFixed(1)} ms`);
  for (const [hop, from, to] of HOPS) {
    const values = list.map((m) => m[to] - m[from]).filter(Number.isFinite);
    if (values.length > 0) console.log(`wine_dictation.${group}_hop.${hop}_p50_ms ${quantile(values, 0.5).toFixed(1)} ms`);
  }
  const chimes = list.map((m) => m.chime - m.press).filter(Number.isFinite);
  console.log(`wine_dictation.${group}_press_to_start_chime_p50_ms ${chimes.length > 0 ? quantile(chimes, 0.5).toFixed(1) : 'NaN'} ms (${chimes.length} of ${list.length} sounded)`);
  const keys = list.map((m) => m.keysAnswered - m.press);
  console.log(`wine_dictation.${group}_press_to_keys_sent_by_driver_p50_ms ${quantile(keys, 0.5).toFixed(1)} ms`);
  const control = list.map((m) => m.controlStartMs).filter(Number.isFinite);
  if (control.length > 0) console.log(`wine_dictation.${group}_audio_control_start_p50_ms ${quantile(control, 0.5).toFixed(1)} ms`);
  console.log(`wine_dictation.${group}_share_started_on_prepared_device ${(list.filter((m) => m.prewarmed).length / list.length).toFixed(2)} ratio`);
}
if (pageWaits.length > 0) {
  console.log(`wine_dictation.recorder_page_ready_after_shortcuts_held_p50_ms ${quantile(pageWaits, 0.5).toFixed(1)} ms`);
  console.log(`wine_dictation.recorder_page_ready_after_shortcuts_held_p95_ms ${quantile(pageWaits, 0.95).toFixed(1)} ms`);
}
