// The control API: canned responses ahead of routes, the request log, reset.

import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { start_peer } from '../lib/harness.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['echo'] }); });
after(async () => { await peer.stop(); });
beforeEach(async () => { await peer.reset(); });

const post_echo = (body, headers = {}) =>
  fetch(`${peer.base_url}/echo`, { method: 'POST', body, headers });

describe('script', () => {
  test('queued responses answer in order, then the route takes over again', async () => {
    await peer.script('POST', '/echo', [
      { status: 503, json: { error: 'busy' } },
      { status: 429, headers: { 'retry-after': '2' }, body: 'slow down' },
    ]);
    const first = await post_echo('a');
    assert.equal(first.status, 503);
    assert.equal(first.headers.get('content-type'), 'application/json');
    assert.deepEqual(await first.json(), { error: 'busy' });

    const second = await post_echo('b');
    assert.equal(second.status, 429);
    assert.equal(second.headers.get('retry-after'), '2');
    assert.equal(await second.text(), 'slow down');

    const third = await post_echo('c');
    assert.equal(third.status, 200);
    assert.equal(await third.text(), 'c');
  });

  test('applies to its method and exact path only', async () => {
    await peer.script('GET', '/echo', [{ status: 418 }]);
    await peer.script('POST', '/echo/sub', [{ status: 418 }]);
    assert.equal((await post_echo('x')).status, 200);
    assert.equal((await fetch(`${peer.base_url}/echo`)).status, 418);
  });

  test('answers paths no route knows, in any method', async () => {
    await peer.script('put', '/not/routed', [{ status: 201, json: [1, 2] }]);
    const response = await fetch(`${peer.base_url}/not/routed?x=1`, { method: 'PUT', body: '{}' });
    assert.equal(response.status, 201);
    assert.deepEqual(await response.json(), [1, 2]);
  });

  test('a new script for the same method and path replaces the old queue', async () => {
    await peer.script('POST', '/echo', [{ status: 500 }, { status: 500 }]);
    await peer.script('POST', '/echo', [{ status: 502 }]);
    assert.equal((await post_echo('x')).status, 502);
    assert.equal((await post_echo('x')).status, 200);
  });

  test('bodyBase64 sends the exact bytes', async () => {
    const bytes = Buffer.from([0x00, 0xff, 0x80, 0x0a, 0x66]);
    await peer.script('POST', '/echo', [{ bodyBase64: bytes.toString('base64') }]);
    const response = await post_echo('x');
    assert.deepEqual(Buffer.from(await response.arrayBuffer()), bytes);
  });

  test('delayMs holds the answer back', async () => {
    await peer.script('POST', '/echo', [{ status: 200, body: 'late', delayMs: 300 }]);
    const started = performance.now();
    const response = await post_echo('x');
    assert.equal(await response.text(), 'late');
    // A floor only: the delay must happen; how fast the rest is is not asserted.
    assert.ok(performance.now() - started >= 280);
  });

  test('drop closes the connection without an answer', async () => {
    await peer.script('POST', '/echo', [{ drop: true }]);
    await assert.rejects(post_echo('x'));
    assert.equal((await post_echo('y')).status, 200);
  });

  test('several scripts in one call, and GET shows what is left', async () => {
    await peer.control('POST', 'script', {
      scripts: [
        { method: 'GET', path: '/a', responses: [{ status: 204 }, { status: 204 }] },
        { method: 'GET', path: '/b', responses: [{ status: 204 }] },
      ],
    });
    await fetch(`${peer.base_url}/a`);
    assert.deepEqual((await peer.control('GET', 'script')).pending, [
      { method: 'GET', path: '/a', remaining: 1 },
      { method: 'GET', path: '/b', remaining: 1 },
    ]);
  });

  const bad_scripts = [
    ['not JSON', 'nope'],
    ['no method', { path: '/x', responses: [] }],
    ['relative path', { method: 'GET', path: 'x', responses: [] }],
    ['responses not an array', { method: 'GET', path: '/x', responses: {} }],
    ['status out of range', { method: 'GET', path: '/x', responses: [{ status: 42 }] }],
    ['two bodies', { method: 'GET', path: '/x', responses: [{ json: 1, body: '1' }] }],
    ['negative delay', { method: 'GET', path: '/x', responses: [{ delayMs: -1 }] }],
    ['one bad entry among good ones', {
      scripts: [
        { method: 'GET', path: '/x', responses: [{ status: 204 }] },
        { method: 'GET', path: '/y', responses: [{ status: 'ok' }] },
      ],
    }],
  ];
  for (const [name, body] of bad_scripts) {
    test(`rejects a bad script with 400 and sets nothing: ${name}`, async () => {
      const response = await fetch(`${peer.base_url}/__control/script`, {
        method: 'POST',
        body: typeof body === 'string' ? body : JSON.stringify(body),
      });
      assert.equal(response.status, 400);
      assert.equal((await response.json()).error, 'bad_control_request');
      assert.deepEqual((await peer.control('GET', 'script')).pending, []);
    });
  }
});

