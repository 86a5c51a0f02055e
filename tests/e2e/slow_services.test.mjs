// A dictation while the account and log services answer late. Twenty calls that wait on them
// (account refreshes and usage events, half each) are in flight at once from the start of the
// dictation on; the dictation's own work (its ticket, capture, stream, completion and insertion)
// must not wait behind them, so its own time takes no longer than that of the same dictation
// with the same calls answered at once, measured in the same run. Then the exit, asked for while
// they still wait, ends within its own deadline, and cleanly. The program runs on two cores, so its task pool has the two
// threads of a two-core machine: the fewest that a slow service could occupy.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { make_test_ca, start_peer } from '../peers/lib/harness.mjs';
import { call, velmoraBinary } from './lib/velmora.mjs';
import { sceneMissing, speak, startSignedIn, until } from './lib/signed_in.mjs';

const SILENCE_SECONDS = 2;
// Later than every limit the program puts on these requests (5 s on the account client, 12 s on
// a usage event), so that each of them waits its whole limit.
const LATE_MS = 15_000;
const CALLS_OF_EACH = 10;
// The exit handshake waits up to 2 s for the pages, the runtime's stop up to 1 s for its threads.
const EXIT_DEADLINE_MS = 3_000;
// What a program's own teardown (the browser engine's processes) adds on a busy machine.
const TEARDOWN_ALLOWANCE_MS = 4_000;

// Every address of the account service that a refresh asks, and the log service's.
const ACCOUNT_PATHS = ['/login/acc/query/accountinfo', '/login/acc/co/cq', '/login/acc/login', '/login/acc/poll', '/profile/batch/get'];
const LOG_PATH = '/appapi/log';

