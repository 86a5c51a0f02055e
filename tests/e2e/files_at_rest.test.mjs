// What a real run leaves on disk. After a sign-in and a sign-out through the
// login stand-ins, no file under velmora's folders but the cookie store holds
// the session cookie's value or the access token. And under any umask, what
// velmora makes in its own folders is private (folders 0700, files 0600, the
// web engine's and SQLite's side files included), while a document the user
// exports keeps the mode the umask gives. An installation upgraded from a
// version with a disk cache in its web profile loses that cache at start.

import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { after, describe, test } from 'node:test';

import { answerFileDialog, bothAtOnce, PRESS_WITH_DIALOG_MS } from './lib/file_dialog.mjs';
import { invoke, loginPages, mainPage, markOnboardingSeen, startLoginStandIns } from './lib/login_standins.mjs';
import { sceneMissing, speak, startSignedIn, until } from './lib/signed_in.mjs';
import { makeHome, startVelmora } from './lib/velmora.mjs';

// Every entry below `root` (not following links), with its lstat.
function walk(root) {
  const found = [];
  if (!existsSync(root)) return found;
  const visit = (path) => {
    const info = lstatSync(path);
    found.push({ path, info });
    if (info.isDirectory()) for (const name of readdirSync(path)) visit(join(path, name));
  };
  visit(root);
  return found;
}

// The web engine's cookie database keeps the cookie by design (the sign-in Parts read it there).
const isCookieStore = (path) => /(^|\/)Cookies(-journal|-wal|-shm)?$/.test(path);

describe('secrets at rest after a sign-out', { skip: sceneMissing() || false }, () => {
  let standIns;
  let app;
  after(async () => {
    await app?.stop().catch(() => {});
    await standIns?.stop();
  });

  test('no file but the cookie store holds the session cookie or the token', async () => {
    standIns = await startLoginStandIns({ framed: false });
    app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
    const main = await mainPage(app);
    await markOnboardingSeen(main);
    assert.ok((await invoke(main, 'open_login_window', { request: { source: 'settings-account' } })).ok);
    const page = await until(() => loginPages(app)[0], 'the login page', 30_000);
    await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100, timeout: 30_000 });
    // The login page's own answer carries both secrets, as the hosted page's does. The session
    // is read back from what velmora then sent the account service, and its token from the
    // stand-in: the login view may close before its own answer could be read from it.
    await page.evaluate(() => document.getElementById('sign-in').click());
    await until(async () => (await invoke(main, 'get_login_state')).value?.loggedIn, 'a verified login', 30_000);
    const session = await until(async () => {
      for (const request of await standIns.account.requests()) {
        const found = /(?:^|;\s*)TARN_SESSION=([^;]+)/.exec(request.headers.cookie ?? '')?.[1];
        if (found) return found;
      }
      return null;
    }, 'an account request with the session cookie', 30_000);
    const { token } = await (await fetch(`${standIns.account.base_url}/account-control/token?session=${encodeURIComponent(session)}`)).json();
    assert.ok(session && token);
    await until(() => loginPages(app).length === 0, 'the login view to close', 30_000);
    assert.deepEqual(await invoke(main, 'logout_account'), { ok: true, value: { loggedIn: false } });
    // Ended, so that whatever the engine holds in memory has reached the disk.
    await app.stop();
    app = null;

    const holders = [];
    for (const { path, info } of walk(standIns.home.root)) {
      const inside = relative(standIns.home.root, path);
      if (!info.isFile() || isCookieStore(inside) || inside.startsWith('.pki/')) continue;
      const bytes = readFileSync(path);
      if (bytes.includes(session)) holders.push(`${inside}: the session cookie`);
      if (bytes.includes(token)) holders.push(`${inside}: the token`);
    }
    assert.deepEqual(holders, []);
  });
});

