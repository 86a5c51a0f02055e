// The dictionary page on a build that can sign service commands, with the fake shell standing in
// for the hot-word service: add, edit, batch delete, import by chooser and by drop, the files
// it refuses, an incomplete add answer, and an account change while a list request runs.
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { buildUiCopy, fakeShell, shellCalls, startHarness, waitForShellCall } from './harness.mjs';

const LOGIN = { loggedIn: true, userId: 'u1', loggedInAt: '2026-03-01T08:00:00Z' };

// The hot-word service: words in memory; __hold names a command whose answers wait for __release().
function hotWordService({ count }) {
  const words = Array.from({ length: count }, (_, index) => ({ hotWordId: `w${index}`, word: `word${index}`, addSource: index % 2 ? 'AUTO' : 'MANUAL' }));
  let next = count;
  window.__words = words;
  window.__held = [];
  window.__release = () => window.__held.splice(0).forEach((release) => release());
  const gate = (command, value) => (window.__hold === command ? new Promise((resolve) => window.__held.push(() => resolve(value()))) : value());
  const handlers = window.__fakeShell.state.handlers;
  handlers.list_hot_words = ({ page, limit, keyword }) =>
    gate('list_hot_words', () => words.filter((item) => !keyword || item.word.includes(keyword)).slice(page * limit, page * limit + limit));
  handlers.create_hot_words = ({ items }) => {
    const created = items.map((item) => ({ hotWordId: `w${next++}`, word: item.word, addSource: 'MANUAL' }));
    if (window.__shortAnswer) return created.slice(1);
    words.unshift(...created);
    return created;
  };
  handlers.update_hot_word = ({ hotWordId, word }) => {
    const found = words.find((item) => item.hotWordId === hotWordId);
    found.word = word;
    return found;
  };
  handlers.batch_delete_hot_words = ({ hotWordIds }) => {
    // The service deletes all but the first id asked for.
    const deleted = hotWordIds.slice(1);
    for (const id of deleted) words.splice(words.findIndex((item) => item.hotWordId === id), 1);
    return { deleted: true, deletedCount: deleted.length, hotWordIds: deleted };
  };
  handlers.import_hot_words = ({ fileName, bytes }) => {
    window.__imported = { fileName, bytes };
    return { totalLines: 3, createdCount: 1, duplicateCount: 1, failedCount: 1, failures: [{ line: 3, word: 'bad,word', code: 'X', message: 'raw service text' }] };
  };
}

const shell = {
  label: 'main',
  answers: {
    get_settings: { uiLanguage: 'en' },
    // A returning user: a first install would be shown the onboarding instead of the home page.
    has_local_history: true,
    is_legacy_installation: false,
    get_login_state: LOGIN,
    restore_account_session: { login: LOGIN, sessionStatus: 'verified' },
    list_history_page: { items: [], nextCursor: null },
    get_realtime_ticket_signing_context: { product: 'velmora', appVersion: '1.1.0', client: 'pc', vmuuid: 'c8a1d6e4-0a7b-4b8e-9a51-2f1e7d3c6b90' },
  },
};

