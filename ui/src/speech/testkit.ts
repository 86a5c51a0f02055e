// Test doubles for the realtime client: a scriptable socket whose buffered amount a test sets,
// a speech service that answers the handshake and starts, an environment on fake timers with
// seeded randomness and an in-memory storage, and the program's commands on the fake bridge.

import { vi } from 'vitest';
import * as trace from '../diagnostics/trace.ts';
import { createFacade } from '../facade/facade.ts';
import { fakeBridge, type Answers } from '../facade/testing.ts';
import { bytesToBase64, concatBytes } from '../realtime/audio.ts';
import { SOCKET_CLOSED, SOCKET_CLOSING, SOCKET_CONNECTING, SOCKET_OPEN, withEnv, type RealtimeEnv, type SocketLike } from '../realtime/env.ts';
import { RealtimeConnectionManager } from '../realtime/manager.ts';

export class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(key, value);
  }
}

// A linear congruential generator: the same seed gives the same jitter.
export function seededRandom(seed = 7): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

export class FakeSocket extends EventTarget implements SocketLike {
  readyState = SOCKET_CONNECTING;
  bufferedAmount = 0;
  binaryType = 'blob';
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
  sent: Array<string | Uint8Array> = [];
  closeCalls: Array<{ code?: number; reason?: string }> = [];
  // When false a close request leaves the socket closing, as a silent peer would.
  answersClose = true;
  failSends = false;

  constructor(readonly url: string) {
    super();
  }

  open(): void {
    this.readyState = SOCKET_OPEN;
    this.onopen?.({});
  }

  receive(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  send(data: string | ArrayBuffer | Uint8Array): void {
    if (this.readyState !== SOCKET_OPEN) throw new Error('InvalidStateError');
    if (this.failSends && typeof data !== 'string') throw new Error('send failed');
    this.sent.push(typeof data === 'string' ? data : data instanceof Uint8Array ? data : new Uint8Array(data));
  }

  close(code?: number, reason?: string): void {
    this.closeCalls.push({ code, reason });
    if (this.readyState >= SOCKET_CLOSING) return;
    this.readyState = SOCKET_CLOSING;
    if (this.answersClose) queueMicrotask(() => this.closed(code ?? 1005, reason ?? '', true));
  }

  // The peer's side of a close, or a dropped connection.
  closed(code: number, reason = '', wasClean = false): void {
    if (this.readyState === SOCKET_CLOSED) return;
    this.readyState = SOCKET_CLOSED;
    this.onclose?.({ code, reason, wasClean });
    this.dispatchEvent(new Event('close'));
  }

  fail(): void {
    this.onerror?.({});
  }

  messages(): Array<Record<string, unknown>> {
    return this.sent.filter((item): item is string => typeof item === 'string').map((text) => JSON.parse(text) as Record<string, unknown>);
  }

  messagesOf(type: string): Array<Record<string, unknown>> {
    return this.messages().filter((message) => message.type === type);
  }

  frames(): Uint8Array[] {
    return this.sent.filter((item): item is Uint8Array => typeof item !== 'string');
  }
}

let eventCounter = 0;

export function serverEvent(type: string, payload: Record<string, unknown> = {}, envelope: Record<string, unknown> = {}) {
  eventCounter += 1;
  return { v: 1, type, eventId: `evt-${eventCounter}`, timestamp: '2026-01-01T00:00:00Z', payload, ...envelope };
}

export function ticketGrant(overrides: { info?: Record<string, unknown>; audio?: Record<string, unknown>; connection?: Record<string, unknown>; capabilities?: Record<string, unknown> } = {}) {
  return {
    ticketInfo: {
      websocketUrl: 'ws://127.0.0.1:9/v1/realtime?ticket=tk-1',
      ticket: 'tk-1',
      ticketExpiresAt: '2026-01-01T00:10:00Z',
      protocolVersion: 1,
      connectionPolicy: { heartbeatIntervalMs: 15000, heartbeatTimeoutMs: 30000, idleTimeoutMs: 60000, maxLifetimeMs: 600000, ...overrides.connection },
      audioPolicy: {
        encoding: 'PCM_S16LE',
        sampleRateHz: 16000,
        channels: 1,
        recommendedFrameDurationMs: 40,
        maxAudioFrameBytes: 4096,
        maxRecordingDurationMs: 600000,
        maxAudioBytes: 19200000,
        ...overrides.audio,
      },
      limits: { maxActiveRecordings: 1, maxInFlightGenerations: 2 },
      capabilities: { generationStreaming: true, segmentResumeV1: true, ...overrides.capabilities },
      ...overrides.info,
    },
  };
}

export interface ServiceOptions {
  resume?: boolean;
  // Answer the handshake on its own (default true).
  autoReady?: boolean;
  // Answer "utterance.start" with "utterance.ready" (default true).
  autoStart?: boolean;
  readyPayload?: Record<string, unknown>;
  // Called with each socket as it is made, before the handshake.
  onSocket?: (socket: FakeSocket) => void;
}

// The speech service's side of each socket the manager opens.
export class FakeService {
  sockets: FakeSocket[] = [];
  options: ServiceOptions;
  sessionCounter = 0;

