// The realtime speech service: its ticket, recovery and history-retry routes over HTTP, and
// the realtime WebSocket, which speaks the client's protocol (JSON envelopes version 1, and
// audio as "RTA1" frames or bare 16 kHz PCM) and keeps every audio byte it accepted.
//
//   POST /v1/realtime/ticket        a ticket grant whose websocketUrl points back here
//   POST /api/v1/realtime/tickets   the same grant in the service's envelope, as velmora asks for it:
//                                   {"code":0,"msg":"ok","data":{websocketUrl,...}}; a script's
//                                   ticketRefusal {status, code, errorCode, msg} answers instead
//   POST /v1/realtime/recover/<id>  body: the utterance's whole PCM; answers a RecoveryResult
//                                   (the page harness's stand-in for the program posts here)
//   POST /api/v1/speech-sessions/<sessionId>/recover
//                                   velmora's recovery upload: the whole PCM, with X-Audio-SHA256
//                                   (checked against the body) and X-Idempotency-Key; answers
//                                   {"code":0,"msg":"ok","data":RecoveryResult}
//   POST /api/v1/speech-sessions/<sessionId>/generations
//                                   velmora's history retry of a session's polish or translation:
//                                   JSON {type, selectedText, targetLanguage, retryOf?} with
//                                   X-Idempotency-Key; answers {"code":0,"msg":"ok","data":
//                                   {generationId, status, resultText, isSensitive, billedChars}}
//   WS   /v1/realtime?ticket=...    the realtime protocol
//
// Tests script the service through its own control routes (not recorded in the request log):
//   POST /speech-control/script     {"script": Script}, replaces the script for new events
//   POST /speech-control/close      {"code", "reason"} (default 1001 "going away"): closes every
//                                   open socket as a service going down does; answers {"closed": n}
//   GET  /speech-control/state      {"connections", "messages" (with receivedAt), "utterances":
//                                    {id: Utterance}, "drops" (times of scripted destroys),
//                                    "firstFrames": {connectionId: time of its first audio},
//                                    "closes": [{connectionId, code, reason}] as each socket closed,
//                                    "sent": [{connectionId, type, utteranceId, sentAt}] every event it
//                                    sent, with the time it went out,
//                                    "generations": [{sessionId, idempotencyKey, request}] each retry
//                                    generation it made, "recoveries": [{sessionId, bytes}] each upload
//                                    it accepted, "tickets": [time of each ticket it granted]}
//
// Script (every field optional):
//   ready: false               never send "connection.ready" (a silent handshake)
//   closeBeforeReady: code     close (1006: destroy the socket) instead of the handshake
//   segmentResume: bool        the "connection.ready" capability (default true)
//   ticket: {...}              fields merged into the ticket's ticketInfo (audioPolicy etc.)
//   websocketBase: "ws://h:p"  the ticket's websocketUrl points there instead of back here
//   ticketRefusal: Refusal     the enveloped ticket route refuses
//   generation: {...}          the generations route: resultText (default "Hello again, Velmora."),
//                              status (default "COMPLETED"), isSensitive, or refusal: Refusal
//   recoveryRefusal: Refusal   the speech-sessions recover route refuses
//   A Refusal is {status (HTTP, default 200), code (the envelope's, default 403), errorCode,
//   retryable (both into data when given), msg}.
//   ackEvery: n                "audio.accepted" after every n accepted frames (default 0: never)
//   on: {trigger: [Action]}    replaces the default answer to a trigger; triggers are
//       "start", "end", "resume", "sync", "frame:<n>" (after the n-th accepted frame of the
//       connection), "frame-total:<n>" (the n-th of the utterance), "resumed-frame:<n>" (the
//       n-th audio frame a connection receives after it answered "utterance.resumed", before
//       the service takes it in: a cut there drops that frame; its actions run at once, without
//       their delays); an Action is
//       {"send": {type, payload, envelope}} (payload texts "$utteranceId", "$sessionId",
//       "$requestId", "$lastSeq" are filled in), {"destroy": true} (1006),
//       {"close": code}, {"delayMs": n} (waits before the next action); "times": n on an
//       Action runs it only the first n times its trigger fires (default: every time)
//   recovery: {status, json}  what the recovery route answers (default: a generation)
//   retry: {status, json}     what the history-retry route answers
//
// Session and generation ids are UUIDs, as the service's are (velmora's history retry takes no
// other). The service keeps each utterance's status from what it sent ("STREAMING", then
// "ASR_COMPLETED", "COMPLETED", "FAILED", "CANCELLED" or "INTERRUPTED") and the recognised text.
//
// Defaults: "start" answers "utterance.ready"; "end" answers "transcript.final" then
// "generation.completed"; "resume" answers "utterance.resumed" ATTACHED at the last accepted
// sequence; "sync" answers, for each id it knows, "utterance.state" with its status (after the
// recognised text again as "transcript.final" when the generation failed, which is all the
// client can retry from), then "connection.synced" with the ids it has never seen as notFound.

