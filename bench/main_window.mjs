// Main window figures in a signed-in velmora under Xvfb whose history holds
// 100,000 records (bench_history --seed adds them to the database velmora
// made), the times taken inside the page:
//   main_history_shown_ms        the History button pressed → the frame after
//                                the first page's rows are in the page (median
//                                of the visits after the first)
//   main_history_search_ms       the last keystroke of a word found in 1 % of
//                                the records → the frame after the filtered
//                                first page, less the 180 ms the search waits
//   main_history_scroll_p95_ms   5,000 records loaded, scrolled through: the
//                                95th percentile of the main thread's time per
//                                frame (the frame's callback to the end of its
//                                rendering work)
//   main_history_scroll_max_rows the most record rows in the page meanwhile
//   main_share_card_ms           the next share card asked → its PNG shown
//                                (drawn, encoded and decoded), median
// One line per figure: "name value unit".

import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { call } from '../tests/e2e/lib/velmora.mjs';
import { startSignedIn, until } from '../tests/e2e/lib/signed_in.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_REALTIME_SIGNING_SECRET_FILE ??= join(root, 'build/bench/ui/realtime-signing-secret.txt');
const seeder = process.env.VELMORA_BENCH_HISTORY ?? join(root, 'build/bench/bench/bench_history');
const VISITS = 10;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const find = (home, name) => spawnSync('find', [home, '-name', name], { encoding: 'utf8' }).stdout.trim().split('\n')[0];

