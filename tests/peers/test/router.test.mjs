// Which route answers a path, and the wiring mistakes that stop the server.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Router } from '../lib/router.mjs';

const tagged = (tag) => Object.assign(() => {}, { tag });

describe('match_http', () => {
  const router = new Router();
  router.get('/v1/jobs', tagged('exact jobs'));
  router.http_prefix('GET', '/v1', tagged('prefix v1'));
  router.http_prefix('GET', '/v1/jobs/', tagged('prefix jobs/'));
  router.http_prefix('*', '/any', tagged('any method'));

  const cases = [
    ['GET', '/v1/jobs', 'exact jobs'],
    ['GET', '/v1/jobs/42', 'prefix jobs/'],
    ['GET', '/v1/other', 'prefix v1'],
    ['GET', '/v1', 'prefix v1'],
    ['GET', '/v10', null],
    ['POST', '/v1/jobs', null],
    ['PATCH', '/any/thing', 'any method'],
    ['GET', '/', null],
  ];
  for (const [method, path, expected] of cases) {
    test(`${method} ${path} -> ${expected ?? 'no route'}`, () => {
      assert.equal(router.match_http(method, path)?.handler.tag ?? null, expected);
    });
  }
});

test('WebSocket routes match exact before prefix', () => {
  const router = new Router();
  router.ws('/stream/live', tagged('live'));
  router.ws_prefix('/stream', tagged('stream'));
  assert.equal(router.match_ws('/stream/live').handler.tag, 'live');
  assert.equal(router.match_ws('/stream/replay').handler.tag, 'stream');
  assert.equal(router.match_ws('/streams'), null);
});

describe('registration errors', () => {
  test('two modules on the same method and path names both', () => {
    const router = new Router();
    router.set_module('first');
    router.post('/upload', () => {});
    router.set_module('second');
    assert.throws(() => router.http('post', '/upload', () => {}), /second: POST \/upload is already routed by first/);
    assert.throws(() => {
      router.ws('/s', () => {});
      router.ws('/s', () => {});
    }, /WebSocket \/s is already routed/);
  });

  test('the same path as exact and as prefix is not a clash', () => {
    const router = new Router();
    router.get('/a', () => {});
    assert.doesNotThrow(() => router.http_prefix('GET', '/a', () => {}));
  });

  const bad = [
    ['relative path', (r) => r.get('jobs', () => {})],
    ['control path', (r) => r.post('/__control/script', () => {})],
    ['control prefix', (r) => r.ws_prefix('/__control', () => {})],
    ['handler not a function', (r) => r.get('/x', 'nope')],
  ];
  for (const [name, register] of bad) {
    test(`rejects ${name}`, () => assert.throws(() => register(new Router())));
  }
});

test('reset hooks run in registration order', () => {
  const router = new Router();
  const calls = [];
  router.on_reset(() => calls.push(1)).on_reset(() => calls.push(2));
  router.run_reset_hooks();
  assert.deepEqual(calls, [1, 2]);
});