import { createHash, randomUUID } from 'node:crypto';
import { send_error, send_json } from '../lib/respond.mjs';

const FRAME_HEADER = 28;
const MAGIC = Buffer.from('RTA1');

let script = {};
let state = fresh_state();
// How often each action of the current script has run, for its "times".
let action_runs = new WeakMap();
// Live sockets outlast a reset of the state: a test that reset it can still close them.
const open_sockets = new Set();

function fresh_state() {
  return {
    connections: 0,
    messages: [],
    utterances: new Map(),
    tickets: 0,
    ticketTimes: [],
    drops: [],
    firstFrames: {},
    closes: [],
    sent: [],
    generations: [],
    recoveries: [],
  };
}

const session_of = (sessionId) => [...state.utterances.values()].find((u) => u.sessionId === sessionId);

// What an utterance's status becomes when the service sends it an event.
const STATUS_AFTER = {
  'transcript.final': 'ASR_COMPLETED',
  'generation.completed': 'COMPLETED',
  'generation.failed': 'FAILED',
  'utterance.failed': 'FAILED',
  'utterance.cancelled': 'CANCELLED',
  'utterance.interrupted': 'INTERRUPTED',
};

function note_sent(type, payload, utteranceId) {
  const u = utteranceId ? state.utterances.get(utteranceId) : undefined;
  if (!u) return;
  // The text told again later (a sync) does not take an utterance back from its outcome.
  if (STATUS_AFTER[type] && !(type === 'transcript.final' && u.status !== 'STREAMING')) u.status = STATUS_AFTER[type];
  if (type === 'transcript.final') u.transcript = payload.rawText ?? payload.fullText ?? '';
}

// The service's refusal in its envelope: {code, msg, data: {errorCode, retryable}}.
function refuse(res, refusal) {
  const data = {};
  if (refusal.errorCode !== undefined) data.errorCode = refusal.errorCode;
  if (refusal.retryable !== undefined) data.retryable = refusal.retryable;
  const body = { code: refusal.code ?? 403, msg: refusal.msg ?? '' };
  if (Object.keys(data).length > 0) body.data = data;
  return send_json(res, refusal.status ?? 200, body);
}

const accepted = (res, data) => send_json(res, 200, { code: 0, msg: 'ok', data });

// The service's recognition of an uploaded recording, for the utterance whose session it was.
function recovered(u, body) {
  u.recovered = body;
  return {
    sessionId: u.sessionId,
    rawAsrText: 'hello velmora',
    generation: { generationId: randomUUID(), status: 'COMPLETED', resultText: 'Hello, Velmora.', isSensitive: false, billedChars: 15, audioBytes: body.length },
  };
}

function utterance_view(u) {
  return {
    sessionId: u.sessionId,
    status: u.status,
    requestHash: u.requestHash,
    lastSeq: u.lastSeq,
    samples: u.samples,
    frames: u.frames,
    duplicates: u.duplicates,
    ended: u.ended,
    end: u.end,
    pcmBase64: Buffer.concat(u.pcm).toString('base64'),
  };
}

