// A velmora start as a signed-in user dictates: the account and login page
// stand-ins (signed in through the login window over CDP, as a user would),
// the speech stand-in as the realtime service, and the scripted microphone
// playing a WAV. The home is kept across restarts of the same scene, so a
// second start finds the stored login and whatever the first one left.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { speakInto } from '../../support/espeak.mjs';
import { call, startVelmora } from './velmora.mjs';
import { invoke, loginPages, mainPage, markOnboardingSeen, startLoginStandIns, until } from './login_standins.mjs';
import { start_peer } from '../../peers/lib/harness.mjs';

export { invoke, mainPage, until };

// A spoken sentence made at test time, at espeak-ng's own rate (22.05 kHz) so the resampler
// runs, as 32-bit float samples (what the offline capture pipeline reads too), followed by
// `silenceSeconds` of silence; '' and a reason when espeak-ng or sox is missing.
export function speak(sentence, { silenceSeconds = 0, folder = mkdtempSync(join(tmpdir(), 'velmora-speech-')) } = {}) {
  const spoken = join(folder, 'spoken.wav');
  const wav = join(folder, 'spoken-float.wav');
  const remove = () => rmSync(folder, { recursive: true, force: true });
  if (speakInto(spoken, sentence).status !== 0) return { wav: '', missing: 'espeak-ng is not installed', remove };
  const pad = silenceSeconds > 0 ? ['pad', '0', String(silenceSeconds)] : [];
  if (spawnSync('sox', [spoken, '-e', 'floating-point', '-b', '32', wav, ...pad]).status !== 0) return { wav: '', missing: 'sox is not installed', remove };
  return { wav, missing: '', remove };
}

// What the scene needs of the machine: the login stand-in's CA goes into an NSS database.
export function sceneMissing() {
  if (spawnSync('certutil', ['-H']).error) return 'certutil is not installed';
  return '';
}

// The test build's signing secret (the build folder keeps it; a deployment sets its own).
export function signingSecret() {
  const file = process.env.VELMORA_REALTIME_SIGNING_SECRET_FILE;
  if (file) return readFileSync(file, 'utf8').trim();
  // A build configured with its own secret took it from this variable.
  const configured = process.env.VITE_NIMBRA_SERVER_SECRET_KEY;
  if (configured) return configured;
  throw new Error('VELMORA_REALTIME_SIGNING_SECRET_FILE must name the build\'s signing secret');
}

// onboardingSeen: false signs in as a new user, whom the main window then shows the onboarding.
export async function signIn(app, { onboardingSeen = true } = {}) {
  const main = await mainPage(app);
  if (onboardingSeen) await markOnboardingSeen(main);
  const opened = await invoke(main, 'open_login_window', { request: { source: 'settings-account' } });
  if (!opened.ok) throw new Error(`the login window did not open: ${JSON.stringify(opened.error)}`);
  const page = await until(() => loginPages(app)[0], 'the login page', 30_000);
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 100, timeout: 30_000 });
  await page.evaluate(() => document.getElementById('sign-in').click());
  const login = await until(async () => {
    const state = await invoke(main, 'get_login_state');
    return state.ok && state.value.loggedIn ? state.value : null;
  }, 'a verified login', 30_000);
  await until(() => loginPages(app).length === 0, 'the login view to close', 30_000);
  return login;
}

// Starts the stand-ins and velmora, and signs in. `wav` plays on the microphone; `env` adds to
// velmora's environment; `binary` and `display` are startVelmora's (a display of its own when
// `display` is ''); `onboardingSeen` is signIn's; `speechRoutes` are further route modules of the
// speech service's host (the application API's "usage": weekly usage and target languages).
export async function startSignedIn({ wav = '', env = {}, binary = undefined, display = undefined, onboardingSeen = true, speechRoutes = [] } = {}) {
  const standIns = await startLoginStandIns();
  let speech;
  try {
    // The speech service's host also serves the dictionary (hot words, polish switches).
    speech = await start_peer({ routes: ['speech', 'hotwords', ...speechRoutes] });
  } catch (error) {
    await standIns.stop();
    throw error;
  }
  const scene = {
    standIns,
    account: standIns.account,
    speech,
    home: standIns.kept_home,
    env: {
      ...standIns.env,
      NIMBRA_SERVER_BASE_URL: speech.base_url,
      // A plain-HTTP service on this machine is the local profile's; test and production need HTTPS.
      NIMBRA_SERVER_PROFILE: 'local',
      // The program signs its own service requests with the secret the page was built with.
      VITE_NIMBRA_SERVER_SECRET_KEY: signingSecret(),
      ...(wav ? { VELMORA_AUDIO_SCRIPT_WAV: wav } : {}),
      ...env,
    },
    app: null,
    main: null,
    login: null,
    // A start on the same home and stand-ins (after stop or a kill); the stored login is checked in again.
    async start() {
      scene.app = await startVelmora({ home: scene.home, env: scene.env, binary, display });
      scene.main = await mainPage(scene.app);
      return scene.app;
    },
    async speechScript(script) {
      const response = await fetch(`${speech.base_url}/speech-control/script`, { method: 'POST', body: JSON.stringify({ script }) });
      if (!response.ok) throw new Error(`the speech stand-in refused the script: ${response.status}`);
    },
    async speechState() {
      return (await fetch(`${speech.base_url}/speech-control/state`)).json();
    },
    async stopApp() {
      await scene.app?.stop();
      scene.app = null;
    },
    async stop() {
      await scene.app?.stop().catch(() => {});
      await speech.stop().catch(() => {});
      await standIns.stop();
    },
  };
  try {
    await scene.start();
    scene.login = await signIn(scene.app, { onboardingSeen });
  } catch (error) {
    const output = scene.app?.output() ?? '';
    await scene.stop();
    throw new Error(`${error.message}\n${output.slice(-4000)}`);
  }
  return scene;
}

// The signed-in scene's login state, as the main page reads it.
export async function loginOf(scene) {
  return (await call(scene.main, 'get_login_state', {})).value;
}

// The history's first page for the scene's login.
export async function historyOf(scene) {
  const page = await call(scene.main, 'list_history_page', { query: {}, expectedLogin: await loginOf(scene) });
  assert.ok(page.ok, JSON.stringify(page));
  return page.value.items;
}
