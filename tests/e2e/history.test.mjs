// The main window's history in velmora, signed in, over records made by real
// dictations: the list and its search, the DOCX export, a record's WAV and the
// share image through the real save dialog (answered by typing a path, as a
// user would), read back by independent tools; then a batch delete.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { call } from './lib/velmora.mjs';
import { answerFileDialog, bothAtOnce, PRESS_WITH_DIALOG_MS } from './lib/file_dialog.mjs';
import { sceneMissing, speak, startSignedIn, until } from './lib/signed_in.mjs';

const SILENCE_SECONDS = 2;
const spoken = speak('Hello, Velmora.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

// What the service answers for each dictation, in order.
const TEXTS = ['Alpha report for Monday.', 'Beta notes on the garden.', 'Alpha memo to the team.'];

// Where WAV files went (the program's home and the folder typed), and the program's log lines
// of exports and dialogs.
function savedAudioTrail(scene, folder) {
  const wavs = spawnSync('find', [scene.home.root, folder, '-name', '*.wav'], { encoding: 'utf8' }).stdout.trim();
  const log = join(scene.home.env.XDG_DATA_HOME, 'com.velmora', 'logs', 'velmora.log');
  const lines = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((line) => /local-audio|dialog|export/i.test(line)) : [];
  return `WAV files: ${wavs || '(none)'}\n${lines.slice(-20).join('\n')}`;
}

const decodedPngSize = (file) => {
  // pngtopam decodes the whole image with libpng (a damaged one fails); its PAM header holds the size.
  const run = spawnSync('pngtopam', ['-alphapam', file], { maxBuffer: 1 << 26 });
  assert.equal(run.status, 0, String(run.stderr));
  const header = run.stdout.subarray(0, 200).toString('latin1');
  const size = /WIDTH (\d+)\nHEIGHT (\d+)/.exec(header);
  assert.ok(size, header.slice(0, 60));
  return [Number(size[1]), Number(size[2])];
};

describe('the history of a signed-in velmora', { skip: sceneMissing() || spoken.missing || false }, () => {
  let scene;
  let main;
  let folder;
  let expectedLogin;

  const historyItems = async () => {
    const page = await call(main, 'list_history_page', { query: {}, expectedLogin });
    assert.ok(page.ok, JSON.stringify(page));
    return page.value.items;
  };
  const rows = () => main.locator('.historyPage [data-record-id]');
  const searchFor = async (text) => {
    const box = main.getByRole('searchbox', { name: 'Search history' });
    if ((await box.count()) === 0) await main.getByRole('button', { name: 'Search history' }).click();
    await box.fill(text);
  };

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'velmora-history-out-'));
    scene = await startSignedIn({ wav: spoken.wav });
    main = scene.main;
    expectedLogin = (await call(main, 'get_login_state')).value;
    const settings = await call(main, 'get_settings');
    assert.ok(settings.ok, settings.error);
    assert.ok((await call(main, 'set_settings', { settings: { ...settings.value, uiLanguage: 'en' } })).ok);
    const played = spawnSync(process.env.VELMORA_AUDIO_OFFLINE, [spoken.wav], { encoding: 'utf8', maxBuffer: 1 << 26 });
    assert.equal(played.status, 0, played.stderr);
    const heardEnough = Buffer.from(played.stdout.trim(), 'base64').length / 2 - (SILENCE_SECONDS - 0.5) * 16000;
    for (const [index, text] of TEXTS.entries()) {
      await scene.speechScript({
        on: {
          end: [
            { send: { type: 'transcript.final', payload: { rawText: text }, envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' } } },
            {
              send: {
                type: 'generation.completed',
                payload: { resultText: text, generationId: `gen-${index}`, operation: 'POLISH', billedChars: text.length, isSensitive: false, sourceText: text },
                envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' },
              },
            },
          ],
        },
      });
      assert.ok((await call(main, 'toggle_dictation', {})).ok);
      await until(async () => {
        const state = await scene.speechState();
        return Object.values(state.utterances).some((u) => !u.ended && u.samples >= heardEnough);
      }, 'the service to hear the sentence', 60_000);
      assert.ok((await call(main, 'toggle_dictation', {})).ok);
      await until(async () => (await historyItems()).some((item) => item.result === text), `the record "${text}"`, 60_000).catch(
        async (error) => {
          const state = await scene.speechState();
          throw new Error(`${error.message}\n${JSON.stringify(await historyItems())}\n${JSON.stringify(state.sent)}\n${scene.app.output().slice(-3000)}`);
        },
      );
    }
    await main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
  });

  after(async () => {
    await scene?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test('lists the records and finds those of a search', async () => {
    await until(async () => (await rows().count()) === TEXTS.length, 'three rows', 30_000);
    await searchFor('alpha');
    await until(async () => (await rows().count()) === 2, 'two rows for "alpha"', 30_000);
    // The found term is marked apart from the rest of its text.
    const shown = (await rows().allInnerTexts()).map((text) => text.replace(/\s+/g, ' '));
    assert.ok(shown.some((text) => text.includes('Alpha report for Monday.')), JSON.stringify(shown));
    assert.ok(shown.some((text) => text.includes('Alpha memo to the team.')), JSON.stringify(shown));
    assert.equal(await rows().locator('mark', { hasText: /^Alpha$/ }).count(), 2);
    // A press outside the search clears it.
    await main.locator('.retentionCard strong').click();
    await main.getByRole('searchbox', { name: 'Search history' }).waitFor({ state: 'detached' });
    await until(async () => (await rows().count()) === TEXTS.length, 'three rows again', 30_000);
  });

  test('exports the selected records as a DOCX that python3-docx reads', async () => {
    await main.getByRole('button', { name: 'More actions' }).first().click();
    await main.getByRole('menuitem', { name: 'Select records' }).click();
    await main.getByRole('checkbox', { name: 'Select all filtered records' }).click();
    await main.locator('.selectionCount', { hasText: '3 selected' }).waitFor();
    const target = join(folder, 'export.docx');
    await bothAtOnce(main.getByRole('button', { name: 'Export selected' }).click({ timeout: PRESS_WITH_DIALOG_MS }), answerFileDialog(scene.app.display, 'Export history', target));
    await until(() => existsSync(target) && readFileSync(target).length > 0, 'the exported file', 30_000);
    const read = spawnSync('/usr/bin/python3', ['-c', 'import docx, sys\nfor p in docx.Document(sys.argv[1]).paragraphs: print(p.text)', target], { encoding: 'utf8' });
    assert.equal(read.status, 0, read.stderr);
    for (const text of TEXTS) assert.ok(read.stdout.includes(text), `${text} is not in the document:\n${read.stdout}`);
    // A finished export leaves the selection.
    await main.getByRole('toolbar', { name: 'Select records' }).waitFor({ state: 'detached' });
  });

  test("saves a record's audio as a WAV that soxi reads", async () => {
    const target = join(folder, 'record.wav');
    const saveOnce = async () => {
      await main.getByRole('button', { name: 'More actions' }).nth(1).click();
      await bothAtOnce(main.getByRole('menuitem', { name: 'Save audio' }).click({ timeout: PRESS_WITH_DIALOG_MS }), answerFileDialog(scene.app.display, '保存录音', target));
      return until(() => existsSync(target) && readFileSync(target).length > 44, 'the saved WAV', 30_000).then(
        () => null,
        (error) => error,
      );
    };
    // Once, on a loaded machine, the dialog closed and no WAV came to the typed path (the keys may
    // have reached the dialog before its name field had the focus): what the program did is
    // printed, and the save is made once more, as a user would.
    let missed = await saveOnce();
    if (missed) {
      console.log(`# the first save left no WAV at ${target}\n${savedAudioTrail(scene, folder)}`);
      missed = await saveOnce();
      if (missed) throw new Error(`${missed.message}\n${savedAudioTrail(scene, folder)}`);
    }
    const info = (flag) => spawnSync('soxi', [flag, target], { encoding: 'utf8' }).stdout.trim();
    assert.deepEqual([info('-r'), info('-c'), info('-b')], ['16000', '1', '16']);
    assert.ok(Number(info('-s')) > 16000, `${info('-s')} samples`);
  });

  test('saves the share image, which libpng decodes at 984 × 778', async () => {
    await main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Usage' }).click();
    await main.getByRole('button', { name: 'Share' }).click();
    const dialog = main.getByRole('dialog', { name: 'Share usage' });
    await dialog.locator('img.sharePreview').waitFor({ timeout: 30_000 });
    const target = join(folder, 'share.png');
    await bothAtOnce(dialog.getByRole('button', { name: 'Save image' }).click({ timeout: PRESS_WITH_DIALOG_MS }), answerFileDialog(scene.app.display, 'Save share image', target));
    await until(() => existsSync(target) && readFileSync(target).length > 0, 'the saved image', 30_000);
    assert.deepEqual(decodedPngSize(target), [984, 778]);
    await main.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
  });

  test('adds words, imports a TXT file through the chooser and deletes one, at the dictionary service', async () => {
    const service = async () => (await fetch(`${scene.speech.base_url}/hotwords-control/state`)).json();
    await main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'Dictionary' }).click();
    await main.getByRole('button', { name: /Add word/ }).click();
    const dialog = main.getByRole('dialog', { name: 'Add new words' });
    await dialog.getByRole('textbox', { name: 'Hot word' }).fill('Velmora  Quendal');
    await dialog.getByRole('button', { name: 'Add words' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 30_000 });
    assert.deepEqual((await service()).words.map((w) => [w.word, w.addSource]).sort(), [['Quendal', 'MANUAL'], ['Velmora', 'MANUAL']]);
    await main.locator('.vocabularyRow', { hasText: 'Quendal' }).waitFor();

    const file = join(folder, 'words.txt');
    writeFileSync(file, Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('Nimbra\nTarnwick\n')]));
    await main.getByRole('button', { name: 'More dictionary actions' }).click();
    await main.getByRole('menuitem', { name: 'Import TXT' }).click();
    const importing = main.getByRole('dialog', { name: 'Add new words' });
    await bothAtOnce(importing.locator('[data-drop-zone]').click({ timeout: PRESS_WITH_DIALOG_MS }), answerFileDialog(scene.app.display, 'Open', file));
    await importing.locator('.fileName', { hasText: 'words.txt' }).waitFor({ timeout: 30_000 });
    await importing.getByRole('button', { name: 'Add words' }).click();
    await importing.getByText('Import complete').waitFor({ timeout: 30_000 });
    assert.deepEqual((await service()).words.map((w) => w.word).sort(), ['Nimbra', 'Quendal', 'Tarnwick', 'Velmora']);
    await importing.getByRole('button', { name: 'Done' }).click();

    await main.getByRole('button', { name: 'Delete Quendal' }).click();
    const confirm = main.getByRole('dialog', { name: 'Delete hot words' });
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await until(async () => !(await service()).words.some((w) => w.word === 'Quendal'), 'the word deleted at the service', 30_000);
    assert.equal((await service()).words.length, 3);
    await main.getByRole('navigation', { name: 'Primary navigation' }).getByRole('button', { name: 'History' }).click();
  });

  test('deletes the selected records in one batch, the others kept', async () => {
    await until(async () => (await rows().count()) === TEXTS.length, 'three rows', 30_000);
    await main.getByRole('button', { name: 'More actions' }).first().click();
    await main.getByRole('menuitem', { name: 'Select records' }).click();
    for (const text of ['Alpha report for Monday.', 'Alpha memo to the team.']) {
      await rows().filter({ hasText: text.split(' ').slice(1).join(' ') }).getByRole('checkbox').click();
    }
    await main.locator('.selectionCount', { hasText: '2 selected' }).waitFor();
    await main.getByRole('button', { name: 'Delete selected' }).click();
    const confirm = main.getByRole('dialog', { name: /Delete 2 selected records\?/ });
    await confirm.getByRole('button', { name: 'Confirm delete' }).click();
    await confirm.waitFor({ state: 'detached' });
    await until(async () => (await historyItems()).length === 1, 'one record left', 30_000);
    assert.deepEqual((await historyItems()).map((item) => item.result), ['Beta notes on the garden.']);
    await until(async () => (await rows().count()) === 1, 'one row left', 30_000);
  });
});