const scene = await startSignedIn();
const figures = [];
try {
  const settings = await call(scene.main, 'get_settings');
  await call(scene.main, 'set_settings', { settings: { ...settings.value, uiLanguage: 'en' } });
  // The signed-in account's rows are kept under its history storage key.
  const store = JSON.parse(readFileSync(find(scene.home.root, 'velmora-settings-v2.json'), 'utf8'));
  const [, profile] = Object.entries(store.accountProfiles).find(([key]) => key !== 'guest');
  const database = find(scene.home.root, 'velmora-history.sqlite3');
  await scene.stopApp();
  const seeded = spawnSync(seeder, ['--seed', database, profile.historyStorageKey], { encoding: 'utf8' });
  if (seeded.status !== 0) throw new Error(`seeding failed: ${seeded.stderr}`);
  await scene.start();
  const main = scene.main;
  await until(async () => (await call(main, 'get_login_state')).value?.loggedIn, 'the stored login', 30_000);
  const nav = (name) => main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name });
  await nav('History').waitFor({ timeout: 30_000 });

  // In the page: press a navigation button, then wait for the frame after the rows appear.
  const showHistory = () =>
    main.evaluate(
      () =>
        new Promise((resolve) => {
          const button = document.querySelector('nav[aria-label="Primary navigation"] button[aria-label="History"]') ??
            [...document.querySelectorAll('nav[aria-label="Primary navigation"] button')].find((b) => b.textContent.includes('History'));
          const started = performance.now();
          button.click();
          const check = () => {
            if (document.querySelectorAll('.historyPage [data-record-id]').length > 0) {
              requestAnimationFrame(() => resolve(performance.now() - started));
            } else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
  const shown = [];
  for (let visit = 0; visit <= VISITS; ++visit) {
    await nav('Home').click();
    await main.locator('.historyPage').waitFor({ state: 'detached' });
    shown.push(await showHistory());
  }
  figures.push(['main_history_shown_first_ms', shown[0].toFixed(1), 'ms']);
  figures.push(['main_history_shown_ms', median(shown.slice(1)).toFixed(1), 'ms']);

  // The search: typed into the box; timed from the last input event. Each round types another
  // part of the seeded word (the same 1 % of the records): the page keeps the lists it read for
  // the same history, so a word searched before would show at once and time nothing.
  const searches = [];
  for (const word of ['zebrafinch', 'zebrafinc', 'ebrafinch', 'zebrafin', 'brafinch']) {
    if ((await main.getByRole('searchbox', { name: 'Search history' }).count()) === 0) {
      await main.getByRole('button', { name: 'Search history' }).click();
    }
    const box = main.getByRole('searchbox', { name: 'Search history' });
    await box.fill('');
    await until(async () => (await main.locator('.historyPage mark').count()) === 0, 'the unfiltered list', 30_000);
    const timing = main.evaluate(
      () =>
        new Promise((resolve) => {
          const input = document.querySelector('.historySearch input');
          let last = 0;
          input.addEventListener('input', () => (last = performance.now()));
          const check = () => {
            const rows = [...document.querySelectorAll('.historyPage [data-record-id]')];
            if (last > 0 && rows.length > 0 && rows.every((row) => row.querySelector('mark'))) {
              requestAnimationFrame(() => resolve(performance.now() - last));
            } else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
    await box.pressSequentially(word, { delay: 30 });
    searches.push((await timing) - 180);
  }
  figures.push(['main_history_search_ms', median(searches).toFixed(1), 'ms']);
  await main.locator('.retentionCard strong').click();
  await main.getByRole('searchbox', { name: 'Search history' }).waitFor({ state: 'detached' });

  // 5,000 records loaded by scrolling to the end until the list holds them.
  const scroll = await main.evaluate(
    () =>
      new Promise((resolve) => {
        const scroller = document.querySelector('.historyTimeline');
        const frame = () => new Promise((done) => requestAnimationFrame(done));
        const loaded = () => {
          const body = scroller.querySelector('.timelineBody');
          return body ? body.scrollHeight : 0;
        };
        (async () => {
          // Each record row is about the same height: load until the body is tall enough for 5,000.
          let rowHeight = 0;
          for (let i = 0; i < 20000; ++i) {
            const rows = scroller.querySelectorAll('[data-record-id]');
            if (rows.length > 1 && rowHeight === 0) rowHeight = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
            if (rowHeight > 0 && loaded() >= rowHeight * 5000) break;
            scroller.scrollTop = scroller.scrollHeight;
            const more = [...document.querySelectorAll('.listFooter button')].find((b) => b.textContent.includes('Load more'));
            if (more) more.click();
            await frame();
          }
          scroller.scrollTop = 0;
          await frame();
          await frame();
          const busy = [];
          let maxRows = 0;
          const channel = new MessageChannel();
          const end = scroller.scrollHeight - scroller.clientHeight;
          while (scroller.scrollTop < end - 1) {
            await new Promise((done) => {
              requestAnimationFrame(() => {
                const started = performance.now();
                scroller.scrollTop = Math.min(end, scroller.scrollTop + 240);
                scroller.dispatchEvent(new Event('scroll'));
                channel.port1.onmessage = () => {
                  busy.push(performance.now() - started);
                  maxRows = Math.max(maxRows, scroller.querySelectorAll('[data-record-id]').length);
                  done();
                };
                // Posted from the frame's callback, it runs once the frame's rendering is done.
                channel.port2.postMessage(0);
              });
            });
          }
          resolve({ busy, maxRows, height: scroller.scrollHeight, rowHeight });
        })();
      }),
  );
  figures.push(['main_history_scroll_loaded_records', Math.round(scroll.height / scroll.rowHeight), 'records']);
  figures.push(['main_history_scroll_frames', scroll.busy.length, 'frames']);
  figures.push(['main_history_scroll_p95_ms', percentile(scroll.busy, 0.95).toFixed(2), 'ms']);
  figures.push(['main_history_scroll_max_rows', scroll.maxRows, 'rows']);

  // Share cards: the next card asked → its PNG decoded in the preview.
  await nav('Usage').click();
  await main.getByRole('button', { name: 'Share' }).click();
  const dialog = main.getByRole('dialog', { name: 'Share usage' });
  await dialog.locator('img.sharePreview').waitFor({ timeout: 30_000 });
  const cards = [];
  for (let run = 0; run < 9; ++run) {
    cards.push(
      await main.evaluate(
        () =>
          new Promise((resolve) => {
            const preview = document.querySelector('img.sharePreview');
            const before = preview.src;
            const next = document.querySelector('[role="dialog"] button[aria-label="Next share card"]');
            const started = performance.now();
            next.click();
            const check = () => {
              const now = document.querySelector('img.sharePreview');
              if (now && now.src !== before && now.complete && now.naturalWidth > 0) resolve(performance.now() - started);
              else requestAnimationFrame(check);
            };
            requestAnimationFrame(check);
          }),
      ),
    );
  }
  figures.push(['main_share_card_ms', median(cards).toFixed(1), 'ms']);
} finally {
  await scene.stop();
}
for (const [name, value, unit] of figures) console.log(`${name} ${value} ${unit}`);
