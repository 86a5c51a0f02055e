// The application core of velmora, run for real: the ordered start with its
// timeline, the hand-over of a second start, the command table as a page
// sees it, the exit handshake (both windows answer, or the 2 s fallback), a
// second start made while the program quits, a quit while the sound server
// does not answer, a start whose fatal step fails, and the starter's new try
// when another program took the DevTools port.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startSoundServer } from '../../bench/lib/sound_server.mjs';
import { devToolsPort, makeHome, startAgain, startVelmora, startXvfb, velmoraBinary } from './lib/velmora.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SETUP_PHASES = [
  'process-entry',
  'context-ready',
  'setup-enter',
  'store-ready',
  'autostart-registration-ready',
  'tray-ready',
  'island-notice-ready',
  'recorder-ready',
  'hot-word-toast-ready',
  'ask-result-ready',
  'language-picker-ready',
  'login-shortcuts-ready',
  'setup-complete',
];
const RECORD_KEYS = ['autostart', 'buildNumber', 'detail', 'elapsedMs', 'phase', 'pid', 'time', 'version'];

function timelineFile(home) {
  return join(home.env.XDG_DATA_HOME, 'com.velmora', 'startup', 'startup.jsonl');
}

function readTimeline(home) {
  const file = timelineFile(home);
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.length > 0)
    .map((line) => ({ line, record: JSON.parse(line) }));
}

