// The speech stand-in: the realtime handshake, RTA1 parsing, acknowledgements, drops and
// resumes, and the ticket and recovery routes.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
import { createHash, randomUUID } from 'node:crypto';
import { start_peer } from '../lib/harness.mjs';

let peer;
before(async () => { peer = await start_peer({ routes: ['speech'] }); });
after(async () => { await peer.stop(); });
beforeEach(async () => { await peer.reset(); });

const script = (value) => fetch(`${peer.base_url}/speech-control/script`, { method: 'POST', body: JSON.stringify({ script: value }) });
async function until(check) {
  for (let i = 0; i < 500; i += 1) {
    const value = await check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error('timed out');
}
const state = async () => (await fetch(`${peer.base_url}/speech-control/state`)).json();

function frame(sequence, offset, pcm) {
  const out = Buffer.alloc(28 + pcm.length);
  out.write('RTA1', 0, 'ascii');
  out[4] = 1;
  out.writeBigUInt64BE(BigInt(sequence), 8);
  out.writeBigUInt64BE(BigInt(offset), 16);
  out.writeUInt32BE(pcm.length, 24);
  pcm.copy(out, 28);
  return out;
}

async function connect() {
  const ticket = await (await fetch(`${peer.base_url}/v1/realtime/ticket`, { method: 'POST' })).json();
  const socket = new WebSocket(ticket.ticketInfo.websocketUrl);
  const events = [];
  const waiters = [];
  socket.on('message', (data) => {
    const event = JSON.parse(data.toString());
    events.push(event);
    for (const waiter of [...waiters]) if (waiter.match(event)) { waiters.splice(waiters.indexOf(waiter), 1); waiter.resolve(event); }
  });
  const next = (type) => {
    const seen = events.find((event) => event.type === type && !event.taken);
    if (seen) { seen.taken = true; return Promise.resolve(seen); }
    return new Promise((resolve) => waiters.push({ match: (event) => event.type === type && (event.taken = true), resolve }));
  };
  await once(socket, 'open');
  return { socket, events, next, ticket, json: (value) => socket.send(JSON.stringify({ v: 1, requestId: 'r', payload: {}, ...value })) };
}

test('hands out a ticket for its own WebSocket and completes an utterance from RTA1 frames', async () => {
  await script({ ackEvery: 2 });
  const client = await connect();
  assert.match(client.ticket.ticketInfo.websocketUrl, /^ws:\/\/127\.0\.0\.1:\d+\/v1\/realtime\?ticket=tk-1$/);
  assert.equal((await client.next('connection.ready')).payload.capabilities.segmentResumeV1, true);
  client.json({ type: 'utterance.start', utteranceId: 'u1', payload: { operation: 'POLISH' } });
  const ready = await client.next('utterance.ready');
  assert.match(ready.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const pcm = Buffer.from(Array.from({ length: 64 }, (_, i) => i));
  client.socket.send(frame(1, 0, pcm.subarray(0, 32)));
  client.socket.send(frame(2, 16, pcm.subarray(32)));
  client.socket.send(frame(2, 16, pcm.subarray(32)));
  assert.equal((await client.next('audio.accepted')).payload.lastAcceptedAudioSequence, 2);
  client.socket.send(frame(4, 32, pcm.subarray(0, 2)));
  assert.match((await client.next('error')).payload.message, /sequence/);
  client.socket.send(frame(3, 31, pcm.subarray(0, 2)));
  assert.match((await client.next('error')).payload.message, /offset/);
  client.json({ type: 'utterance.end', utteranceId: 'u1', payload: { audioBytesSent: 64, audioDurationMs: 2 } });
  assert.equal((await client.next('generation.completed')).payload.operation, 'POLISH');
  const seen = (await state()).utterances.u1;
  assert.equal(Buffer.from(seen.pcmBase64, 'base64').toString('hex'), pcm.toString('hex'));
  assert.equal(seen.duplicates, 1);
  client.socket.close();
});

test('drops at a chosen frame and resumes ATTACHED at the last accepted sequence', async () => {
  await script({ on: { 'frame-total:2': [{ destroy: true }] } });
  const first = await connect();
  first.json({ type: 'utterance.start', utteranceId: 'u2', payload: {} });
  await first.next('utterance.ready');
  first.socket.send(frame(1, 0, Buffer.alloc(4, 1)));
  first.socket.send(frame(2, 2, Buffer.alloc(4, 2)));
  const [code] = await once(first.socket, 'close');
  assert.equal(code, 1006);
  const second = await connect();
  await second.next('connection.ready');
  second.json({ type: 'connection.sync', payload: { unresolvedUtterances: [{ utteranceId: 'u2' }, { utteranceId: 'nobody' }] } });
  assert.deepEqual((await second.next('connection.synced')).payload.notFound, ['nobody']);
  second.json({ type: 'utterance.resume', utteranceId: 'u2', payload: { sessionId: 'sess-1' } });
  assert.deepEqual((await second.next('utterance.resumed')).payload, { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: 2 });
  second.socket.close();
});

test('cuts a resumed connection on a chosen frame before taking it in, as often as scripted', async () => {
  await script({ ackEvery: 1, on: { 'resumed-frame:2': [{ destroy: true, times: 1 }] } });
  const first = await connect();
  first.json({ type: 'utterance.start', utteranceId: 'u3', payload: {} });
  await first.next('utterance.ready');
  first.socket.send(frame(1, 0, Buffer.alloc(4, 1)));
  assert.equal((await first.next('audio.accepted')).payload.lastAcceptedAudioSequence, 1);
  // Frames of a connection that did not resume never count.
  first.socket.send(frame(2, 2, Buffer.alloc(4, 2)));
  await first.next('audio.accepted');
  first.socket.close();
  const resume = async () => {
    const client = await connect();
    client.json({ type: 'utterance.resume', utteranceId: 'u3', payload: {} });
    await client.next('utterance.resumed');
    return client;
  };
  const second = await resume();
  second.socket.send(frame(3, 4, Buffer.alloc(4, 3)));
  second.socket.send(frame(4, 6, Buffer.alloc(4, 4)));
  const [code] = await once(second.socket, 'close');
  assert.equal(code, 1006);
  assert.equal((await state()).utterances.u3.lastSeq, 3);
  const third = await resume();
  third.socket.send(frame(4, 6, Buffer.alloc(4, 4)));
  third.socket.send(frame(5, 8, Buffer.alloc(4, 5)));
  await third.next('audio.accepted');
  assert.equal((await third.next('audio.accepted')).payload.lastAcceptedAudioSequence, 5);
  const seen = await state();
  assert.equal(seen.drops.length, 1);
  assert.equal(seen.tickets.length, 3);
  third.socket.close();
});

test("answers velmora's ticket request in the service envelope, or refuses it as scripted", async () => {
  const ask = () => fetch(`${peer.base_url}/api/v1/realtime/tickets`, { method: 'POST', body: '{}' });
  const granted = await (await ask()).json();
  assert.equal(granted.code, 0);
  assert.match(granted.data.websocketUrl, /^ws:\/\/127\.0\.0\.1:\d+\/v1\/realtime\?ticket=tk-1$/);
  assert.equal(granted.data.ticket, 'tk-1');
  assert.equal(granted.data.audioPolicy.sampleRateHz, 16000);
  assert.equal(granted.data.ticketInfo, undefined);
  const socket = new WebSocket(granted.data.websocketUrl);
  const [ready] = await once(socket, 'message');
  assert.equal(JSON.parse(ready.toString()).type, 'connection.ready');
  socket.close(1000, 'app exit');
  await once(socket, 'close');
  // Sockets of earlier tests may close into this state too.
  const closed = await until(async () => (await state()).closes.find((entry) => entry.connectionId === 'conn-1' && entry.code === 1000));
  assert.deepEqual(closed, { connectionId: 'conn-1', code: 1000, reason: 'app exit' });
  const [sent, ...more] = (await state()).sent;
  assert.deepEqual(more, []);
  const { sentAt, ...event } = sent;
  assert.deepEqual(event, { connectionId: 'conn-1', type: 'connection.ready', utteranceId: null });
  // Told by the wall clock, so it lines up with the client's and the Wine side's moments.
  assert.ok(Math.abs(sentAt - Date.now()) < 60_000, `sentAt ${sentAt}`);

  await script({ ticketRefusal: { status: 403, errorCode: 'QUOTA_EXCEEDED', msg: 'no quota' } });
  const refused = await ask();
  assert.equal(refused.status, 403);
  assert.deepEqual(await refused.json(), { code: 403, msg: 'no quota', data: { errorCode: 'QUOTA_EXCEEDED' } });
});

test('closes every open socket on request, also those of a connection made before a reset', async () => {
  const first = await connect();
  await first.next('connection.ready');
  await peer.reset();
  const second = await connect();
  await second.next('connection.ready');
  const closed = Promise.all([once(first.socket, 'close'), once(second.socket, 'close')]);
  const answer = await fetch(`${peer.base_url}/speech-control/close`, { method: 'POST', body: '{}' });
  assert.deepEqual(await answer.json(), { closed: 2 });
  for (const [code, reason] of await closed) assert.deepEqual([code, reason.toString()], [1001, 'going away']);
  // Nothing is left open to close.
  const again = await fetch(`${peer.base_url}/speech-control/close`, { method: 'POST', body: JSON.stringify({ code: 4000 }) });
  assert.deepEqual(await again.json(), { closed: 0 });
});

test('closes before readiness, or stays silent, as scripted', async () => {
  await script({ closeBeforeReady: 4003 });
  const ticket = await (await fetch(`${peer.base_url}/v1/realtime/ticket`, { method: 'POST' })).json();
  const refused = new WebSocket(ticket.ticketInfo.websocketUrl);
  const [code] = await once(refused, 'close');
  assert.equal(code, 4003);
  await script({ ready: false, segmentResume: false });
  const silent = await connect();
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual(silent.events, []);
  silent.socket.close();
});

test('recovers an utterance from its uploaded PCM and refuses an unknown one', async () => {
  const client = await connect();
  client.json({ type: 'utterance.start', utteranceId: 'u3', payload: {} });
  await client.next('utterance.ready');
  const ok = await fetch(`${peer.base_url}/v1/realtime/recover/u3`, { method: 'POST', body: Buffer.alloc(6400) });
  assert.equal(ok.status, 200);
  assert.deepEqual((await ok.json()).generation.audioBytes, 6400);
  const unknown = await fetch(`${peer.base_url}/v1/realtime/recover/nobody`, { method: 'POST', body: Buffer.alloc(2) });
  assert.equal(unknown.status, 404);
  client.socket.close();
});

// One utterance whose generation failed after its text was recognised, as the service keeps it.
async function failedUtterance(id) {
  await script({
    on: {
      end: [
        { send: { type: 'transcript.final', payload: { rawText: 'heard words' }, envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' } } },
        { send: { type: 'generation.failed', payload: { code: 'GENERATION_FAILED', retryable: true }, envelope: { utteranceId: '$utteranceId', sessionId: '$sessionId' } } },
      ],
    },
  });
  const client = await connect();
  client.json({ type: 'utterance.start', utteranceId: id, payload: {} });
  const { sessionId } = await client.next('utterance.ready');
  client.json({ type: 'utterance.end', utteranceId: id, payload: {} });
  await client.next('generation.failed');
  await script({});
  return { client, sessionId };
}

test('a sync tells a failed utterance\'s text and status, and its session retries the generation', async () => {
  const { client, sessionId } = await failedUtterance('u4');
  client.json({ type: 'connection.sync', requestId: 'sync-1', payload: { unresolvedUtterances: [{ utteranceId: 'u4' }] } });
  await client.next('connection.synced');
  const told = client.events.filter((e) => e.utteranceId === 'u4').slice(-2).map((e) => [e.type, e.payload, e.sessionId]);
  assert.deepEqual(told, [['transcript.final', { rawText: 'heard words' }, sessionId], ['utterance.state', { status: 'FAILED' }, sessionId]]);

  const retry = (session, { body = JSON.stringify({ type: 'POLISH', selectedText: null, targetLanguage: null }), key = 'retry-1', action = 'generations' } = {}) =>
    fetch(`${peer.base_url}/api/v1/speech-sessions/${session}/${action}?sign=s`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...(key ? { 'x-idempotency-key': key } : {}) },
      body,
    });
  const made = await (await retry(sessionId)).json();
  assert.equal(made.code, 0);
  assert.match(made.data.generationId, /^[0-9a-f-]{36}$/);
  assert.deepEqual({ ...made.data, generationId: undefined }, { generationId: undefined, status: 'COMPLETED', resultText: 'Hello again, Velmora.', isSensitive: false, billedChars: 21 });
  assert.deepEqual((await state()).generations, [{ sessionId, idempotencyKey: 'retry-1', request: { type: 'POLISH', selectedText: null, targetLanguage: null } }]);
  assert.equal((await state()).utterances.u4.status, 'COMPLETED');

  const cases = [
    ['an unknown session', () => retry(randomUUID()), 404, { code: 404, msg: '', data: { errorCode: 'SESSION_NOT_FOUND', retryable: false } }],
    ['no idempotency key', () => retry(sessionId, { key: '' }), 400, { code: 400, msg: '', data: { errorCode: 'IDEMPOTENCY_KEY_REQUIRED', retryable: false } }],
    ['a body of another type', () => retry(sessionId, { body: '{"type":"ASK"}' }), 400, { code: 400, msg: 'type must be POLISH or TRANSLATE', data: { errorCode: 'INVALID_REQUEST', retryable: false } }],
    ['another action', () => retry(sessionId, { action: 'cancel' }), 404, { code: 404, msg: 'no such route', data: { errorCode: 'NOT_FOUND' } }],
  ];
  for (const [name, ask, status, body] of cases) {
    const answer = await ask();
    assert.equal(answer.status, status, name);
    assert.deepEqual(await answer.json(), body, name);
  }
  await script({ generation: { refusal: { status: 409, code: 1, errorCode: 'GENERATION_NOT_RETRYABLE', retryable: false, msg: 'no' } } });
  const refused = await retry(sessionId);
  assert.equal(refused.status, 409);
  assert.deepEqual(await refused.json(), { code: 1, msg: 'no', data: { errorCode: 'GENERATION_NOT_RETRYABLE', retryable: false } });
  assert.equal((await state()).generations.length, 1);
  client.socket.close();
});

test("a session's recovery upload is checked against its hash and answered in the envelope", async () => {
  const { client, sessionId } = await failedUtterance('u5');
  client.socket.close();
  const pcm = Buffer.alloc(3200, 7);
  const upload = (body, hash = createHash('sha256').update(body).digest('hex')) =>
    fetch(`${peer.base_url}/api/v1/speech-sessions/${sessionId}/recover`, {
      method: 'POST',
      headers: { 'content-type': 'application/octet-stream', 'x-idempotency-key': 'rec-1', 'x-audio-sha256': hash },
      body,
    });
  const done = await (await upload(pcm)).json();
  assert.equal(done.code, 0);
  assert.equal(done.data.sessionId, sessionId);
  assert.equal(done.data.rawAsrText, 'hello velmora');
  assert.equal(done.data.generation.status, 'COMPLETED');
  assert.deepEqual((await state()).recoveries, [{ sessionId, bytes: 3200 }]);
  const mismatch = await upload(pcm, '0'.repeat(64));
  assert.equal(mismatch.status, 400);
  assert.equal((await mismatch.json()).data.errorCode, 'AUDIO_HASH_MISMATCH');
  await script({ recoveryRefusal: { status: 409, code: 1, errorCode: 'RECOVERY_NOT_REQUIRED', retryable: false } });
  const refused = await upload(pcm);
  assert.equal(refused.status, 409);
  assert.deepEqual(await refused.json(), { code: 1, msg: '', data: { errorCode: 'RECOVERY_NOT_REQUIRED', retryable: false } });
  assert.equal((await state()).recoveries.length, 1);
});