describe('requests', () => {
  test('records method, path, query, headers and body in arrival order', async () => {
    await post_echo('{"hello":"wörld"}', { 'content-type': 'application/json', 'x-trace': 't1' });
    await fetch(`${peer.base_url}/missing?a=1&b=2&a=3&empty=`);
    const [first, second] = await peer.requests();
    assert.equal(first.seq, 1);
    assert.equal(first.method, 'POST');
    assert.equal(first.path, '/echo');
    assert.equal(first.headers['x-trace'], 't1');
    assert.equal(first.headers['content-type'], 'application/json');
    assert.equal(first.bodyEncoding, 'text');
    assert.equal(first.body, '{"hello":"wörld"}');
    assert.equal(second.seq, 2);
    assert.equal(second.path, '/missing');
    assert.deepEqual(second.query, { a: ['1', '3'], b: '2', empty: '' });
  });

  test('keeps the path as sent, doubled slashes and escapes included', async () => {
    await new Promise((resolve, reject) => {
      const req = request({ host: '127.0.0.1', port: peer.port, path: '//v1//jobs/%20x?q=%2F', method: 'GET' });
      req.on('response', (res) => { res.resume(); res.on('end', resolve); });
      req.on('error', reject);
      req.end();
    });
    const [entry] = await peer.requests();
    assert.equal(entry.path, '//v1//jobs/%20x');
    assert.deepEqual(entry.query, { q: '/' });
  });

  test('a body that is not UTF-8 comes back as base64, byte for byte', async () => {
    const bytes = Buffer.from([0x66, 0x4c, 0x61, 0x43, 0x00, 0xc3, 0x28, 0xff]);
    await post_echo(bytes, { 'content-type': 'audio/flac' });
    const [entry] = await peer.requests();
    assert.equal(entry.bodyEncoding, 'base64');
    assert.deepEqual(Buffer.from(entry.body, 'base64'), bytes);
  });

  test('records scripted and unrouted requests, but not control calls', async () => {
    await peer.script('POST', '/echo', [{ status: 500 }]);
    await post_echo('scripted');
    await fetch(`${peer.base_url}/nowhere`);
    await peer.control('GET', 'script');
    const log = await peer.requests();
    assert.deepEqual(log.map((r) => `${r.method} ${r.path} ${r.body}`), ['POST /echo scripted', 'GET /nowhere ']);
  });

  test('filters by method and path', async () => {
    await post_echo('1');
    await fetch(`${peer.base_url}/echo`);
    await fetch(`${peer.base_url}/other`);
    assert.deepEqual((await peer.requests({ path: '/echo' })).map((r) => r.method), ['POST', 'GET']);
    assert.deepEqual((await peer.requests({ method: 'get' })).map((r) => r.path), ['/echo', '/other']);
  });

  test('concurrent requests are each recorded once', async () => {
    await Promise.all(Array.from({ length: 20 }, (_, i) => post_echo(`n${i}`)));
    const bodies = (await peer.requests()).map((r) => r.body).sort();
    assert.deepEqual(bodies, Array.from({ length: 20 }, (_, i) => `n${i}`).sort());
  });
});

test('reset forgets scripts and the request log, and numbering restarts', async () => {
  await peer.script('POST', '/echo', [{ status: 500 }]);
  await fetch(`${peer.base_url}/somewhere`);
  await peer.reset();
  assert.deepEqual(await peer.requests(), []);
  assert.equal((await post_echo('after')).status, 200);
  const [entry] = await peer.requests();
  assert.equal(entry.seq, 1);
});

describe('unknown paths', () => {
  const cases = [
    ['GET', '/nothing/here', 404, 'not_found'],
    ['DELETE', '/echo/deeper', 404, 'not_found'],
    ['GET', '/echo', 405, 'method_not_allowed'],
    ['GET', '/__control/nothing', 404, 'not_found'],
    ['POST', '/__control/requests', 404, 'not_found'],
  ];
  for (const [method, path, status, error] of cases) {
    test(`${method} ${path} -> ${status} with a JSON error`, async () => {
      const response = await fetch(`${peer.base_url}${path}`, { method });
      assert.equal(response.status, status);
      assert.match(response.headers.get('content-type'), /^application\/json/);
      const body = await response.json();
      assert.equal(body.error, error);
      assert.equal(typeof body.message, 'string');
    });
  }
});
