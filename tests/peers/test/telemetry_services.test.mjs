// The telemetry and feedback services: the log service keeps only well-formed
// batches with their query in order, the attribution service accepts exactly
// the event's members, the upload service checks its ten parts and their
// signature against the shared secret, and the feedback service its eight fields.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { start_peer } from '../lib/harness.mjs';

const SECRET = '0123456789abcdefABCDEF0123456789';
const T = '1763000000123';
// For SECRET and T; computed apart from the route (Python's hashlib).
const SALT = 'ffc1c66e0726131098fceb4cdf31cfbb';
const SIGN = '74774db40e0696d72154607d3fee4bd0';
const LOG_ID = `${T}-0123456789abcdef0123456789abcdef`;

function upload_form(overrides = {}, { order = null, file_type = 'text/plain; charset=utf-8' } = {}) {
  const fields = { useHttps: 'true', product: 'tovarine', client: 'pc', t: T, salt: SALT, sign: SIGN, platform: 'PC', logId: LOG_ID, appVersion: '1.2.3', ...overrides };
  const form = new FormData();
  for (const name of order ?? Object.keys(fields)) form.append(name, fields[name]);
  form.append('file', new Blob(['log line\n'], { type: file_type }), `feedback_diagnostic_${fields.logId}.log`);
  return form;
}

describe('telemetry and feedback routes', () => {
  let peer;
  const post = (path, body, headers = {}) => fetch(`${peer.base_url}${path}`, { method: 'POST', body, headers });
  const read = async (path) => (await fetch(`${peer.base_url}${path}`)).json();

  before(async () => {
    peer = await start_peer({ routes: ['telemetry', 'attribution', 'log_upload', 'feedback'] });
  });
  beforeEach(() => peer.reset());
  after(() => peer.stop());

  test('the log service keeps a batch of one record with its query in the order sent, and refuses other bodies', async () => {
    const form = { 'content-type': 'application/x-www-form-urlencoded' };
    const batch = encodeURIComponent('[{"action":"app_ready","first_ready_at_ms":"17"}]');
    const good = await post('/appapi/log?z=1&a=%E4%B8%AD+x', `batchLog=${batch}`, form);
    assert.equal(good.status, 200);
    assert.equal(await good.text(), '');
    for (const [body, headers] of [
      [`batchLog=${batch}`, { 'content-type': 'application/json' }],
      [`batchLog=${batch}&more=1`, form],
      [`batchLog=${encodeURIComponent('[{"n":1}]')}`, form],
      [`batchLog=${encodeURIComponent('[{},{}]')}`, form],
    ]) {
      assert.equal((await post('/appapi/log', body, headers)).status, 400, body);
    }
    const { events } = await read('/telemetry-control/events');
    assert.equal(events.length, 1);
    assert.deepEqual(events[0].query, [['z', '1'], ['a', '中 x']]);
    assert.deepEqual(events[0].record, { action: 'app_ready', first_ready_at_ms: '17' });
  });

  test('the attribution service accepts exactly the event members as strings', async () => {
    const json = { 'content-type': 'application/json' };
    const cases = [
      [{ eventType: 'new_active', ocpxCode: 'abc', vmuuid: 'a1b2' }, 0],
      [{ eventType: 'first_voice', ocpxCode: 'abc', vmuserid: '42', vmuuid: 'a1b2' }, 0],
      [{ eventType: 'new_active', ocpxCode: 'abc', vmuuid: 'a1b2', deviceId: 'd' }, 1],
      [{ eventType: 'new_active', ocpxCode: 'abc' }, 1],
      [{ eventType: 'opened', ocpxCode: 'abc', vmuuid: 'a1b2' }, 1],
      [{ eventType: 'new_active', ocpxCode: 7, vmuuid: 'a1b2' }, 1],
    ];
    for (const [body, ret] of cases) {
      assert.deepEqual(await (await post('/market/ad/delivery/web/event', JSON.stringify(body), json)).json(), { ret }, JSON.stringify(body));
    }
    const wrong_type = await post('/market/ad/delivery/web/event', JSON.stringify(cases[0][0]), { 'content-type': 'text/plain' });
    assert.deepEqual(await wrong_type.json(), { ret: 1 });
    const { events } = await read('/attribution-control/events');
    assert.deepEqual(events, [cases[0][0], cases[1][0]]);
  });

  test('the upload service refuses every upload until its secret is set, then checks parts and signature', async () => {
    const refused = await (await post('/client/upload', upload_form())).json();
    assert.deepEqual(refused, { code: 403, msg: 'no signing secret is set' });
    await post('/log-upload-control/secret', JSON.stringify({ secret: SECRET }), { 'content-type': 'application/json' });

    const cases = [
      ['a sign made with another secret', upload_form({ sign: '0'.repeat(32) }), 'sign mismatch'],
      ['a salt of another time', upload_form({ t: '1763000000124' }), 'salt mismatch'],
      ['upper-case client', upload_form({ client: 'PC' }), 'client is PC'],
      ['parts out of order', upload_form({}, { order: ['product', 'useHttps', 'client', 't', 'salt', 'sign', 'platform', 'logId', 'appVersion'] }), /^parts /],
      ['the file as plain text without charset', upload_form({}, { file_type: 'text/plain' }), /^file type/],
    ];
    for (const [what, form, message] of cases) {
      const answer = await (await post('/client/upload', form)).json();
      assert.equal(answer.code, 403, what);
      assert.match(answer.msg, message instanceof RegExp ? message : new RegExp(`^${message}$`), what);
    }

    const accepted = await (await post('/client/upload', upload_form())).json();
    assert.deepEqual(accepted, { code: 0, data: { url: `${peer.base_url}/client/logs/${LOG_ID}.log` } });
    assert.equal(await (await fetch(accepted.data.url)).text(), 'log line\n');
    const { uploads } = await read('/log-upload-control/uploads');
    assert.deepEqual(uploads, [{ logId: LOG_ID, fileName: `feedback_diagnostic_${LOG_ID}.log`, fileType: 'text/plain; charset=utf-8', t: T, appVersion: '1.2.3', size: 9 }]);
  });

  test('the feedback service takes its eight fields in order with image data URLs only', async () => {
    const fields = [['product', 'velmora'], ['client', 'pc'], ['appVersion', '1.2.3'], ['comments', '[OrvaneVelmora] 坏了 https://x/l.log'],
      ['pictureDataUrls', '["data:image/png;base64,iVBORw0KGgo="]'], ['contact', ''], ['label', '联系我们'], ['userid', '']];
    const form = { 'content-type': 'application/x-www-form-urlencoded' };
    const send = async (pairs) => (await post('/feedback/add', new URLSearchParams(pairs).toString(), form)).json();
    assert.deepEqual(await send(fields), { code: 0 });
    assert.equal((await send([fields[1], fields[0], ...fields.slice(2)])).code, 400);
    assert.equal((await send(fields.map(([n, v]) => [n, n === 'pictureDataUrls' ? '["https://x/a.png"]' : v]))).code, 400);
    const { submissions } = await read('/feedback-control/submissions');
    assert.deepEqual(submissions, [Object.fromEntries(fields)]);
  });
});