describe('the dictionary page', () => {
  let harness;
  let outDir;
  let files;
  before(async () => {
    files = await mkdtemp(path.join(tmpdir(), 'velmora-ui-words-'));
    outDir = await buildUiCopy({ VITE_NIMBRA_SERVER_SECRET_KEY: 'Zy9xWv8uTs7rQp6oNm5lKj4iHg3fEd2c' });
    harness = await startHarness(outDir);
  });
  after(async () => {
    await harness?.close();
    if (outDir) await rm(outDir, { recursive: true, force: true });
    if (files) await rm(files, { recursive: true, force: true });
    assert.deepEqual(harness?.pageErrors ?? [], []);
  });

  const openDictionary = async (count = 5) => {
    const page = await harness.open('index.html', { initScript: fakeShell, initArg: shell, moreInit: [[hotWordService, { count }]] });
    await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Dictionary' }).click();
    if (count > 0) await page.locator('[data-hot-word-id="w0"]').waitFor();
    return page;
  };
  const file = async (name, bytes) => {
    const at = path.join(files, name);
    await writeFile(at, bytes);
    return at;
  };

  it('adds words split on spaces, refuses duplicates first, and fails a short answer', async () => {
    const page = await openDictionary();
    await page.getByRole('button', { name: /Add word/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Add new words' });
    const field = dialog.getByRole('textbox', { name: 'Hot word' });
    await field.fill('Velmora  velmora');
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Remove duplicate words before adding.' }).waitFor();
    assert.equal((await shellCalls(page, 'create_hot_words')).length, 0);
    await page.evaluate(() => (window.__shortAnswer = true));
    await field.fill('Orvane   Velmora');
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await page.locator('.appNotice', { hasText: 'The entry could not be saved. Try again later.' }).waitFor();
    assert.equal(await dialog.count(), 1);
    await page.evaluate(() => (window.__shortAnswer = false));
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await dialog.waitFor({ state: 'detached' });
    const [, second] = await shellCalls(page, 'create_hot_words');
    assert.deepEqual(second.args.items, [
      { word: 'Orvane', addSource: 'MANUAL' },
      { word: 'Velmora', addSource: 'MANUAL' },
    ]);
    await page.locator('.vocabularyRow', { hasText: 'Orvane' }).waitFor();
    await page.close();
  });

  it('renames an entry and removes only the ids a batch delete reports', async () => {
    const page = await openDictionary();
    await page.getByRole('button', { name: 'Edit word2' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit entry' });
    await edit.getByRole('textbox', { name: 'Hot word' }).fill('renamed');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    assert.deepEqual((await shellCalls(page, 'update_hot_word')).map((call) => [call.args.hotWordId, call.args.word]), [['w2', 'renamed']]);
    assert.equal(await page.locator('.vocabularyRow').first().getAttribute('data-hot-word-id'), 'w2');

    await page.getByRole('checkbox', { name: 'Select word0' }).check();
    await page.getByRole('checkbox', { name: 'Select word1' }).check();
    await page.getByRole('button', { name: 'Delete selected' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete hot words' });
    assert.match(await confirm.textContent(), /Delete the 2 selected hot words\?/);
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await confirm.waitFor({ state: 'detached' });
    await page.locator('[data-hot-word-id="w1"]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('[data-hot-word-id="w0"]').count(), 1);
    // Batch mode stays, with the entry the service kept still selected; Escape ends it.
    assert.equal(await page.getByRole('checkbox', { name: 'Select word0' }).isChecked(), true);
    assert.equal(await page.getByRole('button', { name: 'Exit batch mode' }).count(), 1);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Exit batch mode' }).waitFor({ state: 'detached' });
    await page.close();
  });

  it('imports a TXT file by the chooser and by a drop, keeping the byte order mark, and refuses bad files', async () => {
    const page = await openDictionary();
    await page.getByRole('button', { name: /Add word/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Add new words' });
    const chooser = dialog.locator('input[type="file"]');
    const refuse = async (name, bytes, text) => {
      await chooser.setInputFiles(await file(name, bytes));
      await dialog.locator('.fileError', { hasText: text }).waitFor();
    };
    await refuse('words.csv', 'a', 'Choose a TXT dictionary file.');
    await refuse('empty.txt', Buffer.alloc(0), 'The dictionary file is empty.');
    await refuse('huge.txt', Buffer.alloc(1_048_577, 0x61), 'The dictionary file must not exceed 1 MB.');
    // "热词" in GB18030: passes the choice, refused when read.
    await chooser.setInputFiles(await file('legacy.txt', Buffer.from([0xc8, 0xc8, 0xb4, 0xca, 0x0a])));
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await dialog.locator('.fileError', { hasText: 'The dictionary file must use UTF-8 encoding.' }).waitFor();
    assert.equal((await shellCalls(page, 'import_hot_words')).length, 0);

    const withMark = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('热词\nVelmora\nbad,word\n')]);
    await chooser.setInputFiles(await file('WORDS.TXT', withMark));
    await dialog.locator('.fileName', { hasText: 'WORDS.TXT' }).waitFor();
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await dialog.getByText('Import complete').waitFor();
    const imported = await page.evaluate(() => window.__imported);
    assert.equal(imported.fileName, 'WORDS.TXT');
    assert.deepEqual(imported.bytes, [...withMark]);
    assert.match(await dialog.textContent(), /Line 3 bad,word The entry format is not supported\. Check it and try again\./);
    assert.doesNotMatch(await dialog.textContent(), /raw service text/);

    await dialog.getByRole('button', { name: 'Add more' }).click();
    // A drop of a file on the drop zone is taken like a chosen one.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['dropped\n'], 'dropped.txt', { type: 'text/plain' }));
      document.querySelector('[data-drop-zone]').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
    });
    await dialog.locator('.fileName', { hasText: 'dropped.txt' }).waitFor();
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await page.waitForFunction(() => window.__imported.fileName === 'dropped.txt');
    assert.deepEqual(await page.evaluate(() => window.__imported.bytes), [...Buffer.from('dropped\n')]);
    await page.close();
  });

  it('moves through the more menu by keys, traps Tab in the dialog and gives focus back when it closes', async () => {
    const page = await openDictionary();
    const more = page.getByRole('button', { name: 'More dictionary actions' });
    await more.click();
    const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedText(), 'Import TXT');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedText(), 'Batch delete');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedText(), 'Import TXT');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedText(), 'Batch delete');
    await page.keyboard.press('Home');
    assert.equal(await focusedText(), 'Import TXT');
    await page.keyboard.press('End');
    assert.equal(await focusedText(), 'Batch delete');
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'More dictionary actions');
    // A press elsewhere closes it too.
    await more.click();
    await page.getByRole('menu').waitFor();
    await page.getByRole('heading', { name: 'Dictionary' }).click();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    // Batch delete from the menu focuses the select-all box.
    await more.click();
    await page.getByRole('menuitem', { name: 'Batch delete' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Select visible');
    await page.keyboard.press('Escape');
    await page.getByRole('checkbox', { name: 'Select visible' }).waitFor({ state: 'detached' });

    const add = page.getByRole('button', { name: /Add word/ });
    await add.click();
    const dialog = page.getByRole('dialog', { name: 'Add new words' });
    const inDialog = () => page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Hot word');
    // Nothing typed: the submit button is disabled and is skipped; the field, the close button, the field again.
    const seen = [];
    for (let step = 0; step < 3; step += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await inDialog(), true);
      seen.push(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')));
    }
    assert.deepEqual(seen, ['Close', 'Hot word', 'Close']);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Hot word');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
    // Once typed into, the submit button joins the cycle, last before the wrap.
    await dialog.getByRole('textbox', { name: 'Hot word' }).focus();
    await page.keyboard.type('word');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Add words');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ''), /Add word/);
    await page.close();
  });

  it('leaves batch mode by its cancel button with the focus back where batch mode began', async () => {
    const page = await openDictionary();
    const label = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);
    await page.getByRole('button', { name: 'More dictionary actions' }).click();
    await page.getByRole('menuitem', { name: 'Batch delete' }).click();
    assert.equal(await label(), 'Select visible');
    await page.getByRole('button', { name: 'Exit batch mode' }).click();
    await page.getByRole('checkbox', { name: 'Select visible' }).waitFor({ state: 'detached' });
    assert.equal(await label(), 'More dictionary actions');
    // Begun from a row's box: back to that box.
    await page.getByRole('checkbox', { name: 'Select word2' }).click();
    await page.locator('.selectionCount', { hasText: '1 selected' }).waitFor();
    await page.getByRole('button', { name: 'Exit batch mode' }).click();
    await page.locator('.selectionCount').waitFor({ state: 'detached' });
    assert.equal(await label(), 'Select word2');
    await page.close();
  });

  it('turns a row\'s star-shaped box into a circle in 220 ms while hovered or in batch mode, at once with reduced motion', async () => {
    const page = await openDictionary();
    // How round the outline is drawn once its change has ended: the spread of its points'
    // distances from the middle (0 for a circle).
    const spread = (id) =>
      page.locator(`[data-hot-word-id="${id}"] .wordCheckShape`).evaluate((shape) => {
        for (const animation of shape.getAnimations()) animation.finish();
        const style = getComputedStyle(shape);
        const numbers = [...style.d.matchAll(/-?[\d.]+/g)].map(Number);
        const radii = [];
        for (let at = 0; at + 1 < numbers.length; at += 2) radii.push(Math.hypot(numbers[at] - 10, numbers[at + 1] - 10));
        return { spread: Math.max(...radii) - Math.min(...radii), points: radii.length, duration: style.transitionDuration.split(',')[0], easing: style.transitionTimingFunction.split(/,(?![^(]*\))/)[0].trim() };
      });
    const star = await spread('w0');
    assert.ok(star.points >= 32 && star.spread > 1, JSON.stringify(star));
    assert.deepEqual([star.duration, star.easing], ['0.22s', 'cubic-bezier(0.25, 1, 0.5, 1)']);
    await page.locator('[data-hot-word-id="w0"]').hover();
    assert.ok((await spread('w0')).spread < 0.05, 'hovered, the box is a circle');
    assert.ok((await spread('w1')).spread > 1, 'the other rows keep their star');
    await page.getByRole('heading', { name: 'Dictionary' }).hover();
    assert.ok((await spread('w0')).spread > 1, 'and back to a star');
    await page.getByRole('checkbox', { name: 'Select word1' }).click();
    await page.getByRole('heading', { name: 'Dictionary' }).hover();
    for (const id of ['w0', 'w1', 'w4']) assert.ok((await spread(id)).spread < 0.05, `${id} in batch mode`);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // The window's own rule for reduced motion leaves transitions a hundredth of a millisecond.
    assert.ok(parseFloat((await spread('w0')).duration) < 0.001);
    await page.close();
  });

  it('gives the list back where it was scrolled after switching pages, once its entries are listed again', async () => {
    const page = await openDictionary(100);
    // Rows one line high each, not each the list's height.
    assert.deepEqual(await page.locator('[data-hot-word-id="w1"]').evaluate((row) => [row.offsetHeight, Math.round(row.getBoundingClientRect().top - row.previousElementSibling.getBoundingClientRect().top)]), [44, 44]);
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const list = document.querySelector('.vocabularyList');
          list.addEventListener('scroll', () => requestAnimationFrame(resolve), { once: true });
          list.scrollTop = 1200;
        }),
    );
    const nav = page.getByRole('navigation', { name: 'Primary navigation' });
    await nav.getByRole('button', { name: 'Home' }).click();
    await page.locator('.homePage[data-page="home"]').waitFor();
    const reads = (await shellCalls(page, 'list_hot_words')).length;
    await nav.getByRole('button', { name: 'Dictionary' }).click();
    await waitForShellCall(page, 'list_hot_words', reads + 1);
    await page.locator('[data-hot-word-id="w99"]').waitFor({ state: 'attached' });
    await page.waitForFunction(() => document.querySelector('.vocabularyList').scrollTop === 1200);
    await page.close();
  });

  it('shows placeholder rows and the searching status only for a load that lasts, and slides long names', async () => {
    const page = await openDictionary();
    await page.evaluate(() => (window.__hold = 'list_hot_words'));
    await page.getByRole('button', { name: 'Search dictionary' }).click();
    await page.getByRole('searchbox', { name: 'Search dictionary' }).fill('word1');
    await waitForShellCall(page, 'list_hot_words', 2);
    // Entries listed and a search text: no placeholders follow them, but the status shows.
    await page.getByRole('status').filter({ hasText: 'Searching…' }).waitFor();
    assert.equal(await page.locator('[data-placeholder]').count(), 0);
    await page.evaluate(() => window.__release());
    await page.getByRole('status').filter({ hasText: 'Searching…' }).waitFor({ state: 'detached' });
    await page.locator('[data-hot-word-id="w0"]').waitFor({ state: 'detached' });

    // Cleared: a load with entries listed and no search text has two placeholders after them.
    await page.getByRole('button', { name: 'Clear search' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search dictionary');
    await waitForShellCall(page, 'list_hot_words', 3);
    await page.locator('[data-placeholder]').nth(1).waitFor();
    assert.equal(await page.locator('[data-placeholder]').count(), 2);
    // A name far wider than its cell: the longer its overflow, the slower it slides, within bounds.
    await page.evaluate(() => {
      window.__words.unshift({ hotWordId: 'long', word: 'Velmora'.repeat(60), addSource: 'MANUAL' });
      window.__release();
    });
    await page.locator('[data-hot-word-id="long"]').waitFor();
    assert.equal(await page.locator('[data-placeholder]').count(), 0);
    const slide = await page.locator('[data-hot-word-id="long"] .slidingName').evaluate((cell) => ({
      overflow: Number(cell.dataset.overflow),
      measured: cell.scrollWidth - cell.clientWidth,
      duration: cell.style.getPropertyValue('--slide-duration'),
    }));
    assert.ok(slide.overflow > 0 && slide.overflow === slide.measured, JSON.stringify(slide));
    assert.equal(slide.duration, `${Math.max(2.4, Math.min(6.5, 1.8 + slide.overflow / 30))}s`);
    await page.locator('[data-hot-word-id="long"]').hover();
    assert.notEqual(await page.locator('[data-hot-word-id="long"] .slidingText').evaluate((text) => getComputedStyle(text).animationName), 'none');
    assert.equal(await page.locator('[data-hot-word-id="w1"] .slidingName').evaluate((cell) => cell.dataset.overflow ?? null), null);

    await page.evaluate(() => {
      window.__hold = null;
      window.__words.splice(0);
    });
    // The field stayed open after the clear.
    await page.getByRole('searchbox', { name: 'Search dictionary' }).fill('none');
    await page.getByText('No matching entries').waitFor();
    await page.getByRole('searchbox', { name: 'Search dictionary' }).press('Escape');
    assert.equal(await page.getByRole('searchbox').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search dictionary');
    await page.close();

    // The first load of an empty dictionary that lasts: five placeholders, gone with the answer.
    const empty = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: shell,
      moreInit: [[hotWordService, { count: 0 }], [() => (window.__hold = 'list_hot_words')]],
    });
    await empty.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Dictionary' }).click();
    await empty.locator('[data-placeholder]').nth(4).waitFor();
    assert.equal(await empty.locator('[data-placeholder]').count(), 5);
    await empty.evaluate(() => window.__release());
    await empty.getByText('No entries added yet').waitFor();
    assert.equal(await empty.locator('[data-placeholder]').count(), 0);
    await empty.close();
  });

  it('restores a session the host had not verified when the page opened, offering a retry, and lists once it is', async () => {
    const page = await harness.open('index.html', {
      initScript: fakeShell,
      initArg: shell,
      moreInit: [
        [hotWordService, { count: 5 }],
        [
          (login) => {
            // The window's own restore at start and the page's first one find the session still pending.
            window.__restores = 0;
            window.__fakeShell.state.handlers.restore_account_session = () => ({ login, sessionStatus: (window.__restores += 1) <= 2 ? 'pending' : 'verified' });
          },
          LOGIN,
        ],
      ],
    });
    await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Dictionary' }).click();
    const notice = page.locator('.appNotice', { hasText: 'Your account session is still being restored. Try again shortly.' });
    await notice.waitFor();
    assert.equal((await shellCalls(page, 'restore_account_session')).length, 2);
    assert.equal((await shellCalls(page, 'list_hot_words')).length, 0);
    await notice.getByRole('button', { name: 'Retry' }).click();
    await page.locator('[data-hot-word-id="w0"]').waitFor();
    assert.equal((await shellCalls(page, 'restore_account_session')).length, 3);
    await page.close();
  });

  it('drops a list answer that arrives after the account changed, and closes the dialog', async () => {
    const page = await openDictionary();
    await page.evaluate(() => (window.__hold = 'list_hot_words'));
    await page.getByRole('button', { name: 'Search dictionary' }).click();
    await page.getByRole('searchbox', { name: 'Search dictionary' }).fill('word');
    await waitForShellCall(page, 'list_hot_words', 2);
    await page.getByRole('button', { name: /Add word/ }).click();
    await page.getByRole('dialog', { name: 'Add new words' }).waitFor();
    await page.evaluate((login) => window.__fakeShell.emit('account:login-state-changed', login), { ...LOGIN, userId: 'u2', loggedInAt: '2026-03-02T00:00:00Z' });
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await waitForShellCall(page, 'list_hot_words', 3);
    // The new account's answer first, then the old account's search answer (empty by then).
    await page.evaluate(() => {
      window.__words.splice(0, window.__words.length, { hotWordId: 'theirs', word: 'theirs', addSource: 'MANUAL' });
      window.__hold = null;
      window.__held.reverse();
      window.__release();
    });
    await page.locator('[data-hot-word-id="theirs"]').waitFor();
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(await page.locator('[data-hot-word-id="theirs"]').count(), 1);
    assert.equal(await page.locator('[data-hot-word-id="w0"]').count(), 0);
    await page.close();
  });
});
