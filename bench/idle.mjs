// What a signed-in velmora costs while nothing happens, under Xvfb against the stand-ins on
// loopback: velmora and every process it started (the web engine's renderers and services),
// over an idle stretch after the start and again after one dictation, with no DevTools client
// attached while it is measured, and a sound server of the run's own for the engine's audio
// output, as on a desktop. Then velmora is started again, signed in, and measured with no client
// from its spawn on, as a user's start runs (the first start had the tests' client through its
// sign-in): its stretch begins 5 s after the recorder's page reported ready.
//   idle_cpu_after_start, idle_cpu_after_dictation          CPU seconds a minute
//   idle_wakeups_after_start, idle_wakeups_after_dictation  context switches a second
//   idle_cpu_after_restart, idle_wakeups_after_restart      the same after the unwatched start
// Where they go (per process and per thread name) is written to stderr.
// VELMORA_BENCH_IDLE_SECONDS sets the stretch (60 s).

import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { dictateOnce } from './lib/dictate_once.mjs';
import { closeClient, idleStretch, unwatchedStretch } from './lib/idle_stretch.mjs';
import { rates } from './lib/process_tree.mjs';
import { startSoundServer } from './lib/sound_server.mjs';
import { loginOf, mainPage, speak, startSignedIn, until } from '../tests/e2e/lib/signed_in.mjs';
import { startVelmora } from '../tests/e2e/lib/velmora.mjs';

const PAGE_READY = '[timing][recorder] phase=page-ready';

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
  await closeClient(scene);
  await scene.stopApp();
  let restarted = null;
  scene.app = await startVelmora({
    home: scene.home,
    env: scene.env,
    beforeAttach: async ({ child, output }) => {
      await until(() => output().includes(PAGE_READY), 'the restarted recorder page to be ready', 30_000);
      restarted = await unwatchedStretch(child.pid, 'after a restart no client watched');
    },
  });
  scene.main = await mainPage(scene.app);
  // The stored login was taken up again: the stretch was a signed-in one.
  if (!(await loginOf(scene)).loggedIn) throw new Error('the restarted velmora is not signed in');
  add('after_restart', restarted);
} finally {
  await closeClient(scene);
  await scene.stop();
  await sound.stop?.();
  spoken.remove();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);
