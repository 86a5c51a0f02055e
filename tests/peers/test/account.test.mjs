// The account stand-in: its session model, and scripting through /__control/
// with several Set-Cookie headers and every request recorded with its headers.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { start_peer } from '../lib/harness.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['account'] }); });
after(async () => { await peer.stop(); });
beforeEach(async () => { await peer.reset(); });

const get = (path, headers = {}) => fetch(`${peer.base_url}${path}`, { headers });

test('a signed-in session answers account info, check-in and poll; a reset ends it', async () => {
  assert.deepEqual(await (await get('/login/acc/query/accountinfo')).json(), { code: 2035, msg: 'not signed in' });
  const signed = await get('/account-control/sign-in?userId=u7');
  const cookie = signed.headers.get('set-cookie').split(';')[0];
  const { token } = await signed.json();
  const info = await (await get('/login/acc/query/accountinfo', { cookie })).json();
  assert.equal(info.code, 0);
  assert.equal(info.data.vmuserid, 'u7');
  const checkIn = await get('/login/acc/co/cq', { 'tarn-pc': ` ${token} ` });
  assert.deepEqual(await checkIn.json(), { login: true, 'TARN-PC': token, scanStatus: 0 });
  // A client that lost its cookie gets the same session back from the check-in.
  assert.equal(checkIn.headers.get('set-cookie').split(';')[0], cookie);
  assert.equal((await (await get('/login/acc/poll', { cookie })).json())['TARN-PC'], token);
  const reset = await get('/login/acc/se/reset', { cookie });
  assert.match(reset.headers.get('set-cookie'), /Max-Age=0/);
  assert.equal((await (await get('/login/acc/query/accountinfo', { cookie })).json()).code, 2035);
  assert.deepEqual(await (await get('/login/acc/co/cq', { 'tarn-pc': token })).json(), { login: false });
});

test('scripted answers carry several Set-Cookie headers, and requests are recorded with their headers', async () => {
  const scripted = await fetch(`${peer.base_url}/__control/script`, {
    method: 'POST',
    body: JSON.stringify({
      method: 'GET',
      path: '/login/acc/query/accountinfo',
      responses: [{ status: 401, headers: { 'set-cookie': ['a=1; Path=/', 'b=2; Path=/login'] }, json: {} }],
    }),
  });
  assert.equal(scripted.status, 200);
  const answer = await get('/login/acc/query/accountinfo', { cookie: 'x=1', accept: 'application/json' });
  assert.equal(answer.status, 401);
  assert.deepEqual(answer.headers.getSetCookie(), ['a=1; Path=/', 'b=2; Path=/login']);
  const { requests } = await (await fetch(`${peer.base_url}/__control/requests?path=/login/acc/query/accountinfo`)).json();
  assert.equal(requests.length, 1);
  assert.equal(requests[0].headers.cookie, 'x=1');
  assert.equal(requests[0].headers.accept, 'application/json');
});