  constructor(options: ServiceOptions = {}) {
    this.options = options;
  }

  get socket(): FakeSocket {
    return this.sockets[this.sockets.length - 1] as FakeSocket;
  }

  create = (url: string): SocketLike => {
    const socket = new FakeSocket(url);
    this.sockets.push(socket);
    this.options.onSocket?.(socket);
    const send = socket.send.bind(socket);
    socket.send = (data) => {
      send(data);
      if (typeof data === 'string') this.#onMessage(socket, JSON.parse(data) as Record<string, unknown>);
    };
    if (this.options.autoReady !== false) {
      queueMicrotask(() => {
        socket.open();
        this.ready(socket);
      });
    }
    return socket;
  };

  ready(socket = this.socket, resume = this.options.resume !== false): void {
    socket.receive(serverEvent('connection.ready', { capabilities: { segmentResumeV1: resume } }, { connectionId: `conn-${this.sockets.length}` }));
  }

  #onMessage(socket: FakeSocket, message: Record<string, unknown>): void {
    if (message.type === 'utterance.start' && this.options.autoStart !== false) {
      this.sessionCounter += 1;
      const utteranceId = message.utteranceId as string;
      queueMicrotask(() =>
        socket.receive(
          serverEvent(
            'utterance.ready',
            { requestHash: 'hash-1', ...this.options.readyPayload },
            { utteranceId, sessionId: `sess-${this.sessionCounter}` },
          ),
        ),
      );
    }
  }
}

export function testEnv(service: FakeService, storage = new MemoryStorage(), overrides: Partial<RealtimeEnv> = {}): RealtimeEnv {
  let uuid = 0;
  return withEnv({
    now: () => Date.now(),
    wallClock: () => Date.now(),
    random: seededRandom(),
    uuid: () => {
      uuid += 1;
      return `00000000-0000-4000-8000-${String(uuid).padStart(12, '0')}`;
    },
    storage: () => storage,
    createSocket: service.create,
    online: () => true,
    ...overrides,
  });
}

export const SIGNING = { keyId: 'nimbra_pc_main', secret: 'Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z' };

// The program's side: local recordings that keep what was appended, and a native capture
// whose frames a test pushes.
export function fakeProgram(extra: Answers = {}) {
  const recordings = new Map<string, { pcm: Uint8Array[]; updates: Array<Record<string, unknown>> }>();
  let sequence = 0;
  const answers: Answers = {
    get_realtime_ticket_signing_context: () => ({ product: 'velmora' }),
    get_realtime_ticket: () => ticketGrant(),
    begin_local_recording: (args) => {
      const input = args.input as { utteranceId: string };
      recordings.set(input.utteranceId, { pcm: [], updates: [] });
      return { utteranceId: input.utteranceId, capturedPcmBytes: 0, durationMs: 0, state: 'RECORDING' };
    },
    append_local_recording: (args) => {
      const recording = recordings.get(args.utteranceId as string);
      if (recording === undefined) throw { message: '本地录音文件不存在' };
      const bytes = Uint8Array.from(atob(args.pcmBase64 as string), (c) => c.charCodeAt(0));
      recording.pcm.push(bytes);
      const total = recording.pcm.reduce((sum, part) => sum + part.byteLength, 0);
      return { utteranceId: args.utteranceId, capturedPcmBytes: total, durationMs: Math.round(total / 32), state: 'RECORDING' };
    },
    update_local_recording: (args) => {
      const input = args.input as Record<string, unknown>;
      recordings.get(input.utteranceId as string)?.updates.push(input);
      return { utteranceId: input.utteranceId };
    },
    prepare_native_audio_capture: () => ({ supported: true, backend: 'fake' }),
    start_native_audio_capture: () => ({ captureId: 'cap-1', backend: 'fake-native', outputSampleRateHz: 16000, inputSampleRateHz: 48000, channels: 1 }),
    stop_native_audio_capture: () => ({ lastSequence: sequence }),
    cancel_native_audio_capture: () => null,
    ...extra,
  };
  const bridge = fakeBridge(answers, { label: 'recorder' });
  const facade = createFacade({ bridge, label: 'recorder', signing: SIGNING, isWindows: () => true });
  const pcmOf = (utteranceId: string) => concatBytes(recordings.get(utteranceId)?.pcm ?? []);
  const pushFrame = (pcm: Uint8Array, captureId = 'cap-1', seq?: number) => {
    sequence = seq ?? sequence + 1;
    bridge.send('native-audio:frame', { captureId, sequence, pcmBase64: bytesToBase64(pcm) });
  };
  return { bridge, facade, answers, recordings, pcmOf, pushFrame, lastSequence: () => sequence };
}

