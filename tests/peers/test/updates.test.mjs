// The update route: nothing is offered before a release is set; the manager answers only
// requests whose signature holds, and the feed and the download serve the same release.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { start_peer } from '../lib/harness.mjs';
import { v3_signature_holds } from '../routes/updates.mjs';

const KEY = '00112233445566778899aabbccddeeff';
// Signed for KEY; the digest was computed apart from this route (Python's hashlib).
const SIGNED =
  '/app/update?ver=1080&id=d&userid=&ts=1763000000123&keyid=k&mysticTime=1763000000123' +
  '&pointParam=id%2Ckeyid%2CmysticTime%2Cts%2Cuserid%2Cver&sign=';

const SIGNED_URL = SIGNED + '4788c730e9bddf1a27e404f78e25378a';

describe('updates route', () => {
  let peer;
  before(async () => {
    peer = await start_peer({ routes: ['updates'] });
  });
  after(async () => {
    await peer.stop();
  });

  test('a release is served to signed requests only, with its download', async () => {
    assert.equal((await fetch(`${peer.base_url}/app/update`)).status, 204);
    const installer = Buffer.from('MZ installer');
    await fetch(`${peer.base_url}/updates-control/release`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ version: '2.0.0', signature: 'c2ln', installerBase64: installer.toString('base64'), signingKey: KEY, baseUrl: peer.base_url }),
    });
    const url = SIGNED_URL;
    assert.equal(v3_signature_holds(url, KEY), true);
    const answer = await fetch(`${peer.base_url}${url}`);
    assert.equal(answer.status, 200);
    assert.equal((await answer.json()).version, '2.0.0');
    assert.equal((await fetch(`${peer.base_url}${url.replace('ver=1080', 'ver=1081')}`)).status, 401);
    assert.equal((await fetch(`${peer.base_url}/app/update?ver=1080`)).status, 401);
    const feed = await (await fetch(`${peer.base_url}/velmora/latest-windows.json?ver=1080`)).json();
    assert.equal(feed.version, '2.0.0');
    const download = await fetch(feed.platforms['windows-x86_64'].url);
    assert.deepEqual(Buffer.from(await download.arrayBuffer()), installer);
  });
});
