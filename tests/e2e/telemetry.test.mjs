// Telemetry and feedback end to end: a fresh installation whose installer
// receipt beside the program names a download id and an ocpx code. The page
// reports "app_ready"; the log service stand-in gets its batch with the
// first-ready time and the attribution stand-in the "new_active" milestone.
// Feedback with an image then uploads the diagnostic log, signed with the
// build's secret, and comes back with the log's address. Every service is
// one HTTPS stand-in on 127.0.0.1 with a CA made for this run, which velmora
// trusts only through VELMORA_TLS_CA_FILE.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { make_test_ca, start_peer } from '../peers/lib/harness.mjs';
import { invoke, mainPage, until } from './lib/login_standins.mjs';
import { placeProgram, startVelmora, velmoraBinary } from './lib/velmora.mjs';

// A 1×1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const RECEIPT = 'velmora-windows-dl-a1b2-ocpx-YWJj.exe';  // download id a1b2, ocpx code "abc"

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
}

// One JSON request to the stand-in, trusting only the run's CA.
function peerJson(peer, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json' };
    const req = httpsRequest(`${peer.base_url}${path}`, { method, headers, ca: peer.tls.ca }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

describe('telemetry and feedback against the service stand-ins', () => {
  let dir;
  let peer;
  let app;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'velmora-telemetry-'));
    peer = await start_peer({ routes: ['telemetry', 'attribution', 'log_upload', 'feedback'], tls: await make_test_ca(dir) });
    const secret = readFileSync(join(required('VELMORA_TEST_KEYS'), 'log-upload-secret.txt'), 'utf8').trim();
    await peerJson(peer, 'POST', '/log-upload-control/secret', { secret });
  });

  // A fresh installation in its own folder, pointed at the stand-ins; `trusted` names the run's CA.
  async function startFresh(name, { trusted = true } = {}) {
    const folder = join(dir, name);
    const work = join(dir, `${name}-work`);
    mkdirSync(folder);
    mkdirSync(work);
    const binary = placeProgram(folder);
    copyFileSync(join(dirname(velmoraBinary()), 'vendor.dat'), join(folder, 'vendor.dat'));
    writeFileSync(join(folder, 'acquisition-installer-name.txt'), RECEIPT);
    // The test profile reads the working directory's files; the feedback address is one of them.
    writeFileSync(join(work, '.env.test'), `NIMBRA_FEEDBACK_BASE_URL=${peer.base_url}\n`);
    const service = (path) => `${peer.base_url}${path}`;
    return startVelmora({
      binary,
      cwd: work,
      env: {
        NIMBRA_APP_ENV: 'test',
        ...(trusted ? { VELMORA_TLS_CA_FILE: peer.tls.ca_file } : {}),
        VELMORA_LOG_SERVICE_URL: service('/appapi/log'),
        // Both, so that no environment could send it anywhere but here.
        VELMORA_ATTRIBUTION_PRODUCTION_URL: service('/market/ad/delivery/web/event'),
        VELMORA_ATTRIBUTION_TEST_URL: service('/market/ad/delivery/web/event'),
        VELMORA_LOG_UPLOAD_URL: service('/client/upload'),
      },
    });
  }

  after(async () => {
    await app?.stop().catch(() => {});
    await peer?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a fresh install reports app_ready with its attribution, then sends feedback with its uploaded log', async () => {
    app = await startFresh('program');
    const page = await mainPage(app);

    const ready = await invoke(page, 'send_telemetry_event', { event: { kind: 'action', name: 'app_ready', params: { result: 'success', entry: 'e2e' } } });
    assert.deepEqual(ready, { ok: true, value: null }, app.output());
    // The page sends events of its own (its start-up app_ready among them); ours carries its mark.
    const { events } = await peerJson(peer, 'GET', '/telemetry-control/events');
    const event = events.find((e) => e.record.action === 'app_ready' && e.record.entry === 'e2e');
    assert.ok(event, JSON.stringify(events.map((e) => e.record)));
    assert.equal(event.record.result, 'success');
    assert.equal(event.record.app_env, 'test');
    assert.match(event.record.first_ready_at_ms, /^\d{13}$/);
    assert.equal(event.record.is_activated, 'false');
    assert.deepEqual(event.query.slice(0, 4), [['method', 'batchLog'], ['keyfrom', 'velmora.1.1.0.windows'], ['client', 'windows'], ['product', 'velmora']]);
    assert.equal(event.query.length, 19);
    assert.match(event.headers['user-agent'], /^velmora\/1\.1\.0 CFNetwork Darwin\/\S+$/);

    const attributed = await until(async () => {
      const { events } = await peerJson(peer, 'GET', '/attribution-control/events');
      return events.length > 0 ? events : null;
    }, 'the new_active milestone');
    assert.deepEqual(attributed, [{ eventType: 'new_active', ocpxCode: 'abc', vmuuid: 'a1b2' }]);

    const image = { name: 'screen.png', mimeType: 'image/png', dataBase64: PNG_BASE64, sizeBytes: Buffer.from(PNG_BASE64, 'base64').length };
    const submitted = await invoke(page, 'submit_feedback', { payload: { comments: '  录音后没有出字  ', contact: ' ', images: [image] } });
    assert.equal(submitted.ok, true, JSON.stringify(submitted));
    const { uploads } = await peerJson(peer, 'GET', '/log-upload-control/uploads');
    assert.equal(uploads.length, 1);
    assert.ok(uploads[0].size > 0, 'the diagnostic log was empty');
    const address = `${peer.base_url}/client/logs/${uploads[0].logId}.log`;
    assert.deepEqual(submitted.value, { analysisUrl: address, logAttached: true });
    const { submissions } = await peerJson(peer, 'GET', '/feedback-control/submissions');
    assert.equal(submissions.length, 1);
    assert.equal(submissions[0].comments, `[OrvaneVelmora] 录音后没有出字 ${address}`);
    assert.equal(submissions[0].pictureDataUrls, JSON.stringify([`data:image/png;base64,${PNG_BASE64}`]));
    assert.equal(submissions[0].contact, '');
    assert.equal(submissions[0].userid, '');
  });

  test('without the run CA the same services are refused: certificates are still checked', async () => {
    await app?.stop();
    await peerJson(peer, 'POST', '/__control/reset', {});
    app = await startFresh('untrusted', { trusted: false });
    const page = await mainPage(app);
    const refused = await invoke(page, 'send_telemetry_event', { event: { kind: 'page_view', name: 'home', params: {} } });
    assert.deepEqual(refused, { ok: false, error: '埋点请求发送失败。' });
    assert.deepEqual((await peerJson(peer, 'GET', '/telemetry-control/events')).events, []);
  });
});
