// Starts the velmora program under a display of its own (an Xvfb when there is
// none), with its files in a fresh temporary home, and connects to its pages
// over the DevTools port. Used by the end-to-end tests and the benchmarks.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, linkSync, lstatSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { chromium } from 'playwright-core';
import { port_for_a_child } from '../../peers/lib/harness.mjs';

export function velmoraBinary() {
  const binary = process.env.VELMORA_BIN;
  if (!binary) throw new Error('VELMORA_BIN must name the velmora program');
  return binary;
}

// The program placed in `folder` (a hard link where the file system allows), for a run that
// needs files beside it; answers its path.
export function placeProgram(folder, binary = velmoraBinary()) {
  const placed = join(folder, basename(binary));
  try {
    linkSync(binary, placed);
  } catch {
    copyFileSync(binary, placed);
  }
  return placed;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// velmora's DevTools port, picked where no parallel test's connection takes it meanwhile.
export const devToolsPort = port_for_a_child;

// What the engine prints when the DevTools port was taken by the time it bound it.
export const DEVTOOLS_PORT_TAKEN = 'Cannot start http server for devtools';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once velmora's DevTools port answers; fails when `child` (velmora, or what started
// it) exits first, or at once when `output()` says the port was taken (the error's `portTaken`).
export async function waitForDevTools(port, child, timeoutMs, output = () => '') {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`velmora exited early with code ${child.exitCode}`);
    if (output().includes(DEVTOOLS_PORT_TAKEN)) {
      throw Object.assign(new Error(`velmora's DevTools port ${port} was taken before it could listen`), { portTaken: true });
    }
    try {
      // Bounded: what holds a port it took may take the connection and never answer.
      const response = await fetch(`http://127.0.0.1:${port}/json/version`, { signal: AbortSignal.timeout(2_000) });
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(25);
  }
  throw new Error(`velmora's DevTools port ${port} did not open within ${timeoutMs} ms`);
}

// An X server of its own, started directly: xvfb-run's xauth steps look up the
// host's name, which takes seconds where no name server answers, and its exit
// would stand in for the program's. The server reports its display number
// once it accepts connections.
//
// The number is chosen here, never left to Xvfb: one that picks its own walks
// up from 0 and, passing a number in use, removes that server's socket file
// on its way (it binds the file before it learns the number is taken), so a
// suite running beside it lost its display ("no /tmp/.X11-unix/X0"). A number
// is taken only when neither its socket file nor its abstract socket exists.
// Another program's server may still take the same number first; this one
// then ends at once and the next number is tried.
const X_SOCKETS = '/tmp/.X11-unix';

function displayInUse(number) {
  if (existsSync(`${X_SOCKETS}/X${number}`) || existsSync(`/tmp/.X${number}-lock`)) return true;
  try {
    return readFileSync('/proc/net/unix', 'utf8').includes(`@${X_SOCKETS}/X${number}\n`);
  } catch {
    return false;
  }
}

