// Sign-in figures against the stand-ins (account service over HTTP, the
// hosted login page over HTTPS), velmora under Xvfb, warm:
//   login_view_finished_ms   open_login_window to "account:login-view-status" "finished"
//                            (the second and later openings)
//   login_info_verified_ms   the page's sign-in event to the session status "verified"
//                            (the stand-in answers at once)
//   prewarm_verified_ms      a restart's start-up prewarm of the stored login to "verified"
//                            (its two log lines)
// One line per figure: "name value unit", the median of the runs.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { startVelmora } from '../tests/e2e/lib/velmora.mjs';
import { invoke, loginPages, mainPage, recordEvents, recordedEvents, startLoginStandIns, until } from '../tests/e2e/lib/login_standins.mjs';

const RUNS = Number(process.env.VELMORA_BENCH_LOGIN_RUNS ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function openView(app, main) {
  await recordEvents(main, ['account:login-view-status']);
  const asked = Date.now();
  await invoke(main, 'open_login_window', { request: { source: 'settings-account', allowWhenLoggedIn: true } });
  await until(async () => (await recordedEvents(main)).some((e) => e.payload === 'finished'), 'the page load');
  const finished = (await recordedEvents(main)).find((e) => e.payload === 'finished').at;
  return finished - asked;
}

// The prewarm's span from its own log lines ("<timestamp> ... message").
function prewarmSpan(home) {
  const folder = join(home.env.XDG_DATA_HOME, 'com.velmora', 'logs');
  const lines = readdirSync(folder).flatMap((name) => readFileSync(join(folder, name), 'utf8').split('\n'));
  const at = (text) => {
    const line = lines.filter((l) => l.includes(text)).at(-1);
    return line ? Date.parse(line.slice(1, line.indexOf(']')).replace(' ', 'T')) : NaN;
  };
  return at('trigger=startup-prewarm status=Verified') - at('[account][session-restore] trigger=startup-prewarm\n'.trim());
}

const standIns = await startLoginStandIns();
const opened = [];
const verified = [];
const prewarmed = [];
try {
  let app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
  let main = await mainPage(app);
  await openView(app, main);  // cold: not counted
  for (let run = 0; run < RUNS; ++run) opened.push(await openView(app, main));

  const page = await until(() => loginPages(app)[0], 'the login page');
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 50 });
  await recordEvents(main, ['account:session-status-changed']);
  const clicked = Date.now();
  await page.click('#sign-in');
  await until(async () => (await recordedEvents(main)).some((e) => e.payload === 'verified'), 'verified');
  verified.push((await recordedEvents(main)).find((e) => e.payload === 'verified').at - clicked);

  for (let run = 0; run < RUNS; ++run) {
    await app.stop();
    app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
    main = await mainPage(app);
    await until(async () => (await invoke(main, 'restore_account_session')).value?.sessionStatus === 'verified', 'the prewarm');
    const span = prewarmSpan(standIns.home);
    if (Number.isFinite(span)) prewarmed.push(span);
  }
  await app.stop();
} finally {
  await standIns.stop();
}

console.log(`login_view_finished_ms ${median(opened)} ms`);
console.log(`login_info_verified_ms ${median(verified)} ms`);
if (prewarmed.length > 0) console.log(`prewarm_verified_ms ${median(prewarmed)} ms`);
