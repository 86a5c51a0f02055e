// HTTPS mode: a throw-away CA made at run time signs the peer's certificate;
// only a client that trusts that CA gets through.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { make_test_ca, start_peer } from '../lib/harness.mjs';

function get(url, ca) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('serves HTTPS with a certificate of a CA made for the test', async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), 'velmora-peer-tls-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const tls = await make_test_ca(dir);
  const peer = await start_peer({ routes: [], tls });
  t.after(() => peer.stop());
  assert.match(peer.base_url, /^https:\/\/127\.0\.0\.1:\d+$/);

  await peer.script('GET', '/api/v1/translation/target-languages', [{ status: 200, json: { code: 0, data: [] } }]);
  const answer = await get(`${peer.base_url}/api/v1/translation/target-languages`, tls.ca);
  assert.equal(answer.status, 200);
  assert.deepEqual(JSON.parse(answer.text), { code: 0, data: [] });
  const [logged] = await peer.requests({ path: '/api/v1/translation/target-languages' });
  assert.equal(logged.method, 'GET');

  // Without the CA the certificate is not trusted.
  await assert.rejects(get(`${peer.base_url}/__control/script`, undefined));
});
