// WebSocket paths share the HTTP port: echo, recorded upgrades, scripted refusals.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
import { start_peer } from '../lib/harness.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['echo'] }); });
after(async () => { await peer.stop(); });
beforeEach(async () => { await peer.reset(); });

async function open(path, options) {
  const socket = new WebSocket(peer.ws_url(path), options);
  await once(socket, 'open');
  return socket;
}

// Resolves with the status of a refused handshake.
function refused_status(path) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(peer.ws_url(path));
    socket.on('unexpected-response', (_req, res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    socket.on('open', () => { socket.close(); reject(new Error('handshake unexpectedly succeeded')); });
    socket.on('error', () => {});
  });
}

test('echoes text and binary messages in order, keeping their kind', async () => {
  const socket = await open('/echo');
  const received = [];
  const all = new Promise((resolve) => {
    socket.on('message', (data, is_binary) => {
      received.push({ is_binary, data: Buffer.from(data) });
      if (received.length === 3) resolve();
    });
  });
  socket.send('first');
  socket.send(Buffer.from([0, 1, 2, 255]));
  socket.send('dritte ✓');
  await all;
  socket.close();
  assert.deepEqual(received, [
    { is_binary: false, data: Buffer.from('first') },
    { is_binary: true, data: Buffer.from([0, 1, 2, 255]) },
    { is_binary: false, data: Buffer.from('dritte ✓') },
  ]);
});

test('answers with the first subprotocol offered', async () => {
  const socket = await open('/echo', ['v2.proto', 'v1.proto']);
  assert.equal(socket.protocol, 'v2.proto');
  socket.close();
});

test('the upgrade request is recorded with its query and headers', async () => {
  const socket = new WebSocket(`${peer.ws_url('/echo')}?session=abc`, { headers: { authorization: 'Bearer t0k' } });
  await once(socket, 'open');
  socket.close();
  const [entry] = await peer.requests();
  assert.equal(entry.method, 'GET');
  assert.equal(entry.path, '/echo');
  assert.equal(entry.upgrade, 'websocket');
  assert.deepEqual(entry.query, { session: 'abc' });
  assert.equal(entry.headers.authorization, 'Bearer t0k');
});

test('a script for GET on the path refuses the handshake, once', async () => {
  await peer.script('GET', '/echo', [{ status: 401, headers: { 'www-authenticate': 'Bearer' }, json: { error: 'expired' } }]);
  const refused = await refused_status('/echo');
  assert.equal(refused.status, 401);
  assert.equal(refused.headers['www-authenticate'], 'Bearer');
  assert.deepEqual(JSON.parse(refused.body), { error: 'expired' });
  (await open('/echo')).close();
});

test('a dropped handshake fails the client without a response', async () => {
  await peer.script('GET', '/echo', [{ drop: true }]);
  const socket = new WebSocket(peer.ws_url('/echo'));
  const [error] = await once(socket, 'error');
  assert.match(error.message, /socket hang up|ECONNRESET/);
});

test('an unknown WebSocket path is refused with 404 and a JSON error', async () => {
  const refused = await refused_status('/no/such/socket');
  assert.equal(refused.status, 404);
  assert.equal(JSON.parse(refused.body).error, 'not_found');
});