function ticket_grant(origin) {
  state.tickets += 1;
  state.ticketTimes.push(Date.now());
  const ticket = `tk-${state.tickets}`;
  // A script's websocketBase sends the client elsewhere (a port where nothing listens).
  const ws = script.websocketBase ?? origin.replace(/^http/, 'ws');
  const extra = script.ticket ?? {};
  return {
    ticketInfo: {
      websocketUrl: `${ws}/v1/realtime?ticket=${ticket}`,
      ticket,
      ticketExpiresAt: new Date(Date.now() + 600_000).toISOString(),
      protocolVersion: 1,
      connectionPolicy: { heartbeatIntervalMs: 15000, heartbeatTimeoutMs: 30000, idleTimeoutMs: 60000, maxLifetimeMs: 600000 },
      limits: { maxActiveRecordings: 1, maxInFlightGenerations: 2 },
      capabilities: { generationStreaming: true, segmentResumeV1: script.segmentResume !== false },
      ...extra,
      audioPolicy: {
        encoding: 'PCM_S16LE',
        sampleRateHz: 16000,
        channels: 1,
        recommendedFrameDurationMs: 40,
        maxAudioFrameBytes: 4096,
        maxRecordingDurationMs: 600000,
        maxAudioBytes: 19200000,
        ...(extra.audioPolicy ?? {}),
      },
    },
  };
}

let event_counter = 0;
function envelope(type, payload = {}, fields = {}) {
  event_counter += 1;
  return { v: 1, type, eventId: `srv-${event_counter}`, timestamp: new Date().toISOString(), payload, ...fields };
}

function fill(value, context) {
  if (typeof value === 'string') {
    if (value === '$lastSeq') return context.lastSeq ?? 0;
    return value.replace(/\$(utteranceId|sessionId|requestId)/g, (_, name) => context[name] ?? '');
  }
  if (Array.isArray(value)) return value.map((item) => fill(item, context));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, context)]));
  }
  return value;
}

function parse_frame(data, u) {
  if (data.length < FRAME_HEADER || !data.subarray(0, 4).equals(MAGIC)) return { error: 'magic' };
  if (data[4] !== 1) return { error: 'version' };
  if (data[5] !== 0 || data[6] !== 0 || data[7] !== 0) return { error: 'reserved' };
  const sequence = Number(data.readBigUInt64BE(8));
  const offset = Number(data.readBigUInt64BE(16));
  const length = data.readUInt32BE(24);
  const pcm = data.subarray(FRAME_HEADER);
  if (length !== pcm.length || length === 0 || length % 2 !== 0) return { error: 'length' };
  if (sequence <= u.lastSeq) return { duplicate: true };
  if (sequence !== u.lastSeq + 1) return { error: 'sequence' };
  if (offset !== u.samples) return { error: 'offset' };
  return { sequence, pcm };
}

