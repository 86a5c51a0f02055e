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
  const first = (await recorder.evaluate(() => window.__events)).slice(0, 2);
  assert.deepEqual(first.map((event) => event.name), ['recorder:status', 'recorder:start']);
  const trace = first[1].payload.traceId;
  assert.match(trace, /^recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(first[0].payload, { status: 'recording', traceId: trace });
  assert.equal(first[1].payload.onboardingActive, true);
  assert.equal(first[1].payload.source, 'other');

  // The real page may end the dictation its own way first (it has no microphone or speech service
  // here); either way the session leaves "recording" for the same trace, and nothing of another trace
  // reaches the page.
  await main.evaluate(() => window.__velmora.invoke('stop_dictation', {}).catch(() => undefined));
  await recorder.waitForFunction(
    () => window.__events.slice(2).some((event) => event.name === 'recorder:status' && event.payload.status !== 'recording'),
    null,
    { polling: 50 },
  );
  const later = (await recorder.evaluate(() => window.__events)).slice(2);
  for (const event of later) {
    if (event.payload && typeof event.payload === 'object' && 'traceId' in event.payload) {
      assert.equal(event.payload.traceId, trace, JSON.stringify(event));
    }
  }
});
