// One spoken utterance from the microphone hand-off to its text: local recording, capture,
// start on the shared connection, streaming, pause and resume, local-only recording with the
// recovery upload afterwards, and the local recording's metadata kept in step throughout.

import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import { trackAction } from '../reporting/telemetry.ts';
import {
  bytesToBase64,
  CAPTURED_AUDIO_CAP,
  chooseFrameBytes,
  buildRta1Frame,
  durationMs,
  effectiveFrameLimit,
  FINAL_FRAME_WAIT_MS,
  MAX_APPEND_BYTES,
  peakOf,
  PreRollBuffer,
  PRE_ROLL_WITHOUT_RECORDING,
  PRE_ROLL_WITH_RECORDING,
  RECORDING_LIMIT_MS,
  SEND_TICK_MS,
  SendAccumulator,
  TICK_BYTES,
} from '../realtime/audio.ts';
import { AudioRuntime, NativeCapture, type CaptureObject, type NativeCaptureBridge } from '../realtime/capture.ts';
import { deferred, sleep, withTimeout, type Deferred, type RealtimeEnv, type TimerHandle } from '../realtime/env.ts';
import {
  connectionErrors,
  missingFieldError,
  normalizeRealtimeError,
  protocolError,
  realtimeError,
  RealtimeInputError,
  serviceError,
  t,
} from '../realtime/errors.ts';
import type { ManagedSession, RealtimeConnectionManager } from '../realtime/manager.ts';
import { isLeaseLost, type ServerEvent } from '../realtime/protocol.ts';
import type { TicketProvider } from '../realtime/ticket.ts';

export interface LocalRecordingApi {
  beginLocalRecording(input: unknown): Promise<unknown>;
  appendLocalRecording(utteranceId: string, pcmBase64: string): Promise<unknown>;
  updateLocalRecording(input: unknown): Promise<unknown>;
  recoverLocalRecording(utteranceId: string): Promise<unknown>;
}

export interface SessionScene {
  appName?: string;
  bundleId?: string;
  windowType?: string;
}

export interface SessionOptions {
  manager: RealtimeConnectionManager;
  env?: RealtimeEnv;
  audioRuntime?: AudioRuntime;
  settings: { targetLanguage?: string | null };
  mode: string;
  selectedText?: string | null;
  onPartialText?: (text: string) => void;
  ticketProvider: TicketProvider;
  traceId?: string;
  onAudioLevel?: (level: number) => void;
  onCaptureReady?: () => void;
  nativeBridge?: NativeCaptureBridge | null;
  scene?: SessionScene | null;
  onFailure?: (error: RealtimeInputError) => void;
  onNetworkUnstable?: (reason?: string) => void;
  localRecording?: LocalRecordingApi | null;
  skipHistory?: boolean;
  trackAction?: (name: string, params: Record<string, unknown>) => unknown;
}

export interface UtteranceResult {
  eventId: string;
  utteranceId: string;
  sessionId: string;
  generationId: string;
  billedChars: number;
  isSensitive: boolean;
  transcript: string;
  result: string;
  operation: 'POLISH' | 'TRANSLATE';
  audioDurationMs: number;
}

interface LanguageChange {
  language: string;
  timer: TimerHandle;
  done: Deferred<void>;
}

type Record_ = Record<string, unknown>;
const asRecord = (value: unknown): Record_ => (typeof value === 'object' && value !== null ? (value as Record_) : {});
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

const READY_TIMEOUT_MS = 12_000;
const CONFIGURE_TIMEOUT_MS = 8_000;
const RESULT_TIMEOUT_MS = 90_000;
const RESUME_TIMEOUT_MS = 35_000;
const RECOVERY_DELAYS = [0, 1_000, 2_000, 5_000, 10_000];
const METADATA_DELAYS = [0, 50, 150];
const LIVE_STATES = new Set(['RECORDING', 'RECONNECTING', 'LOCAL_RECORDING_ONLY', 'WAITING_RESULT', 'RECOVERY_PENDING']);
const AFTER_CAPTURE_STATES = new Set(['TEXT_COMPLETED', 'ASR_ONLY', 'AUDIO_STORED']);
const CANCEL_CODES = new Set(['AUDIO_EMPTY', 'NO_SPEECH_DETECTED', 'UTTERANCE_CANCELLED']);
const MAX_TARGET_LANGUAGE = 64;
const MAX_SELECTED_TEXT = 20_000;

