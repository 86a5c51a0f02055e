// Figures of the realtime client in Chromium against the speech stand-in on loopback, with a
// shell stand-in answering every command at once ("name value unit" per line):
// - main-thread time of streaming (frames in, appends, RTA1 out) per second of audio, over
//   60 s of audio on a clock running 20 times faster, less the pacing loop's own time;
// - JS heap growth over a 590 s utterance acknowledged every second, appended audio dropped
//   by the shell stand-in (so the figure is the realtime client's own), in real time;
//   in both, the shell stand-in only counts the appended audio and the frames' Base64 text
//   is made once, as the program's own threads would do that work;
// - stop to "utterance.end" at the stand-in, median of 9 utterances;
// - a 1006 close to audio streaming again after the ATTACHED resume, median of 7 drops.

import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const nativeDist = path.join(root, 'build', 'native', 'ui', 'dist');
if (process.env.VELMORA_UI_DIST === undefined && existsSync(path.join(nativeDist, 'index.html'))) {
  process.env.VELMORA_UI_DIST = nativeDist;
}
const { realtimeHarness, speakConstant } = await import('../ui/tests/pages/realtime/support.mjs');

// The 590 s utterance runs in real time unless told otherwise: a faster clock makes the send
// loop's timer drift pile audio up that a real clock would not.
const HEAP_CLOCK_SCALE = Number(process.env.VELMORA_BENCH_REALTIME_HEAP_SCALE ?? 1);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: one utterance of `seconds` of audio on a clock `scale` times faster, frames
// emitted 200 ms of audio at a time. Returns the heap before and after, and the main-thread time.
async function streamFast({ moduleUrl, seconds, scale, dropAppends, idle = false }) {
  const { browserEnv, testSession, emitNativeFrame } = await import(moduleUrl);
  window.__dropAppends = dropAppends;
  const t0 = performance.now();
  const env = {
    ...browserEnv,
    now: () => t0 + (performance.now() - t0) * scale,
    setTimeout: (callback, ms) => setTimeout(callback, ms / scale),
    clearTimeout: (handle) => clearTimeout(handle),
  };
  // One timer a tick, not one every millisecond: the baseline left out is then the page's own
  // idle work more than the pacing's (a timer can fire early, hence the loop).
  const waitUntil = async (due) => {
    for (let left = due - performance.now(); left > 0; left = due - performance.now()) {
      await new Promise((resolve) => setTimeout(resolve, left));
    }
  };
  // idle: only the pacing loop, the baseline that the figure leaves out.
  const { session } = testSession({ env });
  if (idle) {
    for (let tick = 0; tick < seconds * 5; tick += 1) await waitUntil(t0 + ((tick + 1) * 200) / scale);
    return {};
  }
  await session.start();
  const frame = new Uint8Array(640);
  for (let i = 0; i < frame.length; i += 2) frame[i] = i % 251;
  // The program encodes a frame's Base64 on its own thread; the page only receives the text.
  const frameText = btoa(String.fromCharCode(...frame));
  let sequence = 0;
  for (let tick = 0; tick < seconds * 5; tick += 1) {
    for (let i = 0; i < 10; i += 1) {
      sequence += 1;
      emitNativeFrame(sequence, frameText);
    }
    // The audio keeps pace with the fast clock, never ahead of it.
    await waitUntil(t0 + ((tick + 1) * 200) / scale);
    if (tick === 25) await window.__mark?.('warm');
  }
  await window.__mark?.('end');
  const result = await session.stop();
  return { sent: session.sentBytes, result: result.result };
}

async function mainThreadPerSecond(setup) {
  const page = await setup.open();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // TaskDuration is the main thread's busy wall time; ThreadTime its CPU time, which a machine
  // busy with other work does not stretch (a preempted task's wall time does grow).
  const metrics = async () => {
    const all = (await cdp.send('Performance.getMetrics')).metrics;
    const value = (name) => all.find((m) => m.name === name)?.value ?? NaN;
    return { task: value('TaskDuration'), cpu: value('ThreadTime') };
  };
  const seconds = 60;
  const measure = async (idle) => {
    const before = await metrics();
    // The appended audio is never read back here, so the shell stand-in only counts it (the
    // program decodes it on its own thread, not the page's).
    await page.evaluate(streamFast, { moduleUrl: setup.moduleUrl, seconds, scale: 20, dropAppends: true, idle });
    const after = await metrics();
    return { task: after.task - before.task, cpu: after.cpu - before.cpu };
  };
  const baseline = await measure(true);
  const streaming = await measure(false);
  const perAudioSecond = (key) => ((streaming[key] - baseline[key]) * 1000) / seconds;
  let parts = [];
  if (wanted('main-thread-breakdown')) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
    await page.evaluate(streamFast, { moduleUrl: setup.moduleUrl, seconds, scale: 20, dropAppends: true });
    const { profile } = await cdp.send('Profiler.stop');
    parts = selfTimeByFunction(profile, seconds);
  }
  await page.close();
  return {
    perSecond: perAudioSecond('task'),
    cpuPerSecond: perAudioSecond('cpu'),
    baselinePerSecond: (baseline.task * 1000) / seconds,
    parts,
  };
}

