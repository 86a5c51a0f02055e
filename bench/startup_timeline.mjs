// The start's own figure, read from velmora's timeline ("startup.jsonl"):
// "process-entry" to "setup-complete" over several warm starts, one line each
// ("name value unit"). Runs velmora on one Xvfb display of its own, so that
// the display's start is not counted.

import { spawn } from 'node:child_process';
import { makeHome, startVelmora, startupTimeline } from '../tests/e2e/lib/velmora.mjs';

const STARTS = Number(process.env.VELMORA_BENCH_STARTS ?? 7);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One start in `home`: the span of its own pid, once setup has completed.
async function oneStart(home, display, seenPids) {
  const app = await startVelmora({ home, display });
  try {
    const deadline = Date.now() + 30_000;
    while (Date.now() < deadline) {
      const mine = startupTimeline(home).filter((record) => !seenPids.has(record.pid));
      const entry = mine.find((record) => record.phase === 'process-entry');
      const complete = mine.find((record) => record.phase === 'setup-complete' && record.pid === entry?.pid);
      if (entry && complete) {
        seenPids.add(entry.pid);
        return complete.elapsedMs - entry.elapsedMs;
      }
      await sleep(20);
    }
    throw new Error('no setup-complete in the timeline');
  } finally {
    await app.browser.close().catch(() => {});
    try {
      process.kill(-app.child.pid, 'SIGKILL');
    } catch {
      // gone already
    }
    await Promise.race([app.exited, sleep(5_000)]);
  }
}

async function withDisplay(work) {
  if (process.env.DISPLAY) return work(process.env.DISPLAY);
  const display = `:${500 + Math.floor(Math.random() * 400)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await sleep(500);
  try {
    return await work(display);
  } finally {
    xvfb.kill('SIGTERM');
  }
}

await withDisplay(async (display) => {
  const home = makeHome();
  const seenPids = new Set();
  const samples = [];
  try {
    for (let run = 0; run <= STARTS; run += 1) {
      const span = await oneStart(home, display, seenPids);
      if (run > 0) samples.push(span); // the first start warms the caches
    }
  } finally {
    home.remove();
  }
  samples.sort((a, b) => a - b);
  console.log(`startup_entry_to_setup_complete_median ${samples[Math.floor(samples.length / 2)]} ms`);
  console.log(`startup_entry_to_setup_complete_max ${samples[samples.length - 1]} ms`);
});
