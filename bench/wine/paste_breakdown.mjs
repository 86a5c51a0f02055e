// The insertion's share of a dictation into notepad: the speech stand-in's final result sent
// ("generation.completed") to the text seen in notepad, and where that time goes. Every moment
// is read on the one wall clock that Node, velmora's pages and Wine's system time share:
//
//   final result sent      the stand-in, as it sends the event
//   velmora asked          the recorder page invokes "complete_realtime_dictation"
//   delivery begins        "history:changed" reaches the main page: velmora has stored the
//                          record and goes on to deliver the text
//   transaction begins     mirelle has the text (and the target field's baseline reading), by
//                          its own clock back from the clipboard set: velmora took the worker it
//                          started as the dictation began, or started one (below)
//   mirelle started        for a worker the insertion started: the scene's Wine starter runs
//   worker running         its own clock starts, after its ready line
//   clipboard set          the scene driver sees the clipboard change
//   chord sent             mirelle's "dispatch" line, by its own clock from the clipboard set
//   text seen              the scene driver sees notepad's text change
//
// `watch` sets a scene up for it before the dictations, `take` notes one dictation after it
// ended, `print` writes the medians, "name value unit" a line.

import { readFileSync } from 'node:fs';

import { heard, velmoraLog } from '../../tests/bridge_wine/lib/wine_scene.mjs';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// What startWineScene takes so that the Wine starts are noted.
export const sceneOptions = (file) => ({ wineStarts: file });

// The recorder page notes the moment it asks velmora to complete the dictation.
export async function watch(ws) {
  await ws.scene.recorder.evaluate(async () => {
    const shell = await window.__VELMORA_BRIDGE__;
    const invoke = shell.invoke;
    shell.invoke = function (...args) {
      if (args[1] === 'complete_realtime_dictation') window.__completeInvokedAt = Date.now();
      return invoke.apply(this, args);
    };
  });
}

function workerLines(scene) {
  const log = velmoraLog(scene);
  return log
    .slice(log.lastIndexOf('phase=route-selected'))
    .split('\n')
    .filter((line) => line.includes('[mirelle]') && line.includes('{'))
    .map((line) => JSON.parse(line.slice(line.indexOf('{'))));
}

// One dictation's moments; `stopped` is the driver's answer to the stop keys, `releasedAt` when
// they were sent.
export async function take(ws, { releasedAt, stopped, wineStarts }) {
  const { scene } = ws;
  const finals = (await scene.speechState()).sent.filter((e) => e.type === 'generation.completed');
  const finalAt = finals.at(-1).sentAt;
  const invokedAt = await scene.recorder.evaluate(() => window.__completeInvokedAt);
  const stored = (await heard(scene.main)).find((e) => e.name === 'history:changed');
  const started = readFileSync(wineStarts, 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter(([, program]) => /mirelle\.exe$/i.test(program ?? ''))
    .map(([seconds]) => Number(seconds) * 1000)
    .find((at) => at >= releasedAt);
  const lines = workerLines(scene);
  const progress = (phase) => lines.find((l) => l.event === 'progress' && l.phase === phase)?.elapsedMs;
  const dispatch = lines.find((l) => l.event === 'dispatch');
  const running = progress('snapshot');
  const published = progress('published');
  const began = stopped.clipboardAt - (published - running);
  const run = {
    total: stopped.seenAt - finalAt,
    toVelmora: invokedAt - finalAt,
    toDelivery: stored.at - invokedAt,
    toTransaction: began - stored.at,
    toClipboard: published - running,
    toChord: dispatch.elapsedMs - published,
    clipboardToText: stopped.seenAt - stopped.clipboardAt,
    prepared: started === undefined,
    workerTextAt: running,
  };
  if (!run.prepared) Object.assign(run, { toMirelle: started - stored.at, wineStart: began - running - started });
  return run;
}

export function print(runs) {
  const figure = (name, key, chosen = runs) => {
    if (chosen.length > 0) console.log(`wine_dictation.${name} ${median(chosen.map((r) => r[key])).toFixed(1)} ms`);
  };
  figure('final_result_to_text_ms', 'total');
  figure('final_result_to_text.velmora_asked_ms', 'toVelmora');
  figure('final_result_to_text.delivery_begins_ms', 'toDelivery');
  figure('final_result_to_text.transaction_begins_ms', 'toTransaction');
  const started = runs.filter((r) => !r.prepared);
  console.log(`wine_dictation.final_result_to_text.workers_started_ahead ${runs.length - started.length} of ${runs.length}`);
  figure('final_result_to_text.started_worker.mirelle_started_ms', 'toMirelle', started);
  figure('final_result_to_text.started_worker.worker_running_ms', 'wineStart', started);
  figure('final_result_to_text.clipboard_set_ms', 'toClipboard');
  figure('final_result_to_text.clipboard_set_to_chord_sent_ms', 'toChord');
  figure('final_result_to_text.clipboard_set_to_text_seen_ms', 'clipboardToText');
}
