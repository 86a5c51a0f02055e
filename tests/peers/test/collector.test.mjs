// The error-reporting collector: envelopes are taken and answered with their event id,
// a page's preflight is allowed, and only envelope paths are served.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { start_peer } from '../lib/harness.mjs';
import { envelope_items } from '../routes/collector.mjs';

describe('collector route', () => {
  let peer;
  before(async () => {
    peer = await start_peer({ routes: ['collector'] });
  });
  after(async () => {
    await peer.stop();
  });

  test('an envelope is answered with its event id, recorded whole and read back item by item', async () => {
    const body = '{"event_id":"abc","dsn":"x"}\n{"type":"event"}\n{"level":"fatal"}\n{"type":"attachment"}\nraw text\n';
    const response = await fetch(`${peer.base_url}/api/42/envelope/`, { method: 'POST', body });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('access-control-allow-origin'), '*');
    assert.deepEqual(await response.json(), { id: 'abc' });
    const [recorded] = await peer.requests({ method: 'POST', path: '/api/42/envelope/' });
    assert.equal(recorded.body, body);
    assert.deepEqual(envelope_items(recorded.body), [
      { header: { type: 'event' }, payload: { level: 'fatal' } },
      { header: { type: 'attachment' }, payload: 'raw text' },
    ]);
  });

  test('a preflight is allowed, other paths under /api/ are not found, a header without an id answers null', async () => {
    const preflight = await fetch(`${peer.base_url}/api/42/envelope/`, { method: 'OPTIONS' });
    assert.equal(preflight.status, 204);
    assert.match(preflight.headers.get('access-control-allow-headers'), /x-sentry-auth/);
    assert.equal((await fetch(`${peer.base_url}/api/42/store/`, { method: 'POST', body: '{}' })).status, 404);
    const nameless = await fetch(`${peer.base_url}/api/1/envelope/`, { method: 'POST', body: 'not json\n' });
    assert.deepEqual(await nameless.json(), { id: null });
  });
});
