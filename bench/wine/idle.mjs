// What the whole product costs while nothing happens: velmora signed in with travik holding the
// shortcuts under Wine and Wine's notepad in front (the scene of tests/bridge_wine/lib/wine_scene.mjs),
// over an idle stretch after the start and again after one dictation by the shortcut, with a
// sound server of the run's own for the audio output, as on a desktop. Figures, "name value unit":
//   wine_idle.cpu_{after_start,after_dictation}      CPU s a minute of velmora and its web engine
//   wine_idle.wakeups_{after_start,after_dictation}  their context switches a second
//   wine_idle.travik_cpu_*, wine_idle.travik_wakeups_*  travik.exe's share, apart
//   wine_idle.win32_host_cpu_*, ..._wakeups_*      the Win32 host's share, apart
// Wine's own processes (its server and services) are not velmora's children and are not counted.
// Runs under scripts/with-wine (scripts/bench starts it so), with the programs' paths in the
// environment as the Wine test has them. VELMORA_BENCH_IDLE_SECONDS sets the stretch (60 s).

import { closeClient, idleStretch } from '../lib/idle_stretch.mjs';
import { rates } from '../lib/process_tree.mjs';
import { startSoundServer } from '../lib/sound_server.mjs';
import { speak } from '../../tests/e2e/lib/signed_in.mjs';
import { dictate, listen, samplesHeardAfter, startWineScene, wineSceneMissing } from '../../tests/bridge_wine/lib/wine_scene.mjs';

const SILENCE_SECONDS = 1;

const missing = wineSceneMissing(['VELMORA_AUDIO_OFFLINE']);
if (missing) {
  console.error(`wine idle bench skipped: ${missing}`);
  process.exit(0);
}
const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
if (spoken.missing) {
  console.error(`wine idle bench skipped: ${spoken.missing}`);
  process.exit(0);
}
const sound = await startSoundServer();
if (sound.missing) console.error(`wine idle bench: ${sound.missing}, the audio output plays into nothing`);

const isWine = (process) => process.role.endsWith('.exe');
const groups = [
  ['', (process) => !isWine(process)],
  ['travik_', (process) => process.role === 'travik.exe'],
  ['win32_host_', (process) => process.role === 'velmora_win32_host.exe'],
];
const figures = [];
const add = (when, result) => {
  for (const [prefix, which] of groups) {
    const { cpuPerMinute, wakeupsPerSecond } = rates(result, which);
    figures.push([`wine_idle.${prefix}cpu_${when}`, cpuPerMinute, 's/min'], [`wine_idle.${prefix}wakeups_${when}`, wakeupsPerSecond, '/s']);
  }
};
let ws = null;
try {
  ws = await startWineScene({ wav: spoken.wav, env: sound.env ?? {} });
  add('after_start', await idleStretch(ws.scene, 'after start'));
  await listen(ws.scene);
  const { ended } = await dictate(ws, samplesHeardAfter(spoken.wav, SILENCE_SECONDS));
  if (ended.name !== 'dictation:completed') throw new Error(`the dictation failed: ${JSON.stringify(ended.payload)}`);
  add('after_dictation', await idleStretch(ws.scene, 'after one dictation'));
} finally {
  if (ws) await closeClient(ws.scene);
  await ws?.stop();
  await sound.stop?.();
  spoken.remove();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);