async function waitFor(check, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const found = check();
    if (found) return found;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The pid of the running velmora, as its own timeline gives it.
async function velmoraPid(app) {
  const entry = await waitFor(
    () => readTimeline(app.home).find(({ record }) => record.phase === 'setup-complete'),
    'setup-complete in the timeline',
  );
  return entry.record.pid;
}

// Pages are polled on a timer: the default animation-frame polling never runs
// in a hidden window (the recorder overlay), so its wait could only time out.
async function mainPage(app) {
  const page = await app.page((url) => url === 'velmora://localhost/index.html');
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  return page;
}

async function recorderPage(app) {
  const page = await app.page((url) => url.endsWith('index.html?overlay=1'));
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  return page;
}

// The page answers the shutdown request as the web interface does (the
// interface may answer too: a second acknowledgement changes nothing).
function acknowledgeShutdown(page) {
  return page.evaluate(() =>
    window.__velmora.listen('app:shutdown-requested', (event) => {
      window.__velmoraAcknowledged = event.payload.requestId;
      return window.__velmora.invoke('acknowledge_app_exit', { requestId: event.payload.requestId });
    }),
  );
}

// The recorder's page is kept busy past the handshake's wait, so it cannot
// answer. It tells the program just before it turns busy (the message leaves
// at once), and this waits for that line.
async function keepRecorderBusy(app) {
  const recorder = await recorderPage(app);
  recorder
    .evaluate(() => {
      void window.__velmora.invoke('write_diagnostic_log', {
        entry: { level: 'info', scope: 'e2e', phase: 'busy', payload: {} },
      });
      const until = Date.now() + 6_000;
      while (Date.now() < until);
    })
    .catch(() => {});
  await waitFor(() => app.output().includes('[renderer][e2e] phase=busy'), 'the recorder page to turn busy');
}

// Asks the program to end as the system does (the handshake runs) and waits.
async function quit(app, pid) {
  const askedAt = Date.now();
  process.kill(pid, 'SIGTERM');
  const { code } = await app.exited;
  return { code, took: Date.now() - askedAt };
}

async function rejection(page, command, args) {
  return page.evaluate(
    ({ command, args }) =>
      window.__velmora.invoke(command, args).then(
        (value) => `resolved ${JSON.stringify(value)}`,
        (error) => (typeof error === 'string' ? error : JSON.stringify(error?.message ?? error)),
      ),
    { command, args },
  );
}

describe('velmora core: start, timeline and second start', () => {
  let app;
  let pid;

  before(async () => {
    app = await startVelmora();
    await mainPage(app);
    pid = await velmoraPid(app);
  });

  after(async () => {
    await app?.stop();
  });

  test('the timeline holds the setup phases in order, one well-formed line each', () => {
    const entries = readTimeline(app.home).filter(({ record }) => record.pid === pid);
    const phases = entries.map(({ record }) => record.phase);
    let next = 0;
    for (const phase of phases) if (phase === SETUP_PHASES[next]) next += 1;
    assert.equal(next, SETUP_PHASES.length, `phases in order: ${phases.join(', ')}`);
    assert.equal(phases[0], 'process-entry');
    assert.equal(entries[0].record.elapsedMs < 50, true, `first elapsedMs ${entries[0].record.elapsedMs}`);
    const setupEntries = entries.filter(({ record }) => SETUP_PHASES.includes(record.phase));
    for (let i = 1; i < setupEntries.length; i += 1) {
      assert.ok(setupEntries[i].record.elapsedMs >= setupEntries[i - 1].record.elapsedMs, 'non-decreasing');
    }
    for (const { line, record } of entries) {
      assert.deepEqual(Object.keys(record), RECORD_KEYS, line);
      assert.equal(record.autostart, false);
      assert.equal(record.version, '1.1.0');
      assert.equal(record.buildNumber, '20261112104707');
      assert.match(record.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
      assert.ok(!line.includes(' '), 'compact JSON');
    }
    // The main window was shown at its page load.
    assert.ok(phases.includes('main-show-request'), phases.join(', '));
  });

  test('a second start records its own first phases, hands over, and the first records the source', async () => {
    assert.equal(await startAgain(app, ['--autostart']), 0);
    const lines = readTimeline(app.home);
    const second = lines.filter(({ record }) => record.pid !== pid);
    assert.deepEqual(
      second.map(({ record }) => record.phase).slice(0, 2),
      ['process-entry', 'context-ready'],
    );
    assert.ok(second.every(({ record }) => record.autostart === true));
    assert.ok(!second.some(({ record }) => record.phase === 'setup-enter'), 'the second start never set up');
    await waitFor(
      () =>
        readTimeline(app.home).find(
          ({ record }) => record.pid === pid && record.phase === 'second-instance' && record.detail === 'autostart',
        ),
      'second-instance autostart',
    );

    assert.equal(await startAgain(app, []), 0);
    await waitFor(
      () =>
        readTimeline(app.home).find(
          ({ record }) => record.pid === pid && record.phase === 'second-instance' && record.detail === 'manual',
        ),
      'second-instance manual',
    );
    assert.equal(app.child.exitCode, null, 'the first program still runs');
  });

  test('the command table refuses unknown names and mistyped arguments, and names what is not built', async () => {
    const main = await mainPage(app);
    assert.match(await rejection(main, 'get_Settings', {}), /unknown command: get_Settings/);
    assert.match(await rejection(main, 'dismiss_island_notice', { id: '3' }), /invalid args `id` for command `dismiss_island_notice`/);
    assert.match(await rejection(main, 'dismiss_island_notice', { id: -1 }), /invalid args `id`/);
    assert.match(await rejection(main, 'dismiss_island_notice', {}), /missing required key id/);
    // Every row is built: a call the pop-up does not apply to answers false, not "not available".
    assert.equal(await main.evaluate(() => window.__velmora.invoke('mark_app_launch_popup_shown', { token: 't' })), false);
    const diagnostics = await main.evaluate(() => window.__velmora.invoke('get_channel_diagnostics'));
    assert.deepEqual(Object.keys(diagnostics), ['buildVendor', 'installChannel', 'updateTrack']);
    // The anonymous crash-reporting id: the device id's MD5, the same at every call.
    const userId = await main.evaluate(() => window.__velmora.invoke('get_sentry_user_id'));
    assert.match(userId, /^[0-9A-F]{32}$/);
    assert.equal(await main.evaluate(() => window.__velmora.invoke('get_sentry_user_id')), userId);
  });
});

describe('velmora core: exit handshake', () => {
  test('both windows acknowledge: the program exits at once with code 0', async () => {
    const app = await startVelmora();
    try {
      const pid = await velmoraPid(app);
      await acknowledgeShutdown(await mainPage(app));
      await acknowledgeShutdown(await recorderPage(app));
      const { code } = await quit(app, pid);
      assert.equal(code, 0);
      // The program's own verdict: the acknowledgements stopped the wait before its 2 s were up
      // (the teardown after it takes what the machine gives, so it is not timed here).
      assert.match(app.output(), /\[exit\] realtime cleanup acknowledged=true/);
    } finally {
      await app.stop();
    }
  });

  test('a window that never answers: the program exits after the 2 s wait', async () => {
    const app = await startVelmora();
    try {
      const pid = await velmoraPid(app);
      await acknowledgeShutdown(await mainPage(app));
      await keepRecorderBusy(app);
      const { code, took } = await quit(app, pid);
      assert.equal(code, 0);
      assert.match(app.output(), /\[exit\] realtime cleanup acknowledged=false/);
      assert.ok(took >= 1_900, `took ${took} ms`);
    } finally {
      await app.stop();
    }
  });
});

describe('velmora core: a second start while the program quits', () => {
  test('waits for the quitting program to end, then comes up itself', async () => {
    const app = await startVelmora();
    let second = null;
    try {
      const pid = await velmoraPid(app);
      const main = await mainPage(app);
      await acknowledgeShutdown(main);
      // The quit holds its 2 s.
      await keepRecorderBusy(app);
      process.kill(pid, 'SIGTERM');
      // The main page heard the shutdown request: the program is quitting.
      await main.waitForFunction(() => window.__velmoraAcknowledged !== undefined, null, { polling: 50 });

      const child = spawn(velmoraBinary(), [], {
        env: { ...app.env, QTWEBENGINE_REMOTE_DEBUGGING: '' },
        detached: true,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
      second = { child, exited };

      assert.equal((await app.exited).code, 0);
      // It comes up (its setup completes), or it ends: then it did not.
      await waitFor(
        () =>
          child.exitCode !== null ||
          readTimeline(app.home).some(({ record }) => record.pid === child.pid && record.phase === 'setup-complete'),
        'the second start to come up or end',
        30_000,
      );
      assert.equal(child.exitCode, null, `the second start ended with ${child.exitCode} and never came up\n${output}`);
      assert.ok(
        !readTimeline(app.home).some(({ record }) => record.pid === pid && record.phase === 'second-instance'),
        'the quitting program took the second start',
      );
    } finally {
      if (second && second.child.exitCode === null) {
        try {
          process.kill(-second.child.pid, 'SIGTERM');
        } catch {
          // already gone
        }
        await second.exited;
      }
      await app.stop();
    }
  });
});

const noSoundServer = spawnSync('pulseaudio', ['--version']).error ? 'pulseaudio is not installed' : false;

describe('velmora core: a quit while the sound server does not answer', { skip: noSoundServer }, () => {
  test('goes through at once, and names the device scan it leaves running', async () => {
    const server = await startSoundServer();
    // The program's device scan connects to the server as it starts, and waits for it for good.
    server.freeze();
    const app = await startVelmora({ env: server.env });
    try {
      const pid = await velmoraPid(app);
      const main = await mainPage(app);
      await acknowledgeShutdown(main);
      await acknowledgeShutdown(await recorderPage(app));
      // A device listing waits on the scan, as the settings page's does.
      await main.evaluate(() => {
        void window.__velmora.invoke('list_audio_input_devices').catch(() => {});
      });
      const { code } = await quit(app, pid);
      assert.equal(code, 0);
      const output = app.output();
      assert.match(output, /\[exit\] realtime cleanup acknowledged=true/);
      assert.doesNotMatch(output, /native captures did not stop within the exit's window/);
      assert.doesNotMatch(output, /control thread did not end at exit/);
      assert.match(output, /\[native-audio\] the device scan has not ended/);
    } finally {
      await app.stop();
      await server.stop();
    }
  });
});

describe('velmora core: a fatal setup step', () => {
  test('a file where the data folder belongs ends the start with the error and a non-zero code', async () => {
    const home = makeHome();
    const server = process.env.DISPLAY ? null : await startXvfb();
    try {
      mkdirSync(home.env.XDG_DATA_HOME, { recursive: true });
      writeFileSync(join(home.env.XDG_DATA_HOME, 'com.velmora'), 'not a folder');
      const env = {
        ...process.env,
        ...home.env,
        QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
        DISPLAY: server?.display ?? process.env.DISPLAY,
      };
      const child = spawn(velmoraBinary(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (chunk) => (output += chunk));
      child.stderr.on('data', (chunk) => (output += chunk));
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      const code = await new Promise((resolve) => child.on('exit', (exitCode) => resolve(exitCode)));
      clearTimeout(timer);
      assert.notEqual(code, 0);
      assert.notEqual(code, null, 'ended on its own');
      assert.match(output, /error while building the application: cannot create the log directory/);
    } finally {
      await server?.stop();
      home.remove();
    }
  });
});

describe('the end-to-end starter: a DevTools port another program took', () => {
  test('the start is made again on another port, in the home as it was handed', async () => {
    // It takes the starter's connection and never answers, as a program holding a port may.
    const held = new Set();
    const holder = createServer((socket) => held.add(socket));
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const taken = holder.address().port;
    const home = makeHome();
    mkdirSync(home.env.XDG_CONFIG_HOME, { recursive: true });
    writeFileSync(join(home.env.XDG_CONFIG_HOME, 'prepared'), 'by the test');
    const picked = [];
    let app;
    try {
      app = await startVelmora({
        home,
        pickPort: async () => {
          const port = picked.length === 0 ? taken : await devToolsPort();
          picked.push(port);
          return port;
        },
      });
      assert.equal(picked.length, 2, `ports picked: ${picked.join(', ')}`);
      assert.equal(app.port, picked[1]);
      assert.equal(readFileSync(join(home.env.XDG_CONFIG_HOME, 'prepared'), 'utf8'), 'by the test');
      // The first start's records went with its home: the timeline is the second start's alone.
      const pid = await velmoraPid(app);
      assert.deepEqual([...new Set(readTimeline(app.home).map(({ record }) => record.pid))], [pid]);
    } finally {
      await app?.stop();
      home.remove();
      for (const socket of held) socket.destroy();
      await new Promise((resolve) => holder.close(resolve));
    }
  });
});
