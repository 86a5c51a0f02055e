// How soon Ctrl+C ends scripts/run: the time from SIGINT to the script's exit, with velmora, the
// stand-ins, the virtual display, its session bus and Wine's server all ended by then, as a user
// meets it (no display, no service address, a home of its own with a Wine prefix made once
// before the first start). The median of several starts, in milliseconds:
//   run_quit_after_sigint   SIGINT to the exit of scripts/run
// Each start waits until velmora's recorder page is ready, its main window's page has loaded and
// its log has been quiet for 2 s, as a user's Ctrl+C finds it.
// VELMORA_BENCH_RUN_QUITS sets the number of starts (5).

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');
const STARTS = Number(process.env.VELMORA_BENCH_RUN_QUITS ?? 5);
// What would point the run at the user's display, Wine or services rather than a fresh machine's.
const NOT_FRESH = ['DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'WINEPREFIX', 'WINEDEBUG',
  'VITE_TARN_URL', 'NIMBRA_LOGIN_PAGE_URL', 'NIMBRA_SERVER_BASE_URL', 'VELMORA_LOG_SERVICE_URL', 'VELMORA_LOG_UPLOAD_URL',
  'VELMORA_ATTRIBUTION_PRODUCTION_URL', 'VELMORA_ATTRIBUTION_TEST_URL', 'VELMORA_ERROR_REPORT_DSN', 'VELMORA_AUDIO_SCRIPT_WAV',
  'QTWEBENGINE_CHROMIUM_FLAGS', 'QTWEBENGINE_REMOTE_DEBUGGING'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check, what, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`run quit bench: no ${what} within ${ms / 1000} s`);
    await sleep(50);
  }
}

function readable(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// One start of scripts/run in `user`'s home: the milliseconds from SIGINT to its exit.
async function oneQuit(user) {
  const env = { ...process.env, HOME: user, XDG_RUNTIME_DIR: join(user, 'runtime') };
  for (const name of NOT_FRESH) delete env[name];
  // Its own process group, as a terminal's foreground job: Ctrl+C reaches all of it.
  const run = spawn(join(ROOT, 'scripts/run'), [], { cwd: ROOT, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  run.stdout.on('data', (chunk) => (output += chunk));
  run.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => run.on('exit', (code) => resolve({ code, at: performance.now() })));
  try {
    await until(() => output.includes('Ctrl+C ends velmora') || run.exitCode !== null, 'banner', 600_000);
    if (run.exitCode !== null) throw new Error(`run quit bench: scripts/run ended first\n${output.slice(-3000)}`);
    const log = /its log:\s+(\S+velmora\.log)/.exec(output)?.[1];
    if (!log) throw new Error(`run quit bench: the banner names no log\n${output.slice(-3000)}`);
    await until(() => {
      const text = readable(log);
      return text.includes('[timing][recorder] phase=page-ready') && text.includes('[window][main] page-load=finished');
    }, 'ready velmora', 120_000);
    // And idle, as a user's Ctrl+C finds it: nothing logged for 2 s (the pages' start settled).
    let size = -1;
    let since = Date.now();
    await until(() => {
      const now = readable(log).length;
      if (now !== size) [size, since] = [now, Date.now()];
      return Date.now() - since >= 2000;
    }, 'quiet log', 60_000);
    const sent = performance.now();
    process.kill(-run.pid, 'SIGINT');
    const { code, at } = await exited;
    if (code !== 0) throw new Error(`run quit bench: scripts/run exited ${code}\n${output.slice(-3000)}`);
    return at - sent;
  } finally {
    if (run.exitCode === null && run.signalCode === null) {
      try {
        process.kill(-run.pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
  }
}

const user = mkdtempSync(join(tmpdir(), 'velmora-bench-run-quit-'));
try {
  mkdirSync(join(user, 'runtime'), { mode: 0o700 });
  const times = [];
  for (let start = 0; start < STARTS; start++) times.push(await oneQuit(user));
  times.sort((a, b) => a - b);
  console.error(`run quit bench: ${times.map((ms) => ms.toFixed(0)).join(' ')} ms`);
  console.log(`run_quit_after_sigint ${times[Math.floor(times.length / 2)].toFixed(0)} ms`);
} finally {
  rmSync(user, { recursive: true, force: true });
}
