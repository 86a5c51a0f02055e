// How soon a signed-in user can dictate after velmora starts: velmora signed in once, then
// started again on the same home several times, with travik.exe, mirelle.exe and the Win32
// host beside it under Wine as an installation has them. Figures, "name value unit", medians
// over the starts after the first (which warms the caches):
//   startup.main_window_show_ms        process entry → the main window's show request
//                                      (the timeline's "main-show-request")
//   startup.ready_to_dictate_ms        process entry → the later of travik holding the shortcuts
//                                      and the recorder page ready: a press before both waits
//   startup.ready_to_dictate_vs_show   the ratio of the two
//   startup.main_page_first_paint_ms   process entry → the main page's first contentful paint:
//                                      when the shown window has the page's content in it
//   startup.travik_holds_shortcuts_ms  process entry → travik's "shortcuts_updated" for the
//                                      bindings the ready line asked for: the shortcuts held
// and the road to it, in turn:
//   startup.travik_spawn_ms            process entry → velmora starts travik.exe under Wine
//   startup.travik_ready_ms            → travik's "ready\t2" (Wine's start and travik's own)
//   startup.wine_bare_start_ms         a bare Wine program started and ended (cmd /c echo),
//                                      apart, on the same Wine: what of the step before is Wine's
//   startup.shortcuts_sent_ms          → velmora's "shortcuts\t" line reaches travik
//   startup.shortcuts_held_ms          → travik answers it: the registration's round trip
//   startup.recorder_page_ready_ms     process entry → velmora's "phase=page-ready" log line
//                                      (the page's `recorder_ready`), stamped as it is output
//   startup.recorder_window_created_ms process entry → the timeline's "recorder-ready"
//   startup.recorder_page_load_started_ms → the page's navigation starts (its time origin)
//   startup.recorder_page_scripts_run_ms  → its scripts have run (DOMContentLoaded)
//   startup.recorder_page_code_arrived_ms → the last of its script files has arrived, from
//                                      the load's start, like the step before
//   startup.recorder_page_reported_ms  → the page-ready line: the App rendered, its start's
//                                      questions to velmora answered, its report handled
// travik's lines are timed by a tap in the Wine command velmora is given (a shell loop that
// stamps each line both ways and passes it on), so the program runs as it ships. Runs under
// scripts/with-wine, with the programs' paths in the environment as the Wine test has them.
// VELMORA_BENCH_STARTS sets the number of starts (7).

import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';

import { placeProgram, startVelmora, startupTimeline } from '../../tests/e2e/lib/velmora.mjs';
import { startSignedIn, until } from '../../tests/e2e/lib/signed_in.mjs';
import { wineSceneMissing } from '../../tests/bridge_wine/lib/wine_scene.mjs';

const STARTS = Number(process.env.VELMORA_BENCH_STARTS ?? 7);
const PAGE_READY = '[timing][recorder] phase=page-ready';
const PROGRAMS = ['VELMORA_TRAVIK_EXE', 'VELMORA_MIRELLE_EXE', 'VELMORA_WIN32_HOST_EXE'];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const missing = wineSceneMissing();
if (missing) {
  console.error(`wine startup bench skipped: ${missing}`);
  process.exit(0);
}

// The Wine command velmora is given: travik's lines pass through two loops that write each
// one with the moment it went by ($EPOCHREALTIME, microseconds, no process started per line).
function placeWine(folder, tap) {
  const bin = join(folder, 'wine-bin');
  mkdirSync(bin);
  const wine = `DISPLAY='${process.env.DISPLAY}' wine`;
  writeFileSync(join(bin, 'wine'), `#!/bin/bash
case "$1" in
  *travik.exe)
    printf '%s spawn\\n' "$EPOCHREALTIME" >> '${tap}'
    { while IFS= read -r line; do printf '%s in %s\\n' "$EPOCHREALTIME" "$line" >> '${tap}'; printf '%s\\n' "$line"; done; } |
      ${wine} "$@" |
      while IFS= read -r line; do printf '%s out %s\\n' "$EPOCHREALTIME" "\${line%$'\\r'}" >> '${tap}'; printf '%s\\n' "$line"; done ;;
  *) exec ${wine} "$@" ;;
esac
`);
  writeFileSync(join(bin, 'wineserver'), '#!/bin/sh\nexec wineserver "$@"\n');
  for (const name of ['wine', 'wineserver']) chmodSync(join(bin, name), 0o755);
  return join(bin, 'wine');
}