export function endReason(reason: string): string {
  const out = reason
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .replace(/[^A-Za-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .toLowerCase();
  return out === '' ? 'unknown' : out;
}

// Partial and final recognition: partials only move forward, and none after the final.
export class RecognitionSnapshot {
  revision = -1;
  partial = '';
  final: string | null = null;

  acceptPartial(revision: number, text: string): boolean {
    if (this.final !== null || revision <= this.revision) return false;
    this.revision = revision;
    if (text.trim() !== '') this.partial = text;
    return true;
  }

  setFinal(text: string): void {
    this.final = text;
  }

  get text(): string {
    return this.final !== null && this.final.trim() !== '' ? this.final : this.partial;
  }
}

const persistFailure = (error: unknown) =>
  realtimeError(
    'LOCAL_AUDIO_PERSIST_FAILED',
    'AUDIO_STORAGE',
    true,
    error instanceof Error && error.message !== '' ? error.message : t('quendalAsr.this_recording_did_not_complete_please_try_again'),
  );

export class RealtimeUtteranceSession implements ManagedSession {
  readonly utteranceId: string;
  readonly mode: string;
  readonly operation: 'POLISH' | 'TRANSLATE';
  readonly #o: SessionOptions;
  readonly #env: RealtimeEnv;
  readonly #manager: RealtimeConnectionManager;
  readonly #traceId: string;
  readonly #local: LocalRecordingApi | null;

  #ready = false;
  #ended = false;
  #cancelled: RealtimeInputError | null = null;
  #failure: RealtimeInputError | null = null;
  #sessionId: string | undefined;
  #requestHash = '';
  #generationId: string | undefined;
  #finalTranscript = '';
  readonly snapshot = new RecognitionSnapshot();
  #targetLanguage: string;
  #configuredRevision = 0;
  #pendingChanges = new Map<string, LanguageChange>();
  #languageChain: Promise<void> = Promise.resolve();
  #localStarted = false;
  #localBegin: Promise<void> = Promise.resolve();
  #segmentResume = false;
  #paused = false;
  #transportWait: Deferred<void> | null = null;
  // The cursor of a resume whose connection has not yet carried audio the service accepted:
  // until then the connection counts as lost again, for the reconnect series and for the
  // stop's wait, which keeps the deadline it set across such resumes.
  #unconfirmedResume: number | null = null;
  #recoveryDeadline: number | null = null;
  #localOnly = false;
  #localSwitchWrite: Promise<void> = Promise.resolve();
  #processed = new Set<string>();
  #startTime = 0;
  #stopTime: number | null = null;
  #stopRequested = false;
  #requestStarted = false;
  #requestEndReported = false;
  #stopping: Promise<UtteranceResult> | null = null;
  #preserving: Promise<void> | null = null;
  #failureCallbackSent = false;

  #capture: CaptureObject | null = null;
  #captureStarting = false;
  #captureReleaseStarted = false;
  #audioDisconnected = false;
  readonly #captureReleased = deferred<void>();
  readonly #submissionReleased = deferred<void>();
  #submissionDone = false;
  readonly #captureReady = deferred<void>();
  readonly #readyWait = deferred<void>();
  readonly #result = deferred<UtteranceResult>();
  readonly #preRoll: PreRollBuffer;
  readonly #accumulator = new SendAccumulator();
  #localBackup: Uint8Array[] = [];
  #persistChain: Promise<void> = Promise.resolve();
  #persistError: RealtimeInputError | null = null;
  #metadataChain: Promise<unknown> = Promise.resolve();
  capturedBytes = 0;
  sentBytes = 0;
  sentChunks = 0;
  activeAudioFrames = 0;
  maxAudioPeak = 0;
  serverSpeechDetected = false;
  #firstChunkTraced = false;
  #firstSentTraced = false;
  #firstPartialTraced = false;
  #frameBytes = 0;
  #frameLimit: number | null = null;
  #maxAudioBytes = Infinity;
  #retained = new Map<number, { frame: Uint8Array; pcmLength: number }>();
  #nextSequence = 1;
  #nextOffset = 0;
  #lastAck = 0;
  #counted = new Set<number>();
  #sendLoop: TimerHandle = null;
  #readyTimer: TimerHandle = null;
  #limitTimer: TimerHandle = null;
  #finalFrameWait: Deferred<void> | null = null;
  #finalFrameTimer: TimerHandle = null;
  #backlogStart: number | null = null;
  #backlogSignalled = false;
  #lastBacklogSignal = -Infinity;

  constructor(options: SessionOptions) {
    this.#o = options;
    this.#manager = options.manager;
    this.#env = options.env ?? options.manager.env;
    this.#local = options.localRecording ?? null;
    this.utteranceId = this.#env.uuid();
    this.mode = options.mode;
    this.operation = options.mode === 'translate' ? 'TRANSLATE' : 'POLISH';
    this.#traceId = options.traceId ?? 'realtime-unknown';
    this.#targetLanguage = options.settings.targetLanguage ?? '';
    this.#preRoll = new PreRollBuffer(this.#local !== null ? PRE_ROLL_WITH_RECORDING : PRE_ROLL_WITHOUT_RECORDING);
    for (const wait of [this.#captureReady, this.#readyWait, this.#result]) wait.promise.catch(() => undefined);
  }

  // ---- reads

  getTargetLanguage(): string | undefined {
    return this.operation === 'TRANSLATE' ? this.#targetLanguage : undefined;
  }
  getSessionId(): string | undefined {
    return this.#sessionId;
  }
  getRecognizedTranscript(): string {
    return this.snapshot.text;
  }
  getFinalTranscript(): string {
    return this.#finalTranscript;
  }
  getFailureCode(): string | undefined {
    return this.#failure?.code;
  }
  hasFailed(): boolean {
    return this.#failure !== null;
  }
  hasCapturedAudio(): boolean {
    return this.capturedBytes > 0;
  }
  isEnded(): boolean {
    return this.#ended;
  }
  isStopping(): boolean {
    return this.#stopRequested;
  }
  isReleasingCapture(): boolean {
    return this.#stopRequested || this.#cancelled !== null || this.#failure !== null;
  }
  isReady(): boolean {
    return this.#ready;
  }
  frameLimit(): number | null {
    return this.#frameLimit;
  }
  frameBytes(): number {
    return this.#frameBytes;
  }
  retainedSequences(): number[] {
    return [...this.#retained.keys()];
  }
  waitForCaptureRelease(): Promise<void> {
    return this.#captureReleased.promise;
  }
  waitForSubmissionRelease(): Promise<void> {
    return this.#submissionReleased.promise;
  }
  needsResume(): boolean {
    return this.#paused && !this.#localOnly && this.#sessionId !== undefined && this.#requestHash !== '';
  }
  needsLocalRecovery(): boolean {
    return this.#localOnly;
  }
  buildResumePayload(): Record_ {
    return { sessionId: this.#sessionId, requestHash: this.#requestHash, clientLastAcceptedAudioSequence: this.#lastAck };
  }

  #cancellation(): RealtimeInputError {
    return realtimeError('UTTERANCE_CANCELLED', 'UTTERANCE', false, t('quendalAsr.this_voice_input_was_cancelled'), {
      transcript: this.#finalTranscript,
    });
  }

  assertStartable(): void {
    if (this.#cancelled !== null) throw this.#cancelled.with({});
  }

  #assertHealthy(): void {
    this.assertStartable();
    if (this.#failure !== null) throw this.#failure;
  }

  #ids(): { utteranceId: string; sessionId?: string } {
    return this.#sessionId !== undefined ? { utteranceId: this.utteranceId, sessionId: this.#sessionId } : { utteranceId: this.utteranceId };
  }

  // ---- start

  buildStartPayload(): Record_ {
    const target = this.#targetLanguage.trim();
    if (this.operation === 'TRANSLATE' && target === '') {
      throw realtimeError(
        'TARGET_LANGUAGE_REQUIRED',
        'UTTERANCE',
        false,
        t('quendalAsr.choose_a_translation_target_language_before_starting'),
      );
    }
    if (target.length > MAX_TARGET_LANGUAGE) {
      throw realtimeError(
        'TARGET_LANGUAGE_INVALID',
        'UTTERANCE',
        false,
        t('quendalAsr.the_translation_target_language_is_too_long_choose_it_again'),
      );
    }
    const selected = this.#o.selectedText ?? '';
    if (selected.length > MAX_SELECTED_TEXT) {
      throw realtimeError(
        'SELECTED_TEXT_TOO_LONG',
        'UTTERANCE',
        false,
        t('quendalAsr.the_selected_text_exceeds_20_000_characters_shorten_it_and_try_again'),
      );
    }
    const payload: Record_ = {
      operation: this.operation,
      sourceLanguage: 'AUTO',
      targetLanguage: this.operation === 'TRANSLATE' ? target : null,
      selectedText: selected.trim() === '' ? null : selected.trim(),
    };
    const scene = this.#o.scene;
    if (scene && nonBlank(scene.appName)) {
      const out: Record_ = { appName: scene.appName.trim() };
      if (nonBlank(scene.bundleId)) out.bundleId = scene.bundleId.trim();
      if (nonBlank(scene.windowType)) out.windowType = scene.windowType.trim();
      payload.scene = out;
    }
    payload.audio = { encoding: 'PCM_S16LE', sampleRateHz: 16000, channels: 1 };
    return payload;
  }

  markWsRequestStarted(timeoutMs = READY_TIMEOUT_MS): void {
    this.#requestStarted = true;
    this.#env.clearTimeout(this.#readyTimer);
    this.#readyTimer = this.#env.setTimeout(() => {
      if (this.#ready || this.#cancelled !== null) return;
      this.handleLocalFailure(
        realtimeError('UTTERANCE_READY_TIMEOUT', 'UTTERANCE', true, t('quendalAsr.ready_timeout')),
        'ready_timeout',
      );
    }, timeoutMs);
  }

  waitUntilReady(): Promise<void> {
    return this.#readyWait.promise;
  }

  async start(): Promise<void> {
    this.#startTime = this.#env.now();
    traceInfo('realtime', 'recording-start', {
      traceId: this.#traceId,
      operation: this.operation,
      sourceLanguage: 'AUTO',
      targetLanguageLength: this.operation === 'TRANSLATE' ? this.#targetLanguage.length : 0,
    });
    try {
      await this.#manager.waitForPreviousCapture(this);
      this.assertStartable();
      if (this.#local !== null) {
        const local = this.#local;
        this.#localBegin = local
          .beginLocalRecording({
            utteranceId: this.utteranceId,
            traceId: this.#traceId,
            operation: this.operation,
            skipHistory: this.#o.skipHistory ?? false,
          })
          .then(
            () => {
              this.#localStarted = true;
              traceInfo('realtime', 'local-recording-begin-complete', {
                elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
              });
            },
            (error: unknown) => {
              const failure = persistFailure(error);
              this.#persistError ??= failure;
              this.handleLocalFailure(failure);
              throw failure;
            },
          );
        this.#localBegin.catch(() => undefined);
        this.#persistChain = this.#localBegin.catch(() => undefined);
      }
      await this.startAudioCapture();
      this.#assertHealthy();
      this.#captureReady.resolve();
      this.#o.onCaptureReady?.();
      await this.#localBegin;
      this.#assertHealthy();
      await this.#manager.startUtterance(this, this.#o.ticketProvider);
      this.assertStartable();
      await this.#readyWait.promise;
    } catch (failure) {
      const error = normalizeRealtimeError(failure);
      if (this.#cancelled === null) this.#failure ??= error;
      this.#reportRequestEnd('failed', 'start_failed', 'client', error);
      this.disconnectAudio();
      this.#preRoll.drain();
      this.#accumulator.clear();
      this.#manager.abandonUtterance(this.utteranceId);
      this.#releaseSubmission();
      this.#captureReady.reject(error);
      this.#readyWait.reject(error);
      this.#result.reject(error);
      await this.preserveCapturedAudio().catch(() => undefined);
      traceWarn('realtime', 'recording-start-failed', {
        traceId: this.#traceId,
        operation: this.operation,
        elapsedMs: Math.round(this.#env.now() - this.#startTime),
        code: error.code,
        retryable: error.retryable,
        errorName: error.name,
        errorMessage: error.message,
      });
      throw error;
    }
  }

  // ---- capture and the persistence chain

  async startAudioCapture(): Promise<void> {
    const onPcm = (pcm: Uint8Array, base64?: string) => this.handleCapturedPcm(pcm, base64);
    const capacityMs = this.#local !== null ? 600_000 : 12_000;
    this.#captureStarting = true;
    try {
      if (this.#o.nativeBridge) {
        const native = new NativeCapture({
          bridge: this.#o.nativeBridge,
          env: this.#env,
          traceId: this.#traceId,
          onPcm,
          preRollCapacityMs: capacityMs,
        });
        await native.start();
        this.#capture = native;
      } else {
        const runtime = this.#o.audioRuntime ?? new AudioRuntime(this.#env);
        this.#capture = await runtime.start({
          traceId: this.#traceId,
          onPcm,
          isCancelled: () => (this.#cancelled !== null ? this.#cancelled.with({}) : null),
          preRollCapacityMs: capacityMs,
        });
      }
    } finally {
      this.#captureStarting = false;
    }
    if (this.#cancelled !== null || this.#failure !== null) this.disconnectAudio();
  }

  // `base64`, when given, is the standard Base64 of `pcm` as the program sent it: the append
  // sends it back as it is rather than encoding the same bytes again.
  handleCapturedPcm(pcm: Uint8Array, base64?: string): void {
    if (pcm.byteLength === 0) return;
    if (!this.#firstChunkTraced) {
      this.#firstChunkTraced = true;
      traceInfo('realtime', 'audio-first-chunk-captured', {
        elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
        chunkBytes: pcm.byteLength,
        captureBackend: this.#capture?.backend ?? (this.#o.nativeBridge ? 'native-pending' : 'audio-worklet'),
      });
    }
    const peak = peakOf(pcm);
    if (peak > this.maxAudioPeak) this.maxAudioPeak = peak;
    this.#o.onAudioLevel?.(Math.min(1, peak * 4.5));
    this.activeAudioFrames += 1;
    if (this.activeAudioFrames >= 2) this.#finalFrameWait?.resolve();
    const copy = pcm.slice();
    this.#persistChain = this.#persistChain
      .then(() => this.#persistChunk(copy, base64))
      .catch((error: unknown) => {
        if (this.#persistError !== null) return;
        const failure = error instanceof RealtimeInputError && error.code === 'LOCAL_AUDIO_PERSIST_FAILED' ? error : persistFailure(error);
        this.#persistError = failure;
        this.handleLocalFailure(failure);
      });
  }

  async #persistChunk(chunk: Uint8Array, base64?: string): Promise<void> {
    if (this.#persistError !== null) return;
    const room = Math.max(0, CAPTURED_AUDIO_CAP - this.capturedBytes);
    const size = Math.floor(Math.min(room, chunk.byteLength) / 2) * 2;
    if (size === 0) return;
    const piece = size === chunk.byteLength ? chunk : chunk.subarray(0, size);
    if (this.#localStarted && this.#local !== null) {
      // The program takes at most 524,288 Base64 characters per append.
      for (let offset = 0; offset < piece.byteLength; offset += MAX_APPEND_BYTES) {
        const part = piece.subarray(offset, offset + MAX_APPEND_BYTES);
        const text = base64 !== undefined && part.byteLength === chunk.byteLength ? base64 : bytesToBase64(part);
        const status = asRecord(await this.#local.appendLocalRecording(this.utteranceId, text));
        this.capturedBytes = finite(status.capturedPcmBytes) ? status.capturedPcmBytes : this.capturedBytes + part.byteLength;
      }
    } else {
      this.capturedBytes += piece.byteLength;
      if (!this.#ready) this.#localBackup.push(piece.slice());
    }
    if (this.#ready) {
      if (!this.#ended && this.#cancelled === null && this.#failure === null && !this.#localOnly) this.#accumulator.append(piece);
    } else if (this.#cancelled === null && this.#failure === null) {
      this.#preRoll.push(piece);
    }
  }

  // ---- readiness and sending

  #becomeReady(event: ServerEvent): void {
    if (this.#ready || this.#cancelled !== null) return;
    const { payload } = event;
    const ticket = this.#manager.requireTicket();
    const limit = effectiveFrameLimit(payload.maxAudioFrameBytes, ticket.audioPolicy.maxAudioFrameBytes);
    const frameBytes = chooseFrameBytes(ticket.audioPolicy.recommendedFrameDurationMs, limit);
    if (frameBytes <= 0) {
      this.handleLocalFailure(
        realtimeError('TICKET_RESPONSE_INVALID', 'CONNECTION', false, t('quendalAsr.the_server_returned_an_invalid_audio_frame_limit')),
      );
      return;
    }
    this.#frameBytes = frameBytes;
    this.#frameLimit = limit;
    this.#segmentResume = this.#manager.segmentResumeEnabled();
    const sessionId = event.sessionId ?? payload.sessionId;
    if (!nonBlank(sessionId)) {
      this.handleLocalFailure(missingFieldError('utterance.ready.sessionId', { utteranceId: this.utteranceId }));
      return;
    }
    this.#sessionId = sessionId;
    this.#requestHash = typeof payload.requestHash === 'string' ? payload.requestHash : '';
    if (this.#segmentResume && this.#requestHash === '') {
      this.handleLocalFailure(missingFieldError('requestHash', this.#ids()));
      return;
    }
    if (this.#localStarted) {
      this.#writeQuietly({ state: 'RECORDING', sessionId, ...(this.#requestHash !== '' ? { requestHash: this.#requestHash } : {}) });
    }
    this.#env.clearTimeout(this.#readyTimer);
    this.#ready = true;
    this.#maxAudioBytes = ticket.audioPolicy.maxAudioBytes;
    const maxRecording = Math.min(
      finite(payload.maxRecordingDurationMs) ? payload.maxRecordingDurationMs : ticket.audioPolicy.maxRecordingDurationMs,
      RECORDING_LIMIT_MS,
    );
    if (!this.#stopRequested) {
      this.#limitTimer = this.#env.setTimeout(() => {
        this.handleLocalFailure(
          realtimeError(
            'AUDIO_DURATION_EXCEEDED',
            'UTTERANCE',
            false,
            t('quendalAsr.the_recording_reached_the_server_time_limit_stop_and_start_again'),
          ),
        );
      }, maxRecording);
    }
    const held = this.#local !== null ? this.#preRoll.drain() : this.#localBackup.map((chunk) => chunk.slice());
    this.#preRoll.drain();
    let preRollBytes = 0;
    for (const chunk of held) {
      this.#accumulator.append(chunk);
      preRollBytes += chunk.byteLength;
    }
    if (!this.#stopRequested) this.startAudioSendLoop();
    this.#readyWait.resolve();
    traceInfo('realtime', 'utterance-ready', {
      sessionId,
      elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
      preRollBytes,
      chunkBytes: TICK_BYTES,
      frameBytes,
      maxFrameBytes: limit,
      sendIntervalMs: SEND_TICK_MS,
      maxRecordingDurationMs: maxRecording,
    });
  }

  // After a resume the audio captured during the pause is already waiting: the first take is
  // made at once, so the service hears again without sitting out a whole tick.
  startAudioSendLoop(options: { takeAtOnce?: boolean } = {}): void {
    if (this.#sendLoop !== null || this.#audioDisconnected) return;
    const take = () => {
      const chunk = this.#accumulator.take(TICK_BYTES);
      if (chunk !== null) this.sendAudioChunk(chunk);
      return !this.#paused && !this.#localOnly && this.#failure === null && this.#cancelled === null;
    };
    const tick = () => {
      this.#sendLoop = this.#env.setTimeout(() => {
        this.#sendLoop = null;
        if (take()) tick();
      }, SEND_TICK_MS);
    };
    if (options.takeAtOnce === true && !take()) return;
    tick();
  }

  stopAudioSendLoop(): void {
    this.#env.clearTimeout(this.#sendLoop);
    this.#sendLoop = null;
  }

  flushAudioSendBuffer(): void {
    for (let chunk = this.#accumulator.take(TICK_BYTES, true); chunk !== null; chunk = this.#accumulator.take(TICK_BYTES, true)) {
      this.sendAudioChunk(chunk);
    }
  }

  sendAudioChunk(chunk: Uint8Array): void {
    const size = this.#frameBytes;
    if (size <= 0) return;
    for (let offset = 0; offset < chunk.byteLength; offset += size) {
      if (this.#localOnly || this.#failure !== null || this.#cancelled !== null) return;
      const pcm = chunk.subarray(offset, offset + size);
      if (this.#segmentResume) {
        const sequence = this.#nextSequence;
        const frame = buildRta1Frame(sequence, this.#nextOffset, pcm);
        this.#retained.set(sequence, { frame, pcmLength: pcm.byteLength });
        this.#nextSequence += 1;
        this.#nextOffset += pcm.byteLength / 2;
        if (!this.#paused) this.#manager.sendAudio(this.utteranceId, frame, pcm.byteLength, sequence);
      } else if (!this.#paused) {
        this.#manager.sendAudio(this.utteranceId, pcm.slice(), pcm.byteLength);
      }
    }
  }

  recordSent(pcmLength: number, sequence: number | undefined): boolean {
    if (sequence !== undefined && this.#counted.has(sequence)) return true;
    if (this.sentBytes + pcmLength > this.#maxAudioBytes) {
      this.handleLocalFailure(
        realtimeError(
          'AUDIO_DURATION_EXCEEDED',
          'UTTERANCE',
          false,
          t('quendalAsr.the_recording_reached_the_server_size_limit_please_start_again'),
        ),
      );
      return false;
    }
    this.sentBytes += pcmLength;
    this.sentChunks += 1;
    if (sequence !== undefined) this.#counted.add(sequence);
    if (!this.#firstSentTraced) {
      this.#firstSentTraced = true;
      traceInfo('realtime', 'audio-first-chunk-sent', {
        elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
        frameBytes: pcmLength,
      });
    }
    return true;
  }

  #acknowledge(value: unknown): boolean {
    if (!Number.isSafeInteger(value) || (value as number) < this.#lastAck || (value as number) >= this.#nextSequence) return false;
    const sequence = value as number;
    this.#lastAck = sequence;
    for (const key of this.#retained.keys()) {
      if (key > sequence) break;
      this.#retained.delete(key);
    }
    for (const key of this.#counted) if (key <= sequence) this.#counted.delete(key);
    return true;
  }

  observeAudioBacklog(bytes: number): void {
    if (this.#ended || this.#cancelled !== null || this.#failure !== null) return;
    if (bytes < 8_000) {
      this.#backlogStart = null;
      this.#backlogSignalled = false;
      return;
    }
    if (bytes < 32_000) {
      this.#backlogStart = null;
      return;
    }
    const now = this.#env.now();
    this.#backlogStart ??= now;
    if (!this.#backlogSignalled && now - this.#backlogStart >= 1_000 && now - this.#lastBacklogSignal >= 15_000) {
      this.#backlogSignalled = true;
      this.#lastBacklogSignal = now;
      traceWarn('realtime', 'audio-network-unstable', { utteranceId: this.utteranceId, queuedBytes: bytes });
      this.#o.onNetworkUnstable?.();
    }
  }

  notifySlowUpload(): void {
    this.#o.onNetworkUnstable?.('slow-upload');
  }

  async waitForFinalAudioFrame(): Promise<void> {
    if (this.#capture === null || this.activeAudioFrames >= 2) return;
    const wait = deferred<void>();
    this.#finalFrameWait = wait;
    this.#finalFrameTimer = this.#env.setTimeout(() => wait.resolve(), FINAL_FRAME_WAIT_MS);
    await wait.promise;
    this.#env.clearTimeout(this.#finalFrameTimer);
    this.#finalFrameWait = null;
  }

  disconnectAudio(): void {
    this.#audioDisconnected = true;
    this.stopAudioSendLoop();
    this.#env.clearTimeout(this.#finalFrameTimer);
    this.#finalFrameWait?.resolve();
    this.#env.clearTimeout(this.#limitTimer);
    this.#limitTimer = null;
    if (this.#captureReleaseStarted || this.#captureStarting) return;
    this.#captureReleaseStarted = true;
    const capture = this.#capture;
    void (async () => {
      if (capture !== null) {
        try {
          await capture.stop();
        } catch (error) {
          capture.abort();
          traceWarn('realtime', 'audio-capture-drain-failed', { utteranceId: this.utteranceId, errorMessage: String(error) });
        }
      }
      this.#captureReleased.resolve();
      this.#manager.captureReleased(this);
    })();
  }

  #releaseSubmission(): void {
    if (this.#submissionDone) return;
    this.#submissionDone = true;
    this.#manager.submissionReleased(this);
    this.#submissionReleased.resolve();
  }

  // ---- server events

  handleEvent(event: ServerEvent): void {
    if (this.#processed.has(event.eventId)) return;
    this.#processed.add(event.eventId);
    if (nonBlank(event.sessionId)) this.#sessionId = event.sessionId;
    const { payload } = event;
    switch (event.type) {
      case 'utterance.configured':
        this.#onConfigured(event);
        return;
      case 'utterance.ready':
        this.#becomeReady(event);
        return;
      case 'audio.accepted':
        if (!this.#acknowledge(payload.lastAcceptedAudioSequence)) return;
        if (this.#localStarted) this.#writeQuietly({ lastAcceptedAudioSequence: this.#lastAck });
        if (this.#unconfirmedResume !== null && this.#lastAck > this.#unconfirmedResume) {
          this.#unconfirmedResume = null;
          this.#recoveryDeadline = null;
          this.#manager.transportRecovered();
        }
        return;
      case 'utterance.resumed':
        this.#onResumed(payload);
        return;
      case 'transcript.partial': {
        const revision = finite(payload.revision) ? payload.revision : -1;
        if (typeof payload.fullText !== 'string') return;
        const text = payload.fullText;
        if (!this.snapshot.acceptPartial(revision, text)) return;
        if (text.trim() !== '') this.serverSpeechDetected = true;
        this.#o.onPartialText?.(text);
        if (!this.#firstPartialTraced) {
          this.#firstPartialTraced = true;
          traceInfo('realtime', 'transcript-first-partial', {
            elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
            textLength: text.length,
          });
        }
        return;
      }
      case 'transcript.final': {
        const text = typeof payload.rawText === 'string' ? payload.rawText : payload.fullText;
        if (typeof text !== 'string') {
          this.handleLocalFailure(protocolError('transcript.final 缺少 rawText', this.#ids()));
          return;
        }
        if (text.trim() !== '') this.serverSpeechDetected = true;
        this.#finalTranscript = text;
        this.snapshot.setFinal(text);
        this.#o.onPartialText?.(text);
        traceInfo('realtime', 'transcript-final', {
          elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
          ...(this.#stopTime !== null ? { elapsedFromStopMs: Math.round(this.#env.now() - this.#stopTime) } : {}),
          textLength: text.length,
        });
        return;
      }
      case 'generation.completed':
        this.#onCompleted(event);
        return;
      case 'generation.failed': {
        const error = this.#serviceError(event);
        if (this.#localStarted) this.#writeQuietly({ state: 'ASR_ONLY', terminalReceived: true });
        this.#reportRequestEnd('failed', 'generation_failed', 'server', error);
        this.#failure ??= error;
        this.#result.reject(error);
        return;
      }
      case 'audio.stored':
        this.#localBackup = [];
        if (this.#localStarted) this.#writeQuietly({ state: 'AUDIO_STORED' });
        return;
      case 'audio.failed':
        traceWarn('realtime', 'audio-archive-pending', {
          code: typeof payload.code === 'string' ? payload.code : 'AUDIO_STORAGE_PENDING',
          localBackupBytes: this.#localBackupBytes(),
        });
        return;
      case 'utterance.cancelled': {
        const error = realtimeError('UTTERANCE_CANCELLED', 'UTTERANCE', false, t('quendalAsr.this_voice_input_was_cancelled_detail'), {
          transcript: this.#finalTranscript,
          ...this.#ids(),
        });
        this.#reportRequestEnd('cancelled', 'server_cancelled', 'server', error);
        this.#failure ??= error;
        this.#readyWait.reject(error);
        this.#result.reject(error);
        return;
      }
      case 'utterance.interrupted':
      case 'utterance.failed': {
        if (this.#localOnly && !this.#ended) return;
        const error = this.#serviceError(event);
        if (this.#goesLocal(error) && this.#switchToLocal(error.code === 'AUDIO_FRAME_IDLE_TIMEOUT' ? 'audio-frame-idle-timeout' : 'client-disconnected')) return;
        this.handleLocalFailure(error, event.type, 'server');
        return;
      }
      case 'error': {
        const error = this.#serviceError(event);
        const change = event.requestId !== undefined ? this.#pendingChanges.get(event.requestId) : undefined;
        if (change !== undefined && event.requestId !== undefined) {
          this.#settleChange(event.requestId, error);
          return;
        }
        if (error.scope === 'AUDIO_STORAGE') return;
        if (this.#ended && error.scope === 'UTTERANCE' && error.code === 'UTTERANCE_NOT_ACTIVE') return;
        if (this.#goesLocal(error) && this.#switchToLocal('server-error')) return;
        this.handleLocalFailure(error, 'server_error', 'server');
        return;
      }
      default:
        return;
    }
  }

  #goesLocal(error: RealtimeInputError): boolean {
    return error.code === 'AUDIO_FRAME_IDLE_TIMEOUT' || (error.code === 'CLIENT_DISCONNECTED' && error.retryable);
  }

  #serviceError(event: ServerEvent): RealtimeInputError {
    return serviceError({
      type: event.type,
      payload: event.payload,
      utteranceId: event.utteranceId,
      sessionId: event.sessionId,
      fallbackUtteranceId: this.utteranceId,
      transcript: this.#finalTranscript,
    });
  }

  #onCompleted(event: ServerEvent): void {
    const { payload } = event;
    const billed = payload.billedChars;
    if (
      typeof payload.resultText !== 'string' ||
      typeof payload.generationId !== 'string' ||
      typeof payload.operation !== 'string' ||
      this.#sessionId === undefined ||
      !Number.isSafeInteger(billed) ||
      (billed as number) < 0 ||
      (payload.operation !== 'POLISH' && payload.operation !== 'TRANSLATE')
    ) {
      this.handleLocalFailure(protocolError('generation.completed 缺少必需字段', this.#ids()));
      return;
    }
    const isSensitive = payload.isSensitive === true;
    this.#generationId = payload.generationId;
    if (this.#localStarted) this.#writeQuietly({ state: 'TEXT_COMPLETED', terminalReceived: true });
    const elapsedFromStopMs = this.#stopTime !== null ? Math.round(this.#env.now() - this.#stopTime) : undefined;
    const transcript = this.#finalTranscript || (typeof payload.sourceText === 'string' ? payload.sourceText : '');
    traceInfo('realtime', 'generation-completed', {
      generationId: payload.generationId,
      elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
      elapsedFromStopMs,
      transcriptLength: transcript.length,
      resultLength: payload.resultText.length,
      isSensitive,
      billedChars: billed,
    });
    this.#reportRequestEnd('success', 'normal_end', 'server');
    this.#result.resolve({
      eventId: event.eventId,
      utteranceId: this.utteranceId,
      sessionId: this.#sessionId,
      generationId: payload.generationId,
      billedChars: billed as number,
      isSensitive,
      transcript,
      result: payload.resultText,
      operation: this.operation,
      audioDurationMs: durationMs(this.sentBytes),
    });
  }

  // ---- target language

  async setTargetLanguage(code: string): Promise<void> {
    const trimmed = code.trim();
    if (trimmed === '') {
      throw realtimeError(
        'TARGET_LANGUAGE_REQUIRED',
        'UTTERANCE',
        false,
        t('quendalAsr.choose_a_translation_target_language_to_continue'),
      );
    }
    if (trimmed.length > MAX_TARGET_LANGUAGE) {
      throw realtimeError(
        'TARGET_LANGUAGE_INVALID',
        'UTTERANCE',
        false,
        t('quendalAsr.the_translation_target_language_is_too_long_choose_it_again'),
      );
    }
    if (this.operation !== 'TRANSLATE' || this.#ended || this.#cancelled !== null) return;
    this.#targetLanguage = trimmed;
    const run = async () => {
      await this.#readyWait.promise;
      if (this.#ended || this.#cancelled !== null) return;
      const requestId = this.#env.uuid();
      const done = deferred<void>();
      const timer = this.#env.setTimeout(
        () =>
          this.#settleChange(
            requestId,
            realtimeError(
              'TARGET_LANGUAGE_CONFIGURE_TIMEOUT',
              'UTTERANCE',
              true,
              t('quendalAsr.changing_the_target_language_timed_out_please_try_again'),
            ),
          ),
        CONFIGURE_TIMEOUT_MS,
      );
      this.#pendingChanges.set(requestId, { language: trimmed, timer, done });
      try {
        this.#manager.configureUtterance(this.utteranceId, requestId, trimmed);
      } catch (error) {
        this.#settleChange(requestId, error);
      }
      await done.promise;
    };
    const change = this.#languageChain.then(run);
    this.#languageChain = change.catch(() => undefined);
    return change;
  }

  #settleChange(requestId: string, error?: unknown): void {
    const change = this.#pendingChanges.get(requestId);
    if (change === undefined) return;
    this.#pendingChanges.delete(requestId);
    this.#env.clearTimeout(change.timer);
    if (error === undefined) change.done.resolve();
    else change.done.reject(error);
  }

  #failPendingChanges(error: RealtimeInputError): void {
    for (const requestId of [...this.#pendingChanges.keys()]) this.#settleChange(requestId, error);
  }

  #onConfigured(event: ServerEvent): void {
    const requestId = event.requestId;
    if (requestId === undefined) return;
    const change = this.#pendingChanges.get(requestId);
    if (change === undefined) return;
    const revision = finite(event.payload.revision) ? event.payload.revision : -1;
    if (event.payload.targetLanguage !== change.language || revision <= this.#configuredRevision) {
      this.#settleChange(requestId, protocolError('utterance.configured 返回了无效的语种或 revision', this.#ids()));
      return;
    }
    this.#configuredRevision = revision;
    traceInfo('realtime', 'utterance-configured', { requestId, revision, targetLanguage: change.language });
    this.#settleChange(requestId);
  }

  // ---- transport loss, resume and local-only recording

  #canSwitchToLocal(): boolean {
    return !this.#ended && this.#cancelled === null && this.#failure === null && this.#sessionId !== undefined && this.#localStarted;
  }

  #switchToLocal(reason: string): boolean {
    if (this.#localOnly) return true;
    if (!this.#canSwitchToLocal()) return false;
    this.#localOnly = true;
    this.#paused = true;
    this.stopAudioSendLoop();
    this.#accumulator.clear();
    this.#retained.clear();
    this.#transportWait?.resolve();
    this.#transportWait = null;
    this.#localSwitchWrite = this.#writeMetadata({ state: 'LOCAL_RECORDING_ONLY' }).then(
      () => undefined,
      (error: unknown) => {
        const failure = normalizeRealtimeError(error);
        this.#persistError ??= failure;
        this.handleLocalFailure(failure);
      },
    );
    traceWarn('realtime', 'recording-continues-locally', { sessionId: this.#sessionId, reason });
    this.#o.onNetworkUnstable?.();
    return true;
  }

  #pause(): boolean {
    if (this.#ended || this.#cancelled !== null || this.#failure !== null || !this.#segmentResume || this.#sessionId === undefined) {
      return false;
    }
    if (this.#paused) return true;
    this.#paused = true;
    this.stopAudioSendLoop();
    this.#transportWait = deferred<void>();
    if (this.#localStarted) this.#writeQuietly({ state: 'RECONNECTING' });
    traceWarn('realtime', 'audio-transport-paused', {
      sessionId: this.#sessionId,
      socketReadyState: this.#manager.socketReadyState(),
    });
    this.#o.onNetworkUnstable?.();
    return true;
  }

  handleTransportClosing(): boolean {
    if (this.#localOnly && !this.#ended) return true;
    return this.#pause() || this.#switchToLocal('socket-closing');
  }

  handleTransportClosed(code: number, recoverable: boolean): void {
    const leaseLost = isLeaseLost(code);
    if (this.#localOnly && !this.#ended && (recoverable || leaseLost)) return;
    if (leaseLost) {
      if (this.#switchToLocal('connection-lease-lost')) return;
    } else if (recoverable) {
      if (this.#pause() || this.#switchToLocal('socket-closed')) return;
      if (this.#ended) return;
    }
    const extra = { ...this.#ids(), transcript: this.#finalTranscript };
    const error = this.#ended
      ? realtimeError(
          'REALTIME_RESULT_PENDING',
          'CONNECTION',
          recoverable,
          t('quendalAsr.the_realtime_connection_was_lost_results_will_be_restored_on_the_next_conne'),
          extra,
        )
      : realtimeError(
          'CLIENT_DISCONNECTED',
          'CONNECTION',
          recoverable,
          t('quendalAsr.the_connection_was_lost_during_recording_this_audio_cannot_resume_uploading'),
          extra,
        );
    traceWarn('realtime', 'socket-closed-for-utterance', { closeCode: code, ended: this.#ended, recoverable });
    this.handleLocalFailure(error);
  }

  handleReconnectFailure(error: RealtimeInputError): void {
    if (this.#failure !== null || this.#cancelled !== null) return;
    if (error.retryable && this.#switchToLocal('reconnect-exhausted')) return;
    this.handleLocalFailure(error);
  }

  #onResumed(payload: Record_): void {
    const mode = payload.resumeMode;
    if (mode === 'RECOVER_REQUIRED') {
      this.#switchToLocal('resume-required');
      return;
    }
    if (mode !== 'ATTACHED') {
      this.handleLocalFailure(protocolError(t('quendalAsr.unknown_resume_mode'), this.#ids()));
      return;
    }
    const cursor = payload.lastAcceptedAudioSequence;
    if (!Number.isSafeInteger(cursor) || (cursor as number) < 0 || (cursor as number) >= this.#nextSequence) {
      this.handleLocalFailure(protocolError(t('quendalAsr.invalid_resume_ack'), this.#ids()));
      return;
    }
    this.#lastAck = cursor as number;
    for (const key of this.#retained.keys()) {
      if (key > this.#lastAck) break;
      this.#retained.delete(key);
    }
    for (const [sequence, entry] of this.#retained) {
      if (!this.#manager.sendAudio(this.utteranceId, entry.frame, entry.pcmLength, sequence)) return;
    }
    this.#unconfirmedResume = this.#lastAck;
    this.#paused = false;
    this.#transportWait?.resolve();
    this.#transportWait = null;
    if (!this.#stopRequested) this.startAudioSendLoop({ takeAtOnce: true });
    if (this.#localStarted) this.#writeQuietly({ state: 'RECORDING', lastAcceptedAudioSequence: this.#lastAck });
  }

  async waitForTransportRecovery(): Promise<void> {
    const wait = this.#transportWait;
    if (wait !== null) {
      this.#recoveryDeadline ??= this.#env.now() + RESUME_TIMEOUT_MS;
      await withTimeout(this.#env, wait.promise, Math.max(0, this.#recoveryDeadline - this.#env.now()), () =>
        realtimeError(
          'REALTIME_RESUME_TIMEOUT',
          'CONNECTION',
          true,
          t('quendalAsr.the_realtime_connection_could_not_recover_try_recording_again_later'),
          this.#ids(),
        ),
      );
    }
    await this.#localSwitchWrite;
    if (this.#failure !== null) throw this.#failure;
  }

  // ---- stop and the local recovery

  stop(): Promise<UtteranceResult> {
    this.#stopping ??= this.#stop();
    return this.#stopping;
  }

  async #stop(): Promise<UtteranceResult> {
    this.#stopTime ??= this.#env.now();
    this.#stopRequested = true;
    this.#env.clearTimeout(this.#limitTimer);
    this.#limitTimer = null;
    traceInfo('realtime', 'stop-requested', {
      elapsedFromStartMs: Math.round(this.#env.now() - this.#startTime),
      ready: this.#ready,
    });
    try {
      await this.#captureReady.promise;
      await this.waitForFinalAudioFrame();
      this.disconnectAudio();
      await this.#captureReleased.promise;
      await this.#persistChain;
      await this.#localSwitchWrite;
      if (this.#persistError !== null) throw this.#persistError;
      await this.#readyWait.promise;
      if (!this.#ready) {
        throw realtimeError(
          'AUDIO_BEFORE_READY',
          'UTTERANCE',
          true,
          t('quendalAsr.the_realtime_speech_service_is_not_ready_to_receive_audio'),
        );
      }
      this.#assertHealthy();
      // A cut while the end is being written pauses the utterance again: the end waits for the
      // resume and goes, after the rest of the audio, on the connection that carries it.
      do {
        await this.waitForTransportRecovery();
        if (!this.#localOnly) {
          this.flushAudioSendBuffer();
          await this.waitForTransportRecovery();
          if (!this.#localOnly) await this.#manager.drainAudioQueue(this.utteranceId);
          await this.waitForTransportRecovery();
        }
        if (this.#localOnly) return await this.#localRecovery();
        this.#assertHealthy();
        if (this.sentBytes === 0) {
          this.#manager.cancelUtterance(this.utteranceId);
          throw realtimeError(
            'AUDIO_EMPTY',
            'UTTERANCE',
            true,
            t('quendalAsr.no_audio_was_captured_check_your_microphone_and_try_again'),
          );
        }
        await this.#languageChain;
        this.#assertHealthy();
        if (this.#localStarted) await this.#writeMetadata({ state: 'WAITING_RESULT', endSent: true });
      } while (this.needsResume());
      const sent = this.#manager.endUtterance(this.utteranceId, {
        audioBytesSent: this.sentBytes,
        audioDurationMs: durationMs(this.sentBytes),
      });
      if (!sent) return await this.#localRecovery();
      this.#ended = true;
      this.#releaseSubmission();
      traceInfo('realtime', 'utterance-end-sent', {
        elapsedFromStopMs: Math.round(this.#env.now() - (this.#stopTime ?? 0)),
        sentChunks: this.sentChunks,
        sentBytes: this.sentBytes,
      });
      return await withTimeout(this.#env, this.#result.promise, RESULT_TIMEOUT_MS, () => this.#resultTimeout());
    } catch (failure) {
      const error = normalizeRealtimeError(failure);
      if (this.#cancelled === null) this.#failure ??= error;
      this.#reportRequestEnd(CANCEL_CODES.has(error.code) ? 'cancelled' : 'failed', error.code, 'client', error);
      this.disconnectAudio();
      this.#manager.failUtterance(this.utteranceId);
      this.#releaseSubmission();
      await this.preserveCapturedAudio().catch(() => undefined);
      throw error;
    }
  }

  #resultTimeout(): RealtimeInputError {
    return realtimeError(
      'REALTIME_RESULT_TIMEOUT',
      'GENERATION',
      true,
      t('quendalAsr.audio_was_submitted_but_waiting_for_the_result_timed_out_it_will_be_restore'),
      { ...this.#ids(), transcript: this.#finalTranscript },
    );
  }

  async #localRecovery(): Promise<UtteranceResult> {
    this.#manager.releaseLocalRecoverySlot(this.utteranceId);
    this.#releaseSubmission();
    try {
      if (!this.#localStarted || this.#local === null) {
        throw connectionErrors.tryAgain('LOCAL_RECOVERY_AUDIO_MISSING', 'AUDIO_STORAGE', false);
      }
      await this.#writeMetadata({ state: 'RECOVERY_PENDING', endSent: false });
      let last: RealtimeInputError | null = null;
      for (const delay of RECOVERY_DELAYS) {
        if (delay > 0) await sleep(this.#env, delay);
        this.assertStartable();
        try {
          const answer = asRecord(await this.#local.recoverLocalRecording(this.utteranceId));
          const generation = asRecord(answer.generation);
          if (!nonBlank(answer.rawAsrText) || !nonBlank(generation.resultText)) {
            throw realtimeError('RECOVERY_RESULT_EMPTY', 'GENERATION', false, t('quendalAsr.empty_recovery_result'));
          }
          this.#finalTranscript = answer.rawAsrText;
          this.snapshot.setFinal(answer.rawAsrText);
          const generationId = typeof generation.generationId === 'string' ? generation.generationId : '';
          this.#generationId = generationId;
          this.#ended = true;
          const sessionId = typeof answer.sessionId === 'string' ? answer.sessionId : (this.#sessionId ?? '');
          this.#reportRequestEnd('success', 'local_recovery', 'client');
          return {
            eventId: `recovery-${this.utteranceId}-${generationId}`,
            utteranceId: this.utteranceId,
            sessionId,
            generationId,
            billedChars: finite(generation.billedChars) ? generation.billedChars : 0,
            isSensitive: generation.isSensitive === true,
            transcript: answer.rawAsrText,
            result: generation.resultText,
            operation: this.operation,
            audioDurationMs: durationMs(this.capturedBytes),
          };
        } catch (failure) {
          if (failure instanceof RealtimeInputError && failure.code === 'UTTERANCE_CANCELLED') throw failure;
          const error = normalizeRealtimeError(failure);
          last = error;
          if (error.code === 'RECOVERY_NOT_REQUIRED') {
            await this.#manager.syncUnresolvedNow();
            return await withTimeout(this.#env, this.#result.promise, RESULT_TIMEOUT_MS, () => this.#resultTimeout());
          }
          if (!error.retryable) break;
        }
      }
      throw last ?? connectionErrors.tryAgain('LOCAL_RECOVERY_AUDIO_MISSING', 'AUDIO_STORAGE', false);
    } finally {
      this.#manager.abandonUtterance(this.utteranceId);
    }
  }

  // ---- local recording metadata

  #writeMetadata(fields: Record_): Promise<unknown> {
    const state = typeof fields.state === 'string' ? fields.state : '';
    const local = this.#local;
    const run = async () => {
      if (local === null) return undefined;
      if (AFTER_CAPTURE_STATES.has(state)) {
        await this.#captureReleased.promise;
        await this.#persistChain;
      }
      let cause: unknown = null;
      for (let attempt = 0; attempt < METADATA_DELAYS.length; attempt += 1) {
        const delay = METADATA_DELAYS[attempt] as number;
        if (delay > 0) await sleep(this.#env, delay);
        if (LIVE_STATES.has(state)) {
          const stop = this.#cancelled ?? this.#failure;
          if (stop !== null) throw stop;
        }
        try {
          return await local.updateLocalRecording({ utteranceId: this.utteranceId, ...fields });
        } catch (error) {
          cause = error;
          const again = attempt + 1 < METADATA_DELAYS.length && asRecord(error).retryable !== false;
          traceWarn('realtime', again ? 'local-recording-metadata-update-retry' : 'local-recording-metadata-write-failed', {
            utteranceId: this.utteranceId,
            state,
            attempt: attempt + 1,
            retry: again,
            errorMessage: error instanceof Error ? error.message : String(error),
          });
          if (!again) break;
        }
      }
      throw connectionErrors.tryAgain('LOCAL_AUDIO_METADATA_UPDATE_FAILED', 'AUDIO_STORAGE', asRecord(cause).retryable !== false, {
        ...this.#ids(),
        transcript: this.snapshot.text,
      });
    };
    const write = this.#metadataChain.then(run);
    this.#metadataChain = write.catch(() => undefined);
    return write;
  }

  #writeQuietly(fields: Record_): void {
    this.#writeMetadata(fields).catch(() => {
      traceWarn('realtime', 'local-recording-metadata-update-failed', { utteranceId: this.utteranceId, state: fields.state });
    });
  }

  preserveCapturedAudio(): Promise<void> {
    this.#preserving ??= (async () => {
      await this.#localBegin.catch(() => undefined);
      this.disconnectAudio();
      await this.#captureReleased.promise;
      await this.#persistChain;
      if (!this.#localStarted) return;
      try {
        await this.#writeMetadata({ state: 'NEED_USER_ACTION', ...(this.#sessionId !== undefined ? { sessionId: this.#sessionId } : {}) });
      } catch (error) {
        traceWarn('realtime', 'local-recording-preserve-failed', {
          utteranceId: this.utteranceId,
          errorMessage: error instanceof Error ? error.message : String(error),
        });
      }
    })();
    return this.#preserving;
  }

  releaseRetainedResources(): void {
    this.disconnectAudio();
    this.#preRoll.drain();
    this.#accumulator.clear();
    this.#localBackup = [];
    this.#processed.clear();
    this.#failPendingChanges(
      realtimeError('UTTERANCE_NOT_ACTIVE', 'UTTERANCE', false, t('quendalAsr.this_recording_has_ended')),
    );
  }

  // ---- cancel and failure

  cancel(reason = 'user_cancel'): void {
    if (this.#cancelled !== null) return;
    const error = this.#cancellation();
    this.#cancelled = error;
    this.#transportWait?.reject(error);
    this.#transportWait = null;
    this.disconnectAudio();
    this.#preRoll.drain();
    this.#accumulator.clear();
    this.#localBackup = [];
    void this.preserveCapturedAudio().catch(() => undefined);
    this.#manager.cancelUtterance(this.utteranceId);
    this.#releaseSubmission();
    this.#reportRequestEnd('cancelled', reason, 'client', error);
    this.#failPendingChanges(error);
    this.#captureReady.reject(error);
    this.#readyWait.reject(error);
    this.#result.reject(error);
  }

  handleLocalFailure(failure: unknown, reason?: string, source = 'client'): void {
    const base = normalizeRealtimeError(failure);
    if (this.#failure !== null || this.#cancelled !== null) {
      traceWarn('realtime', 'utterance-later-failure', { utteranceId: this.utteranceId, code: base.code });
      return;
    }
    const live = this.#ready && !this.#ended;
    const recognised = this.snapshot.text;
    const error = base.with({
      utteranceId: this.utteranceId,
      ...(this.#sessionId !== undefined ? { sessionId: this.#sessionId } : {}),
      ...(recognised !== '' ? { transcript: recognised } : {}),
    });
    this.#failure = error;
    this.#transportWait?.reject(error);
    this.#transportWait = null;
    this.#reportRequestEnd('failed', reason ?? error.code, source, error);
    this.disconnectAudio();
    this.#preRoll.drain();
    this.#accumulator.clear();
    this.#failPendingChanges(error);
    void this.preserveCapturedAudio().catch(() => undefined);
    this.#readyWait.reject(error);
    this.#result.reject(error);
    this.#manager.failUtterance(this.utteranceId);
    this.#releaseSubmission();
    if (live && !this.#failureCallbackSent && this.#o.onFailure !== undefined) {
      this.#failureCallbackSent = true;
      const callback = this.#o.onFailure;
      this.#env.setTimeout(() => callback(error), 0);
    }
  }

  // ---- telemetry and diagnostics

  #reportRequestEnd(result: 'success' | 'failed' | 'cancelled', reason: string, source: string, error?: RealtimeInputError): void {
    if (!this.#requestStarted || this.#requestEndReported) return;
    this.#requestEndReported = true;
    const send = this.#o.trackAction ?? trackAction;
    try {
      void send('voice_ws_request_end', {
        mode: this.mode,
        operation: this.operation,
        result,
        end_reason: endReason(reason),
        end_source: source,
        error_code: error?.code,
        error_scope: error?.scope,
        retryable: error?.retryable,
        trace_id: this.#traceId,
        utterance_id: this.utteranceId,
        session_id: this.#sessionId,
        generation_id: this.#generationId,
        captured_audio_bytes: this.capturedBytes,
        audio_bytes_sent: this.sentBytes,
        audio_duration_ms: durationMs(this.sentBytes),
        active_audio_frames: this.activeAudioFrames,
        max_audio_peak: this.maxAudioPeak.toFixed(6),
        server_speech_detected: this.serverSpeechDetected,
        elapsed_ms: this.#startTime > 0 ? Math.round(this.#env.now() - this.#startTime) : 0,
      });
    } catch {
      // telemetry never changes the utterance's outcome
    }
  }

  #localBackupBytes(): number {
    return this.#localBackup.reduce((sum, chunk) => sum + chunk.byteLength, 0);
  }

  getDiagnostics(): string {
    const pairs: Array<[string, unknown]> = [
      ['protocolVersion', 1],
      ['utteranceId', this.utteranceId],
      ['sessionCreated', this.#sessionId !== undefined],
      ['audioReady', this.#ready],
      ['ended', this.#ended],
      ['capturedBytes', this.capturedBytes],
      ['sentChunks', this.sentChunks],
      ['sentBytes', this.sentBytes],
      ['bufferedAudioBytes', this.#accumulator.length],
      ['activeAudioFrames', this.activeAudioFrames],
      ['maxAudioPeak', this.maxAudioPeak.toFixed(4)],
      ['serverSpeechDetected', this.serverSpeechDetected],
      ['localBackupBytes', this.#localBackupBytes()],
      ['socketReadyState', this.#manager.socketReadyState()],
    ];
    return pairs.map(([name, value]) => `${name}=${String(value)}`).join('; ');
  }
}
