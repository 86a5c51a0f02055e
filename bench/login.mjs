// Sign-in figures against the stand-ins (account service over HTTP, the
// hosted login page over HTTPS), velmora under Xvfb, warm:
//   login_view_finished_ms   open_login_window to "account:login-view-status" "finished"
//                            (the second and later openings)
//   login_info_verified_ms   the page's sign-in event to the session status "verified"
//                            (the stand-in answers at once)
// The start-up prewarm's own figure needs the login cookies to outlive a
// restart, which the engine's cookie store does not promise on a killed run;
// it is not measured here.
// One line per figure: "name value unit", the median of the runs.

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

const standIns = await startLoginStandIns();
const opened = [];
const verified = [];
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

  await app.stop();
} finally {
  await standIns.stop();
}

console.log(`login_view_finished_ms ${median(opened)} ms`);
console.log(`login_info_verified_ms ${median(verified)} ms`);
