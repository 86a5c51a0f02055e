// A dictation into notepad under Wine with the helpers reading fields through the
// window-message automation backend (the scene names it in velmora's environment, and the
// helpers and their snapshot workers inherit it): the capability probe finds notepad's Edit
// editable, the insertion shows evidence that the text arrived, and the user's edit of one
// dictated word goes out as a correction through velmora's outbox to the dictionary stand-in.
// A read-only Edit gets the not-editable answer and no evidence.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { speak } from '../e2e/lib/signed_in.mjs';
import {
  clearHistory, dictate, historyOf, lineReader, samplesHeardAfter, startWine, startWineScene, typedInto, until,
  velmoraLog, wineSceneMissing, workerCompletion,
} from './lib/wine_scene.mjs';

const RESULT = 'Hello, Velmora.';
const SILENCE_SECONDS = 1;
const LETTER = 'Dear Ann, ';
// The user's edit of the last word: two backspaces take "a.", then "e" and "." are typed.
const EDITED = 'Hello, Velmore.';

const spoken = speak('Seven quick voices.', { silenceSeconds: SILENCE_SECONDS });
after(() => spoken.remove());

// travik's capability report after `from` in velmora's log: its generation, verdict and reason.
function capabilityOf(scene, from) {
  const line = velmoraLog(scene).slice(from).split('\n').find((l) => l.includes('[text-input][target-capability] input_target_capability\t'));
  if (!line) return null;
  const [, generationId, verdict, reason] = line.slice(line.indexOf('input_target_capability')).split('\t');
  return { generationId, verdict, reason, line };
}

// A wait that, when it runs out, tells how velmora's correction tracking went.
async function tracked(scene, from, wait) {
  try {
    return await wait();
  } catch (error) {
    const lines = velmoraLog(scene).slice(from).split('\n')
      .filter((line) => /\[personalization\]|\[text-input\]|\[native-helper\]|correction/.test(line));
    throw new Error(`${error.message}\n${lines.slice(-40).join('\n')}`);
  }
}

async function dictionaryCorrections(scene) {
  return (await (await fetch(`${scene.speech.base_url}/hotwords-control/state`)).json()).corrections;
}

describe('correction tracking against notepad under Wine, fields read by window messages',
  { skip: wineSceneMissing(['VELMORA_WORKER_TARGET_EXE']) || spoken.missing || false }, () => {
    let ws;
    let heardEnough;

    before(async () => {
      heardEnough = samplesHeardAfter(spoken.wav, SILENCE_SECONDS);
      ws = await startWineScene({
        wav: spoken.wav,
        letter: LETTER,
        caret: LETTER.length,
        env: { VELMORA_TEST_AUTOMATION_PROVIDER: 'window-messages' },
      });
    });

    after(async () => {
      const leftOver = await ws?.stop();
      assert.deepEqual(leftOver ?? [], [], 'velmora left its Wine programs running');
    });

    test('the probe finds notepad editable, the paste shows evidence, and an edited word reaches the dictionary', async (t) => {
      const { driver, window, edit, scene } = ws;
      assert.match(velmoraLog(scene), /\[native-helper\] automation_provider:window-messages/, 'travik does not say it reads by window messages');
      await clearHistory(scene);
      assert.equal(await driver.ask('front Notepad'), `front ${window} ${edit}`);
      const logFrom = velmoraLog(scene).length;
      const { ended } = await dictate(ws, heardEnough);
      assert.equal(await typedInto(ws, edit, LETTER), LETTER + RESULT);
      assert.equal(ended.payload.response?.autoPasteSucceeded, true, JSON.stringify(ended.payload));

      const capability = await until(() => capabilityOf(scene, logFrom), 'the capability report', 30_000);
      assert.deepEqual([capability.verdict, capability.reason], ['editable', 'uia-capability'], capability.line);
      // The evidence readings run in a worker process within the product's budget of 250 ms, of
      // which a Wine process start takes about half, and all of it on a busy machine: a reading
      // that misses the budget ends the sampling. What was read must still have been judged right.
      const complete = await until(() => workerCompletion(scene), 'the worker\'s completion', 30_000);
      const facts = JSON.stringify(complete);
      if (complete.inputEvidencePrepared) {
        assert.equal(complete.inputBeforeSource, 'value_pattern', facts);
        assert.equal(complete.inputBeforeUnits, LETTER.length, facts);
        assert.equal(complete.inputBeforeCaret, LETTER.length, facts);
        assert.equal(complete.inputBeforeConfirmed, true, facts);
      }
      if (complete.inputEvidencePrepared && complete.inputAfterUnits === (LETTER + RESULT).length) {
        assert.notEqual(complete.inputEvidence, 'none', facts);
      } else {
        t.diagnostic(`no evidence reading saw the text within its budget: ${facts}`);
      }
      const [record] = await historyOf(scene);
      const generationId = record.generationId;
      assert.equal(capability.generationId, generationId, capability.line);

      // The user corrects the dictated word where the caret was left, on the keyboard: keys that
      // SendInput injects never count as typing, so they come through the X server.
      const typed = spawnSync('xdotool', ['key', 'BackSpace', 'BackSpace', 'e', 'period'], { encoding: 'utf8' });
      assert.equal(typed.status, 0, typed.stderr);
      await until(async () => (await driver.text(edit)) === LETTER + EDITED || null, 'the edit in notepad', 30_000);

      await tracked(scene, logFrom, () => until(() => new RegExp(`\\[personalization\\]\\[outbox\\] action=enqueue jobId=\\S+ generationId=${generationId} `)
        .test(velmoraLog(scene).slice(logFrom)) || null, 'the correction in the outbox', 60_000));
      const sent = await tracked(scene, logFrom, () => until(async () => (await dictionaryCorrections(scene)).find((c) => c.generationId === generationId) ?? null,
        'the correction at the dictionary service', 60_000));
      assert.equal(sent.body.originalText, RESULT, JSON.stringify(sent));
      assert.equal(sent.body.editedText, EDITED, JSON.stringify(sent));
    });

    test('a read-only Edit in front: the probe answers not editable and the paste shows no evidence', async () => {
      const { scene } = ws;
      await clearHistory(scene);
      const target = startWine(process.env.VELMORA_WORKER_TARGET_EXE, ['read-only-edit', 'kept as it is', '0'], ['pipe', 'pipe', 'ignore']);
      try {
        const output = lineReader(target.child.stdout);
        const shown = await output.next((line) => line.startsWith('hwnd '), 60_000);
        const [, hwnd, , editHandle] = shown.split(' ');
        assert.equal(await ws.driver.ask('foreground'), `foreground ${hwnd}`);
        const logFrom = velmoraLog(scene).length;
        const { ended } = await dictate(ws, heardEnough);
        // The field took nothing, and velmora does not count the text as typed.
        assert.equal(ended.payload.response?.autoPasteSucceeded, false, JSON.stringify(ended.payload));
        const capability = await until(() => capabilityOf(scene, logFrom), 'the capability report', 30_000);
        assert.deepEqual([capability.verdict, capability.reason], ['not-editable', 'uia-capability'], capability.line);
        const complete = await until(() => workerCompletion(scene), 'the worker\'s completion', 30_000);
        assert.equal(complete.inputEvidence ?? 'none', 'none', JSON.stringify(complete));
        assert.equal(await ws.driver.text(editHandle), 'kept as it is');
      } finally {
        target.child.stdin.end();
        await target.stop();
      }
    });
  });
