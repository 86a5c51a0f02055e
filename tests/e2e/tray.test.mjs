// velmora's tray icon in a real tray host (Debian's trayer, over the XEmbed
// tray protocol) on an X server of its own: the icon is embedded, rebuilding
// its menu and the pointer passing over it leave the focus where the user put
// it, and a left click arrives as the trigger that shows the main window.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { call, startVelmora, startXvfb } from './lib/velmora.mjs';
import { until as waitFor } from './lib/login_standins.mjs';

function x(display, program, args) {
  const run = spawnSync(program, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return run.status === 0 ? run.stdout.trim() : null;
}

// The focused window as a decimal id (xdotool's form).
const focused = (display) => x(display, 'xdotool', ['getwindowfocus']);

// Window ids (decimal) of the lines of `xwininfo -tree` naming `klass` as their WM_CLASS class.
function windowsOfClass(display, root, klass) {
  const tree = x(display, 'xwininfo', ['-tree', ...(root ? ['-id', root] : ['-root'])]) ?? '';
  return tree
    .split('\n')
    .filter((line) => line.includes(`"${klass}")`))
    .map((line) => String(Number.parseInt(line.trim().split(/\s+/)[0], 16)));
}

// velmora's icon: its window reparented into trayer's panel.
function embeddedIcon(display) {
  for (const panel of x(display, 'xdotool', ['search', '--classname', 'panel'])?.split('\n') ?? []) {
    const icon = windowsOfClass(display, panel, 'OrvaneVelmora').find((id) => id !== panel);
    if (icon) return icon;
  }
  return null;
}

function stopChild(child) {
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

describe('velmora: the tray icon in a tray host', () => {
  let server;
  let trayer;
  let probe;
  let app;
  let main;
  let icon;
  let probeWindow;

  before(async () => {
    server = await startXvfb();
    const env = { ...process.env, DISPLAY: server.display };
    trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let trayerSaid = '';
    trayer.stderr.on('data', (chunk) => (trayerSaid += chunk));
    // The host must own the tray selection before velmora looks for it. A host
    // that ended, or never drew its panel, is named with what it said, so such a
    // run tells why.
    const trayerPanel = () => {
      if (trayer.exitCode !== null || trayer.signalCode !== null) {
        throw new Error(`trayer ended (${trayer.exitCode ?? trayer.signalCode}) before its panel: ${trayerSaid}`);
      }
      return x(server.display, 'xdotool', ['search', '--classname', 'panel']);
    };
    await waitFor(trayerPanel, "trayer's panel", 30_000).catch((error) => {
      throw new Error(`${error.message}; trayer said: ${trayerSaid || '(nothing)'}`);
    });
    app = await startVelmora({ display: server.display });
    main = await app.page((url) => url === 'velmora://localhost/index.html');
    await main.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
    // A signed-out start shows the main window more than once: the start's own
    // show, then the sign-in gate's request for the login window, which shows it
    // again. A test that closed the window before the last of them would see it
    // shown by the start, not by the icon; the program's log says when it came.
    await waitFor(
      () => /source=login-gate[^\n]*\n(?:.*\n)*?.*phase=main-show-request/.test(app.output()),
      "the sign-in gate's show of the main window",
      30_000,
    );
    icon = await waitFor(() => embeddedIcon(server.display), 'the icon embedded in the tray host', 30_000);
    probe = spawn('xmessage', ['-title', 'velmora-focus-probe', 'the window the user works in'], {
      env,
      stdio: 'ignore',
    });
    probeWindow = await waitFor(
      () => x(server.display, 'xdotool', ['search', '--name', 'velmora-focus-probe'])?.split('\n')[0],
      'the focus probe window',
    );
  });

  after(async () => {
    stopChild(probe);
    await app?.stop();
    stopChild(trayer);
    await server?.stop();
  });

  const giveTheProbeTheFocus = async () => {
    x(server.display, 'xdotool', ['windowfocus', '--sync', probeWindow]);
    await waitFor(() => focused(server.display) === probeWindow, 'the probe to hold the focus');
  };

  test('a menu rebuilt and the pointer over the icon leave the focus with the window that has it', async () => {
    assert.deepEqual(await call(main, 'plugin:window|close'), { ok: true, value: null });
    await giveTheProbeTheFocus();
    // A settings change rebuilds the tray menu and tooltip before it answers.
    for (const on of [true, false]) {
      const current = await call(main, 'get_settings');
      assert.ok(current.ok, current.error);
      const saved = await call(main, 'set_settings', { settings: { ...current.value, launchAtStartup: on } });
      assert.ok(saved.ok, saved.error);
    }
    x(server.display, 'xdotool', ['mousemove', '--window', icon, '5', '5']);
    // Nothing is awaited here but the absence of a focus change: give the
    // program's own X requests time to reach the server.
    await sleep(750);
    assert.equal(focused(server.display), probeWindow, 'the focus left the probe window');
    assert.deepEqual(await call(main, 'plugin:window|is_visible'), { ok: true, value: false });
  });

  test('a left click on the icon is the trigger: the main window shows', async () => {
    assert.deepEqual(await call(main, 'plugin:window|close'), { ok: true, value: null });
    await giveTheProbeTheFocus();
    x(server.display, 'xdotool', ['mousemove', '--window', icon, '5', '5', 'click', '1']);
    await waitFor(async () => (await call(main, 'plugin:window|is_visible')).value === true, 'the main window shown');
    const mainWindows = windowsOfClass(server.display, null, 'OrvaneVelmora');
    await waitFor(() => mainWindows.includes(focused(server.display)), 'the shown main window to take the focus');
  });

  // The icon embedded by the host is a widget of its own: it must be gone
  // before the application is, or the program crashes on its way out.
  test('asked to end with its icon in the tray, velmora ends cleanly', async () => {
    const stopping = app;
    app = null;
    await stopping.stop();
    assert.deepEqual(await stopping.exited, { code: 0, signal: null });
  });
});
