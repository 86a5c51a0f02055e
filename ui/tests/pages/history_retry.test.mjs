// The history retry against the speech stand-in in Chromium: each answer the service can give
// to the recorder window's question about a failed record's session, and each wait that runs
// out (shortened a hundredfold in the page).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { realtimePageSuite } from './realtime/support.mjs';

const item = { id: 'hist-1', utteranceId: 'utt-hist-1', sessionId: 'sess-hist-1', mode: 'dictate' };
const about = (type, payload, envelope = {}) => ({
  send: { type, payload, envelope: { utteranceId: item.utteranceId, sessionId: item.sessionId, ...envelope } },
});
const synced = (notFound = []) => ({ send: { type: 'connection.synced', payload: { notFound }, envelope: { requestId: '$requestId' } } });

// In the page: one synchronisation on a manager of its own, then the socket's state after it.
async function inspectInPage({ moduleUrl, item }) {
  const { RealtimeConnectionManager, quickHistoryEnv, testFacade } = await import(moduleUrl);
  const facade = testFacade();
  const manager = new RealtimeConnectionManager({ env: quickHistoryEnv, persistStores: false });
  const started = performance.now();
  let outcome;
  try {
    outcome = { snapshot: await manager.inspectHistory(item, () => facade.getRealtimeTicket({ errorMode: 'silent' })) };
  } catch (error) {
    outcome = { error: { code: error.code, scope: error.scope, retryable: error.retryable, message: error.message } };
  }
  outcome.elapsedMs = performance.now() - started;
  outcome.socketOpen = manager.socketReadyState() === 1;
  await manager.shutdown();
  return outcome;
}

