// The recording orchestration of one App window: a plain state machine that the React layer
// only renders. The host owns the dictation (start, stop, cancel, finish); this owns the audio,
// the realtime utterance and the completion or failure record.
//
// Order between the many asynchronous steps is kept by the recording generation: each start
// and each cancel increments it, every session callback checks it with the trace id, and a
// stop whose generation went stale stores its outcome without touching the display. A session
// records at most one failure (the promise is memoised), so a cancel and a failing stop never
// leave two records of one utterance.

import { classifyRecorderFailure, failureHistoryMessage, type RecorderFailurePresentation } from './failurePresentation.ts';
import { InputMonitor, VOICE_LEVEL } from './inputMonitor.ts';
import type { InteractionSound } from './sounds.ts';
import { RECORDING_LIMIT_MS } from '../realtime/audio.ts';
import { deferred } from '../realtime/env.ts';
import { normalizeRealtimeError, RealtimeInputError, type RealtimeScope } from '../realtime/errors.ts';
import { genericFailureText, pageText, type TextPair } from '../i18n/uiText.ts';
import { accountScopeKey } from '../records/accountScope.ts';
import { countCharacters } from '../text/characterCount.ts';
import { normalizeSettings, serviceSettingsKey, type Settings } from '../records/defaults.ts';
import { createSettingsWriteChain, type SettingsWriteChain } from '../records/writeChain.ts';

export type RecordingMode = 'dictate' | 'translate' | 'ask';
export type RecordingStatus = 'idle' | 'connecting' | 'recording' | 'processing' | 'ready';
export type OrchestratorRole = 'recorder' | 'main' | 'ask-result';

export interface RecordingState {
  mode: RecordingMode;
  status: RecordingStatus;
  transcript: string;
  selectedText: string;
  result: string;
  error: string;
  errorSeverity: RecorderFailurePresentation['severity'];
  resultHoldMs: number;
  forceShowResult: boolean;
  pasteDispatched: boolean;
  audioLevel: number;
  hasVoiceInput: boolean;
  durationWarningSeconds: number;
  networkWarning: { request: number; slowUpload: boolean };
  // Counts the overlay's failed target-language switches; each new one shows its notice.
  targetLanguageFailures: number;
  cancelFeedbackId: string | null;
  recordingSession: { id: string; onboardingActive: boolean };
  startSource: 'hotkey' | 'other';
  settings: Settings;
}

export interface UtteranceOutcome {
  transcript: string;
  result: string;
  audioDurationMs: number;
  utteranceId: string;
  sessionId: string;
  generationId: string;
  billedChars: number;
  isSensitive: boolean;
  eventId: string;
}

// What this machine uses of a `RealtimeUtteranceSession`.
export interface UtteranceSessionLike {
  readonly utteranceId: string;
  readonly mode: string;
  start(): Promise<void>;
  stop(): Promise<UtteranceOutcome>;
  cancel(reason?: string): void;
  setTargetLanguage(code: string): Promise<void>;
  getTargetLanguage(): string | undefined;
  getSessionId(): string | undefined;
  getRecognizedTranscript(): string;
  getFinalTranscript(): string;
  hasCapturedAudio(): boolean;
  preserveCapturedAudio(): Promise<void>;
  getDiagnostics(): string;
}

export interface SessionInit {
  settings: Settings;
  mode: RecordingMode;
  selectedText: string;
  onPartialText: (text: string) => void;
  traceId: string;
  onAudioLevel: (level: number) => void;
  onCaptureReady: () => void;
  scene: unknown;
  onFailure: (error: RealtimeInputError) => void;
  onNetworkUnstable: (kind?: string) => void;
  skipHistory: boolean;
}

// The host commands the orchestration calls (a slice of the command facade).
export interface RecorderHost {
  recorderReady(traceId?: string): Promise<unknown>;
  getSettings(): Promise<unknown>;
  setSettings(settings: unknown): Promise<unknown>;
  getLoginState(): Promise<unknown>;
  notifyInputStopped(traceId: string): Promise<unknown>;
  completeRealtimeDictation(input: unknown): Promise<unknown>;
  recordRealtimeFailure(input: unknown): Promise<unknown>;
  finalizeHistoryAudio(utteranceId: string, historyId: string): Promise<unknown>;
  discardLocalRecording(utteranceId: string): Promise<unknown>;
  finishDictation(args?: { traceId?: string; preservePasteRecovery?: boolean }): Promise<unknown>;
  cancelDictation(traceId: string): Promise<unknown>;
  toggleDictation(): Promise<unknown>;
  setActiveMode(mode: string): Promise<unknown>;
  reportPermissionRequired(payload: { kind: string; reason: string }): Promise<unknown>;
  getPermissionState(): Promise<unknown>;
  reconcileRealtimeAuthFailure(): Promise<unknown>;
  setHotWordToastVisible(visible: boolean): Promise<unknown>;
  prepareNativeAudioCapture(traceId: string): Promise<unknown>;
}

export interface RealtimeManagerLike {
  prepareConnection(provider: () => Promise<unknown>, traceId?: string): Promise<void>;
  reset(reason?: string): void;
  markTerminalEventApplied(eventId: string): void;
}

export interface MainNotice {
  tone: 'info' | 'warning' | 'error';
  text: string;
}

// What the pages of later work plug in: the usage refresher, the onboarding runtime, the
// hot-word suggestion machine and the main window's history list.
export interface OrchestratorHooks {
  onboardingActive?(): boolean;
  generationCompleted?(generationId: string): void;
  practiceResult?(result: { mode: string; transcript: string; result: string } | null): void;
  prepareHotWordState?(): void;
  accountChanged?(): void;
  historyItemStored?(item: unknown): void;
  reloadHistory?(): void;
  localHistoryPaging?(): boolean;
  prepareBrowserAudio?(traceId: string): Promise<void>;
  prepareBrowserMicrophone?(traceId: string): Promise<void>;
}

export interface OrchestratorDeps {
  role: OrchestratorRole;
  // The page runs inside the program (the command facade is there).
  shell: boolean;
  host: RecorderHost;
  manager: RealtimeManagerLike | null;
  createSession(init: SessionInit): UtteranceSessionLike;
  ticketProvider: () => Promise<unknown>;
  // `ready`: what a chime that would first have to make the audio context waits for.
  playSound(kind: InteractionSound, ready?: PromiseLike<unknown>): void;
  track(name: string, params: Record<string, unknown>): void;
  trace(phase: string, payload?: Record<string, unknown>): void;
  warn(phase: string, payload?: Record<string, unknown>): void;
  notify(notice: MainNotice): void;
  newTraceId(prefix: string): string;
  now(): number;
  wallClock(): number;
  language(): string;
  // Two animation frames after a new recording session: when the overlay has painted it.
  afterPaint(callback: () => void): void;
  hooks?: OrchestratorHooks;
  // The window's queue of settings saves, shared with the frame in the main window.
  settingsChain?: SettingsWriteChain;
}

const WARNING_FROM_MS = 540_000;
const RESULT_SHOWN_MS = 5000;
const RESULT_HIDDEN_MS = 1600;
const ASK_REFUSAL_MS = 2000;
const STOP_SOUND_DELAY_MS = 60;
const FIRST_CHIME_WAIT_MS = 250;

