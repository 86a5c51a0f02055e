// Figures of the shell, one line each ("name value unit"):
// - a page call's round trip (page -> C++ -> page) with a 100-byte and a
//   1 MiB argument, timed inside the page;
// - process start to the main page's load-finished, over several warm starts.
// Runs velmora on one Xvfb display of its own, so that the display's start is
// not counted.

import { spawn } from 'node:child_process';
import { startVelmora } from '../tests/e2e/lib/velmora.mjs';

const STARTS = Number(process.env.VELMORA_BENCH_STARTS ?? 7);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function withDisplay(work) {
  if (process.env.DISPLAY) return work(process.env.DISPLAY);
  const display = `:${90 + Math.floor(Math.random() * 400)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((resolve) => setTimeout(resolve, 500));
  try {
    return await work(display);
  } finally {
    xvfb.kill('SIGTERM');
  }
}

async function roundTrips(display) {
  const app = await startVelmora({ display });
  try {
    const page = await app.page((url) => url === 'velmora://localhost/index.html');
    await page.waitForFunction(() => window.__velmora !== undefined);
    const figures = await page.evaluate(async () => {
      async function time(bytes, count) {
        const args = { data: 'x'.repeat(bytes) };
        for (let i = 0; i < Math.min(20, count); i += 1) await window.__velmora.invoke('plugin:app|version', args);
        const samples = [];
        for (let i = 0; i < count; i += 1) {
          const start = performance.now();
          await window.__velmora.invoke('plugin:app|version', args);
          samples.push(performance.now() - start);
        }
        samples.sort((a, b) => a - b);
        return { median: samples[Math.floor(count / 2)], p99: samples[Math.floor(count * 0.99)] };
      }
      return { small: await time(100, 2000), large: await time(1 << 20, 60) };
    });
    console.log(`invoke_roundtrip_100B_median ${figures.small.median.toFixed(3)} ms`);
    console.log(`invoke_roundtrip_100B_p99 ${figures.small.p99.toFixed(3)} ms`);
    console.log(`invoke_roundtrip_1MiB_median ${figures.large.median.toFixed(3)} ms`);
    console.log(`invoke_roundtrip_1MiB_p99 ${figures.large.p99.toFixed(3)} ms`);
  } finally {
    await app.stop();
  }
}

async function startups(display) {
  const samples = [];
  for (let run = 0; run <= STARTS; run += 1) {
    const spawnedAt = Date.now();
    const app = await startVelmora({ display });
    try {
      const page = await app.page((url) => url === 'velmora://localhost/index.html');
      await page.waitForFunction(() => performance.getEntriesByType('navigation')[0]?.loadEventEnd > 0);
      const loadedAt = await page.evaluate(
        () => performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd,
      );
      if (run > 0) samples.push(loadedAt - spawnedAt); // the first start warms the caches
    } finally {
      await app.stop();
    }
  }
  console.log(`startup_to_main_load_finished_median ${median(samples).toFixed(1)} ms`);
  console.log(`startup_to_main_load_finished_max ${Math.max(...samples).toFixed(1)} ms`);
}

await withDisplay(async (display) => {
  await roundTrips(display);
  await startups(display);
});
