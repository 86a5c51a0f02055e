// The main window on the built page with the fake shell: the gate, the history pages and their
// dialogs, and answers that arrive after the account changed.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { contrastRatio, emitToPage, fakeShell, nativeCaptureControl, screenPixels, shellCalls, useHarness, waitForShellCall } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', account: 'tester', nickname: 'Tester', loggedInAt: '2026-03-01T08:00:00Z' };
const signedIn = (extra = {}) => ({
  label: 'main',
  answers: {
    get_settings: { uiLanguage: 'en', theme: 'light' },
    has_local_history: true,
    is_legacy_installation: false,
    get_permission_state: { microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'granted', required: false } },
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    get_local_history_characters: 1234,
    get_weekly_usage: null,
    get_speech_statistics: null,
    ...extra,
  },
});

// A history of `count` records, a minute apart, every third a translation; pages of 40 by cursor.
// window.__hold, when set to a command name, keeps that command's answers until __release().
function historyFixture({ count }) {
  const now = Date.now();
  const items = Array.from({ length: count }, (_, index) => ({
    id: `h${index}`,
    createdAt: new Date(now - index * 60_000).toISOString(),
    mode: index % 3 === 0 ? 'translate' : 'dictate',
    source: `source ${index}${index === 7 ? ' needle' : ''}`,
    result: `result ${index}`,
  }));
  window.__history = items;
  window.__held = [];
  window.__release = () => {
    for (const release of window.__held.splice(0)) release();
  };
  const gate = (command, value) =>
    window.__hold === command ? new Promise((resolve) => window.__held.push(() => resolve(value()))) : value();
  const filtered = (query) =>
    items.filter(
      (item) =>
        (query.mode === 'all' || item.mode === query.mode) &&
        (!query.query || `${item.source} ${item.result}`.includes(query.query)) &&
        (query.startMs === undefined || Date.parse(item.createdAt) >= query.startMs) &&
        (query.endMs === undefined || Date.parse(item.createdAt) < query.endMs),
    );
  const handlers = window.__fakeShell.state.handlers;
  handlers.list_history_page = ({ query }) =>
    gate('list_history_page', () => {
      const list = filtered(query);
      const start = query.cursor ? list.findIndex((item) => item.id === query.cursor.id) + 1 : 0;
      const page = list.slice(start, start + 40);
      return { items: page, nextCursor: start + 40 < list.length ? { sortTime: 0, id: page.at(-1).id } : null };
    });
  handlers.list_history_ids = ({ query }) => gate('list_history_ids', () => filtered(query).map((item) => item.id));
  handlers.get_history_item = ({ id }) => items.find((item) => item.id === id) ?? null;
  handlers.delete_history_batch = ({ ids }) => {
    if (window.__failDelete) throw new Error('locked');
    for (const id of ids) {
      const at = items.findIndex((item) => item.id === id);
      if (at >= 0) items.splice(at, 1);
    }
    return [];
  };
}

// A 1 × 1 PNG, for the pop-up and banner images.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

const calls = shellCalls;
// Opens an app select by its label and chooses an option by its text.
const chooseOption = async (page, label, option) => {
  await page.getByRole('combobox', { name: label }).click();
  await page.getByRole('listbox', { name: label }).getByRole('option', { name: option, exact: true }).click();
};
const emit = emitToPage;
// The usage events of one name the page has sent, oldest first.
// The host's permission sync, which stores and answers the state it is given.
function syncPermissions() {
  window.__fakeShell.state.handlers.sync_permission_state = ({ next }) => next;
}
const usageEvents = async (page, name) =>
  (await calls(page, 'send_telemetry_event')).map((call) => call.args.event).filter((event) => event.name === name);

// The onboarding's microphone step: a take of a second, played back.
async function takeOneSecond(page) {
  const test = page.getByRole('region', { name: '录音与试听' });
  await test.getByRole('button', { name: '开始录音' }).click();
  await waitForShellCall(page, 'start_native_audio_capture');
  await page.evaluate(() => window.__sendSecond());
  await test.getByRole('button', { name: '结束录音' }).click();
  await test.getByRole('button', { name: '播放录音' }).waitFor();
}

// From the onboarding's first step on to the translation step, where Japanese is chosen from the
// list of all languages (below the key guide that covers the common ones' part of the panel).
async function chooseJapanese(page) {
  const primary = page.locator('.onboardingFooter .primaryButton');
  await primary.click();
  await page.locator('.firstRunOnboarding[data-step="shortcut"]').waitFor();
  await primary.click();
  await page.locator('.firstRunOnboarding[data-step="translation"]').waitFor();
  await page.getByRole('button', { name: '选择翻译目标语言' }).click();
  await page.locator('.languageOption[data-value="ja"]').last().click();
}