function on_connection(socket) {
  state.connections += 1;
  // `resumedFrames` counts the audio frames after this connection answered a resume (null before).
  const connection = { id: `conn-${state.connections}`, active: null, frames: 0, resumedFrames: null, socket };
  const send = (type, payload, fields = {}) => {
    if (socket.readyState !== socket.OPEN) return;
    state.sent.push({ connectionId: connection.id, type, utteranceId: fields.utteranceId ?? null, sentAt: Date.now() });
    note_sent(type, payload, fields.utteranceId);
    if (type === 'utterance.resumed') connection.resumedFrames ??= 0;
    socket.send(JSON.stringify(envelope(type, payload, { connectionId: connection.id, ...fields })));
  };

  // An action's "times" counted: false once it has run them all.
  const due = (action) => {
    if (action.times === undefined) return true;
    const runs = action_runs.get(action) ?? 0;
    if (runs >= action.times) return false;
    action_runs.set(action, runs + 1);
    return true;
  };
  const act = (action, context) => {
    if (action.send) {
      const filled = fill(action.send, context);
      send(filled.type, filled.payload ?? {}, filled.envelope ?? {});
    }
    if (action.destroy) {
      state.drops.push(Date.now());
      socket.terminate();
    }
    if (action.close) socket.close(action.close, 'scripted');
  };

  // Runs a trigger's actions in order; false when the script leaves the trigger alone.
  const run = async (trigger, context) => {
    const actions = script.on?.[trigger];
    if (!Array.isArray(actions)) return false;
    for (const action of actions) {
      if (!due(action)) continue;
      if (action.delayMs) await new Promise((resolve) => setTimeout(resolve, action.delayMs));
      act(action, context);
    }
    return true;
  };

  // The same at once, for a trigger that must act before the next message is taken in (its
  // delays are not waited).
  const run_at_once = (trigger, context) => {
    const actions = script.on?.[trigger];
    if (!Array.isArray(actions)) return;
    for (const action of actions) if (due(action)) act(action, context);
  };

  const context_of = (u, extra = {}) => ({
    utteranceId: u?.id,
    sessionId: u?.sessionId,
    lastSeq: u?.lastSeq ?? 0,
    ...extra,
  });

  // Kept in the state of the moment, so a test that reset the state still sees an older socket close.
  socket.on('close', (code, reason) => state.closes.push({ connectionId: connection.id, code, reason: reason.toString('utf8') }));
  open_sockets.add(socket);
  socket.on('close', () => open_sockets.delete(socket));

  if (script.closeBeforeReady) {
    if (script.closeBeforeReady === 1006) socket.terminate();
    else socket.close(script.closeBeforeReady, 'scripted');
    return;
  }
  if (script.ready !== false) send('connection.ready', { capabilities: { segmentResumeV1: script.segmentResume !== false } });

  socket.on('message', async (data, is_binary) => {
    if (is_binary) return on_audio(Buffer.from(data));
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return send('error', { code: 'INVALID_MESSAGE', message: 'not JSON', scope: 'CONNECTION' });
    }
    state.messages.push({ connectionId: connection.id, receivedAt: Date.now(), ...message });
    const requestId = message.requestId;
    switch (message.type) {
      case 'utterance.start': {
        const u = {
          id: message.utteranceId,
          sessionId: randomUUID(),
          status: 'STREAMING',
          transcript: null,
          requestHash: `hash-${randomUUID().slice(0, 8)}`,
          lastSeq: 0,
          samples: 0,
          frames: 0,
          duplicates: 0,
          pcm: [],
          ended: false,
          end: null,
          resume: message.payload?.audio !== undefined,
          operation: message.payload?.operation ?? 'POLISH',
        };
        state.utterances.set(u.id, u);
        connection.active = u;
        if (!(await run('start', context_of(u, { requestId })))) {
          send('utterance.ready', { requestHash: u.requestHash, maxAudioFrameBytes: script.readyMaxAudioFrameBytes }, { utteranceId: u.id, sessionId: u.sessionId, requestId });
        }
        return;
      }
      case 'utterance.end': {
        const u = state.utterances.get(message.utteranceId);
        if (!u) return send('error', { code: 'UTTERANCE_NOT_FOUND', scope: 'UTTERANCE' }, { utteranceId: message.utteranceId, requestId });
        u.ended = true;
        u.end = message.payload;
        if (!(await run('end', context_of(u, { requestId })))) {
          send('transcript.final', { rawText: 'hello velmora' }, { utteranceId: u.id, sessionId: u.sessionId });
          send(
            'generation.completed',
            { resultText: 'Hello, Velmora.', generationId: randomUUID(), operation: u.operation, billedChars: 15, isSensitive: false, sourceText: 'hello velmora' },
            { utteranceId: u.id, sessionId: u.sessionId },
          );
        }
        return;
      }
      case 'utterance.resume': {
        const u = state.utterances.get(message.utteranceId);
        if (!u) return send('utterance.resumed', { resumeMode: 'RECOVER_REQUIRED' }, { utteranceId: message.utteranceId });
        connection.active = u;
        if (!(await run('resume', context_of(u, { requestId })))) {
          send('utterance.resumed', { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: u.lastSeq }, { utteranceId: u.id, sessionId: u.sessionId, requestId });
        }
        return;
      }
      case 'utterance.cancel': {
        const u = state.utterances.get(message.utteranceId);
        if (u) send('utterance.cancelled', {}, { utteranceId: u.id, sessionId: u.sessionId });
        return;
      }
      case 'connection.sync': {
        const ids = (message.payload?.unresolvedUtterances ?? []).map((entry) => entry.utteranceId);
        const first = state.utterances.get(ids[0]);
        if (!(await run('sync', context_of(first, { requestId })))) {
          for (const u of ids.map((id) => state.utterances.get(id)).filter(Boolean)) {
            const about = { utteranceId: u.id, sessionId: u.sessionId };
            if (u.status === 'FAILED' && u.transcript !== null) send('transcript.final', { rawText: u.transcript }, about);
            send('utterance.state', { status: u.status }, about);
          }
          send('connection.synced', { notFound: ids.filter((id) => !state.utterances.has(id)) }, { requestId });
        }
        return;
      }
      default:
        return;
    }
  });

  const on_audio = async (data) => {
    const u = connection.active;
    if (!u) return send('error', { code: 'AUDIO_FRAME_INVALID', message: 'audio without an utterance', scope: 'UTTERANCE' });
    if (connection.resumedFrames !== null) {
      connection.resumedFrames += 1;
      run_at_once(`resumed-frame:${connection.resumedFrames}`, context_of(u));
      if (socket.readyState !== socket.OPEN) return;
    }
    if (script.segmentResume === false) {
      u.pcm.push(data);
      u.samples += data.length / 2;
      u.frames += 1;
    } else {
      const frame = parse_frame(data, u);
      if (frame.duplicate) {
        u.duplicates += 1;
        return;
      }
      if (frame.error) {
        return send('error', { code: 'AUDIO_FRAME_INVALID', message: `bad frame: ${frame.error}`, scope: 'UTTERANCE' }, { utteranceId: u.id, sessionId: u.sessionId });
      }
      u.pcm.push(Buffer.from(frame.pcm));
      u.lastSeq = frame.sequence;
      u.samples += frame.pcm.length / 2;
      u.frames += 1;
    }
    connection.frames += 1;
    state.firstFrames[connection.id] ??= Date.now();
    if (script.ackEvery > 0 && u.frames % script.ackEvery === 0) {
      send('audio.accepted', { lastAcceptedAudioSequence: u.lastSeq }, { utteranceId: u.id, sessionId: u.sessionId });
    }
    // Counted before the first wait: frames that arrive meanwhile must not shift the triggers.
    const on_connection_frame = `frame:${connection.frames}`;
    const on_utterance_frame = `frame-total:${u.frames}`;
    const context = context_of(u);
    await run(on_connection_frame, context);
    await run(on_utterance_frame, context);
  };
}

