// The windows really paint on a display without a GPU, where velmora starts Qt with software
// rendering: the main window's page loads and the screen shows it (read back from the X server,
// not from the engine's own capture). And a window closed while its page repaints leaves the
// engine's display compositor at rest, as it is after any other close.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { startAgain, startVelmora, startXvfb } from './lib/velmora.mjs';
import { sleep, until } from './lib/login_standins.mjs';
import { compare, sample } from '../../bench/lib/process_tree.mjs';

const stats = process.env.VELMORA_X_SCREEN_STATS;
let server;
let display;
let app;

before(async () => {
  // -br: a black root window, so that everything not black was painted by a window.
  server = await startXvfb({ screen: '1280x800x24', args: ['-br'] });
  display = server.display;
  app = await startVelmora({ display });
});

after(async () => {
  await app?.stop();
  await server?.stop();
});

const screen = () => JSON.parse(execFileSync(stats, [display, '0', '0', '1280', '800'], { encoding: 'utf8' }));

test('the main window paints its page on a display without a GPU', async () => {
  assert.ok(stats, 'VELMORA_X_SCREEN_STATS must name the screen reader');
  assert.match(app.output(), /GL Type: disabled|Cannot create platform OpenGL context/);
  const main = await app.page((url) => url.endsWith('/index.html'));
  await main.waitForFunction(() => document.readyState === 'complete', null, { polling: 100 });
  // Painting follows the load by a frame or two; the screen is read until it shows the window.
  const deadline = Date.now() + 15_000;
  let last = screen();
  while (Date.now() < deadline && !(last.nonBlack > 100_000 && last.colours >= 16)) {
    await new Promise((resolve) => setTimeout(resolve, 200));
    last = screen();
  }
  assert.ok(last.nonBlack > 100_000, JSON.stringify(last));
  assert.ok(last.colours >= 16, `text and edges give many colours: ${JSON.stringify(last)}`);
});

// velmora's display compositor thread over one second: it wakes once a frame while it drives
// frames, and a few times a second at most at rest.
async function compositorWakeups(pid) {
  const before = sample([pid]);
  await sleep(1_000);
  return compare(before, sample([pid])).perThread.get('velmora/VizCompositorTh') ?? 0;
}
const AT_REST = 15;

test('a window closed while its page repaints leaves the display compositor at rest', async () => {
  const main = await app.page((url) => url.endsWith('/index.html'));
  await main.waitForFunction(() => window.__velmora !== undefined && document.readyState === 'complete', null, {
    polling: 100,
  });
  // A page that paints every frame, so that frames are on their way to the window at the close.
  await main.evaluate(() => {
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;z-index:99999';
    box.animate([{ background: 'rgb(250, 20, 20)' }, { background: 'rgb(20, 20, 250)' }], { duration: 300, iterations: Infinity });
    document.body.append(box);
  });
  const pid = app.child.pid;
  const stuck = [];
  // A frame is on its way for part of each frame's time only: several closes.
  for (let close = 0; close < 10; close++) {
    if (close > 0) assert.equal(await startAgain(app), 0, 'a second start shows the main window');
    await main.waitForFunction(() => document.visibilityState === 'visible', null, { polling: 50, timeout: 10_000 });
    // Frames flow while the window is shown.
    await until(async () => (await compositorWakeups(pid)) > AT_REST, 'the shown window to draw frames');
    // The close reaches velmora behind a run of other calls, as after a sign-in, when its main
    // thread is busy: the frames drawn meanwhile wait for it beside the close.
    const closed = await main.evaluate(async () => {
      const busy = Array.from({ length: 400 }, () => window.__velmora.invoke('plugin:window|is_visible', {}));
      const close = window.__velmora.invoke('plugin:window|close', {});
      await Promise.all(busy);
      return close.then(() => true, (error) => String(error));
    });
    assert.equal(closed, true);
    await main.waitForFunction(() => document.visibilityState === 'hidden', null, { polling: 50, timeout: 10_000 });
    // What the compositor had in hand at the close settles within a few frames; waiting for a
    // frame no one takes, it ticks at the display's 60 Hz for good.
    let last;
    const deadline = Date.now() + 5_000;
    do last = await compositorWakeups(pid);
    while (last >= AT_REST && Date.now() < deadline);
    if (last >= AT_REST) stuck.push(`close ${close + 1}: ${last}/s`);
  }
  assert.deepEqual(stuck, [], 'the compositor at rest after every close');
});