describe('the main window', () => {
  const harness = useHarness();

  const openHistory = async (count = 100, extra = {}) => {
    const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn(extra), moreInit: [[historyFixture, { count }]] });
    await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
    await page.locator('.historyPage [data-record-id="h0"]').waitFor();
    return page;
  };

  describe('the login gate', () => {
    it('opens the login window by itself, fails after 12 s without a finished page, and retries', async () => {
      const page = await harness.context.newPage();
      await page.clock.install();
      await page.addInitScript(fakeShell, signedIn({ get_login_state: { loggedIn: false }, restore_account_session: { login: { loggedIn: false }, sessionStatus: 'signedOut' } }));
      await page.goto(`${harness.origin}/index.html`);
      await page.locator('[data-login-gate="opening"]').waitFor();
      assert.deepEqual((await waitForShellCall(page, 'open_login_window')).map((call) => call.args), [{ request: { source: 'login-gate' } }]);
      // The fake clock also moves with real time: a "started" phase restarts the 12 s just before.
      await emit(page, 'account:login-view-status', 'started');
      await page.clock.runFor(11_000);
      assert.equal(await page.locator('[data-login-gate="failed"]').count(), 0);
      await page.clock.runFor(1_100);
      await page.getByRole('alert', { name: 'Login unavailable' }).waitFor();
      assert.match(await page.locator('.loginGateFailure').textContent(), /登录未完成，请检查网络后重试。/);
      // The failure state has no English form: its button reads as its sentence does.
      await page.getByRole('button', { name: '重试', exact: true }).click();
      await waitForShellCall(page, 'open_login_window', 2);
      // The login page started and finished: no failure however long it then takes.
      await emit(page, 'account:login-view-status', 'started');
      await emit(page, 'account:login-view-status', 'finished');
      await page.clock.runFor(13_000);
      assert.equal(await page.locator('[data-login-gate="idle"]').count(), 1);
      await emit(page, 'account:login-view-status', 'failed');
      await page.locator('[data-login-gate="failed"]').waitFor();
      // The login page loading again under the failure: the button waits for it.
      await emit(page, 'account:login-view-status', 'started');
      const retrying = page.locator('.loginGateFailure button');
      await retrying.filter({ hasText: '正在重试…' }).waitFor();
      assert.equal(await retrying.isDisabled(), true);
      // A signed-in login state replaces the gate with the shell.
      await emit(page, 'account:login-state-changed', LOGIN);
      await page.getByRole('navigation', { name: 'Primary navigation' }).waitFor();
      await page.close();
    });

    it('shows the failure at once when the login window cannot open', async () => {
      const page = await harness.open('index.html', {
        initScript: fakeShell,
        initArg: { ...signedIn({ get_login_state: { loggedIn: false } }), failures: { restore_account_session: 'offline', open_login_window: 'no window' } },
      });
      await page.locator('[data-login-gate="failed"]').waitFor();
      await page.close();
    });
  });

  describe('the history page', () => {
    it('sends one request for "Load more" pressed twice and adds the next page', async () => {
      const page = await openHistory(100);
      const before = (await calls(page, 'list_history_page')).length;
      await page.evaluate(() => (window.__hold = 'list_history_page'));
      await page.getByRole('button', { name: 'Load more' }).waitFor();
      // Both presses land before the page re-renders.
      await page.evaluate(() => {
        const button = document.querySelector('.historyPage .listFooter button');
        button.click();
        button.click();
      });
      await page.evaluate(() => {
        window.__hold = null;
        window.__release();
      });
      await page.waitForFunction(() => document.querySelector('.historyTimeline .timelineBody').style.height !== '' && document.querySelector('.historyTimeline').textContent.includes('Load more'));
      const pages = (await calls(page, 'list_history_page')).slice(before);
      assert.equal(pages.length, 1);
      assert.deepEqual(pages[0].args.query.cursor, { sortTime: 0, id: 'h39' });
      assert.deepEqual(pages[0].args.expectedLogin, LOGIN);
      await page.close();
    });

    it('fills the window while its first page loads, so the rows arrive in a list that keeps its height', async () => {
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn(), moreInit: [[historyFixture, { count: 100 }]] });
      const nav = page.getByRole('navigation', { name: 'Primary navigation' });
      await nav.waitFor();
      const box = () =>
        page.evaluate(() => ({
          window: window.innerHeight,
          sidebar: document.querySelector('.sidebar').getBoundingClientRect().bottom,
          workspace: document.querySelector('.workspace').getBoundingClientRect().bottom,
          timeline: document.querySelector('.historyTimeline')?.clientHeight ?? null,
          rows: document.querySelectorAll('.historyPage [data-record-id]').length,
        }));
      // The home page is shorter than the window: the frame still reaches the bottom.
      const home = await box();
      assert.equal(home.sidebar, home.window);
      assert.equal(home.workspace, home.window);
      await page.evaluate(() => (window.__hold = 'list_history_page'));
      await nav.getByRole('button', { name: 'History' }).click();
      await waitForShellCall(page, 'list_history_page');
      await page.locator('.historyPage .listFooter').filter({ hasText: 'Loading history…' }).waitFor();
      const loading = await box();
      assert.equal(loading.workspace, loading.window);
      // The fake shell answers on a later task: the call is on record before its answer is held,
      // and a release that comes first, or a request after it, would stay held for good.
      await page.waitForFunction(() => window.__held.length > 0);
      await page.evaluate(() => {
        window.__hold = null;
        window.__release();
      });
      await page.locator('.historyPage [data-record-id="h0"]').waitFor();
      const shown = await box();
      assert.equal(shown.timeline, loading.timeline);
      // Two frames later the list still holds the rows of its first render: no second pass.
      const later = await page.evaluate(
        () =>
          new Promise((resolve) =>
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(document.querySelectorAll('.historyPage [data-record-id]').length))),
          ),
      );
      assert.equal(later, shown.rows);
      await page.close();
    });

    it('selects every id of the filter, deletes them after confirmation, and keeps the dialog on failure', async () => {
      const page = await openHistory(100);
      await page.getByRole('tab', { name: 'Dictation' }).click();
      await page.getByRole('button', { name: 'More actions' }).first().click();
      await page.getByRole('menuitem', { name: 'Select records' }).click();
      await page.getByRole('checkbox', { name: 'Select all filtered records' }).click();
      await page.locator('.selectionCount', { hasText: '66 selected' }).waitFor();
      const [idCall] = await calls(page, 'list_history_ids');
      assert.deepEqual(idCall.args.query, { mode: 'dictate', query: '' });
      await page.evaluate(() => (window.__failDelete = true));
      await page.getByRole('button', { name: 'Delete selected' }).click();
      const dialog = page.getByRole('dialog', { name: /Delete 66 selected records\?/ });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Confirm delete' }).click();
      await dialog.getByRole('alert').filter({ hasText: 'Could not delete the records. Try again.' }).waitFor();
      await page.evaluate(() => (window.__failDelete = false));
      await dialog.getByRole('button', { name: 'Confirm delete' }).click();
      await dialog.waitFor({ state: 'detached' });
      const [, second] = await calls(page, 'delete_history_batch');
      assert.equal(second.args.ids.length, 66);
      assert.equal(await page.evaluate(() => window.__history.filter((item) => item.mode === 'dictate').length), 0);
      assert.equal(await page.getByRole('toolbar', { name: 'Select records' }).count(), 0);
      await page.close();
    });

    it('clears one mode after confirmation and asks before a finite retention', async () => {
      const page = await openHistory(10, { set_history_retention: { uiLanguage: 'en', keepHistory: true, historyRetentionDays: 7 } });
      await page.getByRole('tab', { name: 'Translate' }).click();
      await page.getByRole('button', { name: 'More actions' }).first().click();
      await page.getByRole('menuitem', { name: 'Clear history' }).click();
      const clear = page.getByRole('dialog', { name: 'Clear all translate history?' });
      await clear.getByRole('button', { name: 'Confirm' }).click();
      await clear.waitFor({ state: 'detached' });
      assert.deepEqual((await calls(page, 'list_history_ids')).at(-1).args.query, { mode: 'translate', query: '' });
      assert.deepEqual((await calls(page, 'delete_history_batch')).at(-1).args.ids, ['h0', 'h3', 'h6', 'h9']);

      await chooseOption(page, 'History retention', '7 days');
      const retention = page.getByRole('dialog', { name: 'Change retention?' });
      await retention.waitFor();
      assert.equal((await calls(page, 'set_history_retention')).length, 0);
      await retention.getByRole('button', { name: 'Confirm' }).click();
      await retention.waitFor({ state: 'detached' });
      assert.deepEqual((await calls(page, 'set_history_retention')).map((call) => [call.args.keepHistory, call.args.historyRetentionDays]), [[true, 7]]);
      await page.locator('.retentionSelect[data-value="7"]').waitFor();
      // "Forever" applies at once.
      await chooseOption(page, 'History retention', 'Forever');
      await waitForShellCall(page, 'set_history_retention', 2);
      assert.equal(await page.getByRole('dialog').count(), 0);
      await page.close();
    });

    it('leaves selection mode on Escape only once the retention dialog over it is closed', async () => {
      const page = await openHistory(10);
      await page.getByRole('button', { name: 'More actions' }).first().click();
      await page.getByRole('menuitem', { name: 'Select records' }).click();
      const toolbar = page.getByRole('toolbar', { name: 'Select records' });
      await toolbar.waitFor();
      await chooseOption(page, 'History retention', '7 days');
      const retention = page.getByRole('dialog', { name: 'Change retention?' });
      await retention.waitFor();
      await page.keyboard.press('Escape');
      await retention.waitFor({ state: 'detached' });
      assert.equal(await toolbar.count(), 1, 'the Escape was the dialog\'s');
      await page.keyboard.press('Escape');
      await toolbar.waitFor({ state: 'detached' });
      await page.close();
    });

    it('places the retention list by the room it has, and moves through it by keys, wheel and presses', async () => {
      const page = await openHistory(3, { get_settings: { uiLanguage: 'en', theme: 'light', keepHistory: true, historyRetentionDays: 30 } });
      const select = page.getByRole('combobox', { name: 'History retention' });
      const list = page.getByRole('listbox', { name: 'History retention' });
      const highlighted = () => list.locator('.highlighted').textContent();
      // Closed, Down opens with the option after the selected one ("1 month") highlighted.
      await select.focus();
      await page.keyboard.press('ArrowDown');
      assert.equal(await highlighted(), "Don't save new records");
      await page.keyboard.press('ArrowDown');
      assert.equal(await highlighted(), 'Forever');
      await page.keyboard.press('ArrowUp');
      assert.equal(await highlighted(), "Don't save new records");
      await page.keyboard.press('Home');
      assert.equal(await highlighted(), 'Forever');
      await page.keyboard.press('End');
      assert.equal(await highlighted(), "Don't save new records");
      await page.keyboard.press('Escape');
      await list.waitFor({ state: 'detached' });
      // Up from closed: the option before the selected one; Enter chooses it (a finite one asks first).
      await page.keyboard.press('ArrowUp');
      assert.equal(await highlighted(), '7 days');
      await page.keyboard.press('Enter');
      const retention = page.getByRole('dialog', { name: 'Change retention?' });
      await retention.getByRole('button', { name: 'Cancel' }).click();
      // Choosing the selected option only closes.
      await chooseOption(page, 'History retention', '1 month');
      await list.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal((await calls(page, 'set_history_retention')).length, 0);

      // Room below: the list opens 7 px under the button, end-aligned, at least the compact 146 px wide.
      const geometry = async () => {
        const [button, box] = await Promise.all([select.boundingBox(), list.boundingBox()]);
        return { button, box, side: await list.getAttribute('data-side') };
      };
      const size = page.viewportSize();
      await select.click();
      let at = await geometry();
      assert.ok(size.height - (at.button.y + at.button.height) - 15 >= 14 + 5 * 34 + 4 * 2, 'the page leaves room below the select');
      assert.equal(at.side, 'bottom');
      assert.ok(Math.abs(at.box.y - (at.button.y + at.button.height + 7)) < 1, JSON.stringify(at));
      assert.ok(at.box.width >= Math.max(146, at.button.width) - 0.5);
      assert.ok(Math.abs(at.box.x + at.box.width - (at.button.x + at.button.width)) < 1 || at.box.x + at.box.width <= size.width - 8 + 0.5);
      // A press outside closes it.
      await page.getByRole('heading', { name: 'History' }).click();
      await list.waitFor({ state: 'detached' });
      // Too little room below and more above: the list goes up, its bottom 7 px over the button.
      const top = (await select.boundingBox()).y;
      await page.setViewportSize({ width: size.width, height: Math.ceil(top + 60) });
      await select.click();
      at = await geometry();
      assert.equal(at.side, 'top');
      assert.ok(Math.abs(at.box.y + at.box.height - (at.button.y - 7)) < 1, JSON.stringify(at));
      // A wheel turn over a list that cannot scroll further is left to the page.
      const scrolled = await list.evaluate((element) => {
        const turn = (deltaY) => {
          const event = new WheelEvent('wheel', { deltaY, deltaMode: 1, bubbles: true, cancelable: true });
          element.dispatchEvent(event);
          return { consumed: event.defaultPrevented, top: element.scrollTop };
        };
        return [turn(-3), turn(1), turn(1000), turn(1)];
      });
      const room = await list.evaluate((element) => element.scrollHeight - element.clientHeight);
      // Above the button there is less room than the list needs, so it scrolls.
      assert.ok(room > 16, `room ${room}`);
      assert.deepEqual(scrolled[0], { consumed: false, top: 0 });
      assert.deepEqual(scrolled[1], { consumed: true, top: 16 });
      assert.equal(scrolled[2].top, room);
      assert.deepEqual(scrolled[3], { consumed: false, top: room });
      await page.keyboard.press('Escape');
      await page.setViewportSize(size);
      await page.close();
    });

    it('opens a record in its detail page and copies the full text', async () => {
      const page = await openHistory(5, { write_clipboard: true });
      await page.locator('.historyPage [data-record-id="h3"] .recordText').click();
      const detail = page.locator('[data-detail-id="h3"]');
      await detail.waitFor();
      assert.match(await detail.textContent(), /Originalsource 3Translationresult 3/);
      // The success notice, not the light one: an observer in the page, set before the click, sees
      // it come however slow the machine is (a locator's wait starts a round trip later and can miss it).
      await page.evaluate(() => {
        window.__copiedNoticeSeen = false;
        const seen = () =>
          [...document.querySelectorAll('.noticeRegion .appNotice.success[role="status"]')].some((node) => node.textContent?.includes('Copied to clipboard'));
        new MutationObserver(() => {
          if (seen()) window.__copiedNoticeSeen = true;
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await detail.getByRole('button', { name: 'Copy full text' }).click();
      const [copy] = await waitForShellCall(page, 'write_clipboard');
      assert.equal(copy.args.text, 'Original\nsource 3\n\nTranslation\nresult 3');
      await page.waitForFunction(() => window.__copiedNoticeSeen === true);
      await page.keyboard.press('Escape');
      await detail.waitFor({ state: 'detached' });
      await page.close();
    });

    it('opens a row menu upwards on the last row, where below it the list has no room', async () => {
      const page = await openHistory(40);
      const placed = async (id) => {
        const row = page.locator(`.historyPage [data-record-id="${id}"]`);
        await row.getByRole('button', { name: 'More actions' }).click();
        const menu = row.getByRole('menu');
        await menu.waitFor();
        const found = await page.evaluate((recordId) => {
          const anchor = document.querySelector(`.historyPage [data-record-id="${recordId}"] .recordMenuAnchor`);
          const box = (element) => element.getBoundingClientRect().toJSON();
          return { side: anchor.querySelector('.recordMenu').dataset.side, menu: box(anchor.querySelector('.recordMenu')), button: box(anchor.querySelector('button')), list: box(document.querySelector('.historyTimeline')) };
        }, id);
        return found;
      };
      const first = await placed('h0');
      assert.equal(first.side, 'down');
      assert.ok(first.menu.top >= first.button.bottom - 0.5, JSON.stringify(first));
      await page.getByRole('heading', { name: 'History' }).click();
      // The end of the list, scrolled to before the menu opens (a scroll closes it).
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const list = document.querySelector('.historyTimeline');
            list.addEventListener('scroll', () => requestAnimationFrame(() => requestAnimationFrame(resolve)), { once: true });
            list.scrollTop = list.scrollHeight;
          }),
      );
      const last = await placed('h39');
      assert.equal(last.side, 'up', JSON.stringify(last));
      assert.ok(last.menu.bottom <= last.button.top + 0.5, JSON.stringify(last));
      // Retry, Save audio and Delete all lie inside the list's viewport.
      assert.ok(last.menu.top >= last.list.top && last.menu.bottom <= last.list.bottom, JSON.stringify(last));
      await page.close();
    });

    it('gives the history back where it was scrolled, drawn there in the first frame after switching back', async () => {
      const page = await openHistory(40);
      // The history page's reads (the home page's have time bounds).
      const historyReads = async () => (await calls(page, 'list_history_page')).filter((call) => call.args.query.startMs === undefined).length;
      const listed = await historyReads();
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const list = document.querySelector('.historyTimeline');
            list.addEventListener('scroll', () => requestAnimationFrame(() => requestAnimationFrame(resolve)), { once: true });
            list.scrollTop = 900;
          }),
      );
      const nav = page.getByRole('navigation', { name: 'Primary navigation' });
      await nav.getByRole('button', { name: 'Home' }).click();
      await page.locator('.homePage').waitFor();
      // Back, and read in the first animation frame after the click: what that frame will paint.
      const back = await page.evaluate(
        () =>
          new Promise((resolve) => {
            [...document.querySelectorAll('.sidebar nav button')].find((button) => button.textContent === 'History').click();
            requestAnimationFrame(() => {
              const list = document.querySelector('.historyTimeline');
              const top = list.getBoundingClientRect().top;
              const rows = [...list.querySelectorAll('[data-record-id]')].filter((row) => {
                const box = row.getBoundingClientRect();
                return box.bottom > top && box.top < top + list.clientHeight;
              });
              resolve({ scrollTop: list.scrollTop, visible: rows.map((row) => row.dataset.recordId) });
            });
          }),
      );
      assert.equal(back.scrollTop, 900);
      assert.ok(back.visible.length > 0 && !back.visible.includes('h0'), JSON.stringify(back));
      // The page came back with what it had read: no new read for the same history.
      assert.equal(await historyReads(), listed);
      await page.close();
    });

    it('keeps an open record through history changes, reading it again, and gives the focus back on closing', async () => {
      const page = await openHistory(5);
      const detail = page.locator('[data-detail-id="h3"]');
      // Opened while its row's copy button has the focus (the row itself takes none).
      const open = () =>
        page.evaluate(() => {
          document.querySelector('.historyPage [data-record-id="h3"] .recordCopy').focus();
          document.querySelector('.historyPage [data-record-id="h3"] .recordText').click();
        });
      const focused = () => page.evaluate(() => [document.activeElement?.closest('[data-record-id]')?.dataset.recordId ?? null, document.activeElement?.getAttribute('aria-label') ?? null]);
      await open();
      await detail.waitFor();
      assert.deepEqual(await focused(), [null, 'Back to records']);
      await page.keyboard.press('Escape');
      await detail.waitFor({ state: 'detached' });
      assert.deepEqual(await focused(), ['h3', 'Copy result']);

      // A change of the history reads the open record again, and it stays open.
      await open();
      await detail.waitFor();
      const reads = (await calls(page, 'get_history_item')).length;
      await page.evaluate(() => {
        window.__history.find((item) => item.id === 'h3').result = 'result 3, edited';
        window.__fakeShell.emit('history:changed', null);
      });
      await waitForShellCall(page, 'get_history_item', reads + 1);
      await detail.filter({ hasText: 'result 3, edited' }).waitFor();
      // The rows were drawn anew under it: the focus goes to the same button of the same record.
      await page.locator('.historyPage [data-record-id="h3"]').filter({ hasText: 'result 3, edited' }).waitFor();
      await page.keyboard.press('Escape');
      await detail.waitFor({ state: 'detached' });
      assert.deepEqual(await focused(), ['h3', 'Copy result']);

      // Leaving for another page closes it and leaves the focus where the user put it.
      await open();
      await detail.waitFor();
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Home' }).click();
      await detail.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Home');
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
      await page.locator('.historyPage [data-record-id="h3"]').waitFor();
      // So does the host's page switch: the detail does not come back with its page.
      await open();
      await detail.waitFor();
      await emit(page, 'app:select-page', 'home');
      await page.locator('.homePage').waitFor();
      await emit(page, 'app:select-page', 'history');
      await page.locator('.historyPage [data-record-id="h3"]').waitFor();
      assert.equal(await detail.count(), 0);

      // A record deleted meanwhile closes its detail.
      await open();
      await detail.waitFor();
      await page.evaluate(() => {
        window.__history.splice(window.__history.findIndex((item) => item.id === 'h3'), 1);
        window.__fakeShell.emit('history:changed', null);
      });
      await detail.waitFor({ state: 'detached' });
      await page.close();
    });

    it('labels a translation whose audio was not saved, draws round row boxes, and closes the more menu on a press outside', async () => {
      const page = await openHistory(5);
      await page.evaluate(() => {
        window.__history[0].audioSaveFailed = true;
        window.__fakeShell.emit('history:changed', null);
      });
      const row = page.locator('.historyPage [data-record-id="h0"]');
      const label = row.locator('.recordFailure');
      await label.filter({ hasText: 'Audio could not be saved. Try again.' }).waitFor();
      const [rowBox, labelBox] = [await row.boundingBox(), await label.boundingBox()];
      assert.ok(labelBox.y >= rowBox.y && labelBox.y + labelBox.height <= rowBox.y + rowBox.height, `the label lies inside its row: ${JSON.stringify({ rowBox, labelBox })}`);
      assert.ok(labelBox.x + labelBox.width <= rowBox.x + rowBox.width, 'the label is not pushed out by the result');
      assert.match(await row.textContent(), /result 0/);

      const more = page.getByRole('button', { name: 'More actions' }).first();
      await more.click();
      const menu = page.locator('.historyMoreMenu');
      await menu.waitFor();
      await page.getByRole('heading', { name: 'History' }).click();
      await menu.waitFor({ state: 'detached' });
      // Its own button still toggles it.
      await more.click();
      await menu.waitFor();
      await page.getByRole('menuitem', { name: 'Select records' }).click();
      const box = page.locator('.historyPage [data-record-id="h1"] .recordCheck');
      await box.waitFor();
      const drawn = await box.evaluate((element) => {
        const style = getComputedStyle(element);
        return { appearance: style.appearance, radius: style.borderTopLeftRadius, width: element.offsetWidth, height: element.offsetHeight };
      });
      assert.equal(drawn.appearance, 'none');
      assert.equal(drawn.width, drawn.height);
      assert.ok(drawn.radius === '50%' || parseFloat(drawn.radius) >= drawn.width / 2, JSON.stringify(drawn));
      await page.close();
    });

    it('drops a page and an id list that answer after the account changed, and closes the dialogs', async () => {
      const page = await openHistory(100);
      await page.getByRole('button', { name: 'More actions' }).first().click();
      await page.getByRole('menuitem', { name: 'Clear history' }).click();
      await page.getByRole('dialog', { name: 'Clear all history?' }).waitFor();
      await page.evaluate(() => (window.__hold = 'list_history_page'));
      await emit(page, 'history:changed', null);
      await waitForShellCall(page, 'list_history_page', 2);
      const other = { loggedIn: true, userId: 'u2', account: 'other', loggedInAt: '2026-03-02T08:00:00Z' };
      await emit(page, 'account:login-state-changed', other);
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      // The new account's first page is asked for too; only its answer may show.
      await page.evaluate(() => {
        window.__history.splice(0, window.__history.length, { id: 'other-1', createdAt: new Date().toISOString(), mode: 'dictate', source: 'theirs', result: 'theirs' });
        window.__hold = null;
        window.__release();
      });
      await page.locator('[data-record-id="other-1"]').waitFor();
      assert.equal(await page.locator('[data-record-id="h0"]').count(), 0);
      const last = (await calls(page, 'list_history_page')).at(-1);
      assert.deepEqual(last.args.expectedLogin, other);
      await page.close();
    });
  });

  describe('the usage page', () => {
    it('shows the local figures of the filter, the mix and the heatmap with its month limits', async () => {
      const today = new Date();
      const key = (date) => `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
      const usage = {
        durationMs: (59 * 60 + 40) * 1000,
        recordCount: 12,
        totalCharacters: 1000,
        wordsPerMinute: 60,
        wordsPerMinuteSampleCount: 12,
        dictateCharacters: 900,
        translateCharacters: 100,
        charactersByDay: { [key(today)]: 400, 'not-a-day': 5 },
      };
      // The translations were fast: a speed-up over a thousand, written with its grouping.
      const fastTranslations = (fixture) => {
        window.__fakeShell.state.handlers.get_local_history_usage = ({ mode }) => (mode === 'translate' ? { ...fixture, wordsPerMinute: 554 } : fixture);
      };
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn(), moreInit: [[fastTranslations, usage]] });
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
      const overview = page.locator('.usageOverview[data-dictate-percent="90"][data-translate-percent="10"]');
      await overview.waitFor();
      assert.equal(await page.locator('.usageTime').textContent(), '1h');
      assert.equal(await page.locator('.usageSpeedUp').textContent(), '50%');
      // Each row with its mark, loaded and drawn at its own size.
      await page.waitForFunction(() => [...document.querySelectorAll('.usageRow img')].every((image) => image.complete && image.naturalWidth > 0));
      const marks = await page.locator('.usageRow').evaluateAll((rows) =>
        rows.map((row) => {
          const image = row.querySelector('img');
          const box = image.getBoundingClientRect();
          return [row.dataset.icon, image.naturalWidth, image.naturalHeight, box.width, box.height];
        }),
      );
      assert.deepEqual(marks, [
        ['duration', 20, 20, 20, 20],
        ['speed', 11, 14, 11, 14],
        ['count', 11, 15, 11, 15],
      ]);
      assert.equal(await page.locator('.usageWeeklyFigure').textContent(), '1,234');
      assert.equal(await page.locator(`.heatmapDay[data-date="${key(today)}"]`).getAttribute('data-level'), '3');
      assert.deepEqual((await calls(page, 'get_local_history_usage')).map((call) => call.args.mode), ['all']);
      await page.getByRole('tab', { name: 'Translate' }).click();
      await waitForShellCall(page, 'get_local_history_usage', 2);
      assert.equal((await calls(page, 'get_local_history_usage'))[1].args.mode, 'translate');
      await page.locator('.usageSpeedUp', { hasText: '1,285%' }).waitFor();
      const earlier = page.getByRole('button', { name: 'View earlier months' });
      assert.equal(await page.getByRole('button', { name: 'View later months' }).isDisabled(), true);
      for (let step = 0; step < 8; step += 1) await earlier.click();
      assert.equal(await earlier.isDisabled(), true);
      await page.close();
    });
  });

  describe('the usage page\'s drawing', () => {
    // Page-side: where the gauge's texts and the heat map's labels stand, in page pixels.
    const layout = () => {
      const box = (element) => element.getBoundingClientRect();
      const gauge = box(document.querySelector('.usageGauge'));
      const inRing = (element) => {
        const { left, right, top, bottom } = box(element);
        const [x, y] = [gauge.left + gauge.width / 2, gauge.top + gauge.height / 2];
        // Every corner inside the ring's inner edge (radius 53 less half the 8 px stroke).
        return [left, right].every((cornerX) => [top, bottom].every((cornerY) => Math.hypot(cornerX - x, cornerY - y) <= 49));
      };
      const figure = document.querySelector('.usageWeeklyFigure');
      const label = document.querySelector('.usageWeeklyLabel');
      const weeks = [...document.querySelectorAll('.heatmapGrid .heatmapWeek')].map((week) => box(week).left);
      const days = [...document.querySelectorAll('.heatmapGrid .heatmapWeek')].map((week) => [...week.children].map((day) => day.dataset.date));
      const rows = [...document.querySelector('.heatmapGrid .heatmapWeek').children].map((day) => box(day).top + box(day).height / 2);
      const names = [...document.querySelectorAll('.heatmapDayNames > span')].map((name) => ({ text: name.textContent, middle: box(name).top + box(name).height / 2, right: box(name).right }));
      const months = [...document.querySelectorAll('.heatmapMonthSlot > span')].map((month) => ({ text: month.textContent, left: box(month).left, right: box(month).right }));
      const grid = box(document.querySelector('.heatmapGrid'));
      return {
        figure: { inRing: inRing(figure), width: box(figure).width, size: parseFloat(getComputedStyle(figure).fontSize), middle: box(figure).left + box(figure).width / 2 },
        label: { inRing: inRing(label), middle: box(label).left + box(label).width / 2 },
        gaugeMiddle: gauge.left + gauge.width / 2,
        weeks,
        days,
        rows,
        names,
        months,
        gridLeft: grid.left,
        gridRight: grid.right,
        later: box(document.querySelectorAll('.heatmapMonths > button')[1]).left,
      };
    };

    // The gauge as the engine drew it, read back at points of its 121 px box: [x, y] → [r, g, b].
    async function gaugePixels(page, points) {
      const box = await page.locator('.usageGauge').boundingBox();
      const { width, pixels } = await screenPixels(page, { x: box.x, y: box.y, width: 121, height: 121 });
      return points.map(([x, y]) => pixels.slice((y * width + x) * 4, (y * width + x) * 4 + 3));
    }

    it('draws the dictation arc from the gauge\'s start, and the translation after it where it can be seen', async () => {
      // 90 % dictation: its arc runs from 135° over 228.6 of the 270 degrees, the translation's
      // after a 16° gap. Points on the ring's middle: the start, each arc's middle, and the box's
      // corner for the card under it.
      const at = (degrees) => [Math.round(60.5 + 53 * Math.cos((degrees * Math.PI) / 180)), Math.round(60.5 + 53 * Math.sin((degrees * Math.PI) / 180))];
      const points = [at(135), at(135 + 114.3), at(135 + 257.3), [3, 3]];
      const usage = { durationMs: 0, recordCount: 2, totalCharacters: 1000, wordsPerMinute: 0, wordsPerMinuteSampleCount: 0, dictateCharacters: 900, translateCharacters: 100, charactersByDay: {} };
      const faults = [];
      for (const theme of ['light', 'dark']) {
        const answers = signedIn({ get_local_history_usage: usage });
        answers.answers.get_settings = { uiLanguage: 'en', theme };
        const page = await harness.open('index.html', { initScript: fakeShell, initArg: answers });
        await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
        await page.locator('.usageOverview[data-translate-percent="10"]').waitFor();
        await page.waitForFunction((value) => document.documentElement.classList.contains(value), theme);
        const [start, dictation, translation, ground] = await gaugePixels(page, points);
        // A dash of no length at the translation's start once drew a dot of its colour there.
        if (!start.every((channel, index) => Math.abs(channel - dictation[index]) < 40)) faults.push(`${theme}: the start is ${start}, the dictation ${dictation}`);
        if (contrastRatio(translation, ground) < 3) faults.push(`${theme}: the translation ${translation} on ${ground}: ${contrastRatio(translation, ground).toFixed(2)}:1`);
        if (contrastRatio(translation, dictation) < 3) faults.push(`${theme}: the translation ${translation} beside ${dictation}: ${contrastRatio(translation, dictation).toFixed(2)}:1`);
        await page.close();
      }
      assert.deepEqual(faults, []);
    });

    it('puts the week\'s figure and its label in the middle of the gauge, a long figure made smaller to fit', async () => {
      for (const [count, text, size] of [
        [1234, '1,234', 24],
        [1234567890, '1,234,567,890', null],
      ]) {
        const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn({ get_local_history_characters: count, get_local_history_usage: null }) });
        await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
        await page.locator('.usageWeeklyFigure', { hasText: text }).waitFor();
        const { figure, label, gaugeMiddle } = await page.evaluate(layout);
        assert.ok(figure.inRing && label.inRing, `${text}: ${JSON.stringify({ figure, label })}`);
        assert.ok(Math.abs(figure.middle - gaugeMiddle) < 1 && Math.abs(label.middle - gaugeMiddle) < 1, text);
        assert.ok(figure.width <= 86.5, `${text} is ${figure.width} px wide`);
        if (size !== null) assert.equal(figure.size, size);
        else assert.ok(figure.size < 18, `${text} at ${figure.size} px`);
        await page.close();
      }
    });

    it('names the days beside their rows and puts each month over the week of its first day', async () => {
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn({ get_local_history_usage: null }) });
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
      await page.locator('.heatmapGrid .heatmapDay').first().waitFor();
      for (let step = 0; step < 2; step += 1) {
        const found = await page.evaluate(layout);
        assert.deepEqual(found.names.map((name) => name.text), ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);
        found.names.forEach((name, row) => assert.ok(Math.abs(name.middle - found.rows[row]) < 1 && name.right <= found.gridLeft, `${name.text}: ${JSON.stringify(found)}`));
        // The week that holds the 1st of each month (the grid's days are keyed yyyy-mm-dd).
        const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
        for (const month of found.months) {
          const number = String(MONTHS.indexOf(month.text) + 1).padStart(2, '0');
          const week = found.days.findIndex((keys) => keys.some((day) => day.endsWith(`-${number}-01`)));
          assert.ok(week >= 0 && Math.abs(month.left - found.weeks[week]) < 1, `${month.text} at ${month.left}: ${JSON.stringify(found)}`);
        }
        // The way to later months follows the grid or the last label, whichever ends later.
        const end = Math.max(found.gridRight, found.months.at(-1).right);
        assert.ok(found.later >= end - 0.5 && found.later <= end + 8, `"›" at ${found.later}, the grid ends at ${found.gridRight}: ${JSON.stringify(found.months)}`);
        await page.getByRole('button', { name: 'View earlier months' }).click();
      }
      await page.close();
    });
  });

  describe('the share image', () => {
    // Decodes a PNG in the page and reads its size and a few pixels.
    const inspect = (page, base64, points) =>
      page.evaluate(
        async ([data, at]) => {
          const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const context = canvas.getContext('2d');
          context.drawImage(bitmap, 0, 0);
          return { width: bitmap.width, height: bitmap.height, pixels: at.map(([x, y]) => [...context.getImageData(x, y, 1, 1).data]) };
        },
        [base64, points],
      );

    it('saves the framed card as a 984 × 778 PNG and copies it to the clipboard', async () => {
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn({ save_share_image: '/home/user/Pictures/velmora-usage-speed.png', get_local_history_usage: null }) });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
      await page.getByRole('button', { name: 'Share' }).click();
      const dialog = page.getByRole('dialog', { name: 'Share usage' });
      await dialog.locator('img.sharePreview').waitFor();
      // The notice shows for a moment only: watched from before the click, so that decoding the
      // image below, slow on a loaded machine, cannot outlast it.
      const savedNotice = page.getByRole('status').filter({ hasText: 'Image saved' }).waitFor();
      await dialog.getByRole('button', { name: 'Save image' }).click();
      const [saved] = await waitForShellCall(page, 'save_share_image');
      assert.equal(saved.args.input.fileName, 'velmora-usage-speed.png');
      const png = Buffer.from(saved.args.input.pngBase64, 'base64');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [984, 778]);
      const seen = await inspect(page, saved.args.input.pngBase64, [
        [492, 770],
        [26, 423],
      ]);
      assert.deepEqual(seen.pixels[0], [255, 255, 255, 255], 'the frame is white');
      assert.deepEqual(seen.pixels[1].slice(0, 3), [255, 230, 125], 'the speed card background');
      // The three marks of the speed card's rows, each in its box beside its row (the card is
      // drawn 8 px in, 476 of its 468 px wide, at twice the size): dark strokes, no accent disc.
      const marks = await page.evaluate(async (data) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${data}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        const scale = (value) => Math.round((8 + (value * 476) / 468) * 2);
        return [
          [91, 20, 20],
          [144, 11, 14],
          [197, 11, 15],
        ].map(([y, width, height]) => {
          const [left, top] = [scale(260.5 - width / 2), scale(y + 16.5 - height / 2)];
          const pixels = context.getImageData(left, top, scale(260.5 + width / 2) - left, scale(y + 16.5 + height / 2) - top).data;
          let [dark, accent] = [0, 0];
          for (let at = 0; at < pixels.length; at += 4) {
            const [r, g, b] = [pixels[at], pixels[at + 1], pixels[at + 2]];
            if (r + g + b < 200) dark += 1;
            if (r > 220 && g > 150 && g < 210 && b < 100) accent += 1;
          }
          return { dark: dark > 0, accent };
        });
      }, saved.args.input.pngBase64);
      assert.deepEqual(marks, Array.from({ length: 3 }, () => ({ dark: true, accent: 0 })));
      await savedNotice;

      await dialog.getByRole('button', { name: 'Next share card' }).click();
      assert.equal(await dialog.getAttribute('data-card'), 'streak');
      const copiedNotice = page.getByRole('status').filter({ hasText: 'Copy successful' }).waitFor();
      await dialog.getByRole('button', { name: 'Copy image' }).click();
      await copiedNotice;
      const copied = await page.evaluate(async () => {
        const [item] = await navigator.clipboard.read();
        const blob = await item.getType('image/png');
        const bitmap = await createImageBitmap(blob);
        return [item.types, bitmap.width, bitmap.height];
      });
      assert.deepEqual(copied, [['image/png'], 984, 778]);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await page.close();
    });
  });

  describe('the launch pop-up', () => {
    // check_for_update waits for __finishCheck(); the pop-up comes from __popup.
    function popupHost() {
      window.__fakeShell.state.handlers.check_for_update = () => new Promise((resolve) => (window.__finishCheck = () => resolve({ configured: true, available: false, currentVersion: '1.1.0' })));
      window.__fakeShell.state.handlers.get_app_launch_popup = () => window.__popup ?? null;
    }

    it('waits for the first update check, counts the display, then lets the link open', async () => {
      const page = await harness.open('index.html', {
        initScript: fakeShell,
        initArg: signedIn({ mark_app_launch_popup_shown: true, list_history_page: { items: [], nextCursor: null } }),
        moreInit: [[popupHost], [(png) => (window.__popup = { token: 'tok-1', imageUrl: png, linkUrl: 'https://example.invalid/a', validUntil: null, campaignId: 'c1' }), PNG]],
      });
      await waitForShellCall(page, 'get_app_launch_popup');
      await page.waitForFunction(() => typeof window.__finishCheck === 'function');
      assert.equal(await page.locator('.launchPopup').count(), 0);
      await page.evaluate(() => window.__finishCheck());
      const popup = page.getByRole('dialog', { name: 'View activity' });
      await popup.waitFor();
      assert.deepEqual((await waitForShellCall(page, 'mark_app_launch_popup_shown')).map((call) => call.args), [{ token: 'tok-1' }]);
      const image = popup.getByRole('button', { name: 'View activity' });
      await page.waitForFunction(() => !document.querySelector('.launchPopupImage').disabled);
      await image.click();
      assert.deepEqual((await waitForShellCall(page, 'open_app_launch_popup_link')).map((call) => call.args), [{ token: 'tok-1' }]);
      await page.keyboard.press('Escape');
      await popup.waitFor({ state: 'detached' });
      await page.close();
    });

    it('never shows an expired item, closes one that expires, and closes an uncounted one', async () => {
      const cases = [
        [{ validUntil: Date.now() - 1000 }, true, 'expired'],
        [{ validUntil: Date.now() + 10 * 60_000 }, false, 'uncounted'],
      ];
      for (const [fields, counted, name] of cases) {
        const page = await harness.open('index.html', {
          initScript: fakeShell,
          initArg: signedIn({ mark_app_launch_popup_shown: counted, list_history_page: { items: [], nextCursor: null } }),
          moreInit: [[popupHost], [([png, extra]) => (window.__popup = { token: 't', imageUrl: png, linkUrl: 'https://example.invalid/', ...extra }), [PNG, fields]]],
        });
        await page.waitForFunction(() => typeof window.__finishCheck === 'function');
        await page.evaluate(() => window.__finishCheck());
        if (name === 'expired') {
          await new Promise((resolve) => setTimeout(resolve, 300));
          assert.equal(await page.locator('.launchPopup').count(), 0, name);
          assert.equal((await shellCalls(page, 'mark_app_launch_popup_shown')).length, 0, name);
        } else {
          await waitForShellCall(page, 'mark_app_launch_popup_shown');
          await page.locator('.launchPopup').waitFor({ state: 'detached' });
        }
        await page.close();
      }
      const page = await harness.open('index.html', {
        initScript: fakeShell,
        initArg: signedIn({ mark_app_launch_popup_shown: true, list_history_page: { items: [], nextCursor: null } }),
        moreInit: [[popupHost], [(png) => (window.__popup = { token: 'first', imageUrl: png, validUntil: null }), PNG]],
      });
      await page.waitForFunction(() => typeof window.__finishCheck === 'function');
      await page.evaluate(() => window.__finishCheck());
      await page.locator('[data-popup-token="first"]').waitFor();
      // A new service key fetches again; this item expires while it is shown.
      await page.evaluate(() => {
        window.__popup = { ...window.__popup, token: 'soon', validUntil: Date.now() + 3000 };
        window.__fakeShell.emit('settings:changed', { uiLanguage: 'en', testModeEnabled: true });
      });
      await page.locator('[data-popup-token="soon"]').waitFor();
      await page.locator('.launchPopup').waitFor({ state: 'detached', timeout: 10_000 });
      await page.close();
    });
  });

  describe('the frame', () => {
    it('draws the person mark level with the name, and the search marks at the size of the others', async () => {
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn({ list_history_page: { items: [], nextCursor: null } }) });
      await page.locator('.personalCenterCard .personIcon').waitFor();
      const middle = (box) => box.y + box.height / 2;
      const person = await page.locator('.personalCenterCard .personIcon svg').boundingBox();
      const name = await page.locator('.personalCenterCard .displayName').boundingBox();
      assert.ok(person !== null && Math.abs(middle(person) - middle(name)) <= 0.5, `the person mark at ${JSON.stringify(person)}, the name at ${JSON.stringify(name)}`);
      await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
      const search = await page.locator('.historySearch .toolbarIconButton svg').boundingBox();
      assert.ok(search !== null && search.width >= 12 && search.height >= 12, `the search mark: ${JSON.stringify(search)}`);
      await page.close();
    });

    it('shows a required permission with the status the state reads, not a guess', async () => {
      // Accessibility not yet asked for and not required: no guide at start.
      const state = { microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'prompt', required: false } };
      const page = await harness.open('index.html', {
        initScript: fakeShell,
        initArg: signedIn({ list_history_page: { items: [], nextCursor: null }, get_permission_state: state }),
        moreInit: [[syncPermissions]],
        ready: '.mainShell',
      });
      await waitForShellCall(page, 'get_permission_state');
      assert.equal(await page.locator('.permissionGuide').count(), 0);
      await emit(page, 'permissions:required', { kind: 'accessibility', reason: 'hotkey' });
      await waitForShellCall(page, 'get_permission_state', 2);
      const guide = page.locator('.permissionGuide[data-permission="accessibility"]');
      // Asked for but never refused: the guide asks for it rather than for an update.
      await guide.filter({ hasText: 'Accessibility permission is required' }).waitFor();
      // Refused later: the change says so.
      await emit(page, 'permissions:changed', { ...state, accessibility: { ...state.accessibility, status: 'denied' } });
      await guide.filter({ hasText: 'Accessibility permission needs updating' }).waitFor();
      await page.close();
    });

    it('asks for the restart after a permission change over the onboarding too', async () => {
      const page = await harness.open('index.html?onboarding=1', {
        initScript: fakeShell,
        initArg: signedIn({ restart_app: null }),
        ready: '.firstRunOnboarding',
      });
      await page.waitForFunction(() => window.__fakeShell.calls.some((call) => call.command === 'main_renderer_ready'));
      await emit(page, 'permissions:restart-required', null);
      const dialog = page.getByRole('dialog', { name: 'Restart after enabling Accessibility' });
      await dialog.waitFor();
      assert.equal(await page.locator('.firstRunOnboarding').count(), 1, 'the onboarding stays under the dialog');
      await dialog.getByRole('button', { name: 'Later' }).click();
      await dialog.waitFor({ state: 'detached' });
      await emit(page, 'permissions:restart-required', null);
      await dialog.getByRole('button', { name: 'Restart now' }).click();
      await waitForShellCall(page, 'restart_app');
      await page.close();
    });

    it('slides a display name wider than the card through its overflow, resting at each end of a sweep', async () => {
      const long = { ...LOGIN, nickname: 'A display name far wider than the card' };
      const page = await harness.open('index.html', { initScript: fakeShell, initArg: signedIn({ get_login_state: long, restore_account_session: { login: long, sessionStatus: 'verified' } }) });
      const box = page.locator('.identityButton .displayName[data-overflow]');
      await box.waitFor();
      await page.locator('.identityButton').focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      // Where the name stands at a point of the first sweep, read with the sweep held there.
      const at = (share) =>
        box.evaluate((element, part) => {
          const text = element.querySelector('.slidingText');
          const [sweep] = text.getAnimations();
          const seconds = parseFloat(element.style.getPropertyValue('--usage-nickname-duration'));
          sweep.pause();
          sweep.currentTime = 400 + seconds * 1000 * part;
          return { x: new DOMMatrix(getComputedStyle(text).transform).m41, distance: parseFloat(element.style.getPropertyValue('--usage-nickname-distance')), overflow: Number(element.dataset.overflow) };
        }, share);
      const start = await at(0.1);
      assert.ok(start.overflow > 0 && start.distance === -start.overflow, JSON.stringify(start));
      assert.equal(start.x, 0);
      const middle = await at(0.5);
      assert.ok(middle.x < 0 && middle.x > middle.distance, JSON.stringify(middle));
      assert.equal((await at(0.9)).x, start.distance);
      await page.close();
    });

    it('restarts the timer of a repeated warning and shows the week count', async () => {
      const page = await harness.context.newPage();
      await page.clock.install();
      await page.addInitScript(fakeShell, signedIn());
      await page.addInitScript(historyFixture, { count: 3 });
      await page.goto(`${harness.origin}/index.html`);
      await page.locator('.weekValue[data-count="1234"]').waitFor();
      await emit(page, 'app:notice', 'Disk is full');
      await page.locator('.appNotice').waitFor();
      const id = await page.locator('.appNotice').getAttribute('data-notice-id');
      await page.clock.runFor(2_000);
      await emit(page, 'app:notice', 'Disk is full');
      await page.clock.runFor(2_000);
      assert.equal(await page.locator('.appNotice').getAttribute('data-notice-id'), id);
      await page.clock.runFor(1_100);
      await page.locator('.appNotice').waitFor({ state: 'detached' });
      await page.close();
    });

    it('writes a migrated target language back once, and adopts the stored settings when that write fails', async () => {
      for (const [stored, fails] of [['Japanese', true], ['Korean', false], ['ja', false]]) {
        const page = await harness.open('index.html', {
          initScript: fakeShell,
          initArg: signedIn({ list_history_page: { items: [], nextCursor: null } }),
          moreInit: [
            [
              ([target, refuse]) => {
                window.__stored = { uiLanguage: 'en', theme: 'light', targetLanguage: target };
                const handlers = window.__fakeShell.state.handlers;
                handlers.get_settings = () => window.__stored;
                handlers.set_settings = ({ settings }) => {
                  // Refused, and meanwhile the host's settings moved on (to Chinese).
                  if (refuse) {
                    window.__stored = { ...window.__stored, uiLanguage: 'zh' };
                    throw new Error('disk full');
                  }
                  window.__stored = settings;
                  return settings;
                };
              },
              [stored, fails],
            ],
          ],
        });
        await page.locator('.sidebar, nav').first().waitFor();
        if (stored === 'ja') {
          await page.waitForTimeout(300);
          assert.equal((await calls(page, 'set_settings')).length, 0);
        } else {
          const [write] = await waitForShellCall(page, 'set_settings');
          assert.equal(write.args.settings.targetLanguage, stored === 'Japanese' ? 'ja' : 'ko');
          // After the failed write the window shows what the host holds, not its own guess.
          const navigation = page.getByRole('navigation', { name: fails ? '主导航' : 'Primary navigation' });
          await navigation.getByRole('button', { name: fails ? '词典' : 'Dictionary' }).waitFor();
        }
        await page.close();
      }
    });

    it('opens on the page the query names, and on home for any other name', async () => {
      for (const [query, shown] of [['page=history', 'history'], ['page=account', 'account'], ['page=vocabulary', 'vocabulary'], ['page=settings', 'home'], ['', 'home']]) {
        const page = await harness.open(`index.html?${query}`, {
          initScript: fakeShell,
          initArg: signedIn({ list_history_page: { items: [], nextCursor: null } }),
          ready: '.mainShell',
        });
        assert.equal(await page.locator('.mainShell').getAttribute('data-page'), shown, query);
        const current = page.getByRole('navigation', { name: 'Primary navigation' }).locator('[aria-current="page"]');
        assert.equal(await current.textContent(), { home: 'Home', history: 'History', account: 'Usage', vocabulary: 'Dictionary' }[shown], query);
        await page.close();
      }
    });

    it('sends "permission_state" each time a status or the sum of the required ones changes, from where the user is', async () => {
      const page = await harness.open('index.html', {
        initScript: fakeShell,
        initArg: signedIn({ list_history_page: { items: [], nextCursor: null } }),
        moreInit: [[syncPermissions]],
        ready: '.mainShell',
      });
      const sent = async (count) => {
        await page.waitForFunction((n) => window.__fakeShell.calls.filter((call) => call.command === 'send_telemetry_event' && call.args.event.name === 'permission_state').length >= n, count);
        return (await usageEvents(page, 'permission_state')).map(({ params }) => [params.entry, params.microphone_status, params.accessibility_status, params.all_required_granted]);
      };
      const state = (microphone, accessibility, accessibilityRequired = false) => ({
        microphone: { kind: 'microphone', status: microphone, required: true },
        accessibility: { kind: 'accessibility', status: accessibility, required: accessibilityRequired },
      });
      assert.deepEqual(await sent(1), [['app', 'granted', 'granted', true]]);
      // The same statuses again send nothing; each change of one sends one.
      await emit(page, 'permissions:changed', state('granted', 'granted'));
      await emit(page, 'permissions:changed', state('denied', 'granted'));
      await emit(page, 'permissions:changed', state('denied', 'denied'));
      // Accessibility is not required here: granting the microphone grants all that is.
      await emit(page, 'permissions:changed', state('granted', 'denied'));
      // Only the sum changes when accessibility becomes required.
      await emit(page, 'permissions:changed', state('granted', 'denied', true));
      assert.deepEqual(await sent(5), [
        ['app', 'granted', 'granted', true],
        ['app', 'denied', 'granted', false],
        ['app', 'denied', 'denied', false],
        ['app', 'granted', 'denied', true],
        ['app', 'granted', 'denied', false],
      ]);
      await page.close();

      // The start-up read answers only after the host has reported a change: its older state
      // must not replace the change.
      const holdStartRead = () => {
        const held = [];
        window.__fakeShell.state.handlers.get_permission_state = () => new Promise((resolve) => held.push(resolve));
        window.__answerStartRead = () => {
          delete window.__fakeShell.state.handlers.get_permission_state;
          for (const resolve of held) resolve({ microphone: { kind: 'microphone', status: 'granted', required: true }, accessibility: { kind: 'accessibility', status: 'granted', required: false } });
        };
      };
      const onboarding = await harness.open('index.html?onboarding=1', { initScript: fakeShell, initArg: signedIn(), moreInit: [[syncPermissions], [holdStartRead]], ready: '.firstRunOnboarding' });
      const sentHere = async (count) => {
        await onboarding.waitForFunction((n) => window.__fakeShell.calls.filter((call) => call.command === 'send_telemetry_event' && call.args.event.name === 'permission_state').length >= n, count);
        return (await usageEvents(onboarding, 'permission_state')).map(({ params }) => [params.entry, params.microphone_status, params.accessibility_status]);
      };
      await waitForShellCall(onboarding, 'get_permission_state');
      await emit(onboarding, 'permissions:changed', state('denied', 'granted'));
      assert.deepEqual(await sentHere(1), [['onboarding', 'denied', 'granted']]);
      await onboarding.evaluate(() => window.__answerStartRead());
      await waitForShellCall(onboarding, 'sync_permission_state');
      await emit(onboarding, 'permissions:changed', state('denied', 'denied'));
      assert.deepEqual(await sentHere(2), [
        ['onboarding', 'denied', 'granted'],
        ['onboarding', 'denied', 'denied'],
      ]);
      await onboarding.close();
    });

    it('sends no page views while the onboarding shows, one for the home page after it, and names where each permission request came from', async () => {
      const state = (microphone, accessibility, accessibilityRequired = false) => ({
        microphone: { kind: 'microphone', status: microphone, required: true },
        accessibility: { kind: 'accessibility', status: accessibility, required: accessibilityRequired },
      });
      const page = await harness.open('index.html?onboarding=1&platform=linux', {
        initScript: fakeShell,
        initArg: signedIn({
          list_history_page: { items: [], nextCursor: null },
          get_permission_state: state('prompt', 'granted'),
          request_permission: state('granted', 'granted'),
        }),
        moreInit: [[syncPermissions]],
        ready: '.firstRunOnboarding[data-step="permissions"]',
      });
      const requests = async (count) => {
        await page.waitForFunction(
          (n) => window.__fakeShell.calls.filter((call) => call.command === 'send_telemetry_event' && call.args.event.name === 'permission_request').length >= n,
          count,
        );
        return (await usageEvents(page, 'permission_request')).map(({ params }) => [params.entry, params.permission, params.result]);
      };
      const pageViews = async () =>
        (await calls(page, 'send_telemetry_event')).map((call) => call.args.event).filter((event) => event.kind === 'page_view').map((event) => [event.name, event.params.tab ?? event.params.entry]);

      await page.locator('.onboardingPermissionRow[data-permission="microphone"] button').click();
      assert.deepEqual(await requests(2), [
        ['onboarding', 'microphone', 'requested'],
        ['onboarding', 'microphone', 'granted'],
      ]);
      assert.deepEqual(await pageViews(), [], 'no page view while the onboarding shows');

      await page.locator('.onboardingFooter .primaryButton').click();
      await page.getByRole('button', { name: '跳过教程' }).click();
      await page.locator('.mainShell[data-page="home"]').waitFor();
      await page.waitForFunction(() => window.__fakeShell.calls.some((call) => call.command === 'send_telemetry_event' && call.args.event.name === 'tab_view'));
      assert.deepEqual(await pageViews(), [
        ['home', 'sidebar'],
        ['tab_view', 'home'],
      ]);

      // The home page's guide asks from the app.
      await emit(page, 'permissions:changed', state('granted', 'denied', true));
      await page.getByRole('button', { name: 'Enable Accessibility permission' }).click();
      assert.deepEqual((await requests(4)).slice(2), [
        ['app', 'accessibility', 'requested'],
        ['app', 'accessibility', 'granted'],
      ]);
      await page.close();
    });

    it('draws the host\'s held shortcut in a replay over any page, lets go of it on release, reset, blur and hiding, and completes without a mode choice', async () => {
      const page = await harness.open('index.html?page=history&platform=linux', {
        initScript: fakeShell,
        initArg: signedIn({ get_settings: { uiLanguage: 'en', theme: 'light', polishHotkey: 'LeftControl+M' }, list_history_page: { items: [], nextCursor: null } }),
        moreInit: [[syncPermissions]],
        ready: '.mainShell[data-page="history"]',
      });
      // The settings window's "View again", from another page of the origin.
      await page.evaluate(() => new BroadcastChannel('velmora-onboarding-replay-v1').postMessage({ type: 'replay' }));
      await page.locator('.onboardingFooter .primaryButton').click();
      await page.locator('.onboardingKeyGuide[data-player="ready"]').waitFor();
      // The guide's keys blink by themselves until the first press: the hold is read off the guide.
      const held = page.locator('.onboardingShortcutGuide[data-pressed="true"]');
      const press = async () => {
        await emit(page, 'hotkeys:pressed', 'dictate');
        await held.waitFor();
      };
      await press();
      // Live now, the keys stay down while the shortcut is held.
      await page.locator('.onboardingKeyGuide.pressed').waitFor();
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.onboardingKeyGuide.pressed').count(), 1);
      const letGo = [
        ['released', () => emit(page, 'hotkeys:released', 'dictate')],
        ['reset', () => emit(page, 'hotkeys:reset', 'watchdog-timeout')],
        ['blur', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
        [
          'hidden, then shown again',
          () =>
            page.evaluate(() => {
              for (const state of ['hidden', 'visible']) {
                Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
                document.dispatchEvent(new Event('visibilitychange'));
              }
            }),
        ],
      ];
      for (const [what, end] of letGo) {
        await press();
        await end();
        await held.waitFor({ state: 'detached', timeout: 5_000 }).catch(() => assert.fail(`still held after ${what}`));
      }
      // The other mode's release leaves the held one alone.
      await press();
      await emit(page, 'hotkeys:released', 'translate');
      await page.waitForTimeout(100);
      assert.equal(await held.count(), 1);

      await page.getByRole('button', { name: '跳过教程' }).click();
      await page.locator('.mainShell').waitFor();
      assert.deepEqual((await shellCalls(page, 'set_active_mode')).at(-1).args, { mode: 'dictate' });
      assert.deepEqual(
        (await usageEvents(page, 'voice_mode_select')).map(({ params }) => [params.entry, params.mode]),
        [['onboarding', 'dictate']],
        'only entering the shortcut step chose a mode',
      );
      await page.close();
    });

    it('shows no notice over the onboarding, only its own toast of a target language it could not save', async () => {
      const page = await harness.open('index.html?onboarding=1', {
        initScript: fakeShell,
        initArg: {
          ...signedIn({
            get_settings: { uiLanguage: 'en', theme: 'light', targetLanguage: 'en' },
            list_audio_input_devices: [{ id: 'mic-1', name: 'Desk mic', isDefault: true }],
            get_target_languages: { code: 0, msg: 'ok', data: { value: [{ code: 'en', label: '英语' }, { code: 'ja', label: '日语', nativeLabel: '日本語' }] } },
            get_realtime_ticket_signing_context: { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' },
          }),
          failures: { set_settings: 'disk full' },
        },
        moreInit: [[nativeCaptureControl]],
        ready: '.firstRunOnboarding[data-step="permissions"]',
      });
      // The host's notice goes to the frame's notices, which show nothing over the onboarding.
      await page.waitForFunction(() => window.__fakeShell.calls.some((call) => call.command === 'main_renderer_ready'));
      await emit(page, 'app:notice', 'Disk is full');
      await page.waitForTimeout(200);
      assert.equal(await page.locator('.noticeRegion, .lightNoticeRegion, .appNotice').count(), 0);
      await takeOneSecond(page);
      await chooseJapanese(page);
      const toast = page.locator('.onboardingToast[role="alert"]');
      await toast.waitFor();
      assert.equal(await toast.locator('.noticeText').textContent(), 'Could not save the target language. Try again.');
      assert.equal(await page.locator('.noticeRegion, .lightNoticeRegion').count(), 0);
      assert.equal(await page.locator('.appNotice').count(), 1);
      await page.close();
    });

    it('saves the onboarding\'s microphone and target language one after the other, each over the latest settings', async () => {
      const page = await harness.open('index.html?onboarding=1', {
        initScript: fakeShell,
        initArg: signedIn({
          list_audio_input_devices: [
            { id: 'mic-1', name: 'Desk mic', isDefault: true },
            { id: 'mic-2', name: 'Headset', isDefault: false },
          ],
          get_target_languages: { code: 0, msg: 'ok', data: { value: [{ code: 'en', label: '英语' }, { code: 'ja', label: '日语', nativeLabel: '日本語' }] } },
          // The target languages are a signed request.
          get_realtime_ticket_signing_context: { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' },
        }),
        moreInit: [
          [nativeCaptureControl],
          [
            () => {
              // The host keeps one settings object; while __hold is set its writes wait for __release().
              window.__stored = { uiLanguage: 'en', theme: 'light', targetLanguage: 'en', microphoneDeviceId: 'auto' };
              window.__held = [];
              window.__release = () => window.__held.splice(0).forEach((release) => release());
              const handlers = window.__fakeShell.state.handlers;
              handlers.get_settings = () => window.__stored;
              handlers.set_settings = ({ settings }) => {
                const store = () => {
                  window.__stored = settings;
                  return settings;
                };
                return window.__hold ? new Promise((resolve) => window.__held.push(() => resolve(store()))) : store();
              };
            },
          ],
        ],
        ready: '.firstRunOnboarding[data-step="permissions"]',
      });
      // Another window changed the theme; every later write keeps it.
      await page.evaluate(() => {
        window.__stored = { ...window.__stored, theme: 'dark' };
        window.__fakeShell.emit('settings:changed', window.__stored);
      });
      await takeOneSecond(page);

      // The microphone's write is still on its way when the target language is chosen.
      await page.evaluate(() => (window.__hold = true));
      await page.getByLabel('输入源').selectOption('mic-2');
      await waitForShellCall(page, 'set_settings');
      await chooseJapanese(page);
      // The chosen language shows at once, and its write waits for the microphone's answer.
      await page.getByRole('button', { name: '选择翻译目标语言' }).filter({ hasText: '日语' }).waitFor();
      await page.waitForTimeout(300);
      assert.equal((await calls(page, 'set_settings')).length, 1);
      await page.evaluate(() => {
        window.__hold = false;
        window.__release();
      });
      const writes = (await waitForShellCall(page, 'set_settings', 2)).map((call) => call.args.settings);
      assert.deepEqual(
        writes.map(({ theme, microphoneDeviceId, targetLanguage }) => [theme, microphoneDeviceId, targetLanguage]),
        [
          ['dark', 'mic-2', 'en'],
          ['dark', 'mic-2', 'ja'],
        ],
      );
      await page.close();
    });

    it('fetches the sidebar activity on every full minute, hides an expired or broken one, and opens its link', async () => {
      const page = await harness.context.newPage();
      await page.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
      await page.addInitScript(fakeShell, signedIn({ list_history_page: { items: [], nextCursor: null } }));
      await page.addInitScript((png) => {
        window.__activity = { imageUrl: png, linkUrl: 'https://example.invalid/a', validUntil: null };
        window.__fakeShell.state.handlers.get_homepage_activity = () => window.__activity;
        window.__imageErrors = 0;
        document.addEventListener('error', (event) => event.target instanceof HTMLImageElement && (window.__imageErrors += 1), true);
      }, PNG);
      await page.goto(`${harness.origin}/index.html`);
      const banner = page.locator('.activityBanner');
      await banner.waitFor();
      await page.waitForFunction(() => !document.querySelector('.activityBanner').disabled);
      await banner.click();
      assert.deepEqual((await waitForShellCall(page, 'open_homepage_activity_link')).map((call) => call.args), [{ url: 'https://example.invalid/a' }]);
      const fetched = (await calls(page, 'get_homepage_activity')).length;
      // The next fetch waits for the full minute, not 60 s from the last one. The page's clock
      // stops 3 s short of that minute (the next one when this is already too close), so what
      // follows is exact however long a busy machine takes between the steps.
      const now = await page.evaluate(() => Date.now());
      let pause = Math.floor(now / 60_000) * 60_000 + 57_000;
      if (pause - now < 1_000) pause += 60_000;
      await page.clock.pauseAt(pause);
      assert.equal((await calls(page, 'get_homepage_activity')).length, fetched);
      await page.evaluate(() => (window.__activity = { ...window.__activity, validUntil: Date.now() + 8_000 }));
      await page.clock.runFor(4_000);
      await waitForShellCall(page, 'get_homepage_activity', fetched + 1);
      assert.equal(await banner.count(), 1);
      // Expired by the next full minute: dropped before the fetch, and the answer is expired too.
      await page.clock.runFor(60_000);
      await waitForShellCall(page, 'get_homepage_activity', fetched + 2);
      await banner.waitFor({ state: 'detached' });
      await page.clock.resume();
      // An image that does not load hides the banner until the address changes.
      await page.evaluate(() => (window.__activity = { imageUrl: 'http://127.0.0.1:9/missing.png', linkUrl: 'https://example.invalid/b', validUntil: null }));
      await emit(page, 'settings:changed', { uiLanguage: 'en', theme: 'light' });
      await waitForShellCall(page, 'get_homepage_activity', fetched + 3);
      await page.waitForFunction(() => window.__imageErrors > 0);
      await page.waitForFunction(() => document.querySelector('.activityBanner') === null);
      await page.evaluate((png) => (window.__activity = { ...window.__activity, imageUrl: png }), PNG);
      await emit(page, 'settings:changed', { uiLanguage: 'en', theme: 'light' });
      await banner.waitFor();
      await page.close();
    });
  });
});