// A sampled profile's self time per function (name and file), in ms per second of audio,
// largest first; the idle samples are left out.
function selfTimeByFunction(profile, seconds) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const totals = new Map();
  for (let i = 0; i < profile.samples.length; i += 1) {
    const { callFrame } = nodes.get(profile.samples[i]);
    if (callFrame.functionName === '(idle)') continue;
    const file = callFrame.url === '' ? '' : `@${path.basename(callFrame.url)}`;
    const key = `${callFrame.functionName || '(anonymous)'}${file}`;
    totals.set(key, (totals.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  }
  return [...totals].map(([name, ms]) => ({ name, ms: ms / seconds })).sort((a, b) => b.ms - a.ms);
}

async function heapGrowth(setup) {
  await setup.speech.script({ ackEvery: 25 });
  const page = await setup.open();
  const cdp = await page.context().newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  let warm = 0;
  let end = 0;
  await page.exposeFunction('__mark', async (name) => {
    if (name === 'warm') warm = await heap();
    else end = await heap();
  });
  await page.evaluate(streamFast, { moduleUrl: setup.moduleUrl, seconds: 590, scale: HEAP_CLOCK_SCALE, dropAppends: true });
  await page.close();
  return (end - warm) / (1024 * 1024);
}

async function stopToEnd(setup) {
  const samples = [];
  for (let run = 0; run < 9; run += 1) {
    await setup.peer.reset();
    const page = await setup.open();
    const stoppedAt = await page.evaluate(speakConstant, { moduleUrl: setup.moduleUrl, count: 50, value: 7 });
    const state = await setup.speech.state();
    const end = state.messages.find((message) => message.type === 'utterance.end');
    samples.push(end.receivedAt - stoppedAt);
    await page.close();
  }
  return median(samples);
}

async function dropToStreaming(setup) {
  const samples = [];
  for (let run = 0; run < 7; run += 1) {
    await setup.peer.reset();
    await setup.speech.script({ ackEvery: 5, on: { 'frame-total:20': [{ destroy: true }] } });
    const page = await setup.open();
    await page.evaluate(speakConstant, { moduleUrl: setup.moduleUrl, count: 150, value: 9 });
    const state = await setup.speech.state();
    samples.push(state.firstFrames['conn-2'] - state.drops[0]);
    await page.close();
  }
  return median(samples);
}

// Figures named on the command line run alone (main-thread, stop-to-end, drop-to-streaming,
// heap; main-thread-breakdown adds a profile of the streaming); none named runs them all.
const chosen = new Set(process.argv.slice(2));
const wanted = (name) => chosen.size === 0 || chosen.has(name);

const setup = await realtimeHarness();
try {
  if (wanted('main-thread') || wanted('main-thread-breakdown')) {
    const { perSecond, cpuPerSecond, baselinePerSecond, parts } = await mainThreadPerSecond(setup);
    console.log(`realtime_stream_main_thread_per_audio_second ${perSecond.toFixed(2)} ms`);
    console.log(`realtime_stream_main_thread_cpu_per_audio_second ${cpuPerSecond.toFixed(2)} ms`);
    if (wanted('main-thread-breakdown')) {
      // The pacing loop left out above, then the profile's largest self times while streaming.
      console.log(`realtime_stream_main_thread_pacing_baseline_per_audio_second ${baselinePerSecond.toFixed(2)} ms`);
      for (const { name, ms } of parts.slice(0, 15)) console.log(`realtime_stream_main_thread_self[${name}] ${ms.toFixed(3)} ms`);
    }
  }
  if (wanted('stop-to-end')) console.log(`realtime_stop_to_utterance_end_median ${(await stopToEnd(setup)).toFixed(1)} ms`);
  if (wanted('drop-to-streaming')) {
    console.log(`realtime_1006_to_streaming_after_attached_median ${(await dropToStreaming(setup)).toFixed(1)} ms`);
  }
  if (wanted('heap')) {
    await setup.peer.reset();
    console.log(`realtime_590s_utterance_heap_growth ${(await heapGrowth(setup)).toFixed(2)} MiB`);
  }
} finally {
  await setup.close();
}
