// What velmora's process tree holds in memory, beside the bare Qt WebEngine window with one page
// (build/bench/bench/shell_anchor --idle) weighed the same way in the same run: the proportional
// set size (PSS) summed over the program and every process it started (the web engine's zygote,
// GPU and utility processes and renderers), signed in against the stand-ins on loopback, with no
// DevTools client attached while it is weighed, after the start and again after a few dictations.
//   memory.anchor_tree_pss_mib                   the bare window's tree
//   memory.tree_pss_after_start_mib              velmora's tree once the start has settled
//   memory.tree_pss_after_dictations_mib         ... after VELMORA_BENCH_DICTATIONS dictations (3)
//   memory.tree_to_anchor_after_start, ..._after_dictations   the ratios to the bare window
// and each of them "_without_files" as well: the mapped files' shares (the libraries' code) move
// with whatever other web engine program runs on the machine, the rest is the trees' own.
// What each process holds is written to stderr.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import { dictateOnce } from './lib/dictate_once.mjs';
import { closeClient, withClientDetached } from './lib/idle_stretch.mjs';
import { memoryBreakdown, memoryOf } from './lib/process_tree.mjs';
import { startXvfb } from '../tests/e2e/lib/velmora.mjs';
import { speak, startSignedIn } from '../tests/e2e/lib/signed_in.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_REALTIME_SIGNING_SECRET_FILE ??= join(root, 'build/bench/ui/realtime-signing-secret.txt');
const anchorBinary = process.env.VELMORA_SHELL_ANCHOR ?? resolve(root, 'build/bench/bench/shell_anchor');
const DICTATIONS = Number(process.env.VELMORA_BENCH_DICTATIONS ?? 3);
// A tree's PSS moves with the collector's rounds: the middle one of a few weighings a second apart.
const WEIGHINGS = 5;

const pause = (ms) => new Promise((done) => setTimeout(done, ms));

async function weigh(rootPid, label) {
  const weighings = [];
  for (let i = 0; i < WEIGHINGS; i += 1) {
    if (i > 0) await pause(1_000);
    weighings.push(memoryOf(rootPid));
  }
  weighings.sort((a, b) => a.mib - b.mib);
  const middle = weighings[Math.floor(WEIGHINGS / 2)];
  console.error(memoryBreakdown(label, middle));
  return middle;
}

// The bare window on a display of its own, its page loaded and shown, weighed after the same
// settling moment as velmora's tree; ended with its process group.
async function weighAnchor() {
  const server = await startXvfb();
  const home = mkdtempSync(join(tmpdir(), 'velmora-anchor-'));
  const child = spawn(anchorBinary, ['--idle'], {
    // As velmora runs in the scene: the tests' engine flags, and no sandbox for root, as velmora
    // itself turns it off there.
    env: {
      ...process.env,
      DISPLAY: server.display,
      HOME: home,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      ...(process.getuid() === 0 ? { QTWEBENGINE_DISABLE_SANDBOX: '1' } : {}),
    },
    detached: true,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const exited = new Promise((done) => child.on('exit', done));
  try {
    const loaded = await Promise.race([
      new Promise((done) => createInterface({ input: child.stdout }).on('line', (line) => line.startsWith('loaded ') && done(true))),
      exited.then(() => false),
      pause(60_000).then(() => false),
    ]);
    if (!loaded) throw new Error('the bare window did not load its page');
    await pause(5_000);
    return await weigh(child.pid, 'bare window');
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    await exited;
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const figures = [];
const anchor = await weighAnchor();
figures.push(['memory.anchor_tree_pss_mib', anchor.mib.toFixed(1), 'MiB'], ['memory.anchor_tree_pss_without_files_mib', anchor.ownMib.toFixed(1), 'MiB']);
const spoken = speak('Hello, Velmora.', { silenceSeconds: 1 });
if (spoken.missing) throw new Error(spoken.missing);
const scene = await startSignedIn({ wav: spoken.wav });
const add = (when, tree) => {
  figures.push(
    [`memory.tree_pss_${when}_mib`, tree.mib.toFixed(1), 'MiB'],
    [`memory.tree_to_anchor_${when}`, (tree.mib / anchor.mib).toFixed(2), 'x'],
    [`memory.tree_pss_without_files_${when}_mib`, tree.ownMib.toFixed(1), 'MiB'],
    [`memory.tree_to_anchor_without_files_${when}`, (tree.ownMib / anchor.ownMib).toFixed(2), 'x'],
  );
};
try {
  const pid = scene.app.child.pid;
  add('after_start', await withClientDetached(scene, () => weigh(pid, 'after start')));
  for (let i = 0; i < DICTATIONS; i += 1) await dictateOnce(scene);
  add('after_dictations', await withClientDetached(scene, () => weigh(pid, `after ${DICTATIONS} dictations`)));
} finally {
  await closeClient(scene);
  await scene.stop();
  spoken.remove();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);