export const ASK_REFUSAL: TextPair = {
  zh: '实时语音 v2 当前支持口述和翻译，暂不支持问答。',
  en: 'Realtime voice v2 currently supports dictation and translation, not Q&A.',
};
const CANCELLED_MESSAGE: TextPair = { zh: '本次语音输入已取消', en: 'Voice input cancelled' };
const EMPTY_RESULT: TextPair = { zh: '没有识别到有效内容，请再试一次。', en: 'No usable speech was detected. Try again.' };
const NO_SPEECH_HINT: TextPair = {
  zh: '没听到声音，请到设置 → 常规 → 麦克风，点击「试音」。',
  en: 'No speech detected. Try Settings → General → Microphone test and play back a recording.',
};
const INVALID_RESULT: TextPair = { zh: '未生成有效结果，请重新录制。', en: 'No usable result was generated. Please record again.' };
const DUPLICATE_REQUEST: TextPair = {
  zh: '这次语音输入正在处理或已经完成，请稍候查看结果。',
  en: 'This voice input is already being processed or has finished. Please wait for the result.',
};
const NO_RESULT: TextPair = { zh: '没有获取到识别结果，请重试。', en: 'No transcription result was received. Try again.' };
const MICROPHONE_UNAVAILABLE: TextPair = {
  zh: '麦克风不可用，请检查麦克风连接和系统权限。',
  en: 'Microphone unavailable. Check its connection and system permission.',
};
const DEVICE_LIMIT: TextPair = {
  zh: '本设备本周可使用的账号数量已达上限，请使用已绑定账号或下周再试。',
  en: 'This device has reached its weekly account limit. Use an already linked account or try again next week.',
};
export const MICROPHONE_PERMISSION_TEXT: TextPair = {
  zh: '需要麦克风权限才能录音，请在系统设置中允许OrvaneVelmora使用麦克风。',
  en: 'Microphone access is required. Allow OrvaneVelmora to use the microphone in System Settings.',
};
export const MICROPHONE_MISSING_TEXT: TextPair = {
  zh: '没有找到可用麦克风，请检查系统声音输入设备，或重新插拔/切换麦克风后再试。',
  en: 'No available microphone was found. Check your system input device, reconnect it, or select another microphone.',
};
const START_FAILED_TEXT: TextPair = { zh: '无法开始语音输入，请重试。', en: 'Could not start voice input. Try again.' };

const MODES: readonly RecordingMode[] = ['dictate', 'translate', 'ask'];
const STATUSES: readonly RecordingStatus[] = ['idle', 'connecting', 'recording', 'processing', 'ready'];

export const isMode = (value: unknown): value is RecordingMode => typeof value === 'string' && (MODES as readonly string[]).includes(value);
export const isStatus = (value: unknown): value is RecordingStatus =>
  typeof value === 'string' && (STATUSES as readonly string[]).includes(value);

const isBlank = (text: string) => text.trim() === '';
const asRecord = (value: unknown): Record<string, unknown> => (typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {});
const text = (value: unknown) => (typeof value === 'string' ? value : '');

function isPermissionError(error: unknown): boolean {
  const record = asRecord(error);
  const name = text(record.name);
  if (name === 'NotAllowedError' || name === 'SecurityError') return true;
  return /permission|not allowed|denied/i.test(text(record.message));
}

function isMissingDevice(error: unknown): boolean {
  const record = asRecord(error);
  if (text(record.name) === 'NotFoundError') return true;
  return /requested device not found|device not found|no devices found|notfounderror/i.test(text(record.message));
}

interface SessionRecord {
  scopeKey: string;
  login: unknown;
  traceId: string;
  selectedText: string;
  failure: Promise<unknown> | null;
  // The host ended this dictation while its stop ran (a cancel): the stop's outcome is kept
  // as the one failure record instead of a completion the host would refuse.
  hostEnded: boolean;
}

export interface FailureInput {
  code: string;
  scope: RealtimeScope;
  retryable: boolean;
  retryAfterMs: number;
  transcript: string;
  message: string;
  recorderFeedback?: RecorderFailurePresentation;
  skipHistory: boolean;
  utteranceId?: string;
  sessionId?: string;
}

type Listener = (state: RecordingState) => void;

export class RecordingOrchestrator {
  readonly #d: OrchestratorDeps;
  #state: RecordingState;
  readonly #listeners = new Set<Listener>();
  readonly monitor = new InputMonitor();

  #currentTraceId = '';
  #pendingStartTraceId = '';
  #activeClient: UtteranceSessionLike | null = null;
  #stoppingClient: UtteranceSessionLike | null = null;
  #generation = 0;
  #stopInProgress = false;
  #resetTraceId = '';
  #cancelFeedbackTraceId = '';
  #pasteRecoveredTraceId = '';
  #onboardingRecording = false;
  readonly #sessions = new WeakMap<UtteranceSessionLike, SessionRecord>();
  #login: unknown = null;
  #scopeKey = 'signed-out';
  #authReconciliation: Promise<boolean> | null = null;
  #limitTimers: Array<ReturnType<typeof setTimeout>> = [];
  #displayTimer: ReturnType<typeof setTimeout> | null = null;
  #displayKey = '';
  readonly #settingsWrites: SettingsWriteChain;
  #loginHeard = false;
  #settingsHeard = false;

