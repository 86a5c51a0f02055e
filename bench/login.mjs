// Sign-in figures against the stand-ins (account service over HTTP, the
// hosted login page over HTTPS), velmora under Xvfb, warm:
//   login_view_finished_ms   open_login_window to "account:login-view-status" "finished"
//                            (the second and later openings)
//   login_info_verified_ms   the page's "loginInfo" leaving it to the main page hearing
//                            the session status "verified" (the stand-in answers at once)
//   login_prewarm_verified_ms  a restart with the stored login: the start-up prewarm's
//                            start to its settled status, from velmora's start-up timeline
// One line per figure: "name value unit", the median of the runs.

import { startVelmora, startupTimeline } from '../tests/e2e/lib/velmora.mjs';
import { invoke, loginPages, mainPage, recordEvents, recordedEvents, startLoginStandIns, until } from '../tests/e2e/lib/login_standins.mjs';

const RUNS = Number(process.env.VELMORA_BENCH_LOGIN_RUNS ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function openView(main) {
  await recordEvents(main, ['account:login-view-status']);
  const asked = Date.now();
  await invoke(main, 'open_login_window', { request: { source: 'settings-account', allowWhenLoggedIn: true } });
  await until(async () => (await recordedEvents(main)).some((e) => e.payload === 'finished'), 'the page load');
  const finished = (await recordedEvents(main)).find((e) => e.payload === 'finished').at;
  return finished - asked;
}

async function signIn(app, main) {
  await openView(main);
  const page = await until(() => loginPages(app)[0], 'the login page');
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { polling: 50 });
  let sentAt = 0;
  page.on('console', (message) => {
    const [word, at] = message.text().split(' ');
    if (word === 'loginInfo-sent') sentAt = Number(at);
  });
  await recordEvents(main, ['account:session-status-changed']);
  await page.evaluate(() => document.getElementById('sign-in').click());
  await until(async () => (await recordedEvents(main)).some((e) => e.payload === 'verified'), 'verified');
  await until(() => sentAt > 0, 'the page to report its event');
  return (await recordedEvents(main)).find((e) => e.payload === 'verified').at - sentAt;
}

// One restart with the stored login: the span of its own prewarm on the timeline.
async function prewarm(standIns, seenPids) {
  const app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
  try {
    const { started, done } = await until(() => {
      const fresh = startupTimeline(standIns.home).filter((record) => !seenPids.has(record.pid));
      const started = fresh.find((record) => record.phase === 'account-prewarm-start');
      const done = fresh.find((record) => record.phase === 'account-prewarm-complete' && record.pid === started?.pid);
      return done ? { started, done } : null;
    }, 'the prewarm in the timeline', 30_000);
    seenPids.add(done.pid);
    if (done.detail !== 'verified') {
      const account = app.output().split('\n').filter((line) => line.includes('[account]'));
      throw new Error(`the prewarm settled on ${done.detail}\n${account.join('\n')}`);
    }
    return done.elapsedMs - started.elapsedMs;
  } finally {
    await app.stop();
  }
}

const standIns = await startLoginStandIns({ framed: false });
const opened = [];
const verified = [];
const prewarmed = [];
try {
  const app = await startVelmora({ home: standIns.kept_home, env: standIns.env });
  const main = await mainPage(app);
  await openView(main); // cold: not counted
  for (let run = 0; run < RUNS; ++run) opened.push(await openView(main));
  for (let run = 0; run < RUNS; ++run) {
    if (run > 0) await invoke(main, 'logout_account');
    verified.push(await signIn(app, main));
  }
  await app.stop();
  const seenPids = new Set(startupTimeline(standIns.home).map((record) => record.pid));
  await prewarm(standIns, seenPids); // cold: not counted
  for (let run = 0; run < RUNS; ++run) prewarmed.push(await prewarm(standIns, seenPids));
} finally {
  await standIns.stop();
}

console.log(`login_view_finished_ms ${median(opened)} ms`);
console.log(`login_info_verified_ms ${median(verified)} ms`);
console.log(`login_prewarm_verified_ms ${median(prewarmed)} ms`);
