// The speech stand-in: the realtime handshake, RTA1 parsing, acknowledgements, drops and
// resumes, and the ticket and recovery routes.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import WebSocket from 'ws';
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
  assert.equal(ready.sessionId, 'sess-1');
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
  assert.deepEqual((await state()).sent, [{ connectionId: 'conn-1', type: 'connection.ready', utteranceId: null }]);

  await script({ ticketRefusal: { status: 403, errorCode: 'QUOTA_EXCEEDED', msg: 'no quota' } });
  const refused = await ask();
  assert.equal(refused.status, 403);
  assert.deepEqual(await refused.json(), { code: 403, msg: 'no quota', data: { errorCode: 'QUOTA_EXCEEDED' } });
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
