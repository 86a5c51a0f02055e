// The update road through a real start of velmora: the page checks for an update and
// installs it over the bridge; the gray-release manager, the stable feed and the download
// are the stand-ins' updates route (which checks each request's signature), the installer
// is signed by Debian's minisign with the build's test key, and a stand-in installer
// records how velmora started it. velmora runs from a folder of its own with a vendor.dat
// that points its update endpoint at the stand-in.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { start_peer } from '../peers/lib/harness.mjs';
import { call, placeProgram, startVelmora } from './lib/velmora.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
}

// velmora and a vendor.dat naming `endpoint` in a fresh folder, with a signed installer.
function prepare(endpoint) {
  const folder = mkdtempSync(join(tmpdir(), 'velmora-update-'));
  const binary = placeProgram(folder);
  execFileSync(required('VELMORA_VENDOR_TOOL'), [join(folder, 'vendor.dat'), `--endpoint=${endpoint}`]);
  const installer = Buffer.concat([Buffer.from('MZ'), Buffer.from('velmora test installer '.repeat(200))]);
  const file = join(folder, 'velmora-setup.exe');
  writeFileSync(file, installer);
  const keys = required('UPDATER_TEST_KEYS');
  execFileSync('minisign', ['-S', '-s', join(keys, 'minisign.key'), '-m', file], { stdio: 'ignore' });
  return {
    folder,
    binary,
    installer,
    signature: readFileSync(`${file}.minisig`).toString('base64'),
    signingKey: readFileSync(join(keys, 'request-signing-key.txt'), 'utf8').trim(),
    report: join(folder, 'installer-report.json'),
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

async function untilExists(file, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  while (!existsSync(file)) {
    if (Date.now() > deadline) return false;
    await sleep(50);
  }
  return true;
}

// Checks, then installs with a channel that collects the progress events on the page.
async function checkAndInstall(page) {
  const offer = await page.evaluate(() => window.__velmora.invoke('check_for_update', { entry: 'setting' }));
  // An install that starts its installer ends velmora, at times before this call's answer is
  // back (the page is gone then): that is the outcome the caller waits for.
  await page
    .evaluate((offerId) => {
      window.__updateEvents = [];
      const channel = new window.__velmora.Channel((event) => window.__updateEvents.push(event));
      window.__installOutcome = window.__velmora
        .invoke('install_update', { offerId, onEvent: channel })
        .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error?.message ?? error) }));
    }, offer.offerId)
    .catch((error) => {
      if (!/has been closed/.test(String(error?.message))) throw error;
    });
  return offer;
}

describe('velmora: checking for and installing an update', () => {
  let peer;
  before(async () => {
    peer = await start_peer({ routes: ['updates'] });
  });
  after(async () => {
    await peer?.stop();
  });

  async function setRelease(setup) {
    const response = await fetch(`${peer.base_url}/updates-control/release`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        version: '9.0.0',
        notes: 'A newer velmora',
        pub_date: '2026-12-01T09:05:00.25+08:00',
        signature: setup.signature,
        installerBase64: setup.installer.toString('base64'),
        signingKey: setup.signingKey,
        baseUrl: peer.base_url,
      }),
    });
    assert.equal(response.status, 200);
  }

  test('the installer starts with the command line of an update and velmora exits with 0', async () => {
    const setup = prepare(`${peer.base_url}/app/update`);
    await setRelease(setup);
    const app = await startVelmora({
      binary: setup.binary,
      env: { VELMORA_INSTALLER_RUNNER: required('INSTALLER_STAND_IN'), VELMORA_TEST_INSTALLER_REPORT: setup.report },
    });
    try {
      const page = await app.page((url) => url === 'velmora://localhost/index.html');
      await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
      const offer = await checkAndInstall(page);
      assert.deepEqual(offer, {
        configured: true,
        available: true,
        currentVersion: '1.1.0',
        offerId: '0',
        version: '9.0.0',
        notes: 'A newer velmora',
        publishedAt: '2026-12-01 9:05:00.25 +08:00:00',
      });
      const exited = await app.exited;
      assert.equal(exited.code, 0, app.output());
      assert.ok(await untilExists(setup.report), 'the stand-in installer wrote no report');
      const report = JSON.parse(readFileSync(setup.report, 'utf8'));
      assert.equal(report.parentExited, true);
      assert.equal(report.present, true);
      assert.equal(report.sha256, createHash('sha256').update(setup.installer).digest('hex'));
      assert.deepEqual(report.arguments.slice(1), ['/P', '/R', '/UPDATE', '/ARGS']);
      assert.match(report.arguments[0], /velmora-update-[^/]+\/velmora-setup\.exe$/);
      // Checked, confirmed before and after the download, each signed; then the download.
      const gray = await peer.requests({ path: '/app/update' });
      assert.equal(gray.length, 3);
      assert.equal((await peer.requests({ path: '/updates/download/velmora-setup' })).length, 1);
      rmSync(join(report.arguments[0], '..'), { recursive: true, force: true });
    } finally {
      await app.stop();
      setup.remove();
    }
  });

  test('a failed start reaches the page and velmora stays open', async () => {
    await peer.reset();
    const setup = prepare(`${peer.base_url}/app/update`);
    await setRelease(setup);
    const app = await startVelmora({
      binary: setup.binary,
      env: { VELMORA_INSTALLER_RUNNER: join(setup.folder, 'no-such-runner'), VELMORA_TEST_INSTALLER_REPORT: setup.report },
    });
    try {
      const page = await app.page((url) => url === 'velmora://localhost/index.html');
      await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
      await checkAndInstall(page);
      await page.waitForFunction(() => window.__installOutcome !== undefined, null, { polling: 100 });
      const outcome = await page.evaluate(() => window.__installOutcome);
      assert.equal(outcome.ok, false);
      assert.match(outcome.error, /^the installer could not be started: /);
      const events = await page.evaluate(() => window.__updateEvents.map((event) => event.event));
      assert.equal(events[0], 'Started');
      assert.equal(events.at(-1), 'Finished');
      assert.ok(events.slice(1, -1).every((name) => name === 'Progress'));
      // Still running, and the offer was put back: the same id installs again (and fails again).
      const again = await call(page, 'install_update', { offerId: '0', onEvent: { __velmoraChannel: 999 } });
      assert.equal(again.ok, false);
      assert.match(again.error, /^the installer could not be started: /);
      assert.equal(app.child.exitCode, null);
      assert.equal(existsSync(setup.report), false);
    } finally {
      await app.stop();
      setup.remove();
    }
  });
});