export function makeManager(service = new FakeService(), storage = new MemoryStorage(), overrides: Partial<RealtimeEnv> = {}) {
  const env = testEnv(service, storage, overrides);
  return { manager: new RealtimeConnectionManager({ env }), env, service, storage };
}

// PCM whose every sample names its own position, so a gap or a duplicate shows in a compare.
export function rampPcm(samples: number, start = 0): Uint8Array {
  const out = new Uint8Array(samples * 2);
  const view = new DataView(out.buffer);
  for (let i = 0; i < samples; i += 1) view.setInt16(i * 2, ((start + i) % 30000) - 15000, true);
  return out;
}

export function pcmOfFrames(frames: Uint8Array[], withHeader: boolean): Uint8Array {
  return concatBytes(frames.map((frame) => (withHeader ? frame.subarray(28) : frame)));
}

export function frameHeader(frame: Uint8Array) {
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  return {
    magic: String.fromCharCode(...frame.subarray(0, 4)),
    version: view.getUint8(4),
    reserved: [...frame.subarray(5, 8)],
    sequence: Number(view.getBigUint64(8)),
    offset: Number(view.getBigUint64(16)),
    length: view.getUint32(24),
  };
}

import { RealtimeUtteranceSession, type SessionOptions } from './session.ts';

export function makeSession(
  manager: RealtimeConnectionManager,
  program: ReturnType<typeof fakeProgram>,
  options: Partial<SessionOptions> = {},
) {
  const partials: string[] = [];
  const failures: unknown[] = [];
  const unstable: Array<string | undefined> = [];
  const telemetry: Array<Record<string, unknown>> = [];
  const session = new RealtimeUtteranceSession({
    manager,
    settings: { targetLanguage: 'en' },
    mode: 'dictate',
    ticketProvider: () => program.facade.getRealtimeTicket({ errorMode: 'local' }),
    traceId: 'trace-1',
    nativeBridge: program.facade,
    localRecording: program.facade,
    onPartialText: (text) => partials.push(text),
    onFailure: (error) => failures.push(error),
    onNetworkUnstable: (reason) => unstable.push(reason),
    trackAction: (name, params) => telemetry.push({ name, ...params }),
    ...options,
  });
  return { session, partials, failures, unstable, telemetry };
}

// Moves fake time on in small steps until the condition holds.
export async function until(condition: () => boolean, limitMs = 5_000, stepMs = 5): Promise<void> {
  for (let waited = 0; !condition(); waited += stepMs) {
    if (waited > limitMs) throw new Error("condition not reached in time");
    await vi.advanceTimersByTimeAsync(stepMs);
  }
}

// Awaits a promise while fake time moves on.
export async function settled<T>(promise: Promise<T>, limitMs = 200_000): Promise<T> {
  let done = false;
  const watched = promise.finally(() => {
    done = true;
  });
  for (let waited = 0; !done && waited <= limitMs; waited += 20) await vi.advanceTimersByTimeAsync(20);
  return watched;
}

// Trace records of a test, by phase, instead of the console and the program's log.
export function captureTraces(): Array<[string, Record<string, unknown>]> {
  const seen: Array<[string, Record<string, unknown>]> = [];
  vi.spyOn(trace, 'traceWarn').mockImplementation((_scope, phase, payload = {}) => {
    seen.push([phase, payload]);
  });
  vi.spyOn(trace, 'traceInfo').mockImplementation((_scope, phase, payload = {}) => {
    seen.push([phase, payload]);
  });
  return seen;
}