// An installation upgraded from a version whose web engine kept a disk cache: that cache held
// the login pages' answers (the session cookie's value, the token). It is gone once velmora has
// started; the rest of the web profile stays.
describe('an upgraded installation', () => {
  let app;
  let home;
  after(async () => {
    await app?.stop().catch(() => {});
    home?.remove();
  });

  test('loses the old disk cache at start and keeps the rest of the web profile', async () => {
    home = makeHome();
    const profile = join(home.env.XDG_DATA_HOME, 'com.velmora', 'webview');
    const oldCache = join(profile, 'cache', 'Cache', 'Cache_Data');
    const storage = join(profile, 'Local Storage', 'leveldb', 'kept');
    for (const [file, text] of [[join(oldCache, '8627df24586feb30_0'), 'Set-Cookie: TARN_SESSION=stale'], [storage, 'kept']]) {
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, text);
    }
    app = await startVelmora({ home });
    await mainPage(app);
    assert.equal(existsSync(oldCache), false, 'the old disk cache');
    assert.equal(readFileSync(storage, 'utf8'), 'kept');
  });
});

const spoken = speak('Hello, Velmora.', { silenceSeconds: 1 });
after(() => spoken.remove());

// The folders velmora owns in a home: data, log (inside data), cache, configuration, the single
// instance's runtime folder and the web engine's own folder (named after the application).
function ownFolders(home) {
  const { XDG_DATA_HOME: data, XDG_CACHE_HOME: cache, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: run } = home.env;
  return [join(data, 'com.velmora'), join(data, 'OrvaneVelmora'), join(cache, 'com.velmora'), join(config, 'com.velmora'), join(run, 'com.velmora')];
}

// Entries whose mode breaks the rule: folders 0700, files 0600, anything else (a socket) nothing
// for the group or others.
function notPrivate(entries) {
  const wrong = [];
  for (const { path, info } of entries) {
    const mode = info.mode & 0o777;
    if (info.isSymbolicLink()) continue;
    const expected = info.isDirectory() ? 0o700 : info.isFile() ? 0o600 : null;
    if (expected === null ? (mode & 0o077) !== 0 : mode !== expected) wrong.push(`${path} ${mode.toString(8)}`);
  }
  return wrong;
}

for (const umask of [0o000, 0o022]) {
  describe(`files made under umask ${umask.toString(8).padStart(3, '0')}`, { skip: sceneMissing() || spoken.missing || false }, () => {
    let scene;
    let folder;
    after(async () => {
      await scene?.stop();
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    test('are private in velmora\'s folders after a sign-in, a dictation and an export; the export keeps the usual mode', async () => {
      folder = mkdtempSync(join(tmpdir(), 'velmora-export-'));
      // velmora, its web engine and the stand-ins inherit the umask from here.
      const previous = process.umask(umask);
      try {
        scene = await startSignedIn({ wav: spoken.wav });
      } finally {
        process.umask(previous);
      }
      const main = scene.main;
      const login = (await invoke(main, 'get_login_state')).value;
      assert.ok((await invoke(main, 'toggle_dictation', {})).ok);
      await until(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= 16_000), 'the service to hear a second of audio', 60_000);
      assert.ok((await invoke(main, 'toggle_dictation', {})).ok);
      const records = await until(async () => {
        const page = await invoke(main, 'list_history_page', { query: {}, expectedLogin: login });
        return page.ok && page.value.items.some((item) => item.audio) ? page.value.items : null;
      }, 'the stored dictation with its audio', 60_000);

      const target = join(folder, 'export.docx');
      await bothAtOnce(
        invoke(main, 'export_history_document', { ids: [records[0].id], expectedLogin: login, language: 'en' }).then((done) => assert.ok(done.ok, JSON.stringify(done))),
        answerFileDialog(scene.app.display, 'Export history', target),
      );
      await until(() => existsSync(target) && lstatSync(target).size > 0, 'the exported document', PRESS_WITH_DIALOG_MS);
      assert.equal((lstatSync(target).mode & 0o777).toString(8), (0o666 & ~umask).toString(8), 'the export');

      const entries = ownFolders(scene.home).flatMap(walk);
      for (const expected of ['velmora-history.sqlite3', 'velmora.log', 'webview']) {
        assert.ok(entries.some(({ path }) => path.endsWith(`/${expected}`)), `nothing named ${expected} was made`);
      }
      assert.ok(entries.some(({ path }) => path.endsWith('.flac')), 'no recording was kept');
      assert.deepEqual(notPrivate(entries), []);
    });
  });
}
