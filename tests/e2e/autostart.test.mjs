// Launch at startup, changed from the settings page of a real velmora: the
// XDG autostart entry appears and goes with the setting, and a registration
// that fails leaves the previous settings in place.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startVelmora } from './lib/velmora.mjs';

async function mainPage(app) {
  const page = await app.page((url) => url === 'velmora://localhost/index.html');
  await page.waitForFunction(() => window.__velmora !== undefined, null, { polling: 100 });
  return page;
}

function invoke(page, command, args) {
  return page.evaluate(
    ({ command, args }) =>
      window.__velmora.invoke(command, args).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error: typeof error === 'string' ? error : JSON.stringify(error) }),
      ),
    { command, args },
  );
}

describe('velmora: launch at startup', () => {
  let app;
  let page;
  let entry;

  before(async () => {
    app = await startVelmora();
    page = await mainPage(app);
    entry = join(app.home.env.XDG_CONFIG_HOME, 'autostart', 'OrvaneVelmora.desktop');
  });

  after(async () => {
    await app?.stop();
  });

  async function setLaunchAtStartup(on) {
    const current = await invoke(page, 'get_settings', {});
    assert.ok(current.ok, current.error);
    return invoke(page, 'set_settings', { settings: { ...current.value, launchAtStartup: on } });
  }

  test('switching it on writes the entry that starts velmora with --autostart; off removes it', async () => {
    const on = await setLaunchAtStartup(true);
    assert.ok(on.ok, on.error);
    assert.equal(on.value.launchAtStartup, true);
    const text = readFileSync(entry, 'utf8');
    assert.match(text, /^Exec="[^"]*\/velmora" "--autostart"$/m);

    const off = await setLaunchAtStartup(false);
    assert.ok(off.ok, off.error);
    assert.equal(off.value.launchAtStartup, false);
    assert.equal(existsSync(entry), false);
  });

  test('a registration that fails rejects the change and keeps the previous settings', async () => {
    const folder = join(app.home.env.XDG_CONFIG_HOME, 'autostart');
    rmSync(folder, { recursive: true, force: true });
    writeFileSync(folder, 'not a folder');
    try {
      const refused = await setLaunchAtStartup(true);
      assert.equal(refused.ok, false);
      const now = await invoke(page, 'get_settings', {});
      assert.equal(now.value.launchAtStartup, false);
    } finally {
      rmSync(folder, { force: true });
    }
  });
});
