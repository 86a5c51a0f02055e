import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as trace from '../diagnostics/trace.ts';
import type { Answers } from '../facade/testing.ts';
import { bytesToBase64, concatBytes } from '../realtime/audio.ts';
import type { ServiceOptions } from './testkit.ts';
import {
  FakeService,
  type FakeSocket,
  fakeProgram,
  frameHeader,
  makeManager,
  makeSession,
  pcmOfFrames,
  rampPcm,
  serverEvent,
  settled,
  ticketGrant,
  until,
} from './testkit.ts';

// Byte arrays of a hundred thousand elements and more: a deep equality walks them one element
// at a time and takes seconds on a loaded machine.
function expectSameBytes(actual: Uint8Array, expected: Uint8Array): void {
  expect(actual.byteLength).toBe(expected.byteLength);
  expect(Buffer.compare(Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength), Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength))).toBe(0);
}


vi.setConfig({ testTimeout: 60_000 });

let phases: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  phases = [];
  vi.spyOn(trace, 'traceWarn').mockImplementation((_scope, phase) => {
    phases.push(phase);
  });
  vi.spyOn(trace, 'traceInfo').mockImplementation((_scope, phase) => {
    phases.push(phase);
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const FRAME = 640; // 20 ms of native capture

async function streaming(
  service: ServiceOptions = {},
  answers: Answers = {},
  sessionOptions: Parameters<typeof makeSession>[2] = {},
) {
  const made = makeManager(new FakeService(service));
  const program = fakeProgram(answers);
  const handle = makeSession(made.manager, program, sessionOptions);
  const started = handle.session.start();
  await settled(started);
  return { ...made, program, ...handle, started };
}

// Frames of `count` × 20 ms of ramp audio, continuing where the last call stopped.
function speak(program: ReturnType<typeof fakeProgram>, count: number, from: { samples: number }) {
  for (let i = 0; i < count; i += 1) {
    program.pushFrame(rampPcm(FRAME / 2, from.samples));
    from.samples += FRAME / 2;
  }
}

const complete = (utteranceId: string, sessionId = 'sess-1', payload: Record<string, unknown> = {}) =>
  serverEvent(
    'generation.completed',
    { resultText: 'Hello.', generationId: 'gen-1', operation: 'POLISH', billedChars: 6, sourceText: 'hello', ...payload },
    { utteranceId, sessionId },
  );

// What a resuming service keeps: the PCM of each sequence once, in order.
function accepted(frames: Uint8Array[]): { pcm: Uint8Array; sequences: number[] } {
  const bySequence = new Map<number, Uint8Array>();
  let expectedOffset = 0;
  for (const frame of frames) {
    const header = frameHeader(frame);
    if (bySequence.has(header.sequence)) continue;
    expect(header.sequence).toBe(bySequence.size + 1);
    expect(header.offset).toBe(expectedOffset);
    expectedOffset += header.length / 2;
    bySequence.set(header.sequence, frame);
  }
  return { pcm: pcmOfFrames([...bySequence.values()], true), sequences: [...bySequence.keys()] };
}

describe('streaming', () => {
  it('sends in RTA1 frames exactly the PCM the local recording holds, pre-roll first', async () => {
    const made = makeManager(new FakeService());
    let answerStart: (value: unknown) => void = () => undefined;
    const program = fakeProgram({
      start_native_audio_capture: () =>
        new Promise((resolve) => {
          answerStart = resolve;
        }),
    });
    const { session } = makeSession(made.manager, program);
    // Frames that come before the capture id is known wait, and arrive in sequence order.
    const startedPromise = session.start();
    await until(() => program.bridge.calls.some((call) => call.command === 'start_native_audio_capture'));
    program.pushFrame(rampPcm(320, 480), 'cap-1', 3);
    program.pushFrame(rampPcm(320, 160), 'cap-1', 2);
    program.pushFrame(rampPcm(320, 9999), 'other-capture', 1);
    program.pushFrame(rampPcm(320, 800), 'cap-1', 4);
    answerStart({
      captureId: 'cap-1',
      backend: 'fake-native',
      outputSampleRateHz: 16000,
      preRollPcmBase64: btoa(String.fromCharCode(...rampPcm(160, 0))),
    });
    await settled(startedPromise);
    program.pushFrame(rampPcm(320, 9999), 'cap-1', 4);
    const from = { samples: 1120 };
    speak(program, 40, from);
    await vi.advanceTimersByTimeAsync(1000);
    const stopped = session.stop();
    await until(() => made.service.socket.messagesOf('utterance.end').length === 1);
    const socket = made.service.socket;
    const frames = socket.frames();
    expect(frames.every((frame) => frameHeader(frame).length <= 1280)).toBe(true);
    const { pcm } = accepted(frames);
    const local = program.pcmOf(session.utteranceId);
    expect(local.byteLength).toBe(from.samples * 2);
    expect(pcm).toEqual(local);
    expectSameBytes(pcm, rampPcm(from.samples, 0));
    expect(socket.messagesOf('utterance.end')[0]?.payload).toEqual({
      audioBytesSent: from.samples * 2,
      audioDurationMs: Math.round((from.samples * 2) / 32),
    });
    socket.receive(serverEvent('transcript.final', { rawText: 'hello' }, { utteranceId: session.utteranceId, sessionId: 'sess-1' }));
    socket.receive(complete(session.utteranceId, 'sess-1', { isSensitive: 'yes' }));
    const result = await settled(stopped);
    expect(result).toMatchObject({
      utteranceId: session.utteranceId,
      sessionId: 'sess-1',
      generationId: 'gen-1',
      billedChars: 6,
      isSensitive: false,
      transcript: 'hello',
      result: 'Hello.',
      operation: 'POLISH',
    });
    const states = program.recordings.get(session.utteranceId)?.updates.map((update) => update.state ?? 'ack');
    expect(states).toEqual(['RECORDING', 'WAITING_RESULT', 'TEXT_COMPLETED']);
    expect(made.manager.unresolved.records()).toEqual([expect.objectContaining({ ended: true, textResolved: true })]);
  });

  it('appends a long program pre-roll in pieces the program accepts', async () => {
    const preRoll = rampPcm(200_000, 0);
    const made = makeManager(new FakeService());
    const program = fakeProgram({
      start_native_audio_capture: () => ({ captureId: 'cap-1', backend: 'fake-native', outputSampleRateHz: 16000, preRollPcmBase64: bytesToBase64(preRoll) }),
    });
    const { session } = makeSession(made.manager, program);
    await settled(session.start());
    await settled(Promise.resolve());
    const appends = program.bridge.calls.filter((call) => call.command === 'append_local_recording');
    expect((appends[0]?.args.pcmBase64 as string).length).toBe(524_288);
    expect(appends.every((call) => (call.args.pcmBase64 as string).length <= 524_288)).toBe(true);
    expect(appends).toHaveLength(2);
    expectSameBytes(program.pcmOf(session.utteranceId), preRoll);
    expect(session.capturedBytes).toBe(400_000);
  });

  it("appends each program frame as standard Base64 of its bytes, the program's own text or a new one", async () => {
    const made = makeManager(new FakeService());
    const program = fakeProgram();
    const { session } = makeSession(made.manager, program);
    await settled(session.start());
    const pcm = rampPcm(320, 0);
    const canonical = bytesToBase64(pcm);
    const odd = rampPcm(319, 320); // 638 bytes: the text ends in one "="
    program.bridge.send('native-audio:frame', { captureId: 'cap-1', sequence: 1, pcmBase64: canonical });
    // atob takes these too; the program must never get them back.
    program.bridge.send('native-audio:frame', { captureId: 'cap-1', sequence: 2, pcmBase64: bytesToBase64(odd).replace(/=+$/, '') });
    program.bridge.send('native-audio:frame', { captureId: 'cap-1', sequence: 3, pcmBase64: ` ${canonical.slice(0, 40)}\n${canonical.slice(40)}` });
    await settled(Promise.resolve());
    const texts = program.bridge.calls
      .filter((call) => call.command === 'append_local_recording')
      .map((call) => call.args.pcmBase64 as string);
    expect(texts).toEqual([canonical, bytesToBase64(odd), canonical]);
    expectSameBytes(program.pcmOf(session.utteranceId), concatBytes([pcm, odd, pcm]));
  });

  it('sizes and checks frames by the ready limit when it is larger than the ticket limit', async () => {
    const { program, session, service } = await streaming(
      { readyPayload: { maxAudioFrameBytes: 2000 } },
      { get_realtime_ticket: () => ticketGrant({ audio: { maxAudioFrameBytes: 1000 } }) },
    );
    speak(program, 20, { samples: 0 });
    await vi.advanceTimersByTimeAsync(600);
    expect(session.frameBytes()).toBe(1280);
    expect(session.hasFailed()).toBe(false);
    const lengths = service.socket.frames().map((frame) => frameHeader(frame).length);
    expect(lengths.length).toBeGreaterThanOrEqual(5);
    expect(new Set(lengths)).toEqual(new Set([1280]));
  });

  it('sends bare PCM without resumption and releases retained frames on acknowledgement', async () => {
    const { program, session, service } = await streaming({ resume: false });
    speak(program, 20, { samples: 0 });
    await vi.advanceTimersByTimeAsync(600);
    expect(service.socket.frames()[0]?.byteLength).toBe(1280);
    expectSameBytes(pcmOfFrames(service.socket.frames(), false), rampPcm(service.socket.frames().length * 640, 0));
    expect(session.retainedSequences()).toEqual([]);

    const resumed = await streaming();
    speak(resumed.program, 20, { samples: 0 });
    await vi.advanceTimersByTimeAsync(600);
    const id = resumed.session.utteranceId;
    const count = resumed.session.retainedSequences().length;
    resumed.service.socket.receive(serverEvent('audio.accepted', { lastAcceptedAudioSequence: count + 5 }, { utteranceId: id }));
    expect(resumed.session.retainedSequences()).toHaveLength(count);
    resumed.service.socket.receive(serverEvent('audio.accepted', { lastAcceptedAudioSequence: 3 }, { utteranceId: id }));
    expect(resumed.session.retainedSequences()[0]).toBe(4);
    resumed.service.socket.receive(serverEvent('audio.accepted', { lastAcceptedAudioSequence: 2 }, { utteranceId: id }));
    expect(resumed.session.retainedSequences()[0]).toBe(4);
    await settled(Promise.resolve());
    expect(resumed.program.recordings.get(id)?.updates.at(-1)).toEqual({ utteranceId: id, lastAcceptedAudioSequence: 3 });
  });

  it('follows partials forward only and keeps the last non-blank one', async () => {
    const { session, service, partials } = await streaming();
    const id = session.utteranceId;
    const partial = (revision: number, fullText: string) =>
      service.socket.receive(serverEvent('transcript.partial', { revision, fullText }, { utteranceId: id }));
    partial(3, 'three');
    partial(2, 'two');
    partial(4, 'four');
    partial(5, '  ');
    expect(partials).toEqual(['three', 'four', '  ']);
    expect(session.getRecognizedTranscript()).toBe('four');
    service.socket.receive(serverEvent('transcript.final', { fullText: 'final' }, { utteranceId: id }));
    partial(9, 'late');
    expect(partials.at(-1)).toBe('final');
    expect(session.getRecognizedTranscript()).toBe('final');
  });

  it.each([
    ['billedChars −1', { billedChars: -1 }],
    ['no generation id', { generationId: undefined }],
    ['an unknown operation', { operation: 'ASK' }],
  ])('fails on a completion with %s', async (_name, payload) => {
    const { program, session, service } = await streaming();
    speak(program, 10, { samples: 0 });
    const stopped = session.stop().catch((error: unknown) => error);
    await until(() => service.socket.messagesOf('utterance.end').length === 1);
    service.socket.receive(complete(session.utteranceId, 'sess-1', payload));
    expect(await settled(stopped)).toMatchObject({
      code: 'REALTIME_PROTOCOL_ERROR',
      scope: 'CONNECTION',
      retryable: true,
      message: '实时语音服务响应不完整：generation.completed 缺少必需字段。',
    });
    expect(program.recordings.get(session.utteranceId)?.updates.at(-1)).toMatchObject({ state: 'NEED_USER_ACTION' });
  });

  it('drops a re-sent terminal event that was marked applied', async () => {
    const { program, session, service, manager } = await streaming();
    speak(program, 10, { samples: 0 });
    const stopped = session.stop();
    await until(() => service.socket.messagesOf('utterance.end').length === 1);
    const event = complete(session.utteranceId);
    service.socket.receive(event);
    const result = await settled(stopped);
    manager.markTerminalEventApplied(result.eventId);
    const later = makeSession(manager, program);
    const laterStarted = later.session.start();
    await settled(laterStarted);
    service.socket.receive({ ...event, utteranceId: later.session.utteranceId });
    expect(later.session.hasFailed()).toBe(false);
  });
});

describe('stopping', () => {
  it('waits for readiness, then sends the pre-roll before the end', async () => {
    const made = makeManager(new FakeService({ autoStart: false }));
    const program = fakeProgram();
    const { session } = makeSession(made.manager, program);
    const started = session.start();
    await until(() => made.service.socket?.messagesOf('utterance.start').length === 1);
    speak(program, 5, { samples: 0 });
    const stopped = session.stop();
    await vi.advanceTimersByTimeAsync(1000);
    const socket = made.service.socket;
    expect(socket.frames()).toHaveLength(0);
    socket.receive(serverEvent('utterance.ready', { requestHash: 'h' }, { utteranceId: session.utteranceId, sessionId: 's9' }));
    await settled(started);
    await until(() => socket.messagesOf('utterance.end').length === 1);
    expectSameBytes(pcmOfFrames(socket.frames(), true), rampPcm(5 * 320, 0));
    const kinds = socket.sent.map((item) => (typeof item === 'string' ? (JSON.parse(item) as { type: string }).type : 'audio'));
    expect(kinds.lastIndexOf('audio')).toBeLessThan(kinds.indexOf('utterance.end'));
    socket.receive(complete(session.utteranceId, 's9'));
    await settled(stopped);
  });

  it('cancels on the service and reports a cancelled request when nothing was captured', async () => {
    const { session, service, telemetry } = await streaming();
    const stopped = session.stop().catch((error: unknown) => error);
    expect(await settled(stopped)).toMatchObject({ code: 'AUDIO_EMPTY', retryable: true });
    expect(service.socket.messagesOf('utterance.cancel')).toHaveLength(1);
    expect(service.socket.messagesOf('utterance.end')).toHaveLength(0);
    expect(telemetry).toEqual([
      expect.objectContaining({ name: 'voice_ws_request_end', result: 'cancelled', end_reason: 'audio_empty', end_source: 'client' }),
    ]);
  });

  it('fails before the end when the waiting-result write fails three times, 0, 50 and 150 ms apart', async () => {
    const attempts: number[] = [];
    const { program, session, service } = await streaming(
      {},
      {
        update_local_recording: (args) => {
          const input = args.input as Record<string, unknown>;
          if (input.state === 'WAITING_RESULT') {
            attempts.push(Date.now());
            throw { message: '本地录音文件不存在' };
          }
          return {};
        },
      },
    );
    speak(program, 10, { samples: 0 });
    const stopped = session.stop().catch((error: unknown) => error);
    expect(await settled(stopped)).toMatchObject({ code: 'LOCAL_AUDIO_METADATA_UPDATE_FAILED', scope: 'AUDIO_STORAGE', retryable: true });
    expect(attempts.slice(1).map((at, i) => at - (attempts[i] as number))).toEqual([50, 150]);
    expect(service.socket.messagesOf('utterance.end')).toHaveLength(0);
  });

  it('refuses a 65-character target language before the start is sent, also when dictating', async () => {
    const made = makeManager();
    const program = fakeProgram();
    const { session } = makeSession(made.manager, program, { settings: { targetLanguage: 'x'.repeat(65) } });
    const started = session.start().catch((error: unknown) => error);
    expect(await settled(started)).toMatchObject({ code: 'TARGET_LANGUAGE_INVALID', message: '翻译目标语言设置过长，请重新选择。' });
    expect(made.service.socket.messagesOf('utterance.start')).toHaveLength(0);
  });

  it('keeps every appended byte when an append fails, and fails with the persistence error', async () => {
    let appends = 0;
    const { program, session } = await streaming(
      {},
      {
        append_local_recording: () => {
          appends += 1;
          if (appends === 3) throw new Error('disk full');
          return { capturedPcmBytes: appends * FRAME };
        },
      },
    );
    speak(program, 5, { samples: 0 });
    const stopped = session.stop().catch((error: unknown) => error);
    expect(await settled(stopped)).toMatchObject({ code: 'LOCAL_AUDIO_PERSIST_FAILED', message: 'disk full', scope: 'AUDIO_STORAGE' });
    expect(appends).toBe(3);
    expect(program.bridge.calls.at(-1)).toMatchObject({ command: 'update_local_recording', args: { input: { state: 'NEED_USER_ACTION' } } });
  });
});

describe('backpressure', () => {
  it('queues behind a full socket and fails the utterance at 960,000 queued bytes', async () => {
    const { program, session, service } = await streaming();
    service.socket.bufferedAmount = 600_000;
    const from = { samples: 0 };
    for (let second = 0; second < 40 && !session.hasFailed(); second += 1) {
      speak(program, 50, from);
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(session.getFailureCode()).toBe('CLIENT_AUDIO_BACKPRESSURE');
    expect(service.socket.frames()).toHaveLength(0);
    // The failed input is detached so the service lets go of it.
    expect(service.socket.closeCalls).toContainEqual({ code: 1000, reason: 'audio recovery' });
    expect(program.recordings.get(session.utteranceId)?.updates.at(-1)).toMatchObject({ state: 'NEED_USER_ACTION' });
  });

  it('keeps draining while the backlog shrinks and gives up at 90 s', async () => {
    const { program, session, service, unstable } = await streaming();
    speak(program, 10, { samples: 0 });
    service.socket.bufferedAmount = 10_000_000;
    const shrink = setInterval(() => {
      service.socket.bufferedAmount -= 50_000;
    }, 1000);
    const started = Date.now();
    const stopped = session.stop().catch((error: unknown) => error);
    const error = await settled(stopped);
    clearInterval(shrink);
    expect(error).toMatchObject({ code: 'CLIENT_AUDIO_BACKPRESSURE' });
    expect(Date.now() - started).toBeGreaterThanOrEqual(90_000);
    expect(Date.now() - started).toBeLessThan(92_000);
    expect(unstable).toContain('slow-upload');
  });
});

// The six waits of the reconnect series, each within its jitter.
function expectSeriesWaits(waits: number[]): void {
  expect(waits).toHaveLength(6);
  [200, 500, 1000, 2000, 5000, 10000].forEach((base, i) => {
    expect(waits[i]).toBeGreaterThanOrEqual(base * 0.8 - 10);
    expect(waits[i]).toBeLessThanOrEqual(base * 1.2 + 10);
  });
}

describe('connection loss', () => {
  it('pauses on 1006, reconnects about 200 ms later, resumes ATTACHED and loses nothing', async () => {
    const { program, session, service, manager } = await streaming();
    const id = session.utteranceId;
    const from = { samples: 0 };
    speak(program, 30, from);
    await vi.advanceTimersByTimeAsync(600);
    const first = service.socket;
    const before = first.frames().length;
    first.receive(serverEvent('audio.accepted', { lastAcceptedAudioSequence: 4 }, { utteranceId: id }));
    first.closed(1006);
    const closedAt = Date.now();
    speak(program, 30, from);
    await until(() => service.sockets.length === 2 && service.socket.messagesOf('utterance.resume').length === 1);
    expect(Date.now() - closedAt).toBeGreaterThanOrEqual(160);
    expect(Date.now() - closedAt).toBeLessThanOrEqual(260);
    const second = service.socket;
    const kinds = second.messages().map((message) => message.type);
    expect(kinds).toEqual(['connection.sync', 'utterance.resume']);
    expect(second.messages()[1]?.payload).toEqual({ sessionId: 'sess-1', requestHash: 'hash-1', clientLastAcceptedAudioSequence: 4 });
    expect(program.recordings.get(id)?.updates.map((u) => u.state)).toContain('RECONNECTING');
    second.receive(serverEvent('utterance.resumed', { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: 6 }, { utteranceId: id, sessionId: 'sess-1' }));
    // Beyond the resent frames, the audio that waited out the pause goes at once, not a tick later.
    await vi.advanceTimersByTimeAsync(0);
    expect(second.frames().length).toBeGreaterThan(Math.max(0, before - 6));
    speak(program, 30, from);
    await vi.advanceTimersByTimeAsync(400);
    const stopped = session.stop();
    await until(() => second.messagesOf('utterance.end').length === 1);
    // The service keeps frames 1–6 from the first socket and everything after from the second.
    const kept = [...first.frames().slice(0, Math.min(6, before)), ...second.frames()];
    const { pcm } = accepted(kept);
    expectSameBytes(pcm, program.pcmOf(id));
    expectSameBytes(pcm, rampPcm(from.samples, 0));
    second.receive(complete(id));
    await settled(stopped);
    void manager;
  });

  it.each([
    ['RECOVER_REQUIRED', { resumeMode: 'RECOVER_REQUIRED', lastAcceptedAudioSequence: 0 }, null],
    ['an unknown mode', { resumeMode: 'MAYBE' }, '实时语音服务响应不完整：实时语音服务返回了未知的恢复模式。。'],
    ['a cursor past the last frame', { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: 10_000 }, '实时语音服务响应不完整：实时语音服务返回了无效的续传游标。。'],
  ])('a resume answer with %s', async (_name, payload, failure) => {
    const { program, session, service } = await streaming();
    speak(program, 20, { samples: 0 });
    await vi.advanceTimersByTimeAsync(600);
    service.socket.closed(1006);
    await until(() => service.sockets.length === 2 && service.socket.messagesOf('utterance.resume').length === 1);
    service.socket.receive(serverEvent('utterance.resumed', payload, { utteranceId: session.utteranceId }));
    if (failure === null) {
      expect(session.needsLocalRecovery()).toBe(true);
      expect(session.hasFailed()).toBe(false);
    } else {
      expect(session.getFailureCode()).toBe('REALTIME_PROTOCOL_ERROR');
      await expect(session.stop()).rejects.toMatchObject({ message: failure });
    }
  });

  it('goes local on 4002 and recovers through the upload after the stop', async () => {
    const attemptsAt: number[] = [];
    const { program, session, service } = await streaming(
      {},
      {
        recover_local_recording: () => {
          attemptsAt.push(Date.now());
          if (attemptsAt.length < 5) throw { status: 503, code: 'RECOVERY_UPSTREAM_BUSY', message: 'busy', retryable: true };
          return { sessionId: 'sess-1', rawAsrText: 'hello', generation: { generationId: 'g7', resultText: 'Hello.', billedChars: 5 } };
        },
      },
    );
    const id = session.utteranceId;
    const from = { samples: 0 };
    speak(program, 10, from);
    await vi.advanceTimersByTimeAsync(400);
    service.socket.closed(4002);
    speak(program, 10, from);
    await vi.advanceTimersByTimeAsync(400);
    expect(service.sockets).toHaveLength(1);
    expect(session.needsLocalRecovery()).toBe(true);
    const stopped = session.stop();
    const result = await settled(stopped);
    expect(result).toMatchObject({ eventId: `recovery-${id}-g7`, transcript: 'hello', result: 'Hello.', generationId: 'g7' });
    expect(result.audioDurationMs).toBe(Math.round((from.samples * 2) / 32));
    expect(attemptsAt.slice(1).map((at, i) => at - (attemptsAt[i] as number))).toEqual([1000, 2000, 5000, 10000]);
    const states = program.recordings.get(id)?.updates.map((update) => update.state).filter(Boolean);
    expect(states).toEqual(['RECORDING', 'LOCAL_RECORDING_ONLY', 'RECOVERY_PENDING']);
    expectSameBytes(program.pcmOf(id), rampPcm(from.samples, 0));
  });

  it('awaits the live result when the recovery says it is not required', async () => {
    const { program, session, service } = await streaming(
      {},
      { recover_local_recording: () => Promise.reject({ status: 409, code: 'RECOVERY_NOT_REQUIRED', message: 'live', retryable: false }) },
    );
    speak(program, 10, { samples: 0 });
    await vi.advanceTimersByTimeAsync(400);
    service.socket.receive(
      serverEvent('utterance.failed', { code: 'AUDIO_FRAME_IDLE_TIMEOUT', retryable: false }, { utteranceId: session.utteranceId }),
    );
    expect(session.needsLocalRecovery()).toBe(true);
    const stopped = session.stop();
    await until(() => service.socket.messagesOf('connection.sync').length === 1);
    expect(service.socket.messagesOf('connection.sync')[0]?.payload).toEqual({ unresolvedUtterances: [{ utteranceId: session.utteranceId }] });
    service.socket.receive(complete(session.utteranceId));
    expect(await settled(stopped)).toMatchObject({ result: 'Hello.' });
  });

  it('fails with the service error on an idle-frame time-out without a local recording', async () => {
    const { session, service, program } = await streaming({}, {}, { localRecording: null });
    speak(program, 5, { samples: 0 });
    await vi.advanceTimersByTimeAsync(400);
    service.socket.receive(
      serverEvent('utterance.failed', { code: 'AUDIO_FRAME_IDLE_TIMEOUT', message: 'idle' }, { utteranceId: session.utteranceId }),
    );
    expect(session.getFailureCode()).toBe('AUDIO_FRAME_IDLE_TIMEOUT');
    await vi.advanceTimersByTimeAsync(1);
    await expect(session.stop()).rejects.toMatchObject({ code: 'AUDIO_FRAME_IDLE_TIMEOUT', message: 'idle' });
  });

  it('retries the reconnect after about 0.2, 0.5, 1, 2, 5 and 10 s, then records locally', async () => {
    const { program, session, service } = await streaming({}, { recover_local_recording: () => ({ sessionId: 'sess-1', rawAsrText: 'a', generation: { generationId: 'g', resultText: 'A' } }) });
    speak(program, 10, { samples: 0 });
    await vi.advanceTimersByTimeAsync(400);
    const asked: number[] = [];
    program.answers.get_realtime_ticket = () => {
      asked.push(Date.now());
      throw { code: 'NETWORK_ERROR', message: 'offline', retryable: true };
    };
    const closedAt = Date.now();
    service.socket.closed(1006);
    await until(() => session.needsLocalRecovery(), 30_000, 10);
    const waits = asked.map((at, i) => at - (i === 0 ? closedAt : (asked[i - 1] as number)));
    expectSeriesWaits(waits);
    expect(phases).toContain('reconnect-exhausted');
    await expect(settled(session.stop())).resolves.toMatchObject({ result: 'A' });
  });

  const recovered = { sessionId: 'sess-1', rawAsrText: 'a', generation: { generationId: 'g', resultText: 'A' } };

  // A front that lets each new connection open and then cuts it: the series of six runs out
  // (about 19 s) and the utterance goes on locally, whatever moment of the handshake the cut hits.
  it.each([
    ['before the handshake', 'open'],
    ['right after "connection.ready"', 'ready'],
    ['when the resume is sent', 'resume'],
  ])('every reconnection cut %s still runs the series out and recovers from the local recording', async (_name, moment) => {
    let cutting = false;
    const cut = (socket: FakeSocket) => {
      if (!cutting) return;
      if (moment === 'open') {
        socket.open = () => {
          socket.readyState = 1;
          socket.onopen?.({});
          queueMicrotask(() => socket.closed(1006));
        };
      } else if (moment === 'ready') {
        const receive = socket.receive.bind(socket);
        socket.receive = (message) => {
          receive(message);
          if ((message as { type?: string }).type === 'connection.ready') queueMicrotask(() => socket.closed(1006));
        };
      } else {
        const send = socket.send.bind(socket);
        socket.send = (data) => {
          send(data);
          if (typeof data === 'string' && data.includes('"utterance.resume"')) queueMicrotask(() => socket.closed(1006));
        };
      }
    };
    const { program, session, service } = await streaming({ onSocket: cut }, { recover_local_recording: () => recovered });
    const from = { samples: 0 };
    speak(program, 10, from);
    await vi.advanceTimersByTimeAsync(400);
    cutting = true;
    const closedAt = Date.now();
    service.socket.closed(1006);
    speak(program, 10, from);
    await until(() => session.needsLocalRecovery(), 40_000, 50);
    expect(Date.now() - closedAt).toBeLessThan(25_000);
    expect(service.sockets).toHaveLength(7);
    expect(phases).toContain('reconnect-exhausted');
    await expect(settled(session.stop())).resolves.toMatchObject({ result: 'A', transcript: 'a' });
    expectSameBytes(program.pcmOf(session.utteranceId), rampPcm(from.samples, 0));
  });

  // A service that answers every resume ATTACHED at the client's cursor, acknowledges each
  // frame of a resumed connection when `acks` says so, and cuts the first `times` resumed
  // connections on their `cutAt`-th frame, which it does not take in; `cuts` are the moments.
  function resumeThenCut({ acks, cutAt, times }: { acks: boolean; cutAt: number; times: number }) {
    const cuts: number[] = [];
    const onSocket = (socket: FakeSocket) => {
      let frames: number | null = null;
      let utteranceId = '';
      const send = socket.send.bind(socket);
      socket.send = (data) => {
        send(data);
        if (typeof data === 'string') {
          const message = JSON.parse(data) as { type: string; utteranceId: string; payload: Record<string, unknown> };
          if (message.type !== 'utterance.resume') return;
          frames = 0;
          utteranceId = message.utteranceId;
          const resumed = { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: message.payload.clientLastAcceptedAudioSequence };
          queueMicrotask(() => socket.receive(serverEvent('utterance.resumed', resumed, { utteranceId, sessionId: 'sess-1' })));
          return;
        }
        if (frames === null) return;
        frames += 1;
        if (frames === cutAt && cuts.length < times) {
          cuts.push(Date.now());
          frames = null;
          queueMicrotask(() => socket.closed(1006));
          return;
        }
        if (!acks) return;
        const accepted = { lastAcceptedAudioSequence: frameHeader(data as Uint8Array).sequence };
        queueMicrotask(() => socket.receive(serverEvent('audio.accepted', accepted, { utteranceId, sessionId: 'sess-1' })));
      };
    };
    return { onSocket, cuts };
  }

  // When each ticket was asked for; each is answered after `delayMs`.
  function ticketsAsked(program: ReturnType<typeof fakeProgram>, delayMs = 0): number[] {
    const asked: number[] = [];
    program.answers.get_realtime_ticket = async () => {
      asked.push(Date.now());
      if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
      return ticketGrant();
    };
    return asked;
  }

  // Streams 200 ms through a service that treats resumes as `cutting` says, then cuts the
  // first connection; `asked` are the tickets asked for from then on (each answered after
  // `ticketDelayMs`), `cuts` the moments of every cut.
  async function cutUnder(cutting: ReturnType<typeof resumeThenCut>, answers: Answers = {}, ticketDelayMs = 0) {
    const made = await streaming({ onSocket: cutting.onSocket }, answers);
    const from = { samples: 0 };
    speak(made.program, 10, from);
    await vi.advanceTimersByTimeAsync(400);
    const asked = ticketsAsked(made.program, ticketDelayMs);
    const closedAt = Date.now();
    made.service.socket.closed(1006);
    return { ...made, from, asked, cuts: () => [closedAt, ...cutting.cuts] };
  }

  it('counts a resume cut on its first frame as a failed attempt: the series runs out and the recording goes on locally', async () => {
    const { program, session, service, from, asked, cuts } = await cutUnder(resumeThenCut({ acks: false, cutAt: 1, times: Infinity }), {
      recover_local_recording: () => recovered,
    });
    speak(program, 10, from);
    await until(() => session.needsLocalRecovery(), 40_000, 10);
    expect(service.sockets).toHaveLength(7);
    expect(service.sockets.slice(1).every((socket) => socket.messagesOf('utterance.resume').length === 1)).toBe(true);
    // Each ticket waits its step of the series after the cut before it, never the first step again.
    expectSeriesWaits(asked.map((at, i) => at - (cuts()[i] as number)));
    expect(phases).toContain('reconnect-exhausted');
    await expect(settled(session.stop())).resolves.toMatchObject({ result: 'A' });
    expectSameBytes(program.pcmOf(session.utteranceId), rampPcm(from.samples, 0));
  });

  it('counts a resume whose audio the service accepted as recovered: seven such cuts, each after 200 ms, and the stream ends', async () => {
    const { program, session, service, from, asked, cuts } = await cutUnder(resumeThenCut({ acks: true, cutAt: 4, times: 7 }));
    const id = session.utteranceId;
    for (let i = 0; i < 20 && cuts().length < 8; i += 1) {
      speak(program, 10, from);
      await vi.advanceTimersByTimeAsync(200);
    }
    await until(() => service.sockets.length === 9 && service.socket.messagesOf('utterance.resume').length === 1, 10_000);
    expect(cuts()).toHaveLength(8);
    asked.forEach((at, i) => {
      expect(at - (cuts()[i] as number)).toBeGreaterThanOrEqual(160);
      expect(at - (cuts()[i] as number)).toBeLessThanOrEqual(250);
    });
    expect(phases).not.toContain('reconnect-exhausted');
    expect(session.needsLocalRecovery()).toBe(false);
    speak(program, 10, from);
    const stopped = session.stop();
    const last = service.socket;
    await until(() => last.messagesOf('utterance.end').length === 1);
    last.receive(complete(id));
    await expect(settled(stopped)).resolves.toMatchObject({ result: 'Hello.' });
    const { pcm } = accepted(service.sockets.flatMap((socket) => socket.frames()));
    expectSameBytes(pcm, rampPcm(from.samples, 0));
  });

  it('keeps the stop to its 35 s across resumes that carried no accepted audio', async () => {
    // Slow tickets stretch the series past the stop's bound.
    const { program, session, from, cuts } = await cutUnder(resumeThenCut({ acks: false, cutAt: 1, times: Infinity }), {}, 4_000);
    const stoppedAt = Date.now();
    let outcome: unknown;
    void session.stop().then(
      (value) => (outcome = value),
      (error: unknown) => (outcome = error),
    );
    await until(() => outcome !== undefined, 40_000, 20);
    expect(cuts().length).toBeGreaterThanOrEqual(4);
    expect(outcome).toMatchObject({ code: 'REALTIME_RESUME_TIMEOUT', scope: 'CONNECTION', retryable: true });
    expect(Date.now() - stoppedAt).toBeGreaterThanOrEqual(35_000);
    expect(Date.now() - stoppedAt).toBeLessThan(36_000);
    const updates = program.recordings.get(session.utteranceId)?.updates ?? [];
    await until(() => updates.at(-1)?.state === 'NEED_USER_ACTION');
    expectSameBytes(program.pcmOf(session.utteranceId), rampPcm(from.samples, 0));
  });

  it('holds the end back when the connection is cut while the end is written, and sends it after the resume', async () => {
    const { program, session, service } = await streaming();
    const id = session.utteranceId;
    const from = { samples: 0 };
    speak(program, 10, from);
    await vi.advanceTimersByTimeAsync(400);
    const write = program.answers.update_local_recording as (args: Record<string, unknown>) => unknown;
    const first = service.socket;
    program.answers.update_local_recording = (args) => {
      if ((args.input as { state?: string }).state === 'WAITING_RESULT') first.closed(1006);
      return write(args);
    };
    const stopped = session.stop().catch((error: unknown) => error);
    await until(() => service.sockets.length === 2 && service.socket.messagesOf('utterance.resume').length === 1);
    program.answers.update_local_recording = write;
    const second = service.socket;
    second.receive(serverEvent('utterance.resumed', { resumeMode: 'ATTACHED', lastAcceptedAudioSequence: 0 }, { utteranceId: id, sessionId: 'sess-1' }));
    await until(() => second.messagesOf('utterance.end').length === 1);
    expect(first.messagesOf('utterance.end')).toHaveLength(0);
    second.receive(complete(id));
    expect(await settled(stopped)).toMatchObject({ result: 'Hello.' });
    const states = program.recordings.get(id)?.updates.map((update) => update.state).filter(Boolean);
    expect(states).toEqual(['RECORDING', 'WAITING_RESULT', 'RECONNECTING', 'RECORDING', 'WAITING_RESULT', 'TEXT_COMPLETED']);
    const { pcm } = accepted(second.frames());
    expectSameBytes(pcm, rampPcm(from.samples, 0));
  });

  it('gives a stop 35 s to get its paused transport back', async () => {
    const { program, session, service } = await streaming();
    speak(program, 10, { samples: 0 });
    await vi.advanceTimersByTimeAsync(400);
    // The new ticket never comes, so the pause lasts.
    program.answers.get_realtime_ticket = () => new Promise(() => undefined);
    service.socket.closed(1006);
    const stoppedAt = Date.now();
    const error = await settled(session.stop().catch((e: unknown) => e));
    expect(error).toMatchObject({ code: 'REALTIME_RESUME_TIMEOUT', scope: 'CONNECTION', retryable: true });
    expect(Date.now() - stoppedAt).toBeGreaterThanOrEqual(35_000);
    expect(Date.now() - stoppedAt).toBeLessThan(36_000);
  });
});
