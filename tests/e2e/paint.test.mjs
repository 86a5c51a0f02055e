// The windows really paint on a display without a GPU, where velmora starts Qt with software
// rendering: the main window's page loads and the screen shows it (read back from the X server,
// not from the engine's own capture).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';
import { startVelmora, startXvfb } from './lib/velmora.mjs';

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
