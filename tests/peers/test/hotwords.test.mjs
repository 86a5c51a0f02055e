// The dictionary stand-in: the hot-word routes over one vocabulary, the polish switches,
// the import form and the correction and suggestion reports, all in the service envelope.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { start_peer } from '../lib/harness.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['hotwords'] }); });
after(async () => { await peer.stop(); });
beforeEach(async () => { await peer.reset(); });

const call = async (method, path, body, headers = { 'content-type': 'application/json' }) => {
  const answer = await fetch(`${peer.base_url}${path}`, {
    method, headers, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: answer.status, json: await answer.json() };
};

test('words are added, listed by keyword, changed and deleted', async () => {
  const one = (await call('POST', '/api/v1/hot-words', { word: '热词', addSource: 'MANUAL' })).json.data;
  assert.deepEqual(Object.keys(one), ['addSource', 'hotWordId', 'word', 'source', 'editable']);
  const batch = (await call('POST', '/api/v1/multi-hot-words', [{ word: 'a', addSource: 'AUTO' }, { word: 'ab', addSource: 'AUTO' }])).json.data;
  assert.equal(batch.length, 2);
  assert.deepEqual((await call('GET', '/api/v1/hot-words?page=0&limit=10&keyword=a')).json.data.map((w) => w.word), ['a', 'ab']);
  assert.equal((await call('POST', `/api/v1/hot-words/${one.hotWordId}/update`, { word: '新' })).json.data.word, '新');
  assert.deepEqual((await call('POST', `/api/v1/hot-words/${one.hotWordId}/delete`)).json, { code: 0, msg: '', data: true });
  assert.equal((await call('POST', `/api/v1/hot-words/${one.hotWordId}/delete`)).status, 404);
  const removed = (await call('POST', '/api/v1/hot-words/batch-delete', { hotWordIds: batch.map((w) => w.hotWordId) })).json.data;
  assert.equal(removed.deletedCount, 2);
  assert.deepEqual((await call('GET', '/api/v1/hot-words?page=0&limit=10')).json.data, []);
});

test('an import counts created, duplicate and failed lines', async () => {
  await call('POST', '/api/v1/hot-words', { word: 'dup', addSource: 'MANUAL' });
  const boundary = 'XyZ';
  const body = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="w.txt"\r\nContent-Type: text/plain\r\n\r\n\uFEFFnew\ndup\n\r\n--${boundary}\r\nContent-Disposition: form-data; name="addSource"\r\n\r\nMANUAL\r\n--${boundary}--\r\n`;
  const result = (await call('POST', '/api/v1/hot-words/import', body, { 'content-type': `multipart/form-data; boundary=${boundary}` })).json.data;
  assert.deepEqual(result, { totalLines: 3, createdCount: 1, duplicateCount: 1, failedCount: 1,
    failures: [{ line: 3, word: '', code: 'EMPTY', message: '空行' }] });
});

test('polish switches, corrections and suggestion actions are kept for the test to read', async () => {
  assert.deepEqual((await call('GET', '/api/v1/config')).json.data, { polish: { smartPolishEnabled: true, removeTrailingPeriod: false } });
  assert.deepEqual((await call('POST', '/api/v1/config', { polish: { removeTrailingPeriod: true } })).json.data.polish,
    { smartPolishEnabled: true, removeTrailingPeriod: true });
  assert.deepEqual((await call('POST', '/api/v1/personalization/generations/g1/correction',
    { editFinishedAt: 1, editedText: 'b', operationType: 'POLISH', originalText: 'a' })).json, { code: 0, msg: '' });
  await call('POST', '/api/v1/personalization/corrections/c1/suggestion-action', { action: 'REJECTED', words: [] });
  const state = (await call('GET', '/hotwords-control/state')).json;
  assert.deepEqual(state.corrections, [{ generationId: 'g1', body: { editFinishedAt: 1, editedText: 'b', operationType: 'POLISH', originalText: 'a' } }]);
  assert.deepEqual(state.suggestions, [{ correctionId: 'c1', body: { action: 'REJECTED', words: [] } }]);
});
