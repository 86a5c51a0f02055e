// Dictation control through velmora: a dictation started from the main page
// reaches the recorder page as its events, in order. The recorder page
// reports ready by itself once it has loaded; until it has, the events wait
// (the commands tests hold that part: here the page is the real one).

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

test("a dictation's recorder events reach the recorder page in order", async () => {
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
  await recorder.waitForFunction(() => window.__events.length >= 2, null, { polling: 50 });
  await main.evaluate(() => window.__velmora.invoke('stop_dictation', {}));
  await recorder.waitForFunction(() => window.__events.length >= 4, null, { polling: 50 });

  // The page then ends the dictation its own way (its later statuses are its own).
  const events = (await recorder.evaluate(() => window.__events)).slice(0, 4);
  assert.deepEqual(events.map((event) => event.name), ['recorder:status', 'recorder:start', 'recorder:status', 'recorder:stop']);
  const trace = events[1].payload.traceId;
  assert.match(trace, /^recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(events[0].payload, { status: 'recording', traceId: trace });
  assert.equal(events[1].payload.onboardingActive, true);
  assert.equal(events[1].payload.source, 'other');
  assert.deepEqual(events[2].payload, { status: 'processing', traceId: trace });
});
