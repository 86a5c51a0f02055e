// The velmora program itself, driven over its DevTools port: the main window
// shows the embedded page, page calls reach C++ and come back, events from C++
// reach the page, and a second start hands over to the first.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startAgain, startVelmora } from './lib/velmora.mjs';

describe('velmora shell', () => {
  let app;
  let main;

  before(async () => {
    app = await startVelmora();
    main = await app.page((url) => url === 'velmora://localhost/index.html');
    await main.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  });

  after(async () => {
    await app?.stop();
  });

  test('the main window shows the page served from the embedded assets', async () => {
    assert.equal(await main.title(), 'OrvaneVelmora');
    await main.waitForFunction(() => document.querySelector('[data-role="main"]') !== null, null, { polling: 100 });
    // The window is shown once its page has loaded.
    await main.waitForFunction(() => document.visibilityState === 'visible', null, { polling: 100 });
    const label = await main.evaluate(() => window.__velmora.windowLabel());
    assert.equal(label, 'main');
    const settings = await app.page((url) => url.endsWith('index.html?settingsWindow=1'));
    assert.equal(await settings.evaluate(() => document.visibilityState), 'hidden');
  });

  test('an invoke goes to C++ and its answer comes back', async () => {
    const version = await main.evaluate(() => window.__velmora.invoke('plugin:app|version'));
    assert.equal(version, '1.1.0');
    const refusal = await main.evaluate(() =>
      window.__velmora.invoke('no_such_command', { a: 1 }).then(
        () => 'resolved',
        (error) => String(error?.message ?? error),
      ),
    );
    assert.match(refusal, /unknown command: no_such_command/);
  });

  test('an event sent by C++ reaches the page, and a closed window is refused', async () => {
    const received = await main.evaluate(async () => {
      const got = new Promise((resolve) => {
        window.__velmora.listen('e2e:ping', (event) => resolve(event.payload));
      });
      await window.__velmora.emitTo('main', 'e2e:ping', { text: '你好', n: 1 });
      return got;
    });
    assert.deepEqual(received, { text: '你好', n: 1 });

    const refusal = await main.evaluate(() =>
      window.__velmora.emitTo('no-such-window', 'e2e:ping', null).then(
        () => 'resolved',
        (error) => String(error?.message ?? error),
      ),
    );
    assert.match(refusal, /no window labelled no-such-window/);
  });

  test('a second start hands over to the running program and exits', async () => {
    const code = await startAgain(app, ['--from-second-start']);
    assert.equal(code, 0);
    assert.equal(app.child.exitCode, null, 'the first program is still running');
    assert.equal(await main.evaluate(() => window.__velmora.invoke('plugin:app|name')), 'OrvaneVelmora');
  });
});