const spoken = speak('Seven quick voices write the morning letter.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

// The first two of the cores this test may use.
function twoCores() {
  const listed = spawnSync('taskset', ['-pc', String(process.pid)], { encoding: 'utf8' });
  if (listed.status !== 0) return null;
  const cores = [];
  for (const part of listed.stdout.split(':').at(-1).trim().split(',')) {
    const [first, last = first] = part.split('-').map(Number);
    for (let core = first; core <= last && cores.length < 2; core += 1) cores.push(core);
  }
  return cores.length === 2 ? cores.join(',') : null;
}

function missing() {
  if (sceneMissing()) return sceneMissing();
  if (spoken.missing) return spoken.missing;
  if (!twoCores()) return 'taskset cannot confine the program to two cores here';
  return '';
}

// Names of the program's threads, from the kernel. A thread that ends between
// the listing and the read (the engine's short-lived ones do) is not counted.
function threadNames(pid) {
  const tasks = `/proc/${pid}/task`;
  return readdirSync(tasks).flatMap((task) => {
    try {
      return [readFileSync(join(tasks, task, 'comm'), 'utf8').trim()];
    } catch (error) {
      if (error.code === 'ENOENT' || error.code === 'ESRCH') return [];
      throw error;
    }
  });
}

describe('a dictation while the account and log services answer late', { skip: missing() || false }, () => {
  let dir;
  let log;
  let scene;
  let heardEnough;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'velmora-slow-services-'));
    log = await start_peer({ routes: ['telemetry'], tls: await make_test_ca(dir) });
    // The program itself, confined to two cores (exec keeps its own path, beside its files).
    const wrapper = join(dir, 'velmora-on-two-cores');
    writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${twoCores()} '${velmoraBinary()}' "$@"\n`);
    chmodSync(wrapper, 0o755);
    const offline = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(offline.status, 0, offline.stderr);
    heardEnough = Buffer.from(offline.stdout.trim(), 'base64').length / 2 - (SILENCE_SECONDS - 0.5) * 16000;
    scene = await startSignedIn({
      wav: spoken.wav,
      binary: wrapper,
      env: { VELMORA_LOG_SERVICE_URL: `${log.base_url}${LOG_PATH}`, VELMORA_TLS_CA_FILE: log.tls.ca_file },
    });
    await scene.main.evaluate(async () => {
      window.__heard = [];
      for (const name of ['recorder:status', 'dictation:completed', 'dictation:failed']) {
        await window.__velmora.listen(name, (event) => window.__heard.push({ name, payload: event.payload }));
      }
    });
  });

  after(async () => {
    await scene?.stop();
    await log?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Both services answer `lateMs` late (0: at once, as their routes do).
  async function servicesAnswer(lateMs) {
    const late = Array.from({ length: 200 }, () => ({ delayMs: lateMs, status: 503, body: 'late' }));
    const scripts = (paths) => paths.map((path) => ({ method: path === LOG_PATH ? 'POST' : 'GET', path, responses: lateMs > 0 ? late : [] }));
    await scene.account.control('POST', 'script', { scripts: scripts(ACCOUNT_PATHS) });
    await log.control('POST', 'script', { scripts: scripts([LOG_PATH]) });
  }

  // One whole dictation from the main page, with the twenty calls started right after it. Its
  // own time: from its start until the service has its first audio (the capture prepared and
  // started, the ticket, the connection), and from its stop until its completion has reached the
  // page (the service's answer, the completion and the insertion), in milliseconds. The audio in
  // between comes at the microphone's pace, which a busy machine slows, so it is left out.
  async function timedDictation() {
    await scene.speech.reset();
    const startedAt = Date.now();
    await scene.main.evaluate((each) => {
      window.__heard.splice(0);
      const started = window.__velmora.invoke('toggle_dictation', {});
      window.__load = { pending: 0, failed: 0 };
      for (let index = 0; index < each; index += 1) {
        const event = { kind: 'action', name: 'slow_service_probe', params: { index: String(index) } };
        for (const [name, args] of [['refresh_account_info', {}], ['send_telemetry_event', { event }]]) {
          window.__load.pending += 1;
          window.__velmora.invoke(name, args).catch(() => (window.__load.failed += 1)).finally(() => (window.__load.pending -= 1));
        }
      }
      return started;
    }, CALLS_OF_EACH);
    const trace = await until(async () => {
      const heard = await scene.main.evaluate(() => window.__heard);
      return heard.find((e) => e.name === 'recorder:status' && e.payload.status === 'recording')?.payload.traceId;
    }, 'the recording to start', 60_000);
    const state = await until(async () => {
      const state = await (await fetch(`${scene.speech.base_url}/speech-control/state`)).json();
      return Object.values(state.utterances).some((u) => u.samples >= heardEnough) ? state : null;
    }, 'the service to hear the whole sentence', 60_000);
    const firstAudioAt = Math.min(...Object.values(state.firstFrames));
    const stoppedAt = Date.now();
    const stopped = await call(scene.main, 'toggle_dictation', {});
    assert.ok(stopped.ok, JSON.stringify(stopped));
    const ended = await until(async () => {
      const heard = await scene.main.evaluate(() => window.__heard);
      return heard.find((e) => ['dictation:completed', 'dictation:failed'].includes(e.name) && (e.payload.input?.traceId ?? e.payload.traceId) === trace);
    }, 'the dictation to end', 60_000);
    const endedAt = Date.now();
    assert.equal(ended.name, 'dictation:completed', JSON.stringify(ended));
    return { start: firstAudioAt - startedAt, end: endedAt - stoppedAt, own: firstAudioAt - startedAt + (endedAt - stoppedAt) };
  }

  test('takes no longer with twenty calls waiting on the services than with them answered at once, and the exit ends within its deadline', { timeout: 240_000 }, async (t) => {
    const pid = scene.app.child.pid;
    assert.equal(threadNames(pid).filter((name) => name === 'velmora-async').length, 2, 'the task pool of a two-core machine');

    await servicesAnswer(0);
    const atOnce = await timedDictation();
    await until(() => scene.main.evaluate(() => window.__load.pending === 0), 'the calls answered at once to settle', 60_000);
    assert.equal(await scene.main.evaluate(() => window.__load.failed), 0, 'a call failed although its service answered at once');
    // The refreshes leave the session verified again, as a dictation needs it to start.
    await until(async () => (await call(scene.main, 'restore_account_session', {})).value?.sessionStatus === 'verified', 'a verified session', 30_000);

    await servicesAnswer(LATE_MS);
    const late = await timedDictation();
    const waiting = await scene.main.evaluate(() => window.__load.pending);
    const shown = (timed) => `${timed.own} ms (start ${timed.start} ms, end ${timed.end} ms)`;
    t.diagnostic(`dictation ${shown(atOnce)} with the services answering at once, ${shown(late)} with them late; ${waiting} calls still waited at its end`);
    assert.ok(waiting >= CALLS_OF_EACH, `only ${waiting} calls still waited on the services when the dictation ended`);
    // The dictation's own time varies a little from one to the next; one that waited behind the
    // calls takes seconds longer (each of them waits 5 or 12 s).
    assert.ok(late.own <= atOnce.own * 1.5 + 1_000, `the dictation took ${shown(late)} with the services late, ${shown(atOnce)} with them answering at once`);

    const askedAt = performance.now();
    process.kill(pid, 'SIGTERM');
    let giveUp;
    const ended = await Promise.race([scene.app.exited, new Promise((resolve) => (giveUp = setTimeout(() => resolve(null), 60_000)))]);
    clearTimeout(giveUp);
    const exitMs = performance.now() - askedAt;
    t.diagnostic(`exit ${Math.round(exitMs)} ms`);
    assert.ok(ended, 'the program did not end');
    assert.deepEqual(ended, { code: 0, signal: null }, `the exit's last lines:\n${scene.app.output().slice(-4000)}`);
    assert.match(scene.app.output(), /\[exit\] realtime cleanup acknowledged=true/);
    assert.ok(exitMs <= EXIT_DEADLINE_MS + TEARDOWN_ALLOWANCE_MS, `the exit took ${Math.round(exitMs)} ms`);
  });
});
