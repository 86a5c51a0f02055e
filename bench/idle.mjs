// What a signed-in velmora costs while nothing happens, under Xvfb against the stand-ins on
// loopback: velmora and every process it started (the web engine's renderers and services),
// over an idle stretch after the start and again after one dictation, with no DevTools client
// attached while it is measured, and a sound server of the run's own for the engine's audio
// output, as on a desktop.
//   idle_cpu_after_start, idle_cpu_after_dictation          CPU seconds a minute
//   idle_wakeups_after_start, idle_wakeups_after_dictation  context switches a second
// Where they go (per process and per thread name) is written to stderr.
// VELMORA_BENCH_IDLE_SECONDS sets the stretch (60 s).

import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { dictateOnce } from './lib/dictate_once.mjs';
import { closeClient, idleStretch } from './lib/idle_stretch.mjs';
import { rates } from './lib/process_tree.mjs';
import { startSoundServer } from './lib/sound_server.mjs';
import { speak, startSignedIn } from '../tests/e2e/lib/signed_in.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_REALTIME_SIGNING_SECRET_FILE ??= join(root, 'build/bench/ui/realtime-signing-secret.txt');

const spoken = speak('Hello, Velmora.', { silenceSeconds: 1 });
if (spoken.missing) throw new Error(spoken.missing);
const sound = await startSoundServer();
if (sound.missing) console.error(`idle bench: ${sound.missing}, the engine's audio output plays into nothing`);
const scene = await startSignedIn({ wav: spoken.wav, env: sound.env ?? {} }).catch(async (error) => {
  await sound.stop?.();
  throw error;
});
const figures = [];
const add = (when, result) => {
  const { cpuPerMinute, wakeupsPerSecond } = rates(result);
  figures.push([`idle_cpu_${when}`, cpuPerMinute, 's/min'], [`idle_wakeups_${when}`, wakeupsPerSecond, '/s']);
};
try {
  add('after_start', await idleStretch(scene, 'after start'));
  await dictateOnce(scene);
  add('after_dictation', await idleStretch(scene, 'after one dictation'));
} finally {
  await closeClient(scene);
  await scene.stop();
  await sound.stop?.();
  spoken.remove();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);
