// The settings window of a real velmora under Xvfb: a theme switch clicked in its page until
// every themed window wore it (the save and its fsync included), and the microphone test's
// record press until "recording" with the scripted microphone. Prints "name value unit" lines.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startVelmora } from '../tests/e2e/lib/velmora.mjs';
import { chooseTheme, recordMicTest, seen, stopMicTest, THEMED, until, watch, windowPages } from '../tests/e2e/lib/settings_sync.mjs';

const SWITCHES = Number(process.env.VELMORA_BENCH_SWITCHES ?? 21);
const TAKES = Number(process.env.VELMORA_BENCH_TAKES ?? 9);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const folder = mkdtempSync(join(tmpdir(), 'velmora-bench-settings-'));
const tone = join(folder, 'tone48.wav');
spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-e', 'floating-point', '-b', '32', tone, 'synth', '60', 'sine', '440', 'vol', '0.3']);
const app = await startVelmora({ env: { VELMORA_AUDIO_SCRIPT_WAV: tone } });
try {
  const pages = await windowPages(app);
  await watch(pages);
  const switches = [];
  // The first switch warms the paths and is not counted.
  for (let run = 0; run <= SWITCHES; run += 1) {
    const theme = run % 2 === 0 ? 'dark' : 'light';
    const clicked = await chooseTheme(pages.settings, theme);
    const adopted = await until(async () => {
      const times = [];
      for (const label of THEMED) {
        const wore = (await seen(pages[label])).themes.find((entry) => entry.at >= clicked && entry.theme === theme);
        if (wore === undefined) return null;
        times.push(wore.at);
      }
      return Math.max(...times);
    });
    if (run > 0) switches.push(adopted - clicked);
  }
  console.log(`settings_switch_adopted_by_every_window_median ${median(switches).toFixed(1)} ms`);
  console.log(`settings_switch_adopted_by_every_window_max ${Math.max(...switches).toFixed(1)} ms`);

  const takes = [];
  for (let run = 0; run <= TAKES; run += 1) {
    const elapsed = await recordMicTest(pages.settings);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await stopMicTest(pages.settings);
    if (run > 0) takes.push(elapsed);
  }
  console.log(`mic_test_record_to_recording_median ${median(takes).toFixed(1)} ms`);
  console.log(`mic_test_record_to_recording_max ${Math.max(...takes).toFixed(1)} ms`);
} finally {
  await app.stop();
  rmSync(folder, { recursive: true, force: true });
}
