// The realtime client in Chromium against the speech stand-in: what the service accepted is
// byte for byte what the local recording holds, across drops, resumes and local recovery.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { realtimePageSuite, speakInPage, spokenPcm } from './realtime/support.mjs';

describe('the realtime client against the speech stand-in', () => {
  const suite = realtimePageSuite();
  let spoken;
  before(async () => {
    spoken = await spokenPcm();
  });

  const speak = () => suite.page.evaluate(speakInPage, { pcmBase64: spoken.pcm.toString('base64'), moduleUrl: suite.setup.moduleUrl });
  const acceptedPcm = async (utteranceId) => (await suite.setup.speech.state()).utterances[utteranceId]?.pcmBase64;

  it('streams a spoken phrase and the service holds what the local recording holds', async () => {
    await suite.setup.speech.script({ ackEvery: 5 });
    const outcome = await speak();
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal(outcome.result.result, 'Hello, Velmora.');
    assert.equal(Buffer.from(outcome.localPcm, 'base64').length, spoken.pcm.length & ~1);
    assert.equal(await acceptedPcm(outcome.utteranceId), outcome.localPcm);
    assert.deepEqual(outcome.updates.filter((state) => state !== 'ack'), ['RECORDING', 'WAITING_RESULT', 'TEXT_COMPLETED']);
    const state = await suite.setup.speech.state();
    assert.deepEqual(state.utterances[outcome.utteranceId].end, {
      audioBytesSent: spoken.pcm.length & ~1,
      audioDurationMs: Math.round((spoken.pcm.length & ~1) / 32),
    });
  });

  it('loses nothing and duplicates nothing across a 1006 drop resumed ATTACHED', async () => {
    await suite.setup.speech.script({ ackEvery: 4, on: { 'frame-total:10': [{ destroy: true }] } });
    const outcome = await speak();
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    const state = await suite.setup.speech.state();
    assert.equal(state.connections, 2);
    assert.equal(await acceptedPcm(outcome.utteranceId), outcome.localPcm);
    const second = state.messages.filter((message) => message.connectionId === 'conn-2').map((message) => message.type);
    assert.deepEqual(second.slice(0, 2), ['connection.sync', 'utterance.resume']);
    assert.ok(outcome.updates.includes('RECONNECTING'));
  });

  it('goes local on 4002 and recovers the whole recording through the upload', async () => {
    await suite.setup.speech.script({ on: { 'frame:6': [{ close: 4002 }] } });
    const outcome = await speak();
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.match(outcome.result.eventId, /^recovery-/);
    assert.equal(outcome.result.result, 'Hello, Velmora.');
    assert.equal(outcome.result.audioDurationMs, Math.round((spoken.pcm.length & ~1) / 32));
    assert.deepEqual(outcome.updates.filter((state) => state !== 'ack'), ['RECORDING', 'LOCAL_RECORDING_ONLY', 'RECOVERY_PENDING']);
    const state = await suite.setup.speech.state();
    assert.equal(state.connections, 1);
  });

  it('records locally when the service answers the resume with RECOVER_REQUIRED', async () => {
    await suite.setup.speech.script({
      on: { 'frame-total:8': [{ destroy: true }], resume: [{ send: { type: 'utterance.resumed', payload: { resumeMode: 'RECOVER_REQUIRED' }, envelope: { utteranceId: '$utteranceId' } } }] },
    });
    const outcome = await speak();
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.match(outcome.result.eventId, /^recovery-/);
    assert.ok(outcome.updates.includes('LOCAL_RECORDING_ONLY'));
  });

  it('awaits the live result when the recovery is not required', async () => {
    await suite.setup.speech.script({
      recovery: { status: 409, json: { code: 'RECOVERY_NOT_REQUIRED', message: 'live', retryable: false } },
      on: {
        'frame:6': [{ send: { type: 'utterance.failed', payload: { code: 'AUDIO_FRAME_IDLE_TIMEOUT' }, envelope: { utteranceId: '$utteranceId' } } }],
        sync: [
          {
            send: {
              type: 'generation.completed',
              payload: { resultText: 'Live.', generationId: 'g-live', operation: 'POLISH', billedChars: 5 },
              envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' },
            },
          },
        ],
      },
    });
    const outcome = await speak();
    assert.equal(outcome.error, undefined, JSON.stringify(outcome.error));
    assert.equal(outcome.result.result, 'Live.');
  });

  it('fails the start on a close before readiness and keeps nothing unresolved', async () => {
    await suite.setup.speech.script({ closeBeforeReady: 4003 });
    const failure = await suite.page.evaluate(async ({ moduleUrl }) => {
      const { testSession } = await import(moduleUrl);
      const { manager, session } = testSession();
      try {
        await session.start();
        return null;
      } catch (error) {
        return { code: error.code, retryable: error.retryable, unresolved: manager.unresolved.list() };
      }
    }, { moduleUrl: suite.setup.moduleUrl });
    assert.deepEqual(failure, { code: 'CONNECTION_LEASE_LOST', retryable: false, unresolved: [] });
  });
});
