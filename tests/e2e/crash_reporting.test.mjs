// Error reports from a real start of velmora reach the error-reporting collector: the
// program runs from a folder of its own with the stand-in crash-reporting SDK beside it,
// its environment names a collector on 127.0.0.1, and the test reads what arrived there.
// A page error comes from the page's own client; a native crash from the SDK's handler.

import assert from 'node:assert/strict';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { start_peer } from '../peers/lib/harness.mjs';
import { envelope_items } from '../peers/routes/collector.mjs';
import { startVelmora, velmoraBinary } from './lib/velmora.mjs';

const PUBLIC_KEY = '0123456789abcdef0123456789abcdef';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or null after `ms`; the timer goes with the answer so it keeps no one waiting.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function fakeSdk() {
  const path = process.env.FAKE_SENTRY_LIBRARY;
  if (!path) throw new Error('FAKE_SENTRY_LIBRARY must name the stand-in SDK library');
  return path;
}

// A hard link where the file system allows one (the program is large), else a copy.
function place(from, to) {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}

// The program and its resources in a fresh folder, with the SDK's three files beside it.
function installCopy() {
  const folder = mkdtempSync(join(tmpdir(), 'velmora-crash-'));
  const source = velmoraBinary();
  const binary = join(folder, basename(source));
  place(source, binary);
  const vendor = join(dirname(source), 'vendor.dat');
  if (existsSync(vendor)) place(vendor, join(folder, 'vendor.dat'));
  const sdk = join(folder, 'sentry-native');
  mkdirSync(sdk);
  copyFileSync(fakeSdk(), join(sdk, 'sentry.dll'));
  writeFileSync(join(sdk, 'crashpad_handler.exe'), '');
  writeFileSync(join(sdk, 'crashpad_wer.dll'), '');
  return { folder, binary, calls: join(sdk, 'sentry.dll.calls'), remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// velmora's own process: the leader of the group it was started in.
function programPid(app, binary) {
  const group = app.child.pid;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const processGroup = Number(fields[2]);
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (processGroup === group && name === basename(binary).slice(0, 15)) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

async function eventsArrived(collector, matches, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const requests = await collector.requests({ method: 'POST', path: '/api/42/envelope/' });
    const events = requests
      .flatMap((request) => envelope_items(request.body))
      .filter((item) => item.header.type === 'event')
      .map((item) => ({ ...item.payload, auth: undefined }));
    const found = events.filter(matches);
    if (found.length > 0) return { found, requests };
    if (Date.now() > deadline) return { found, requests };
    await sleep(100);
  }
}

describe('velmora: error reports reach the collector', () => {
  let collector;
  let copy;
  let app;
  let page;

  before(async () => {
    collector = await start_peer({ routes: ['collector'] });
    copy = installCopy();
    app = await startVelmora({
      binary: copy.binary,
      env: { VELMORA_ERROR_REPORT_DSN: `http://${PUBLIC_KEY}@127.0.0.1:${collector.port}/42` },
    });
    page = await app.page((url) => url === 'velmora://localhost/index.html');
    await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  });

  after(async () => {
    await app?.stop();
    await collector?.stop();
    copy?.remove();
  });

  test('an uncaught error of the page arrives as a webview report with the user id and no request data', async () => {
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('page failure for the collector');
      }, 0);
    });
    const { found, requests } = await eventsArrived(collector, (event) =>
      event.exception?.values?.some((value) => value.value === 'page failure for the collector'),
    );
    assert.equal(found.length, 1, `no page report among ${requests.length} envelopes:\n${app.output()}`);
    const [event] = found;
    assert.equal(event.release, 'velmora@1.1.0');
    assert.equal(event.tags?.runtime, 'webview');
    assert.equal(event.request, undefined);
    assert.match(event.user?.id ?? '', /^[0-9A-F]{32}$/);
    const envelope = requests.find((request) => request.body.includes('page failure for the collector'));
    assert.match(envelope.query?.sentry_key ?? envelope.headers['x-sentry-auth'] ?? '', new RegExp(PUBLIC_KEY));
  });

  test('a native crash of the program is reported by the SDK before the process dies of it', async () => {
    const calls = readFileSync(copy.calls, 'utf8');
    assert.match(calls, new RegExp(`^sentry_options_set_dsn options http://${PUBLIC_KEY}@127\\.0\\.0\\.1:${collector.port}/42$`, 'm'));
    assert.match(calls, /^sentry_init options$/m);
    const pid = programPid(app, copy.binary);
    assert.ok(pid, 'the program process was not found');
    process.kill(pid, 'SIGSEGV');
    const { found, requests } = await eventsArrived(collector, (event) => event.platform === 'native');
    assert.equal(found.length, 1, `no native report among ${requests.length} envelopes:\n${app.output()}`);
    const [event] = found;
    assert.equal(event.level, 'fatal');
    assert.equal(event.exception.values[0].type, 'SIGSEGV');
    assert.equal(event.release, 'velmora@1.1.0');
    assert.equal(event.dist, '20261112104707');
    assert.match(event.user?.id ?? '', /^[0-9A-F]{32}$/);
    const ended = await within(app.exited, 10_000);
    // A wrapper around the program would report the signal as 128 + 11.
    assert.ok(ended?.signal === 'SIGSEGV' || ended?.code === 139, `ended with ${JSON.stringify(ended)}`);
    assert.ok(ended, 'the program did not end after its crash');
  });
});