  constructor(deps: OrchestratorDeps, settings: Settings = normalizeSettings({})) {
    this.#d = deps;
    this.#settingsWrites = deps.settingsChain ?? createSettingsWriteChain();
    this.#state = {
      mode: 'dictate',
      status: 'idle',
      transcript: '',
      selectedText: '',
      result: '',
      error: '',
      errorSeverity: 'info',
      resultHoldMs: 5000,
      forceShowResult: false,
      pasteDispatched: false,
      audioLevel: 0,
      hasVoiceInput: false,
      durationWarningSeconds: 0,
      networkWarning: { request: 0, slowUpload: false },
      targetLanguageFailures: 0,
      cancelFeedbackId: null,
      recordingSession: { id: '', onboardingActive: true },
      startSource: 'other',
      settings,
    };
  }

  // ---- state

  get state(): RecordingState {
    return this.#state;
  }

  get currentTraceId(): string {
    return this.#currentTraceId;
  }

  get onboardingRecording(): boolean {
    return this.#onboardingRecording;
  }

  get activeSession(): UtteranceSessionLike | null {
    return this.#activeClient;
  }

  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #set(patch: Partial<RecordingState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of this.#listeners) listener(this.#state);
    if (this.#d.role === 'recorder') this.#scheduleDisplayEnd();
  }

  #language(): string {
    return this.#d.language();
  }

  #entry(): string {
    if (this.#onboardingRecording) return 'onboarding';
    return this.#d.role === 'recorder' ? 'overlay' : 'home';
  }

  setSettings(settings: unknown): void {
    this.#set({ settings: normalizeSettings(settings) });
  }

  // ---- start-up of the main window

  // The login and the settings the main window starts with are its account scope and service,
  // taken without a reset: only a later change resets its connection manager. An event that came
  // first is newer than these answers and keeps its value.
  async startUpMain(): Promise<void> {
    const host = this.#d.host;
    await Promise.allSettled([
      host.getSettings().then((loaded) => {
        if (!this.#settingsHeard) this.setSettings(loaded);
      }),
      host.getLoginState().then((login) => {
        if (this.#loginHeard) return;
        this.#login = login;
        this.#scopeKey = accountScopeKey(login);
      }),
    ]);
  }

  // ---- start-up of the recorder role

  async startUp(): Promise<void> {
    const host = this.#d.host;
    await Promise.allSettled([
      host.getSettings().then(async (loaded) => {
        const settings = normalizeSettings(loaded);
        this.#set({ settings });
        // A legacy target name was migrated: the host keeps the code from now on.
        const given = text(asRecord(loaded).targetLanguage).trim();
        if (given !== '' && given !== settings.targetLanguage) {
          await host.setSettings(settings).catch(() => undefined);
        }
      }),
      host.getLoginState().then((login) => {
        this.#login = login;
        this.#scopeKey = accountScopeKey(login);
      }),
    ]);
    await host.recorderReady().catch((error: unknown) => this.#d.warn('recorder-ready-failed', { errorMessage: String(error) }));
  }

  // ---- start

  async start(
    payload: { mode?: unknown; traceId?: unknown; source?: unknown; triggeredAtUnixMs?: unknown; scene?: unknown; onboardingActive?: unknown } = {},
  ): Promise<void> {
    if (this.#pendingStartTraceId !== '' || this.#activeClient !== null) return;
    const mode: RecordingMode = isMode(payload.mode) ? payload.mode : this.#state.mode;
    const traceId = text(payload.traceId).trim() || this.#d.newTraceId(`recording-${mode}`);
    const source = payload.source === 'hotkey' ? 'hotkey' : 'other';
    const triggeredAt = typeof payload.triggeredAtUnixMs === 'number' && Number.isFinite(payload.triggeredAtUnixMs) ? payload.triggeredAtUnixMs : this.#d.wallClock();
    const onboardingActive = payload.onboardingActive !== false;

    this.#resetTraceId = '';
    if (this.#stoppingClient !== null) {
      this.#stopInProgress = false;
      this.#stoppingClient = null;
    }
    this.#cancelFeedbackTraceId = '';
    this.#stopDurationLimit();
    this.#set({ recordingSession: { id: traceId, onboardingActive }, cancelFeedbackId: null, mode });
    this.#afterNewRecordingSession(traceId);

    this.#generation += 1;
    const generation = this.#generation;
    this.#pendingStartTraceId = traceId;
    this.#currentTraceId = traceId;
    this.#d.hooks?.prepareHotWordState?.();
    this.#d.host.setHotWordToastVisible(false).catch(() => undefined);

    this.monitor.begin(traceId);
    this.#onboardingRecording = payload.onboardingActive === true || this.#d.hooks?.onboardingActive?.() === true;
    const entry = this.#entry();
    const triggerToRendererMs = Math.max(0, this.#d.wallClock() - triggeredAt);
    this.#d.track('voice_record_start', {
      entry,
      mode,
      result: 'requested',
      trigger_source: source,
      trace_id: traceId,
      trigger_to_renderer_ms: triggerToRendererMs,
    });

    if (mode === 'ask') {
      this.#refuseAsk(traceId, entry);
      return;
    }

    this.#set({
      status: 'connecting',
      transcript: '',
      result: '',
      error: '',
      errorSeverity: 'info',
      resultHoldMs: 5000,
      forceShowResult: false,
      pasteDispatched: false,
      hasVoiceInput: false,
      audioLevel: 0,
      networkWarning: { request: 0, slowUpload: this.#state.networkWarning.slowUpload },
      startSource: source,
    });
    this.#pasteRecoveredTraceId = '';
    // What a start chime that must first make the audio context waits for: the recording's first
    // audio, the start's failure or a quarter second, whichever comes first.
    const firstAudio = deferred<void>();
    if (this.#d.role === 'recorder' && this.#state.settings.interactionSounds !== false) {
      const wait = setTimeout(() => firstAudio.resolve(), FIRST_CHIME_WAIT_MS);
      void firstAudio.promise.then(() => clearTimeout(wait));
      this.#d.playSound('start', firstAudio.promise);
    }

    if (mode === 'translate' && this.#d.shell) {
      try {
        this.setSettings(await this.#d.host.getSettings());
      } catch (error) {
        this.#d.warn('translation-settings-refresh-failed', { traceId, errorMessage: String(error) });
      }
      if (!this.#startCurrent(generation, traceId)) return;
    }

    const settings = this.#state.settings;
    this.#d.trace('recording-start-request', {
      traceId,
      mode,
      isOverlay: this.#d.role === 'recorder',
      triggerToRendererMs,
      asrLang: settings.asrLang,
      bookedWordsLength: text(settings.bookedWords).length,
    });

    const live = () => this.#generation === generation && this.#currentTraceId === traceId;
    const startedAt = this.#d.now();
    let session: UtteranceSessionLike | null = null;
    const isActive = () => session !== null && this.#activeClient === session;
    session = this.#d.createSession({
      settings,
      mode,
      selectedText: this.#state.selectedText,
      traceId,
      scene: payload.scene,
      skipHistory: this.#onboardingRecording,
      onPartialText: (partial) => {
        if (!live()) return;
        this.#set({ transcript: partial });
        this.#d.trace('asr-partial-rendered', { traceId, mode, textLength: partial.length });
      },
      onAudioLevel: (level) => {
        firstAudio.resolve();
        if (!live()) return;
        this.monitor.recordSample(traceId, level, this.#d.now());
        const current = this.#state.audioLevel;
        const factor = level > current ? 0.52 : 0.18;
        const next = current + (level - current) * factor;
        const patch: Partial<RecordingState> = {};
        if (Math.abs(next - current) >= 0.002) patch.audioLevel = next;
        if (level > VOICE_LEVEL && !this.#state.hasVoiceInput) patch.hasVoiceInput = true;
        if (Object.keys(patch).length > 0) this.#set(patch);
      },
      onCaptureReady: () => {
        if (!live() || this.#pendingStartTraceId !== traceId) return;
        this.#set({ status: 'recording' });
        this.#d.trace('local-recording-ready', { traceId, mode, elapsedMs: Math.round(this.#d.now() - startedAt) });
      },
      onFailure: () => {
        if (live() && isActive()) void this.stop('failure');
      },
      onNetworkUnstable: (kind) => {
        if (!live()) return;
        const slowUpload = kind === 'slow-upload';
        const owner = slowUpload ? this.#stoppingClient === session : isActive();
        if (!owner) return;
        this.#set({ networkWarning: { request: this.#state.networkWarning.request + 1, slowUpload } });
      },
    });
    this.#sessions.set(session, {
      scopeKey: this.#scopeKey,
      login: this.#login,
      traceId,
      selectedText: this.#state.selectedText,
      failure: null,
      hostEnded: false,
    });
    this.#activeClient = session;
    this.#startDurationLimit(traceId, mode);

    try {
      await session.start();
      if (this.#pendingStartTraceId === traceId) {
        this.#stopInProgress = false;
        this.#d.trace('recording-ready', { traceId, mode });
        this.#d.track('voice_record_start', {
          entry,
          mode,
          result: 'ready',
          trace_id: traceId,
          utterance_id: session.utteranceId,
          elapsed_ms: Math.round(this.#d.now() - startedAt),
        });
      }
    } catch (error) {
      firstAudio.resolve();
      if (this.#pendingStartTraceId === traceId) await this.#startFailed(session, error, traceId, mode, entry, startedAt);
    } finally {
      if (this.#pendingStartTraceId === traceId) this.#pendingStartTraceId = '';
    }
  }

  #capturesFor(traceId: string): boolean {
    const active = this.#activeClient;
    return active !== null && this.#sessions.get(active)?.traceId === traceId;
  }

  #startCurrent(generation: number, traceId: string): boolean {
    return this.#generation === generation && this.#pendingStartTraceId === traceId;
  }

  // The recorder cannot answer questions yet. It says so where the user looks, the overlay,
  // for a moment, and the display end then finishes the dictation; the main window, which
  // has no overlay, shows it as a notice.
  #refuseAsk(traceId: string, entry: string): void {
    const refusal = pageText(ASK_REFUSAL, this.#language());
    this.#d.track('voice_record_start', { entry, mode: 'ask', result: 'failed', error_code: 'UNSUPPORTED_MODE', trace_id: traceId });
    this.#pendingStartTraceId = '';
    this.monitor.stop();
    if (this.#d.role === 'recorder') {
      this.#set({
        status: 'ready',
        transcript: '',
        result: '',
        error: refusal,
        errorSeverity: 'info',
        resultHoldMs: ASK_REFUSAL_MS,
        forceShowResult: false,
      });
      return;
    }
    this.#d.notify({ tone: 'info', text: refusal });
    this.#set({ status: 'idle' });
    void this.#d.host.finishDictation({ traceId }).catch(() => undefined);
  }

  async #startFailed(session: UtteranceSessionLike, thrown: unknown, traceId: string, mode: RecordingMode, entry: string, startedAt: number) {
    const error = normalizeRealtimeError(thrown);
    const signedOut = error.code === 'AUTH_REQUIRED' ? await this.#reconcileAuth() : false;
    this.#stopDurationLimit();
    if (this.#activeClient === session) this.#activeClient = null;
    this.monitor.stop();
    this.#set({ transcript: '', status: 'idle' });
    this.#d.warn('recording-start-failed', { traceId, mode, code: error.code, scope: error.scope });
    this.#d.track('voice_record_start', {
      entry,
      mode,
      result: 'failed',
      error_code: error.code,
      error_scope: error.scope,
      retryable: error.retryable,
      elapsed_ms: Math.round(this.#d.now() - startedAt),
    });
    const permission = isPermissionError(thrown);
    const missing = !permission && isMissingDevice(thrown);
    const code = permission ? 'MICROPHONE_PERMISSION_REQUIRED' : missing ? 'MICROPHONE_NOT_FOUND' : error.code;
    const feedback = classifyRecorderFailure({ code }, this.#language(), 'start');
    const recorder = this.#d.role === 'recorder';
    if (recorder && !signedOut) {
      this.#set({
        result: '',
        error: feedback.message,
        errorSeverity: feedback.severity,
        resultHoldMs: feedback.durationMs,
        forceShowResult: false,
        status: 'ready',
      });
    }
    if (permission) {
      await this.#d.host.reportPermissionRequired({ kind: 'microphone', reason: 'recording' }).catch(() => undefined);
      await this.#d.host.getPermissionState().catch(() => undefined);
    }
    if (recorder && !signedOut) {
      const message =
        code === 'MICROPHONE_CAPTURE_FAILED'
          ? pageText(MICROPHONE_UNAVAILABLE, this.#language())
          : code === 'DEVICE_ACCOUNT_LIMIT_EXCEEDED'
            ? pageText(DEVICE_LIMIT, this.#language())
            : error.message;
      try {
        await this.recordFailure(session, {
          code,
          scope: error.scope,
          retryable: error.retryable,
          retryAfterMs: error.retryAfterMs,
          transcript: '',
          message,
          recorderFeedback: feedback,
          skipHistory: this.#onboardingRecording,
        });
      } catch (recordError) {
        this.#d.warn('record-start-failure-failed', { traceId, errorMessage: String(recordError) });
        this.#d.notify({ tone: 'warning', text: feedback.message });
        await this.#d.host.finishDictation({ traceId }).catch(() => undefined);
      }
      return;
    }
    await this.#d.host.finishDictation({ traceId }).catch(() => undefined);
    if (!recorder && !signedOut) this.#d.notify({ tone: 'warning', text: this.#microphoneText(permission, missing, error.message) });
  }

  #microphoneText(permission: boolean, missing: boolean, message: string): string {
    if (permission) return pageText(MICROPHONE_PERMISSION_TEXT, this.#language());
    if (missing) return pageText(MICROPHONE_MISSING_TEXT, this.#language());
    return message.trim() || pageText(START_FAILED_TEXT, this.#language());
  }

  // Concurrent callers share one attempt; true when the account turned out to be signed out.
  #reconcileAuth(): Promise<boolean> {
    if (!this.#d.shell) return Promise.resolve(false);
    this.#authReconciliation ??= this.#d.host
      .reconcileRealtimeAuthFailure()
      .then(
        (login) => asRecord(login).loggedIn !== true,
        (error: unknown) => {
          this.#d.warn('realtime-auth-reconciliation-failed', { errorMessage: String(error) });
          return false;
        },
      )
      .finally(() => {
        this.#authReconciliation = null;
      });
    return this.#authReconciliation;
  }

  // ---- the ten-minute limit

  #startDurationLimit(traceId: string, mode: RecordingMode): void {
    this.#stopDurationLimit();
    const current = () => this.#currentTraceId === traceId && this.#activeClient !== null;
    for (let remaining = 60; remaining >= 1; remaining -= 1) {
      const at = WARNING_FROM_MS + (60 - remaining) * 1000;
      this.#limitTimers.push(
        setTimeout(() => {
          if (!current()) return;
          this.#set({ durationWarningSeconds: remaining });
          this.#d.trace('recording-duration-warning', { traceId, mode, remainingMs: remaining * 1000 });
        }, at),
      );
    }
    this.#limitTimers.push(
      setTimeout(() => {
        if (!current()) return;
        this.#d.trace('recording-duration-limit-reached', { traceId, mode, limitMs: RECORDING_LIMIT_MS });
        void this.stop('duration-limit');
      }, RECORDING_LIMIT_MS),
    );
  }

  #stopDurationLimit(): void {
    for (const timer of this.#limitTimers) clearTimeout(timer);
    this.#limitTimers = [];
    if (this.#state.durationWarningSeconds !== 0) this.#set({ durationWarningSeconds: 0 });
  }

  // ---- stop

  async stop(reason: 'user' | 'failure' | 'duration-limit' = 'user'): Promise<void> {
    if (this.#stopInProgress) return;
    this.#stopDurationLimit();
    this.#stopInProgress = true;
    this.#pendingStartTraceId = '';
    this.monitor.stop();

    const session = this.#activeClient;
    this.#activeClient = null;
    this.#stoppingClient = session;
    const generation = this.#generation;
    const mode = this.#state.mode;
    const traceId = this.#currentTraceId || this.#d.newTraceId(`recording-${mode}`);
    const onboarding = this.#onboardingRecording;
    const selectedText = this.#state.selectedText;
    const entry = this.#entry();
    const startedAt = this.#d.now();

    this.#d.trace('recording-stop-request', { traceId, mode, reason, hasClient: session !== null });
    this.#d.host.notifyInputStopped(traceId).catch(() => this.#d.warn('input-stop-notification-unavailable', { traceId }));

    if (session === null) {
      this.#set({ status: 'idle' });
      await this.#d.host.finishDictation({ traceId }).catch(() => undefined);
      this.#stopInProgress = false;
      return;
    }
    const record = this.#sessions.get(session);
    this.#d.track('voice_submit', { entry, mode, source: 'recording', stop_reason: reason, trace_id: traceId, utterance_id: session.utteranceId });
    this.#set({ status: 'processing', audioLevel: 0 });

    const stale = () => this.#generation !== generation;
    let transcript = '';
    try {
      const outcome = await session.stop();
      if (this.#d.role === 'recorder' && !stale() && this.#state.settings.interactionSounds !== false) this.#d.playSound('stop');
      transcript = outcome.transcript || this.#state.transcript;
      if (stale()) {
        await this.#completeInBackground(session, record, outcome, transcript, mode, traceId, onboarding, selectedText);
        return;
      }
      this.#d.trace('realtime-result-ready', {
        traceId,
        phase: 'generation-completed',
        mode,
        elapsedMs: Math.round(this.#d.now() - startedAt),
        transcriptLength: transcript.length,
        resultLength: outcome.result.length,
        isSensitive: outcome.isSensitive,
      });
      this.#set({ transcript });
      if (isBlank(transcript)) {
        throw new RealtimeInputError({
          code: 'ASR_EMPTY_RESULT',
          scope: 'UTTERANCE',
          retryable: true,
          message: pageText(EMPTY_RESULT, this.#language()),
        });
      }
      const response = asRecord(
        await this.#d.host.completeRealtimeDictation(this.#completionInput(session, record, outcome, transcript, mode, traceId, onboarding, selectedText, false)),
      );
      if (!stale()) this.#applyCompletion(response, outcome, transcript, mode, traceId, entry, onboarding, startedAt);
      await this.#settleLocalRecording(session, response, traceId, onboarding, 'history-audio-finalize-failed');
    } catch (thrown) {
      await this.#stopFailed(session, record, thrown, { generation, mode, traceId, onboarding, entry, transcript });
    } finally {
      if (this.#stoppingClient === session) this.#stoppingClient = null;
      if (!stale()) this.#stopInProgress = false;
    }
  }

  #completionInput(
    session: UtteranceSessionLike,
    record: SessionRecord | undefined,
    outcome: UtteranceOutcome,
    transcript: string,
    mode: RecordingMode,
    traceId: string,
    skipHistory: boolean,
    selectedText: string,
    backgroundOnly: boolean,
  ) {
    return {
      mode,
      expectedLogin: record?.login ?? null,
      targetLanguage: session.getTargetLanguage(),
      transcript,
      result: outcome.result,
      durationMs: outcome.audioDurationMs,
      selectedText,
      utteranceId: outcome.utteranceId || session.utteranceId,
      sessionId: outcome.sessionId,
      generationId: outcome.generationId,
      billedChars: outcome.billedChars,
      audioDurationMs: outcome.audioDurationMs,
      isSensitive: outcome.isSensitive,
      skipHistory,
      traceId,
      ...(backgroundOnly ? { backgroundOnly: true } : {}),
    };
  }

  async #completeInBackground(
    session: UtteranceSessionLike,
    record: SessionRecord | undefined,
    outcome: UtteranceOutcome,
    transcript: string,
    mode: RecordingMode,
    traceId: string,
    skipHistory: boolean,
    selectedText: string,
  ): Promise<void> {
    if (record === undefined || record.scopeKey !== this.#scopeKey) return;
    if (record.hostEnded) {
      // The host has already ended this dictation and would refuse the completion as a
      // duplicate: keep what was said as the utterance's one (cancelled) failure record.
      await this.recordFailure(session, {
        code: 'UTTERANCE_CANCELLED',
        scope: 'UTTERANCE',
        retryable: (outcome.sessionId || session.getSessionId() || '') !== '',
        retryAfterMs: 0,
        transcript: transcript || session.getRecognizedTranscript(),
        message: pageText(CANCELLED_MESSAGE, this.#language()),
        skipHistory,
      }).catch((error: unknown) => this.#d.warn('cancelled-recording-save-failed', { traceId, errorMessage: String(error) }));
      return;
    }
    const response = asRecord(
      await this.#d.host.completeRealtimeDictation(this.#completionInput(session, record, outcome, transcript, mode, traceId, skipHistory, selectedText, true)),
    );
    await this.#settleLocalRecording(session, response, traceId, skipHistory, 'background-audio-finalize-failed');
  }

  #applyCompletion(
    response: Record<string, unknown>,
    outcome: UtteranceOutcome,
    transcript: string,
    mode: RecordingMode,
    traceId: string,
    entry: string,
    onboarding: boolean,
    startedAt: number,
  ): void {
    if (outcome.eventId !== '') this.#d.manager?.markTerminalEventApplied(outcome.eventId);
    const reset = this.#resetTraceId === traceId;
    const result = text(response.result);
    if (!reset) {
      this.#set({
        result,
        error: '',
        errorSeverity: 'info',
        resultHoldMs: 5000,
        forceShowResult: this.#d.role === 'recorder' && (response.forceRecorderResult === true || this.#pasteRecoveredTraceId === traceId),
      });
    }
    const historyItem = response.item ?? null;
    if (this.#d.hooks?.localHistoryPaging?.() !== true && this.#state.settings.keepHistory && !onboarding && historyItem !== null) {
      this.#d.hooks?.historyItemStored?.(historyItem);
    }
    if (outcome.generationId !== '') this.#d.hooks?.generationCompleted?.(outcome.generationId);
    if (!reset) this.#set({ status: 'ready' });
    this.#d.track('voice_process', {
      entry,
      mode,
      result: 'success',
      trace_id: traceId,
      utterance_id: outcome.utteranceId,
      session_id: outcome.sessionId,
      generation_id: outcome.generationId,
      billed_chars: outcome.billedChars,
      transcript_length: countCharacters(transcript),
      result_length: countCharacters(result),
      audio_duration_ms: outcome.audioDurationMs,
      auto_paste_succeeded: response.autoPasteSucceeded === true,
      is_sensitive: outcome.isSensitive,
      elapsed_ms: Math.round(this.#d.now() - startedAt),
    });
    this.#d.trace('recording-flow-complete', { traceId, phase: 'result-applied', mode, elapsedMs: Math.round(this.#d.now() - startedAt) });
  }

  // The local copy of the audio: moved into the stored history item, or dropped when no
  // history is kept.
  async #settleLocalRecording(session: UtteranceSessionLike, response: Record<string, unknown>, traceId: string, skipHistory: boolean, failurePhase: string) {
    const item = asRecord(response.item);
    const historyId = text(item.id);
    try {
      if (this.#state.settings.keepHistory && !skipHistory && historyId !== '') {
        await this.#d.host.finalizeHistoryAudio(session.utteranceId, historyId);
      } else {
        await this.#d.host.discardLocalRecording(session.utteranceId);
      }
    } catch (error) {
      this.#d.warn(failurePhase, { traceId, utteranceId: session.utteranceId, sessionId: session.getSessionId(), message: String(error) });
    }
  }

  #normalizeStopError(thrown: unknown, session: UtteranceSessionLike): RealtimeInputError {
    const language = this.#language();
    const message = text(asRecord(thrown).message);
    let error: RealtimeInputError;
    if (thrown instanceof RealtimeInputError && thrown.code === 'ASR_EMPTY_RESULT') {
      error = thrown.with({ code: 'NO_SPEECH_DETECTED', message: pageText(NO_SPEECH_HINT, language) });
    } else if (message.includes('NO_MEANINGFUL_CONTENT')) {
      error = normalizeRealtimeError(thrown).with({ code: 'NO_MEANINGFUL_CONTENT', message: pageText(NO_SPEECH_HINT, language) });
    } else if (message.includes('INVALID_REALTIME_RESULT')) {
      error = normalizeRealtimeError(thrown).with({ code: 'INVALID_GENERATION_RESULT', message: pageText(INVALID_RESULT, language) });
    } else if (message.includes('DUPLICATE_DICTATION_REQUEST')) {
      error = normalizeRealtimeError(thrown).with({ code: 'DUPLICATE_DICTATION_REQUEST', retryable: false, message: pageText(DUPLICATE_REQUEST, language) });
    } else if (thrown instanceof RealtimeInputError) {
      error = thrown.with({ utteranceId: thrown.utteranceId ?? session.utteranceId, sessionId: thrown.sessionId ?? session.getSessionId() });
    } else {
      return new RealtimeInputError({
        code: 'REALTIME_INPUT_FAILED',
        scope: 'UTTERANCE',
        retryable: false,
        message: message.trim() || pageText(NO_RESULT, language),
        transcript: session.getFinalTranscript(),
      });
    }
    return error.transcript === '' ? error.with({ transcript: session.getFinalTranscript() }) : error;
  }

  async #stopFailed(
    session: UtteranceSessionLike,
    record: SessionRecord | undefined,
    thrown: unknown,
    context: { generation: number; mode: RecordingMode; traceId: string; onboarding: boolean; entry: string; transcript: string },
  ): Promise<void> {
    const { generation, mode, traceId, onboarding, entry } = context;
    const language = this.#language();
    if (this.#generation !== generation) {
      const error = normalizeRealtimeError(thrown);
      await this.recordFailure(session, {
        code: record?.hostEnded ? 'UTTERANCE_CANCELLED' : error.code,
        scope: error.scope,
        retryable: error.retryable,
        retryAfterMs: error.retryAfterMs,
        transcript: error.transcript || context.transcript || session.getRecognizedTranscript(),
        message: record?.hostEnded ? pageText(CANCELLED_MESSAGE, language) : genericFailureText(language),
        skipHistory: onboarding,
      }).catch((recordError: unknown) => this.#d.warn('background-record-save-failed', { traceId, errorMessage: String(recordError) }));
      return;
    }
    const error = this.#normalizeStopError(thrown, session);
    const signedOut = error.code === 'AUTH_REQUIRED' ? await this.#reconcileAuth() : false;
    if (this.#generation !== generation) return;

    const failureText = [error.transcript, session.getRecognizedTranscript(), this.#state.transcript].find((candidate) => !isBlank(candidate)) ?? '';
    const feedback = classifyRecorderFailure({ code: error.code, transcript: failureText }, language, 'process');
    const recorder = this.#d.role === 'recorder';
    if (this.#resetTraceId !== traceId) {
      this.#set({
        status: recorder && !signedOut ? 'ready' : 'idle',
        transcript: signedOut ? '' : failureText,
        result: signedOut ? '' : failureText,
        error: feedback.message,
        errorSeverity: feedback.severity,
        resultHoldMs: feedback.durationMs,
        forceShowResult: !signedOut && !isBlank(failureText),
      });
    }
    this.#d.track('voice_process', { entry, mode, result: 'failed', error_code: error.code, error_scope: error.scope, retryable: error.retryable });
    this.#d.warn('recording-stop-failed', {
      traceId,
      code: error.code,
      scope: error.scope,
      retryable: error.retryable,
      hadVoiceInput: this.#state.hasVoiceInput,
      failureTranscriptLength: failureText.length,
      diagnostics: session.getDiagnostics(),
    });
    let recorded = false;
    if (!signedOut && (recorder || failureText !== '' || (session.getSessionId() ?? '') !== '' || session.hasCapturedAudio())) {
      try {
        await this.recordFailure(session, {
          code: error.code,
          scope: error.scope,
          retryable: error.retryable,
          retryAfterMs: error.retryAfterMs,
          transcript: failureText,
          message: failureHistoryMessage(feedback, failureText, error.code, language),
          ...(recorder ? { recorderFeedback: feedback } : {}),
          skipHistory: onboarding,
        });
        recorded = true;
      } catch (recordError) {
        this.#d.warn('record-realtime-failure-failed', { traceId, errorMessage: String(recordError) });
      }
    }
    if (!recorder && !signedOut) this.#d.notify({ tone: 'warning', text: feedback.message });
    if (!recorded) await this.#d.host.finishDictation({ traceId }).catch(() => undefined);
  }

  // ---- failure records (one per session)

  recordFailure(session: UtteranceSessionLike, input: FailureInput): Promise<unknown> {
    const record = this.#sessions.get(session);
    if (record === undefined) return Promise.resolve(null);
    record.failure ??= this.#writeFailure(session, record, input);
    return record.failure;
  }

  async #writeFailure(session: UtteranceSessionLike, record: SessionRecord, input: FailureInput): Promise<unknown> {
    await session.preserveCapturedAudio().catch(() => undefined);
    if (record.scopeKey !== this.#scopeKey) return null;
    const utteranceId = input.utteranceId ?? session.utteranceId;
    const { recorderFeedback, ...fields } = input;
    const stored = await this.#d.host.recordRealtimeFailure({
      ...fields,
      mode: session.mode,
      traceId: record.traceId,
      selectedText: record.selectedText,
      utteranceId,
      sessionId: input.sessionId ?? session.getSessionId(),
      ...(recorderFeedback === undefined ? {} : { recorderFeedback }),
      expectedLogin: record.login,
    });
    if (!this.#state.settings.keepHistory || input.skipHistory) {
      await this.#d.host.discardLocalRecording(utteranceId).catch(() => undefined);
      return stored;
    }
    const item = asRecord(stored);
    if (stored === null || stored === undefined || !session.hasCapturedAudio() || (item.error === undefined && item.audio !== undefined)) return stored;
    try {
      return (await this.#d.host.finalizeHistoryAudio(utteranceId, text(item.id))) ?? stored;
    } catch {
      this.#d.warn('failure-history-audio-finalize-failed', { traceId: record.traceId, utteranceId });
      return stored;
    }
  }

  // ---- cancel

  cancel(reason: 'user_cancel' | 'account_state_changed' | 'service_settings_changed', options: { notifyNative?: boolean; showFeedback?: boolean } = {}): void {
    const notifyNative = options.notifyNative ?? true;
    const active = this.#activeClient;
    const stopping = active === null ? this.#stoppingClient : null;
    const session = active ?? stopping;
    const traceId = this.#currentTraceId;
    const mode = this.#state.mode;

    this.#stopDurationLimit();
    this.#generation += 1;
    this.#pendingStartTraceId = '';
    this.monitor.stop();
    this.#d.trace('recording-cancel', { traceId, mode, hasClient: session !== null });
    this.#activeClient = null;
    this.#stoppingClient = null;
    this.#stopInProgress = false;
    this.#set({ audioLevel: 0, result: '', error: '', errorSeverity: 'info', resultHoldMs: 5000, forceShowResult: false });
    if (options.showFeedback === true) {
      this.#cancelFeedbackTraceId = traceId || 'native-cancel';
      this.#set({ cancelFeedbackId: this.#cancelFeedbackTraceId });
    }

    if (session !== null) {
      const record = this.#sessions.get(session);
      if (session === stopping && record !== undefined) {
        // The stop runs on to its last step and keeps what was said (see the background
        // completion); only a connection reset cancels it.
        record.hostEnded = true;
      } else {
        session.cancel(reason);
        if (reason !== 'account_state_changed') {
          this.recordFailure(session, {
            code: 'UTTERANCE_CANCELLED',
            scope: 'UTTERANCE',
            retryable: (session.getSessionId() ?? '') !== '',
            retryAfterMs: 0,
            transcript: session.getRecognizedTranscript(),
            message: pageText(CANCELLED_MESSAGE, this.#language()),
            skipHistory: this.#onboardingRecording,
          }).catch((error: unknown) => this.#d.warn('cancelled-recording-save-failed', { traceId, errorMessage: String(error) }));
        }
      }
    }
    if (notifyNative && traceId !== '') {
      this.#d.host.cancelDictation(traceId).catch(() => this.#d.warn('native-recording-cancel-failed', { traceId, reason }));
    }
    if (this.#d.role === 'recorder' && session !== null && this.#state.settings.interactionSounds !== false) {
      setTimeout(() => this.#d.playSound('stop'), STOP_SOUND_DELAY_MS);
    }
    this.#set({ status: 'idle', transcript: '' });
  }

  // ---- host events

  dismiss(traceId: unknown): void {
    const trace = text(traceId);
    if (trace === '' || trace === this.#resetTraceId || trace === this.#cancelFeedbackTraceId) return;
    if (trace !== this.#currentTraceId && trace !== this.#pendingStartTraceId) return;
    this.cancel('user_cancel');
  }

  cancelFeedback(traceId: unknown): void {
    const trace = text(traceId);
    if (trace !== '' && trace === this.#resetTraceId) return;
    if (trace !== '' && trace !== this.#currentTraceId) return;
    this.cancel('user_cancel', { notifyNative: false, showFeedback: true });
  }

  reset(traceId: unknown): void {
    const trace = text(traceId);
    if (trace === '' || trace !== this.#currentTraceId) return;
    this.#resetTraceId = trace;
    this.#stopDurationLimit();
    this.#set({
      status: 'idle',
      transcript: '',
      result: '',
      error: '',
      audioLevel: 0,
      hasVoiceInput: false,
      pasteDispatched: false,
      forceShowResult: false,
      errorSeverity: 'info',
      resultHoldMs: 5000,
      networkWarning: { request: 0, slowUpload: false },
      durationWarningSeconds: 0,
      cancelFeedbackId: null,
      recordingSession: { id: '', onboardingActive: true },
    });
  }

  hostStatus(status: unknown, traceId?: unknown): void {
    if (!isStatus(status)) return;
    const trace = text(traceId);
    const recorder = this.#d.role === 'recorder';
    if (recorder) {
      if (this.#currentTraceId !== '' && this.#currentTraceId === this.#resetTraceId) return;
      if (this.#currentTraceId !== '' && this.#currentTraceId === this.#cancelFeedbackTraceId && status !== 'idle') return;
    } else if (trace !== '' && (status === 'connecting' || status === 'recording' || this.#currentTraceId === '')) {
      this.#currentTraceId = trace;
    }
    if (trace !== '' && this.#currentTraceId !== '' && trace !== this.#currentTraceId) return;
    if (recorder) {
      this.#d.trace('recorder-native-status', {
        nextStatus: status,
        localStatus: this.#state.status,
        hasRecordingClient: this.#activeClient !== null,
        startPending: this.#pendingStartTraceId !== '',
      });
      if (status === 'connecting' || status === 'recording') return;
      // The host ended the dictation this page still captures for (its own cancel, a start it
      // refused): that trace can no longer complete, and while its session lives every later
      // start is ignored, so the user's next press would capture nothing. It ends here as a
      // cancel the host made.
      if (status === 'idle' && trace !== '' && this.#capturesFor(trace)) {
        this.cancel('user_cancel', { notifyNative: false });
        return;
      }
    }
    this.#set({ status });
  }

  hostMode(mode: unknown): void {
    if (isMode(mode)) this.#set({ mode });
  }

  pasteDispatched(payload: unknown): void {
    const trace = text(asRecord(payload).traceId);
    if (this.#d.role !== 'recorder' || trace !== this.#currentTraceId || this.#state.status !== 'processing') return;
    this.#set({ pasteDispatched: true });
    this.#d.trace('paste-dispatched-ui', { traceId: trace });
  }

  #traceOf(payload: Record<string, unknown>): string {
    return text(payload.traceId) || text(asRecord(payload.input).traceId) || text(asRecord(payload.response).traceId);
  }

  completed(payload: unknown): void {
    const event = asRecord(payload);
    const input = asRecord(event.input);
    const response = asRecord(event.response);
    const trace = this.#traceOf(event);
    if (this.#d.role === 'ask-result') return;
    if (trace !== '' && this.#currentTraceId !== '' && trace !== this.#currentTraceId) return;
    if (this.#d.role === 'recorder') {
      if (trace !== '' && (trace === this.#resetTraceId || trace === this.#cancelFeedbackTraceId)) return;
      this.#set({
        result: text(response.result),
        error: '',
        errorSeverity: 'info',
        resultHoldMs: 5000,
        forceShowResult: response.forceRecorderResult === true || this.#pasteRecoveredTraceId === trace,
        status: 'ready',
      });
      return;
    }
    const mode = isMode(input.mode) ? input.mode : this.#state.mode;
    this.#d.trace('dictation-completed-event', {
      traceId: trace,
      mode,
      inputLength: text(input.transcript).length,
      resultLength: text(response.result).length,
    });
    this.#set({ mode });
    if (this.#d.hooks?.onboardingActive?.() === true && mode !== 'ask') {
      this.#d.hooks.practiceResult?.({ mode, transcript: text(input.transcript), result: text(response.result) });
    }
    if (this.#d.hooks?.localHistoryPaging?.() !== true && this.#state.settings.keepHistory && input.skipHistory !== true) {
      this.#d.hooks?.reloadHistory?.();
    }
    const generationId = text(response.generationId) || text(input.generationId);
    if (generationId !== '') this.#d.hooks?.generationCompleted?.(generationId);
    this.#set({ status: 'ready' });
  }

  pasteRecovered(payload: unknown): void {
    if (this.#d.role !== 'recorder') return;
    const event = asRecord(payload);
    const trace = text(event.traceId);
    if (trace === '' || trace === this.#cancelFeedbackTraceId || trace !== this.#currentTraceId || trace === this.#pasteRecoveredTraceId) return;
    if (event.inputUnconfirmed === true && event.targetNotEditable === false) return;
    if (this.#resetTraceId === trace) {
      this.#resetTraceId = '';
      this.#set({ recordingSession: { id: trace, onboardingActive: true } });
      this.#afterNewRecordingSession(trace);
    }
    this.#pasteRecoveredTraceId = trace;
    this.#set({
      result: text(event.result),
      error: '',
      errorSeverity: 'info',
      resultHoldMs: 5000,
      forceShowResult: true,
      status: 'ready',
    });
  }

  failed(payload: unknown): void {
    if (this.#d.role === 'ask-result') return;
    const failure = asRecord(payload);
    const trace = text(failure.traceId);
    if (trace !== '' && this.#currentTraceId !== '' && trace !== this.#currentTraceId) return;
    if (this.#d.role === 'recorder') {
      if (this.#currentTraceId !== '' && (this.#currentTraceId === this.#resetTraceId || this.#currentTraceId === this.#cancelFeedbackTraceId)) return;
      const feedback = asRecord(failure.recorderFeedback);
      if (Object.keys(feedback).length === 0) return;
      const transcript = text(failure.transcript);
      this.#set({
        ...(isMode(failure.mode) ? { mode: failure.mode } : {}),
        transcript,
        result: transcript,
        error: text(feedback.message) || text(failure.message),
        errorSeverity: feedback.severity === 'warning' || feedback.severity === 'action-required' ? feedback.severity : 'info',
        resultHoldMs: typeof feedback.durationMs === 'number' && feedback.durationMs > 0 ? feedback.durationMs : 5000,
        forceShowResult: !isBlank(transcript),
        status: 'ready',
      });
      return;
    }
    if (isMode(failure.mode)) this.#set({ mode: failure.mode });
    this.#d.hooks?.practiceResult?.(null);
    this.#set({ status: 'idle' });
  }

  loginChanged(login: unknown): void {
    this.#loginHeard = true;
    const key = accountScopeKey(login);
    const changed = key !== this.#scopeKey;
    this.#login = login;
    if (!changed) return;
    this.#scopeKey = key;
    // The main window holds a connection manager of its own (history retries go through it):
    // it must not carry a connection of the old account either.
    if (this.#d.role === 'recorder') this.cancel('account_state_changed');
    this.#d.manager?.reset('account-state-changed');
    if (this.#d.role === 'recorder') this.#d.hooks?.accountChanged?.();
  }

  settingsChanged(settings: unknown): void {
    this.#settingsHeard = true;
    const before = serviceSettingsKey(this.#state.settings);
    this.setSettings(settings);
    if (serviceSettingsKey(this.#state.settings) === before) return;
    if (this.#d.role === 'recorder') this.cancel('service_settings_changed');
    this.#d.manager?.reset('service-settings-changed');
  }

  // ---- warm-up on a shortcut press

  async warmUp(): Promise<void> {
    if (this.#d.role !== 'recorder' || this.#pendingStartTraceId !== '' || this.#activeClient !== null) return;
    const traceId = this.#d.newTraceId('hotkey-warmup');
    const jobs: Array<Promise<unknown>> = [];
    if (this.#d.manager !== null) {
      jobs.push(
        this.#d.manager
          .prepareConnection(this.#d.ticketProvider, traceId)
          .catch((error: unknown) => this.#d.warn('connection-warmup-failed', { traceId, errorMessage: String(error) })),
      );
    }
    const granted = async () => {
      const state = asRecord(await this.#d.host.getPermissionState().catch(() => null));
      return asRecord(state.microphone).status === 'granted' || state.microphone === 'granted';
    };
    if (this.#d.shell) {
      jobs.push(
        granted().then((ok) =>
          ok
            ? this.#d.host
                .prepareNativeAudioCapture(traceId)
                .catch((error: unknown) => this.#d.warn('native-audio-warmup-failed', { traceId, errorMessage: String(error) }))
            : undefined,
        ),
      );
    } else {
      const hooks = this.#d.hooks;
      jobs.push(
        (hooks?.prepareBrowserAudio?.(traceId) ?? Promise.resolve()).catch((error: unknown) =>
          this.#d.warn('audio-runtime-warmup-failed', { traceId, errorMessage: String(error) }),
        ),
      );
      jobs.push(
        granted().then((ok) =>
          ok
            ? (hooks?.prepareBrowserMicrophone?.(traceId) ?? Promise.resolve()).catch((error: unknown) =>
                this.#d.warn('microphone-warmup-failed', { traceId, errorMessage: String(error) }),
              )
            : undefined,
        ),
      );
    }
    await Promise.all(jobs);
  }

  // ---- the main window's record button

  // Settings saves are chained so that a record button press waits for the one in flight.
  chainSettingsWrite<T>(write: () => Promise<T>): Promise<T> {
    return this.#settingsWrites.run(write);
  }

  async recordButton(mode?: RecordingMode): Promise<void> {
    const status = this.#state.status;
    const busy = status === 'recording' || status === 'connecting';
    const used = busy ? this.#state.mode : (mode ?? this.#state.mode);
    if (!busy && mode !== undefined) this.#set({ mode });
    this.#d.track('voice_record', { entry: 'home', mode: used, result: busy ? 'stop_requested' : 'start_requested' });
    if (!this.#d.shell) {
      if (busy || this.#pendingStartTraceId !== '' || this.#activeClient !== null) await this.stop('user');
      else await this.start({ mode: used });
      return;
    }
    try {
      await this.#settingsWrites.settled();
      if (!busy && mode !== undefined) await this.#d.host.setActiveMode(mode);
      await this.#d.host.toggleDictation();
    } catch (error) {
      const code = isPermissionError(error) ? 'MICROPHONE_PERMISSION_REQUIRED' : isMissingDevice(error) ? 'MICROPHONE_NOT_FOUND' : normalizeRealtimeError(error).code;
      this.#set({ status: 'idle' });
      this.#d.notify({ tone: 'warning', text: classifyRecorderFailure({ code }, this.#language(), 'start').message });
      this.#d.warn('native-recording-toggle-failed', { code });
    }
  }

  // ---- display end (recorder role)

  #scheduleDisplayEnd(): void {
    const { status, result, error, resultHoldMs } = this.#state;
    const hasResult = result !== '';
    const hasError = error !== '';
    const key = status === 'ready' && hasResult !== hasError ? `${this.#currentTraceId}\u0000${result}\u0000${error}\u0000${resultHoldMs}` : '';
    if (key === this.#displayKey) return;
    this.#displayKey = key;
    if (this.#displayTimer !== null) clearTimeout(this.#displayTimer);
    this.#displayTimer = null;
    if (key === '') return;
    const wait = hasError ? resultHoldMs : this.resultShown() ? RESULT_SHOWN_MS : RESULT_HIDDEN_MS;
    const traceId = this.#currentTraceId;
    this.#displayTimer = setTimeout(() => {
      this.#displayTimer = null;
      void this.finishDisplay(traceId);
    }, wait);
  }

  // Whether the overlay shows the result card for the current state.
  resultShown(): boolean {
    const { mode, settings, forceShowResult, error, recordingSession } = this.#state;
    const onboardingWithoutError = recordingSession.onboardingActive && this.#onboardingRecording && error === '';
    const wanted = mode === 'translate' ? settings.showTranslationResult === true : settings.showDictationResult === true;
    return !onboardingWithoutError && (wanted || forceShowResult);
  }

  async finishDisplay(traceId: string = this.#currentTraceId): Promise<void> {
    const recovered = this.#pasteRecoveredTraceId;
    await this.#d.host
      .finishDictation({ traceId, preservePasteRecovery: traceId !== recovered })
      .catch(() => undefined);
    if (this.#currentTraceId === traceId && this.#pasteRecoveredTraceId === recovered) this.clearDisplay();
  }

  clearDisplay(): void {
    this.#set({ result: '', error: '', errorSeverity: 'info', resultHoldMs: 5000, forceShowResult: false });
  }

  #afterNewRecordingSession(traceId: string): void {
    if (this.#d.role !== 'recorder') return;
    this.#d.afterPaint(() => {
      if (this.#currentTraceId !== traceId || this.#resetTraceId === traceId) return;
      this.#d.host.recorderReady(traceId).catch((error: unknown) => this.#d.warn('recorder-frame-ready-failed', { traceId, errorMessage: String(error) }));
    });
  }

  // The translation target chosen on the overlay: the running utterance switches first, then
  // the settings keep it. A failure of either is counted for the overlay's notice, which is
  // all the user sees of it, and passed on.
  async chooseTargetLanguage(code: string): Promise<void> {
    try {
      await this.#activeClient?.setTargetLanguage(code);
      const settings = { ...this.#state.settings, targetLanguage: code };
      await this.chainSettingsWrite(() => this.#d.host.setSettings(settings));
      this.#set({ settings: normalizeSettings(settings) });
    } catch (error) {
      this.#set({ targetLanguageFailures: this.#state.targetLanguageFailures + 1 });
      throw error;
    }
  }

  // Stops the timers; the machine can be connected again (strict mode mounts twice).
  dispose(): void {
    for (const timer of this.#limitTimers) clearTimeout(timer);
    this.#limitTimers = [];
    if (this.#displayTimer !== null) clearTimeout(this.#displayTimer);
    this.#displayTimer = null;
    this.#displayKey = '';
  }
}

