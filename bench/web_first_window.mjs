// The first window's page: from the window's creation to its page's load-finished, under Xvfb,
// over several warm starts of the Qt shell with the application context (the first start
// warms the caches and is not counted). Prints "name value unit" lines.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const STARTS = Number(process.env.VELMORA_BENCH_STARTS ?? 7);
const shellBinary = process.env.VELMORA_CONTEXT_SHELL ?? resolve('build/bench/tests/shell_qt/velmora_context_shell');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function withDisplay(work) {
  if (process.env.DISPLAY) return work(process.env.DISPLAY);
  const display = `:${500 + Math.floor(Math.random() * 400)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((done) => setTimeout(done, 500));
  try {
    return await work(display);
  } finally {
    xvfb.kill('SIGTERM');
  }
}

// One start: resolves with the milliseconds from "main" created to its page's load-finished.
function oneStart(display) {
  const home = mkdtempSync(join(tmpdir(), 'velmora-bench-'));
  return new Promise((done, fail) => {
    const child = spawn(shellBinary, ['--timing'], {
      env: { ...process.env, DISPLAY: display, HOME: home, QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu', XDG_DATA_HOME: join(home, 'data') },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let output = '';
    let created = null;
    const timer = setTimeout(() => finish(new Error('no load-finished within 20 s')), 20_000);
    function finish(result) {
      clearTimeout(timer);
      child.kill('SIGTERM');
      rmSync(home, { recursive: true, force: true });
      if (result instanceof Error) fail(result);
      else done(result);
    }
    child.stdout.on('data', (chunk) => {
      output += chunk;
      for (const line of output.split('\n')) {
        const [what, label, at] = line.trim().split(' ');
        if (label !== 'main') continue;
        if (what === 'window-created') created = Number(at);
        if (what === 'page-load-finished' && created !== null) finish(Number(at) - created);
      }
    });
    child.on('error', (error) => finish(error));
  });
}

if (!existsSync(shellBinary)) {
  console.error(`web_first_window: ${shellBinary} is missing; build the native tree first`);
  process.exit(1);
}

await withDisplay(async (display) => {
  const samples = [];
  for (let run = 0; run <= STARTS; run += 1) {
    const elapsed = await oneStart(display);
    if (run > 0) samples.push(elapsed);
  }
  console.log(`first_window_create_to_load_finished_median ${median(samples).toFixed(1)} ms`);
  console.log(`first_window_create_to_load_finished_max ${Math.max(...samples).toFixed(1)} ms`);
});
