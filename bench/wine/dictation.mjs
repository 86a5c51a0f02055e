// Figures of one dictation into notepad under Wine, the whole product at work (the scene of
// tests/bridge_wine/lib/wine_scene.mjs), medians of 20 dictations, "name value unit" per line:
// - the shortcut pressed (SendInput) to the first audio frame on the recorder page;
// - the shortcut pressed again to the text in notepad, the speech stand-in answering at once, by
//   the Wine side's clock, with its parts: the release to "utterance.end" at the stand-in, and
//   the clipboard worker's own time from its text to the paste chord sent (the worker itself is
//   started as the dictation begins);
// - velmora's resident memory after the 20th dictation less after the first;
// - the speech stand-in's final result sent to the text in notepad, with its parts
//   (paste_breakdown.mjs).
// Runs under scripts/with-wine (scripts/bench starts it so), with the programs' paths in the
// environment as the Wine test has them.

import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { speak } from '../../tests/e2e/lib/signed_in.mjs';
import { RIGHT_ALT, dictate, startWineScene, until, velmoraLog, wineSceneMissing } from '../../tests/bridge_wine/lib/wine_scene.mjs';
import * as paste from './paste_breakdown.mjs';

const DICTATIONS = 20;
const SILENCE_SECONDS = 1;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const residentKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const missing = wineSceneMissing();
if (missing) {
  console.error(`wine dictation bench skipped: ${missing}`);
  process.exit(0);
}
const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
if (spoken.missing) {
  console.error(`wine dictation bench skipped: ${spoken.missing}`);
  process.exit(0);
}
const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
if (offline.status !== 0) throw new Error(offline.stderr);
const sentence = Buffer.from(offline.stdout.trim(), 'base64').length / 2 - SILENCE_SECONDS * 16000;

const wineStarts = join(tmpdir(), `velmora-wine-starts-${process.pid}.txt`);
const ws = await startWineScene({ wav: spoken.wav, ...paste.sceneOptions(wineStarts) });
await paste.watch(ws);
const pasteRuns = [];
const figures = { press: [], release: [], endFrame: [], worker: [] };
let firstResident = 0;
let lastResident = 0;
try {
  const pid = ws.scene.app.child.pid;
  for (let run = 0; run < DICTATIONS; ++run) {
    await ws.scene.speech.reset();
    await ws.driver.edit(ws.edit, 0, '');
    let releasedAt = 0;
    const { pressedAt, firstFrameAt, stopped } = await dictate(ws, sentence, {
      stop: () => {
        releasedAt = Date.now();
        return ws.driver.keysUntilText(ws.edit, `${RIGHT_ALT}d ${RIGHT_ALT}u`);
      },
    });
    figures.press.push(firstFrameAt - pressedAt);
    figures.release.push(stopped.ms);
    const end = (await ws.scene.speechState()).messages.find((m) => m.type === 'utterance.end');
    figures.endFrame.push(end.receivedAt - releasedAt);
    const dispatch = await until(() => {
      const log = velmoraLog(ws.scene);
      const line = log.slice(log.lastIndexOf('phase=route-selected')).split('\n').find((l) => l.includes('"event":"dispatch"'));
      return line ? JSON.parse(line.slice(line.indexOf('{'))) : null;
    }, 'the worker\'s dispatch', 30_000);
    pasteRuns.push(await paste.take(ws, { releasedAt, stopped, wineStarts }));
    figures.worker.push(dispatch.elapsedMs - pasteRuns.at(-1).workerTextAt);
    if (run === 0) firstResident = residentKiB(pid);
    lastResident = residentKiB(pid);
  }
} finally {
  await ws.stop();
  spoken.remove();
  rmSync(wineStarts, { force: true });
}
console.log(`wine_dictation.press_to_first_audio_frame_ms ${median(figures.press).toFixed(1)} ms`);
console.log(`wine_dictation.release_to_text_in_notepad_ms ${median(figures.release).toFixed(1)} ms`);
console.log(`wine_dictation.release_to_utterance_end_at_service_ms ${median(figures.endFrame).toFixed(1)} ms`);
console.log(`wine_dictation.worker_text_to_paste_chord_ms ${median(figures.worker).toFixed(1)} ms`);
console.log(`wine_dictation.resident_growth_first_to_20th_kib ${lastResident - firstResident} KiB`);
paste.print(pasteRuns);