// The tap's records from `from` on: { at (epoch ms), kind, line }.
function tapped(tap, from) {
  if (!existsSync(tap)) return [];
  return readFileSync(tap, 'utf8').slice(from).split('\n').filter(Boolean).map((record) => {
    const [at, kind, ...rest] = record.split(' ');
    return { at: Number(at) * 1000, kind, line: rest.join(' ') };
  });
}

// A bare Wine program's run in ms: cmd.exe spawned as velmora spawns travik, one line, its end.
function bareWineStart() {
  const script = 'const t=Date.now();const r=require("child_process").spawnSync("setarch",["--addr-no-randomize","wine","cmd.exe","/c","echo","ready"],{encoding:"utf8"});process.stdout.write(String(Date.now()-t))';
  return Number(spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' }).stdout);
}

// The recorder page's own clock, read once it is ready, as ms from process entry (`zero`, epoch
// ms): its load's start, its scripts run (the document's DOMContentLoaded), and when its App's
// code had arrived (the last of the page's script files fetched).
async function recorderPageMarks(app, zero) {
  const page = await app.page((url) => url.endsWith('index.html?overlay=1'));
  const marks = await page.evaluate(() => {
    const navigation = performance.getEntriesByType('navigation')[0];
    const scripts = performance.getEntriesByType('resource').filter((entry) => entry.name.endsWith('.js'));
    return {
      origin: performance.timeOrigin,
      scriptsRun: navigation.domContentLoadedEventEnd,
      // A page whose load starts with the program's start records no resource timings here.
      codeArrived: scripts.length > 0 ? Math.max(...scripts.map((entry) => entry.responseEnd)) : null,
      scriptFiles: scripts.length,
    };
  });
  const loadStarted = marks.origin - zero;
  return {
    pageLoadStarted: loadStarted,
    pageScriptsRun: loadStarted + marks.scriptsRun,
    pageCodeArrived: marks.codeArrived === null ? NaN : loadStarted + marks.codeArrived,
    pageScriptFiles: marks.scriptFiles,
  };
}

// The main page's first contentful paint by its own clock, as ms from process entry.
async function mainPageFirstPaint(app, zero) {
  const page = await app.page();
  const paint = await page.evaluate(() => {
    const entry = performance.getEntriesByName('first-contentful-paint')[0];
    return entry ? performance.timeOrigin + entry.startTime : 0;
  });
  if (paint === 0) throw new Error('the main page reports no first contentful paint');
  return paint - zero;
}

async function oneStart(scene, tap) {
  const from = existsSync(tap) ? readFileSync(tap, 'utf8').length : 0;
  const seen = new Set(startupTimeline(scene.home).map((record) => record.pid));
  // No DevTools client during the start: it would be told of every request of the pages.
  // velmora's log line as it reaches its output: the log's own stamp has whole seconds only.
  let heard = '';
  let pageReadyAt = 0;
  const onOutput = (chunk) => {
    if (pageReadyAt !== 0) return;
    heard += chunk;
    if (heard.includes(PAGE_READY)) pageReadyAt = Date.now();
  };
  const app = await startVelmora({ home: scene.home, env: scene.env, binary: scene.binary, display: '', attachAfterMs: 3000, onOutput });
  try {
    const records = await until(() => {
      const lines = tapped(tap, from);
      const spawned = lines.find((r) => r.kind === 'spawn');
      const ready = lines.find((r) => r.kind === 'out' && r.line === 'ready\t2');
      const sent = ready && lines.find((r) => r.kind === 'in' && r.line.startsWith('shortcuts\t') && r.at >= ready.at);
      const held = sent && lines.find((r) => r.kind === 'out' && r.line === 'shortcuts_updated' && r.at >= sent.at);
      return held ? { spawned, ready, sent, held } : null;
    }, 'travik to hold the shortcuts', 60_000);
    const mine = await until(() => {
      const timeline = startupTimeline(scene.home).filter((record) => !seen.has(record.pid));
      return timeline.some((record) => record.phase === 'main-show-request') ? timeline : null;
    }, 'the main window\'s show request', 30_000);
    const entry = mine.find((record) => record.phase === 'process-entry');
    const show = mine.find((record) => record.phase === 'main-show-request');
    const zero = Date.parse(entry.time) - entry.elapsedMs;
    const since = (record) => record.at - zero;
    await until(() => pageReadyAt !== 0, 'the recorder page to be ready', 30_000);
    const page = await recorderPageMarks(app, zero);
    const mainPaint = await mainPageFirstPaint(app, zero);
    const recorderCreated = mine.find((record) => record.phase === 'recorder-ready');
    const held = since(records.held);
    const pageReady = pageReadyAt - zero;
    return {
      show: show.elapsedMs - entry.elapsedMs,
      mainPaint,
      ready: Math.max(held, pageReady),
      held,
      pageReady,
      recorderCreated: recorderCreated.elapsedMs - entry.elapsedMs,
      ...page,
      spawn: since(records.spawned),
      travikReady: since(records.ready),
      sent: since(records.sent),
    };
  } finally {
    // The exit handshake, as a user's quit; the home is the scene's and stays.
    await app.stop();
  }
}

const folder = mkdtempSync(join(tmpdir(), 'velmora-wine-startup-'));
const tap = join(folder, 'travik-lines');
let scene = null;
try {
  const binary = placeProgram(folder);
  copyFileSync(join(dirname(process.env.VELMORA_BIN), 'vendor.dat'), join(folder, 'vendor.dat'));
  for (const name of PROGRAMS) copyFileSync(process.env[name], join(folder, basename(process.env[name])));
  scene = await startSignedIn({ binary, display: '', env: { VELMORA_WINE_COMMAND: placeWine(folder, tap) } });
  scene.binary = binary;
  await scene.stopApp();
  const runs = [];
  const bare = [];
  for (let run = 0; run <= STARTS; run += 1) {
    const figures = await oneStart(scene, tap);
    bare.push(bareWineStart());
    if (run > 0) runs.push(figures);
    console.error(`wine startup bench: start ${run}: ${JSON.stringify(figures)}`);
  }
  const of = (key) => median(runs.map((figures) => figures[key]));
  const step = (key, before) => {
    const values = runs.map((figures) => figures[key] - (before ? figures[before] : 0)).filter(Number.isFinite);
    return values.length > 0 ? median(values) : NaN;
  };
  const lines = [
    ['startup.main_window_show_ms', of('show'), 'ms'],
    ['startup.ready_to_dictate_ms', of('ready'), 'ms'],
    ['startup.ready_to_dictate_vs_show', median(runs.map((figures) => figures.ready / figures.show)), 'x'],
    ['startup.main_page_first_paint_ms', of('mainPaint'), 'ms'],
    ['startup.travik_holds_shortcuts_ms', of('held'), 'ms'],
    ['startup.travik_spawn_ms', of('spawn'), 'ms'],
    ['startup.travik_ready_ms', step('travikReady', 'spawn'), 'ms'],
    ['startup.wine_bare_start_ms', median(bare.slice(1)), 'ms'],
    ['startup.shortcuts_sent_ms', step('sent', 'travikReady'), 'ms'],
    ['startup.shortcuts_held_ms', step('held', 'sent'), 'ms'],
    ['startup.recorder_page_ready_ms', of('pageReady'), 'ms'],
    ['startup.recorder_window_created_ms', of('recorderCreated'), 'ms'],
    ['startup.recorder_page_load_started_ms', step('pageLoadStarted', 'recorderCreated'), 'ms'],
    ['startup.recorder_page_scripts_run_ms', step('pageScriptsRun', 'pageLoadStarted'), 'ms'],
    ['startup.recorder_page_code_arrived_ms', step('pageCodeArrived', 'pageLoadStarted'), 'ms'],
    ['startup.recorder_page_reported_ms', step('pageReady', 'pageCodeArrived'), 'ms'],
  ];
  for (const [name, value, unit] of lines) {
    if (Number.isFinite(value)) console.log(`${name} ${value.toFixed(unit === 'x' ? 2 : 0)} ${unit}`);
    else console.error(`wine startup bench: ${name} not measured (the recorder page recorded no script file timings)`);
  }
} finally {
  await scene?.stop();
  rmSync(folder, { recursive: true, force: true });
}