describe('the history retry against the speech stand-in', () => {
  const suite = realtimePageSuite();

  const inspect = (sync, target = item) => suite.setup.speech.script({ on: { sync } }).then(() => suite.page.evaluate(inspectInPage, { moduleUrl: suite.setup.moduleUrl, item: target }));
  const failure = (code) => ({ code, scope: 'CONNECTION', retryable: true, message: 'History retry could not complete' });
  const syncsSent = async () => (await suite.setup.speech.state()).messages.filter((message) => message.type === 'connection.sync');

  it('answers recovery for an interrupted session and lets go of the socket', async () => {
    const outcome = await inspect([about('utterance.state', { status: 'INTERRUPTED' }), synced()]);
    assert.deepEqual(outcome.snapshot, { kind: 'recovery', sessionId: item.sessionId, utteranceId: item.utteranceId, source: '' });
    assert.equal(outcome.socketOpen, false);
    const [sync] = await syncsSent();
    assert.deepEqual(sync.payload.unresolvedUtterances, [{ utteranceId: item.utteranceId }]);
    assert.equal(typeof sync.requestId, 'string');
  });

  it('answers generation with the final text when the generation failed', async () => {
    const outcome = await inspect([about('transcript.final', { rawText: 'words heard before' }), about('generation.failed', { code: 'GENERATION_FAILED' })]);
    assert.deepEqual(outcome.snapshot, { kind: 'generation', sessionId: item.sessionId, utteranceId: item.utteranceId, source: 'words heard before' });
    assert.equal(outcome.socketOpen, true);
  });

  it('answers completed with the finished result', async () => {
    const outcome = await inspect([
      about('generation.completed', { resultText: 'Done.', generationId: 'gen-h1', operation: 'POLISH', sourceText: 'done', billedChars: 5 }),
    ]);
    assert.deepEqual(outcome.snapshot, {
      kind: 'completed',
      sessionId: item.sessionId,
      utteranceId: item.utteranceId,
      source: 'done',
      result: 'Done.',
      generationId: 'gen-h1',
    });
  });

  it('fails each answer it cannot use with its own code', async () => {
    const cases = [
      ['a sensitive result', [about('generation.completed', { resultText: 'x', generationId: 'g', operation: 'POLISH', isSensitive: true })], 'HISTORY_RETRY_RESULT_INVALID'],
      ['a result of the other operation', [about('generation.completed', { resultText: 'x', generationId: 'g', operation: 'TRANSLATE' })], 'HISTORY_RETRY_RESULT_INVALID'],
      ['a session the service does not know', [synced([item.utteranceId])], 'HISTORY_RETRY_SESSION_NOT_FOUND'],
      ['another session of the utterance', [about('utterance.state', { status: 'STREAMING' }, { sessionId: 'sess-other' })], 'HISTORY_RETRY_SESSION_MISMATCH'],
    ];
    for (const [name, sync, code] of cases) {
      await suite.setup.peer.reset();
      const outcome = await inspect(sync);
      assert.deepEqual(outcome.error, failure(code), name);
    }
  });

  it("fails with the service's own error for an error event about the utterance", async () => {
    const outcome = await inspect([about('error', { code: 'UTTERANCE_NOT_FOUND', scope: 'UTTERANCE', retryable: false, message: 'gone' })]);
    assert.deepEqual(
      { code: outcome.error.code, scope: outcome.error.scope, retryable: outcome.error.retryable },
      { code: 'UTTERANCE_NOT_FOUND', scope: 'UTTERANCE', retryable: false },
    );
  });

  it('refuses a record without its service identity before connecting', async () => {
    const outcome = await inspect([], { ...item, sessionId: null });
    assert.deepEqual(outcome.error, failure('HISTORY_RETRY_IDENTITY_MISSING'));
    assert.equal((await suite.setup.speech.state()).connections, 0);
  });

  it('times out on silence after asking again every resend interval', async () => {
    const outcome = await inspect([]);
    assert.deepEqual(outcome.error, failure('HISTORY_RETRY_SYNC_TIMEOUT'));
    assert.ok(outcome.elapsedMs >= 850, `${outcome.elapsedMs} ms`);
    const syncs = await syncsSent();
    // One at once and one per resend interval: 18 or 19 in the whole wait, fewer on a slow machine.
    assert.ok(syncs.length >= 8 && syncs.length <= 19, `${syncs.length} syncs`);
    assert.equal(new Set(syncs.map((sync) => sync.requestId)).size, 1);
  });

  it('at the time-out, answers recovery for a stalled status but keeps waiting on a busy one', async () => {
    const stalled = await inspect([about('utterance.state', { status: 'STREAMING' })]);
    assert.deepEqual(stalled.snapshot, { kind: 'recovery', sessionId: item.sessionId, utteranceId: item.utteranceId, source: '' });
    assert.ok(stalled.elapsedMs >= 850, `${stalled.elapsedMs} ms`);
    await suite.setup.peer.reset();
    const busy = await inspect([about('utterance.state', { status: 'GENERATING' })]);
    assert.deepEqual(busy.error, failure('HISTORY_RETRY_SYNC_TIMEOUT'));
  });

  // In the page: the main window's composite retry and the recorder window's responder, joined
  // by an in-page event bus the way the shell joins the two windows.
  async function retryInPage({ moduleUrl, record, withResponder }) {
    const { RealtimeConnectionManager, installHistoryRetryResponder, quickHistoryEnv, retryFailedHistory, testFacade } = await import(moduleUrl);
    const facade = testFacade();
    const login = { userId: 'user-1', accountId: 'acct-1' };
    const bus = new EventTarget();
    const emitTo = async (label, event, payload) => {
      bus.dispatchEvent(new CustomEvent(`${label}:${event}`, { detail: payload }));
    };
    const manager = new RealtimeConnectionManager({ env: quickHistoryEnv, persistStores: false });
    if (withResponder) {
      installHistoryRetryResponder({
        manager,
        getLoginState: async () => login,
        getHistoryItem: async () => record,
        ticketProvider: () => facade.getRealtimeTicket({ errorMode: 'silent' }),
        onSync: (handler) => {
          const listener = (event) => handler(event.detail);
          bus.addEventListener('recorder:history-retry:sync', listener);
          return () => bus.removeEventListener('recorder:history-retry:sync', listener);
        },
        emitTo,
      });
    }
    const sent = [];
    const started = performance.now();
    let outcome;
    try {
      outcome = {
        value: await retryFailedHistory(
          {
            env: quickHistoryEnv,
            getLoginState: async () => login,
            getHistoryItem: async () => record,
            resolveFailedHistoryRetry: async () => record,
            sendRetry: async (historyId, serverSnapshot, expectedLogin) => {
              sent.push({ historyId, serverSnapshot, expectedLogin });
              return { historyId, status: 'retried' };
            },
            listen: async (event, handler) => {
              const listener = (e) => handler(e.detail);
              bus.addEventListener(`main:${event}`, listener);
              return () => bus.removeEventListener(`main:${event}`, listener);
            },
            emitTo,
          },
          record.id,
        ),
      };
    } catch (error) {
      outcome = { error };
    }
    outcome.elapsedMs = performance.now() - started;
    outcome.sent = sent;
    await manager.shutdown();
    return outcome;
  }

  it('retries a failed record with the snapshot the recorder window got from the service', async () => {
    await suite.setup.speech.script({ on: { sync: [about('transcript.final', { rawText: 'heard' }), about('generation.failed', {})] } });
    const outcome = await suite.page.evaluate(retryInPage, { moduleUrl: suite.setup.moduleUrl, record: { ...item, error: 'failed' }, withResponder: true });
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.deepEqual(outcome.value, { historyId: item.id, status: 'retried' });
    assert.deepEqual(outcome.sent, [
      {
        historyId: item.id,
        serverSnapshot: { kind: 'generation', sessionId: item.sessionId, utteranceId: item.utteranceId, source: 'heard' },
        expectedLogin: { userId: 'user-1', accountId: 'acct-1' },
      },
    ]);
  });

  it('carries the service failure back from the recorder window without sending the retry', async () => {
    await suite.setup.speech.script({ on: { sync: [synced([item.utteranceId])] } });
    const outcome = await suite.page.evaluate(retryInPage, { moduleUrl: suite.setup.moduleUrl, record: item, withResponder: true });
    assert.deepEqual(outcome.error, { code: 'HISTORY_RETRY_SESSION_NOT_FOUND', status: 0, retryable: true });
    assert.deepEqual(outcome.sent, []);
  });

  it('times out when the recorder window never answers', async () => {
    const outcome = await suite.page.evaluate(retryInPage, { moduleUrl: suite.setup.moduleUrl, record: item, withResponder: false });
    assert.deepEqual(outcome.error, { code: 'HISTORY_RETRY_SYNC_TIMEOUT', status: 0, retryable: true });
    assert.ok(outcome.elapsedMs >= 1_050, `${outcome.elapsedMs} ms`);
    assert.deepEqual(outcome.sent, []);
    assert.equal((await suite.setup.speech.state()).connections, 0);
  });
});
