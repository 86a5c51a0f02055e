// Start-up line, command line, and every way the server must go away.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer, connect } from 'node:net';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { port_for_a_child, start_peer } from '../lib/harness.mjs';

const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));

function refuses_connections(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(true));
  });
}

// Runs the server to completion and collects what it printed.
async function run_to_exit(args) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const [code] = await once(child, 'exit');
  return { code, stdout, stderr };
}

// A peer with traffic in flight: an open WebSocket, a keep-alive connection
// and a scripted answer still waiting out its delay. Shutdown must not wait on any.
async function busy_peer() {
  const peer = await start_peer({ routes: ['echo'] });
  const socket = new WebSocket(peer.ws_url('/echo'));
  await once(socket, 'open');
  socket.on('error', () => {});
  await fetch(`${peer.base_url}/echo`, { method: 'POST', body: 'warm', keepalive: true });
  await peer.script('POST', '/echo', [{ delayMs: 60000 }]);
  fetch(`${peer.base_url}/echo`, { method: 'POST', body: 'held' }).catch(() => {});
  while ((await peer.requests({ path: '/echo' })).length < 2) await new Promise((r) => setTimeout(r, 10));
  return peer;
}

describe('shutdown', () => {
  const ways = [
    ['stdin closes', (peer) => peer.child.stdin.end()],
    ['SIGTERM', (peer) => peer.child.kill('SIGTERM')],
    ['SIGINT', (peer) => peer.child.kill('SIGINT')],
  ];
  for (const [name, trigger] of ways) {
    test(`exits 0 and frees the port when ${name}, with traffic in flight`, async () => {
      const peer = await busy_peer();
      trigger(peer);
      const { code, signal } = await peer.exited;
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
      assert.equal(await refuses_connections(peer.port), true);
    });
  }

  test('--ignore-stdin keeps it up after stdin closes', async () => {
    const peer = await start_peer({ routes: ['echo'], args: ['--ignore-stdin'] });
    peer.child.stdin.end();
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await fetch(`${peer.base_url}/echo`, { method: 'POST', body: 'still here' })).status, 200);
    peer.child.kill('SIGTERM');
    assert.equal((await peer.exited).code, 0);
  });
});

describe('start-up', () => {
  test('PORT is the only line on stdout, and it names a listening port', async () => {
    const peer = await start_peer();
    await fetch(`${peer.base_url}/nothing`);
    const response = await fetch(`${peer.base_url}/__control/requests`);
    assert.equal(response.status, 200);
    await peer.stop();
    assert.equal(peer.stdout_rest, '');
  });

  test('--port binds the port asked for', async () => {
    const port = await port_for_a_child();
    const peer = await start_peer({ args: ['--port', String(port)] });
    assert.equal(peer.port, port);
    await peer.stop();
  });

  test('--routes loads only the modules named', async () => {
    const none = await start_peer({ routes: [] });
    assert.equal((await fetch(`${none.base_url}/echo`, { method: 'POST', body: 'x' })).status, 404);
    await none.stop();
    const echo = await start_peer({ routes: ['echo'] });
    assert.equal((await fetch(`${echo.base_url}/echo`, { method: 'POST', body: 'x' })).status, 200);
    await echo.stop();
  });

  test('a port already taken fails with exit 1 and says so', async () => {
    const holder = createServer().listen(0, '127.0.0.1');
    await once(holder, 'listening');
    const result = await run_to_exit(['--port', String(holder.address().port)]);
    holder.close();
    assert.equal(result.code, 1);
    assert.equal(result.stdout, '');
    assert.match(result.stderr, /cannot listen.*EADDRINUSE/);
  });

  const refusals = [
    ['unknown route module', ['--routes', 'echo,nosuch'], /unknown route module "nosuch"/],
    ['unknown flag', ['--verbose'], /usage:/],
    ['bad port', ['--port', 'http'], /bad --port/],
  ];
  for (const [name, args, message] of refusals) {
    test(`refuses to start on ${name}: exit 2, nothing on stdout`, async () => {
      const result = await run_to_exit(args);
      assert.equal(result.code, 2);
      assert.equal(result.stdout, '');
      assert.match(result.stderr, message);
    });
  }
});
