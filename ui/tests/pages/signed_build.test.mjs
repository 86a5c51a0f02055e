// A build of the page as a deployment makes it: with a signing secret and an error-reporting
// address (a stand-in on 127.0.0.1). The signed parameters the page sends must match what this
// test computes by itself with Node's crypto, and error reports must reach the stand-in.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { fakeShell, startHarness, waitForShellCall } from './harness.mjs';

const run = promisify(execFile);
const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SECRET = 'Zy9xWv8uTs7rQp6oNm5lKj4iHg3fEd2c';
const PUBLIC_KEY = 'fedcba9876543210fedcba9876543210';

function md5Sign(fields, secret) {
  const names = Object.keys(fields)
    .filter((name) => fields[name] !== '' && fields[name] !== undefined)
    .sort();
  const text = [...names.map((name) => `${name}=${fields[name]}`), `key=${secret}`].join('&');
  return { sign: createHash('md5').update(text, 'utf8').digest('hex'), pointParam: [...names, 'key'].join(',') };
}

function startCollector() {
  const envelopes = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      if (request.method === 'POST') envelopes.push({ url: request.url, body });
      response.writeHead(200, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' });
      response.end('{}');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, envelopes })));
}

function eventsOf(envelopes) {
  const events = [];
  for (const { body } of envelopes) {
    const lines = body.split('\n').filter(Boolean);
    for (let index = 1; index + 1 < lines.length; index += 2) {
      if (JSON.parse(lines[index]).type === 'event') events.push(JSON.parse(lines[index + 1]));
    }
  }
  return events;
}

describe('a deployment build', () => {
  let harness;
  let collector;
  let outDir;

  before(async () => {
    collector = await startCollector();
    outDir = await mkdtemp(path.join(tmpdir(), 'velmora-ui-signed-'));
    const env = {
      ...process.env,
      VITE_NIMBRA_SERVER_SECRET_KEY: SECRET,
      VITE_SENTRY_DSN: `http://${PUBLIC_KEY}@127.0.0.1:${collector.server.address().port}/4`,
    };
    await run(process.execPath, [path.join(uiDir, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], { cwd: uiDir, env });
    harness = await startHarness(outDir);
  });

  after(async () => {
    await harness?.close();
    collector?.server.close();
    if (outDir) await rm(outDir, { recursive: true, force: true });
  });

  const context = {
    product: 'velmora',
    appVersion: '1.1.0',
    client: 'pc',
    mid: '10.0.22631',
    vendor: 'official',
    screen: '1920x1080',
    model: 'Surface 7',
    imei: 'device-7f3a',
    network: 'wifi',
    keyfrom: 'velmora.1.1.0.pc',
    abtest: '',
    vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90',
  };

  it('signs every service command with parameters an independent MD5 reproduces', async () => {
    const page = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: { answers: { get_realtime_ticket_signing_context: context, list_hot_words: [], get_weekly_usage: {} } },
    });
    await page.evaluate(async () => {
      await window.velmora.listHotWords(0, 20, '');
      await window.velmora.getWeeklyUsage();
    });
    const sent = await page.evaluate(() => window.__fakeShell.calls.filter((call) => call.args.signedParams));
    assert.deepEqual(sent.map((call) => call.command), ['list_hot_words', 'get_weekly_usage']);
    for (const { args } of sent) {
      const signed = args.signedParams;
      const expected = md5Sign({ ...context, keyid: 'nimbra_pc_main', mysticTime: signed.mysticTime }, SECRET);
      assert.equal(signed.sign, expected.sign);
      assert.equal(signed.pointParam, expected.pointParam);
      // The context goes back exactly as received: an empty abtest is sent but not signed.
      assert.equal(signed.abtest, '');
      assert.ok(!signed.pointParam.split(',').includes('abtest'));
      assert.ok(signed.pointParam.endsWith(',key'));
      assert.ok(Math.abs(signed.mysticTime - Date.now()) < 60_000);
    }
    await page.close();
  });

  it('reports an uncaught error to the configured address, tagged and without request data', async () => {
    const page = await harness.open('index.html?hotWordToast=1', {
      initScript: fakeShell,
      initArg: { label: 'hot-word-toast', answers: { get_sentry_user_id: 'b1946ac92492d2347c6235b4d2611184' } },
      expectErrors: true,
    });
    // The user id's answer comes on a page timer of its own, which runs before the one below.
    await waitForShellCall(page, 'get_sentry_user_id');
    await page.evaluate(() => setTimeout(() => {
      throw new Error('toast broke');
    }, 0));
    const deadline = Date.now() + 10_000;
    while (eventsOf(collector.envelopes).length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    const [event] = eventsOf(collector.envelopes);
    assert.ok(event, 'the stand-in received a report');
    assert.ok(collector.envelopes[0].url.startsWith('/api/4/envelope/'));
    assert.equal(event.release, 'velmora@1.1.0');
    assert.equal(event.environment, 'production');
    assert.match(event.dist, /^\d{14}$/);
    assert.deepEqual(
      { runtime: event.tags.runtime, surface: event.tags.surface, phase: event.tags.phase },
      { runtime: 'webview', surface: 'hot-word-toast', phase: 'uncaught-error' },
    );
    assert.deepEqual(event.user, { id: 'b1946ac92492d2347c6235b4d2611184' });
    assert.equal(event.request, undefined);
    assert.equal(event.extra, undefined);
    for (const crumb of event.breadcrumbs ?? []) assert.match(crumb.category, /^velmora\./);
    const diagnostics = await page.evaluate(() =>
      window.__fakeShell.calls.filter((call) => call.command === 'write_diagnostic_log').map((call) => call.args.entry),
    );
    assert.ok(diagnostics.some((entry) => entry.scope === 'renderer-error' && entry.phase === 'uncaught-error'));
    await page.close();
  });
});