export default function register(router) {
  router.on_reset(() => {
    script = {};
    action_runs = new WeakMap();
    state = fresh_state();
  });

  router.post('/speech-control/script', (request, res) => {
    let body;
    try {
      body = request.json();
    } catch {
      return send_error(res, 400, 'bad_script', 'body is not JSON');
    }
    script = body?.script ?? {};
    action_runs = new WeakMap();
    return send_json(res, 200, { ok: true });
  });

  router.post('/speech-control/close', (request, res) => {
    let body;
    try {
      body = request.body.length > 0 ? request.json() : {};
    } catch {
      return send_error(res, 400, 'bad_close', 'body is not JSON');
    }
    const sockets = [...open_sockets].filter((socket) => socket.readyState === socket.OPEN);
    for (const socket of sockets) socket.close(body?.code ?? 1001, body?.reason ?? 'going away');
    return send_json(res, 200, { closed: sockets.length });
  });

  router.get('/speech-control/state', (_request, res) => {
    const utterances = Object.fromEntries([...state.utterances].map(([id, u]) => [id, utterance_view(u)]));
    send_json(res, 200, {
      connections: state.connections,
      messages: state.messages,
      utterances,
      drops: state.drops,
      firstFrames: state.firstFrames,
      closes: state.closes,
      sent: state.sent,
      generations: state.generations,
      recoveries: state.recoveries,
      tickets: state.ticketTimes,
    });
  });

  router.post('/v1/realtime/ticket', (request, res) => send_json(res, 200, ticket_grant(request.origin)));
  router.post('/api/v1/realtime/tickets', (request, res) => {
    if (script.ticketRefusal) return refuse(res, script.ticketRefusal);
    return accepted(res, ticket_grant(request.origin).ticketInfo);
  });

  router.http_prefix('POST', '/v1/realtime/recover/', (request, res) => {
    const id = decodeURIComponent(request.path.slice('/v1/realtime/recover/'.length));
    const u = state.utterances.get(id);
    if (u) u.recovered = request.body;
    if (script.recovery) return send_json(res, script.recovery.status ?? 200, script.recovery.json ?? {});
    if (!u) return send_json(res, 404, { code: 'RECOVERY_SESSION_NOT_FOUND', message: 'unknown utterance', retryable: false });
    if (request.body.length === 0 || request.body.length % 2 !== 0) {
      return send_json(res, 400, { code: 'RECOVERY_AUDIO_INVALID', message: 'bad audio', retryable: false });
    }
    return send_json(res, 200, recovered(u, request.body));
  });

  // A session's own routes: "<sessionId>/recover" and "<sessionId>/generations".
  router.http_prefix('POST', '/api/v1/speech-sessions/', (request, res) => {
    const [sessionId, action, ...rest] = request.path.slice('/api/v1/speech-sessions/'.length).split('/');
    const idempotencyKey = request.headers['x-idempotency-key'];
    if (rest.length > 0 || !['recover', 'generations'].includes(action)) {
      return refuse(res, { status: 404, code: 404, errorCode: 'NOT_FOUND', msg: 'no such route' });
    }
    if (!idempotencyKey) return refuse(res, { status: 400, code: 400, errorCode: 'IDEMPOTENCY_KEY_REQUIRED', retryable: false });
    const u = session_of(sessionId);
    if (action === 'recover') {
      if (script.recoveryRefusal) return refuse(res, script.recoveryRefusal);
      if (!u) return refuse(res, { status: 404, code: 404, errorCode: 'SESSION_NOT_FOUND', retryable: false });
      const body = request.body;
      if (body.length === 0 || body.length % 2 !== 0) return refuse(res, { status: 400, code: 400, errorCode: 'RECOVERY_AUDIO_INVALID', retryable: false });
      if (request.headers['x-audio-sha256'] !== createHash('sha256').update(body).digest('hex')) {
        return refuse(res, { status: 400, code: 400, errorCode: 'AUDIO_HASH_MISMATCH', retryable: false });
      }
      state.recoveries.push({ sessionId, bytes: body.length });
      return accepted(res, recovered(u, body));
    }
    const answer = script.generation ?? {};
    if (answer.refusal) return refuse(res, answer.refusal);
    if (!u) return refuse(res, { status: 404, code: 404, errorCode: 'SESSION_NOT_FOUND', retryable: false });
    let body;
    try {
      body = request.json();
    } catch {
      return refuse(res, { status: 400, code: 400, errorCode: 'INVALID_REQUEST', msg: 'body is not JSON', retryable: false });
    }
    if (body?.type !== 'POLISH' && body?.type !== 'TRANSLATE') {
      return refuse(res, { status: 400, code: 400, errorCode: 'INVALID_REQUEST', msg: 'type must be POLISH or TRANSLATE', retryable: false });
    }
    state.generations.push({ sessionId, idempotencyKey, request: body });
    const generation = {
      generationId: randomUUID(),
      status: answer.status ?? 'COMPLETED',
      resultText: answer.resultText ?? 'Hello again, Velmora.',
      isSensitive: answer.isSensitive === true,
      billedChars: 21,
    };
    if (generation.status === 'COMPLETED') u.status = 'COMPLETED';
    return accepted(res, generation);
  });

  router.ws('/v1/realtime', (socket) => on_connection(socket));
}
