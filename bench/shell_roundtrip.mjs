// Figures of the shell, one line each ("name value unit"), each beside its anchor, a bare Qt
// WebEngine window (build/bench/bench/shell_anchor) measured the same way in the same run:
// - a page call's round trip (page -> C++ -> page) with a 100-byte and a 1 MiB argument,
//   timed inside the page, through a command that reads its argument by the command table
//   (set_dictation_context), beside a bare QWebChannel call taking a plain string and
//   answering through its return value;
// - process start to the main page's load event, over several warm starts, beside the bare
//   window's start to its page's load event; the two alternate start by start, and neither
//   has a DevTools client attached before its page has loaded.
// Runs on one Xvfb display of its own (no GPU), so that the display's start is not counted.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { devToolsPort, startVelmora } from '../tests/e2e/lib/velmora.mjs';

const STARTS = Number(process.env.VELMORA_BENCH_STARTS ?? 7);
const anchorBinary = process.env.VELMORA_SHELL_ANCHOR ?? resolve('build/bench/bench/shell_anchor');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function print(name, value, unit) {
  console.log(`${name} ${value.toFixed(unit === 'x' ? 2 : 3)} ${unit}`);
}

async function withDisplay(work) {
  if (process.env.DISPLAY) return work(process.env.DISPLAY);
  const display = `:${90 + Math.floor(Math.random() * 400)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((done) => setTimeout(done, 500));
  try {
    return await work(display);
  } finally {
    xvfb.kill('SIGTERM');
  }
}

// Runs the anchor until it exits; resolves with its output lines and when it was spawned.
async function runAnchor(display, mode) {
  const home = mkdtempSync(join(tmpdir(), 'velmora-anchor-'));
  const port = await devToolsPort();
  const spawnedAt = Date.now();
  const child = spawn(anchorBinary, [mode], {
    // As startVelmora runs velmora: the same engine flags and a DevTools port.
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
    },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
  const code = await new Promise((done) => child.on('exit', (exitCode) => done(exitCode)));
  clearTimeout(timer);
  rmSync(home, { recursive: true, force: true });
  if (code !== 0) throw new Error(`shell_anchor ${mode} ended with ${code}: ${output}`);
  return { spawnedAt, lines: output.trim().split('\n') };
}

async function roundTrips(display) {
  const app = await startVelmora({ display });
  let figures;
  try {
    const page = await app.page((url) => url === 'velmora://localhost/index.html');
    await page.waitForFunction(() => window.__velmora !== undefined);
    // Timed once the start's own work is over (every window's page loaded, the start's
    // background tasks given time to end), as the anchor's call is timed in a process with
    // nothing else to do: the figure is a call's cost, not the start's.
    for (const context of app.browser.contexts()) {
      for (const other of context.pages()) await other.waitForFunction(() => document.readyState === 'complete');
    }
    await new Promise((done) => setTimeout(done, 2000));
    figures = await page.evaluate(async () => {
      async function time(bytes, count) {
        const args = { text: 'x'.repeat(bytes) };
        for (let i = 0; i < Math.min(20, count); i += 1) await window.__velmora.invoke('set_dictation_context', args);
        const samples = [];
        for (let i = 0; i < count; i += 1) {
          const start = performance.now();
          await window.__velmora.invoke('set_dictation_context', args);
          samples.push(performance.now() - start);
        }
        const mean = samples.reduce((sum, value) => sum + value, 0) / count;
        samples.sort((a, b) => a - b);
        return { median: samples[Math.floor(count / 2)], p99: samples[Math.floor(count * 0.99)], mean };
      }
      // Leave the page's own state as it was.
      const result = { small: await time(100, 2000), large: await time(1 << 20, 60) };
      await window.__velmora.invoke('set_dictation_context', { text: '' });
      return result;
    });
  } finally {
    await app.stop();
  }
  const anchor = Object.fromEntries(
    (await runAnchor(display, '--roundtrip')).lines.map((line) => {
      const [name, value] = line.split(' ');
      return [name, Number(value)];
    }),
  );
  print('invoke_roundtrip_100B_mean', figures.small.mean, 'ms');
  print('invoke_roundtrip_100B_median', figures.small.median, 'ms');
  print('invoke_roundtrip_100B_p99', figures.small.p99, 'ms');
  print('bare_webchannel_roundtrip_100B_mean', anchor.bare_webchannel_roundtrip_100B_mean, 'ms');
  print('invoke_roundtrip_100B_mean_vs_bare', figures.small.mean / anchor.bare_webchannel_roundtrip_100B_mean, 'x');
  print('invoke_roundtrip_1MiB_median', figures.large.median, 'ms');
  print('invoke_roundtrip_1MiB_p99', figures.large.p99, 'ms');
  print('bare_webchannel_roundtrip_1MiB_median', anchor.bare_webchannel_roundtrip_1MiB_median, 'ms');
  print('invoke_roundtrip_1MiB_median_vs_bare', figures.large.median / anchor.bare_webchannel_roundtrip_1MiB_median, 'x');
}

async function velmoraStart(display) {
  const spawnedAt = Date.now();
  // The bare window has no DevTools client during its start: neither does velmora's, which
  // would be told of every request and context of its pages as they load.
  const app = await startVelmora({ display, attachAfterMs: 3000 });
  try {
    const page = await app.page((url) => url === 'velmora://localhost/index.html');
    await page.waitForFunction(() => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0);
    const loadedAt = await page.evaluate(
      () => performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd,
    );
    return loadedAt - spawnedAt;
  } finally {
    await app.stop();
  }
}

async function anchorStart(display) {
  const { spawnedAt, lines } = await runAnchor(display, '--startup');
  const loaded = lines.find((line) => line.startsWith('loaded '));
  if (loaded === undefined) throw new Error(`shell_anchor --startup printed ${lines.join(' | ')}`);
  return Number(loaded.slice('loaded '.length)) - spawnedAt;
}

async function startups(display) {
  const velmora = [];
  const bare = [];
  for (let run = 0; run <= STARTS; run += 1) {
    const ours = await velmoraStart(display);
    const theirs = await anchorStart(display);
    if (run > 0) {
      // the first start of each warms the caches
      velmora.push(ours);
      bare.push(theirs);
    }
  }
  print('startup_to_main_load_finished_median', median(velmora), 'ms');
  print('startup_to_main_load_finished_max', Math.max(...velmora), 'ms');
  print('bare_webengine_startup_to_load_finished_median', median(bare), 'ms');
  print('startup_to_main_load_finished_vs_bare', median(velmora) / median(bare), 'x');
}

if (!existsSync(anchorBinary)) {
  console.error(`shell_roundtrip: ${anchorBinary} is missing; build the native tree first`);
  process.exit(1);
}

await withDisplay(async (display) => {
  await roundTrips(display);
  await startups(display);
});