async function startXvfbOn(number, screen, args) {
  const xvfb = spawn('Xvfb', [`:${number}`, '-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', screen, ...args], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  xvfb.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => xvfb.on('exit', () => resolve()));
  const started = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 30 s\n${errors}`)), 30_000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(true);
      }
    });
    xvfb.on('exit', () => {
      clearTimeout(timer);
      resolve(false);
    });
  });
  if (!started) return { errors };
  return {
    server: {
      display: `:${number}`,
      async stop() {
        if (xvfb.exitCode === null && xvfb.signalCode === null) xvfb.kill('SIGTERM');
        await exited;
      },
    },
  };
}

export async function startXvfb({ screen = '1280x1024x24', args = [] } = {}) {
  // Suites started together begin apart, so that they seldom try one number.
  const first = 200 + (process.pid % 300) * 3;
  let errors = '';
  let tried = 0;
  for (let number = first; number < first + 200 && tried < 20; number += 1) {
    if (displayInUse(number)) continue;
    tried += 1;
    const attempt = await startXvfbOn(number, screen, args);
    if (attempt.server) return attempt.server;
    errors = attempt.errors;
  }
  throw new Error(`Xvfb found no free display\n${errors}`);
}

// A fresh home: data, cache, runtime (single-instance socket) folders.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  return {
    root,
    env: {
      HOME: root,
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CACHE_HOME: join(root, 'cache'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_RUNTIME_DIR: join(root, 'run'),
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

// velmora's start-up timeline in `home` ("startup.jsonl"), one record a line.
export function startupTimeline(home) {
  const file = join(home.env.XDG_DATA_HOME, 'com.velmora', 'startup', 'startup.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.length > 0)
    .map((line) => JSON.parse(line));
}

// What the program was doing as its capture fell behind: the lines before its first report of a
// drop, which a failing run prints (the home with the log file is gone by then).
function beforeFirstDrop(output, lines = 60) {
  const all = output.split('\n');
  const first = all.findIndex((line) => /dropped capture packet total=|input-ended .*droppedPackets=[1-9]/.test(line));
  return all.slice(Math.max(0, first - lines), first + 1).join('\n');
}

// The capture packets a run of velmora dropped, from its log: the count each capture gave as
// its input ended, and the last count of one that was still running. A dropped packet is audio
// the user spoke that no one hears, so a run that dropped any fails (see stop()).
export function droppedCapturePackets(output) {
  let total = 0;
  let running = 0;
  for (const line of output.split('\n')) {
    const ended = line.match(/\[native-audio\] input-ended .*droppedPackets=(\d+)/);
    if (ended) {
      total += Number(ended[1]);
      running = 0;
      continue;
    }
    const dropped = line.match(/dropped capture packet total=(\d+)/);
    if (dropped) running = Math.max(running, Number(dropped[1]));
  }
  return total + running;
}

// Runs velmora with `args`; resolves once its DevTools port answers. `binary` runs another
// copy of the program, `env` adds to its environment, `cwd` is its working directory;
// `onOutput` is handed each chunk of its output as it arrives (a bench stamps lines by it);
// `beforeAttach({ child, output })` runs once the port answers and before any client attaches
// (a bench measures a start no client watches), and the attach waits for its end. `pickPort`
// answers each start's DevTools port.
export async function startVelmora({
  args = [],
  home = makeHome(),
  display = process.env.DISPLAY,
  binary = velmoraBinary(),
  env: extraEnv = {},
  cwd = undefined,
  attachAfterMs = 0,
  onOutput = () => {},
  beforeAttach = null,
  pickPort = devToolsPort,
} = {}) {
  const server = display ? null : await startXvfb();
  if (server) display = server.display;
  const baseEnv = {
    ...process.env,
    ...home.env,
    // The account service and the login page are asked at start (the session
    // prewarm): a closed local port unless a test brings its stand-in.
    VITE_TARN_URL: 'http://127.0.0.1:9',
    NIMBRA_LOGIN_PAGE_URL: 'https://127.0.0.1:9/login/index.html#/',
    // So are the services a start and a dictation reach of their own (the speech service's
    // base, usage events, error reports): a run never looks up a name of the build's own
    // addresses, so nothing of it leaves the machine, not even a DNS query.
    NIMBRA_SERVER_BASE_URL: 'https://127.0.0.1:9',
    VELMORA_LOG_SERVICE_URL: 'https://127.0.0.1:9/appapi/log',
    VELMORA_ERROR_REPORT_DSN: 'http://0123456789abcdef0123456789abcdef@127.0.0.1:9/4',
    ...extraEnv,
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    DISPLAY: display,
  };
  let port;
  let env;
  let startedAt;
  let child;
  let output = '';
  let exited;
  const stopChild = async () => {
    kill(child, 'SIGTERM');
    // A program that does not end within the grace is ended, so that no run leaves one behind.
    let timer;
    const ended = await Promise.race([
      exited.then(() => true),
      new Promise((resolve) => (timer = setTimeout(() => resolve(false), 5_000))),
    ]);
    clearTimeout(timer);
    if (!ended) {
      kill(child, 'SIGKILL');
      await exited;
    }
  };
  const stopProgram = async () => {
    await stopChild();
    await server?.stop();
  };
  // The home as the caller handed it, put back before a start that follows one whose DevTools
  // port was taken, so the start the test sees is the one it prepared.
  const snapshot = mkdtempSync(join(tmpdir(), 'velmora-e2e-home-'));
  try {
    cpSync(home.root, snapshot, { recursive: true, filter: (path) => !lstatSync(path).isSocket() });
    // Another program can still take the port between its pick and the engine's bind (the
    // outside world, not velmora; the engine will not pick a port itself, it refuses port 0):
    // only a start whose engine said so is ended at once and made again on a new port.
    for (let attempt = 1; ; attempt += 1) {
      port = await pickPort();
      env = { ...baseEnv, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
      startedAt = performance.now();
      output = '';
      const started = spawn(binary, args, { env, cwd, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      child = started;
      // An ended start's last output can still arrive: it is not this start's.
      const heard = (chunk) => {
        if (child !== started) return;
        output += chunk;
        onOutput(String(chunk));
      };
      child.stdout.on('data', heard);
      child.stderr.on('data', heard);
      exited = new Promise((resolve) => started.on('exit', (code, signal) => resolve({ code, signal })));
      try {
        await waitForDevTools(port, child, 30_000, () => output);
        break;
      } catch (error) {
        if (error.portTaken && attempt < 3) {
          kill(child, 'SIGKILL');
          await exited;
          rmSync(home.root, { recursive: true, force: true });
          cpSync(snapshot, home.root, { recursive: true });
          continue;
        }
        await stopProgram();
        throw new Error(`${error.message}\n${output}`);
      }
    }
  } finally {
    rmSync(snapshot, { recursive: true, force: true });
  }
  // A client attached while the pages load slows them down (it is told of every request and
  // context): a start that is timed attaches after it.
  if (attachAfterMs > 0) await sleep(attachAfterMs);
  if (beforeAttach) {
    try {
      await beforeAttach({ child, output: () => output });
    } catch (error) {
      await stopProgram();
      throw error;
    }
  }
  const { browser, page } = await connectPages(port);
  return {
    child,
    home,
    port,
    display,
    startedAt,
    browser,
    exited,
    output: () => output,
    env,
    page,
    // Fails when the run dropped capture packets; the exit code of the test file says so too,
    // whoever catches the error.
    async stop() {
      await browser.close().catch(() => {});
      await stopProgram();
      home.remove();
      const dropped = droppedCapturePackets(output);
      if (dropped > 0) {
        process.exitCode = 1;
        const error = new Error(`velmora dropped ${dropped} capture packets during the run`);
        console.error(`${error.message}; its output up to the first drop:\n${beforeFirstDrop(output)}`);
        throw error;
      }
    },
  };
}

// The pages of a running velmora over its DevTools port: the browser and `page(matches)`, the
// page of a window found by its URL (the engine names no labels).
export async function connectPages(port) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  return {
    browser,
    async page(matches = (url) => url.endsWith('/index.html')) {
      const deadline = Date.now() + 15_000;
      while (Date.now() < deadline) {
        for (const context of browser.contexts()) {
          const found = context.pages().find((page) => matches(page.url()));
          if (found) return found;
        }
        await sleep(25);
      }
      throw new Error('no velmora page matched');
    },
  };
}

function kill(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

// Runs a second velmora with the same home and waits for it to end.
export function startAgain(running, args = []) {
  return new Promise((resolve) => {
    const child = spawn(velmoraBinary(), args, {
      env: { ...running.env, QTWEBENGINE_REMOTE_DEBUGGING: '' },
      stdio: 'ignore',
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// Calls a built-in operation or command from a page; answers {ok, value} or {ok: false, error}.
export function call(page, command, args = {}) {
  return page.evaluate(
    ([name, values]) =>
      window.__velmora.invoke(name, values).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error: String(error?.message ?? error) }),
      ),
    [command, args],
  );
}

// Every placement of the recorder overlay in velmora's log is whole: at the frame asked for (a
// window taller than asked puts the pill lower, across the screen's edge; a run's first
// dictation asked for a lower one than the window was made) and inside the screen. The pill
// sits above the window's bottom margin, which hangs below the work area by design (32 px at
// scale 1, the displays of the tests).
const FRAME = /PhysicalFrame \{ x: (-?\d+), y: (-?\d+), width: (\d+), height: (\d+) \}/;
export function assertOverlayPlacementsWhole(log) {
  const lines = log.split('\n').filter((l) => l.includes('[window][overlay] label=recorder ') && /requested=|placement failed/.test(l));
  assert.ok(lines.length > 0, 'no placement of the overlay was logged');
  for (const line of lines) {
    const frame = (key) => {
      const at = line.indexOf(`${key}=`);
      const match = at < 0 ? null : FRAME.exec(line.slice(at));
      return match ? match.slice(1).map(Number) : null;
    };
    const applied = frame('applied');
    assert.ok(applied, `a placement of the overlay was not applied: ${line}`);
    assert.deepEqual(applied, frame('requested'), line);
    const [x, y, width, height] = applied;
    const [areaX, areaY, areaWidth, areaHeight] = frame('workArea');
    assert.ok(x >= areaX && y >= areaY && x + width <= areaX + areaWidth && y + height <= areaY + areaHeight + 32, line);
  }
}
