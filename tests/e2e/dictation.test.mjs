// Dictation control through velmora: a dictation started from the main page
// while the recorder page has not reported ready; its events wait, then
// arrive in order once the recorder reports ready, and later ones go out at
// once.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startVelmora } from './lib/velmora.mjs';

let app;

before(async () => {
  app = await startVelmora();
});

after(async () => {
  await app?.stop();
});

test('held recorder events arrive in order after recorder_ready', async () => {
  const main = await app.page((url) => url.endsWith('/index.html'));
  const recorder = await app.page((url) => url.endsWith('index.html?overlay=1'));
  for (const page of [main, recorder]) {
    await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  }
  await recorder.evaluate(async () => {
    window.__events = [];
    for (const name of ['recorder:start', 'recorder:status', 'recorder:stop']) {
      await window.__velmora.listen(name, (event) => window.__events.push({ name, payload: event.payload }));
    }
  });
  // Onboarding lets a dictation start without a signed-in account.
  const started = await main.evaluate(async () => {
    await window.__velmora.invoke('set_onboarding_active', { active: true });
    await window.__velmora.invoke('toggle_dictation', {});
    return window.__velmora.invoke('get_recorder_mode', {});
  });
  assert.equal(started, 'dictate');
  assert.deepEqual(await recorder.evaluate(() => window.__events), [], 'held until the recorder is ready');

  await recorder.evaluate(() => window.__velmora.invoke('recorder_ready', {}));
  await recorder.waitForFunction(() => window.__events.length >= 2, null, { polling: 50 });
  await main.evaluate(() => window.__velmora.invoke('stop_dictation', {}));
  await recorder.waitForFunction(() => window.__events.length >= 4, null, { polling: 50 });

  const events = await recorder.evaluate(() => window.__events);
  assert.deepEqual(events.map((event) => event.name), ['recorder:status', 'recorder:start', 'recorder:status', 'recorder:stop']);
  const trace = events[1].payload.traceId;
  assert.match(trace, /^recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(events[0].payload, { status: 'recording', traceId: trace });
  assert.equal(events[1].payload.onboardingActive, true);
  assert.equal(events[1].payload.source, 'other');
  assert.deepEqual(events[2].payload, { status: 'processing', traceId: trace });
});
