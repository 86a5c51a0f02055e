import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RealtimeInputError } from '../realtime/errors.ts';
import { normalizeSettings } from '../records/defaults.ts';
import { createSettingsWriteChain, type SettingsWriteChain } from '../records/writeChain.ts';
import {
  RecordingOrchestrator,
  type OrchestratorDeps,
  type OrchestratorRole,
  type RecorderHost,
  type SessionInit,
  type UtteranceOutcome,
  type UtteranceSessionLike,
} from './orchestrator.ts';

// A promise the test settles by hand.
function manual<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class FakeSession implements UtteranceSessionLike {
  static count = 0;
  readonly utteranceId = `utt-${++FakeSession.count}`;
  readonly mode: string;
  started = manual<void>();
  stopped = manual<UtteranceOutcome>();
  cancelled: string[] = [];
  recognized = '';
  sessionId: string | undefined = 'srv-1';
  captured = true;
  preserved = 0;
  targetLanguages: string[] = [];
  constructor(readonly init: SessionInit) {
    this.mode = init.mode;
  }
  start = () => this.started.promise;
  stop = () => this.stopped.promise;
  cancel = (reason?: string) => void this.cancelled.push(reason ?? '');
  setTargetLanguage = async (code: string) => void this.targetLanguages.push(code);
  getTargetLanguage = () => (this.mode === 'translate' ? this.init.settings.targetLanguage : undefined);
  getSessionId = () => this.sessionId;
  getRecognizedTranscript = () => this.recognized;
  getFinalTranscript = () => this.recognized;
  hasCapturedAudio = () => this.captured;
  preserveCapturedAudio = async () => void (this.preserved += 1);
  getDiagnostics = () => 'diag';
}

const outcome = (fields: Partial<UtteranceOutcome> = {}): UtteranceOutcome => ({
  transcript: '你好',
  result: '你好。',
  audioDurationMs: 1200,
  utteranceId: 'utt-x',
  sessionId: 'srv-1',
  generationId: 'gen-1',
  billedChars: 3,
  isSensitive: false,
  eventId: 'evt-1',
  ...fields,
});

const SIGNED_IN = { loggedIn: true, loggedInAt: '2026-12-01T00:00:00Z', userId: 'u1' };

function setUp(role: OrchestratorRole = 'recorder', options: { shell?: boolean; settings?: Record<string, unknown>; settingsChain?: SettingsWriteChain } = {}) {
  const calls: Array<[string, unknown]> = [];
  const answers: Partial<Record<keyof RecorderHost, (arg?: unknown) => unknown>> = {
    completeRealtimeDictation: () => ({ result: '你好。', item: { id: 'hist-1' } }),
    recordRealtimeFailure: () => ({ id: 'fail-1', error: 'x' }),
    getSettings: () => ({}),
    getLoginState: () => SIGNED_IN,
    reconcileRealtimeAuthFailure: () => SIGNED_IN,
    getPermissionState: () => ({ microphone: { status: 'granted' } }),
  };
  const host = new Proxy({} as RecorderHost, {
    get: (_, name: string) => (arg?: unknown) => {
      calls.push([name, arg]);
      const answer = answers[name as keyof RecorderHost];
      try {
        return Promise.resolve(answer === undefined ? null : answer(arg));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  });
  const sessions: FakeSession[] = [];
  const tracked: Array<[string, Record<string, unknown>]> = [];
  const notices: string[] = [];
  const sounds: string[] = [];
  const manager = { prepareConnection: vi.fn(async () => undefined), reset: vi.fn(), markTerminalEventApplied: vi.fn() };
  let traceCounter = 0;
  const deps: OrchestratorDeps = {
    role,
    shell: options.shell ?? true,
    host,
    manager,
    createSession: (init) => {
      const session = new FakeSession(init);
      sessions.push(session);
      return session;
    },
    ticketProvider: async () => ({}),
    playSound: (kind) => void sounds.push(kind),
    track: (name, params) => void tracked.push([name, params]),
    trace: () => undefined,
    warn: () => undefined,
    notify: (notice) => void notices.push(notice.text),
    newTraceId: (prefix) => `${prefix}-${++traceCounter}`,
    now: () => Date.now(),
    wallClock: () => Date.now(),
    language: () => 'zh',
    afterPaint: (callback) => void setTimeout(callback, 32),
    settingsChain: options.settingsChain,
  };
  const machine = new RecordingOrchestrator(deps, normalizeSettings(options.settings ?? {}));
  machine.loginChanged(SIGNED_IN);
  const called = (name: keyof RecorderHost) => calls.filter(([command]) => command === name).map(([, arg]) => arg);
  return { machine, calls, called, answers, sessions, tracked, notices, sounds, manager, deps };
}

// Lets every queued promise step run.
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function recording(t: ReturnType<typeof setUp>, payload: Record<string, unknown> = { mode: 'dictate', traceId: 'T1' }) {
  void t.machine.start(payload);
  await settle();
  const session = t.sessions.at(-1)!;
  session.init.onCaptureReady();
  session.started.resolve();
  await settle();
  return session;
}

describe('a dictation from start to its stored result', () => {
  it('goes connecting, recording, processing, ready, completes with the start login and finalises the audio', async () => {
    const t = setUp();
    void t.machine.start({ mode: 'dictate', traceId: 'T1', source: 'hotkey' });
    await settle();
    expect(t.machine.state.status).toBe('connecting');
    expect(t.sounds).toEqual(['start']);
    const session = t.sessions[0]!;
    session.init.onCaptureReady();
    expect(t.machine.state.status).toBe('recording');
    session.started.resolve();
    await settle();
    session.init.onPartialText('你');

    void t.machine.stop('user');
    expect(t.machine.state.status).toBe('processing');
    expect(t.called('notifyInputStopped')).toEqual(['T1']);
    session.stopped.resolve(outcome({ utteranceId: session.utteranceId }));
    await settle();

    expect(t.called('completeRealtimeDictation')).toEqual([
      expect.objectContaining({ mode: 'dictate', transcript: '你好', result: '你好。', expectedLogin: SIGNED_IN, traceId: 'T1', skipHistory: false }),
    ]);
    expect(t.called('completeRealtimeDictation')[0]).not.toHaveProperty('backgroundOnly');
    expect(t.manager.markTerminalEventApplied).toHaveBeenCalledWith('evt-1');
    expect(t.machine.state).toMatchObject({ status: 'ready', result: '你好。', error: '' });
    expect(t.called('finalizeHistoryAudio')).toEqual([session.utteranceId]);
    expect(t.tracked.find(([name]) => name === 'voice_process')?.[1]).toMatchObject({ result: 'success', transcript_length: 2, result_length: 3 });
    expect(t.called('recordRealtimeFailure')).toEqual([]);
  });

  it.each([
    ['a hidden result', {}, 1600],
    ['a shown result', { showDictationResult: true }, 5000],
  ])('finishes %s after its display time', async (_, settings, wait) => {
    const t = setUp('recorder', { settings });
    const session = await recording(t);
    void t.machine.stop();
    session.stopped.resolve(outcome());
    await settle();
    await vi.advanceTimersByTimeAsync(wait - 1);
    expect(t.called('finishDictation')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.called('finishDictation')).toEqual([{ traceId: 'T1', preservePasteRecovery: true }]);
    await settle();
    expect(t.machine.state.result).toBe('');
  });

  it('discards the local recording when history is not kept', async () => {
    const t = setUp('recorder', { settings: { keepHistory: false } });
    const session = await recording(t);
    void t.machine.stop();
    session.stopped.resolve(outcome());
    await settle();
    expect(t.called('discardLocalRecording')).toEqual([session.utteranceId]);
    expect(t.called('finalizeHistoryAudio')).toEqual([]);
  });

  it('ignores a second start while one is pending or recording', async () => {
    const t = setUp();
    void t.machine.start({ mode: 'dictate', traceId: 'T1' });
    void t.machine.start({ mode: 'translate', traceId: 'T2' });
    await settle();
    t.sessions[0]!.started.resolve();
    await settle();
    void t.machine.start({ mode: 'translate', traceId: 'T3' });
    await settle();
    expect(t.sessions).toHaveLength(1);
    expect(t.machine.currentTraceId).toBe('T1');
    expect(t.machine.state.mode).toBe('dictate');
  });

  it('counts down from 540 s and stops at 600 s, completing the text normally', async () => {
    const t = setUp();
    const session = await recording(t);
    await vi.advanceTimersByTimeAsync(539_999);
    expect(t.machine.state.durationWarningSeconds).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.machine.state.durationWarningSeconds).toBe(60);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(t.machine.state.durationWarningSeconds).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.machine.state.status).toBe('processing');
    expect(t.machine.state.durationWarningSeconds).toBe(0);
    expect(t.tracked.find(([name]) => name === 'voice_submit')?.[1]).toMatchObject({ stop_reason: 'duration-limit' });
    session.stopped.resolve(outcome());
    await settle();
    expect(t.called('completeRealtimeDictation')).toHaveLength(1);
  });

  it('smooths the level and notes voice above 0.08', async () => {
    const t = setUp();
    const session = await recording(t);
    session.init.onAudioLevel(1);
    expect(t.machine.state.audioLevel).toBeCloseTo(0.52);
    expect(t.machine.state.hasVoiceInput).toBe(true);
    session.init.onAudioLevel(0);
    expect(t.machine.state.audioLevel).toBeCloseTo(0.52 * 0.82);
    const before = t.machine.state.audioLevel;
    session.init.onAudioLevel(before + 0.003);
    expect(t.machine.state.audioLevel).toBe(before);
  });
});

describe('ask mode', () => {
  it('records nothing: the overlay shows the refusal as information for 2 s, then the dictation finishes', async () => {
    const t = setUp();
    void t.machine.start({ mode: 'ask', traceId: 'A1' });
    await settle();
    expect(t.sessions).toHaveLength(0);
    expect(t.machine.state).toMatchObject({
      status: 'ready',
      error: '实时语音 v2 当前支持口述和翻译，暂不支持问答。',
      errorSeverity: 'info',
      resultHoldMs: 2000,
    });
    expect(t.tracked.filter(([name]) => name === 'voice_record_start').map(([, params]) => params.result)).toEqual(['requested', 'failed']);
    expect(t.tracked.at(-1)?.[1]).toMatchObject({ error_code: 'UNSUPPORTED_MODE' });
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.called('finishDictation')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.called('finishDictation')).toEqual([{ traceId: 'A1', preservePasteRecovery: true }]);
  });

  it('in the main window of browser preview it is a notice', async () => {
    const t = setUp('main', { shell: false });
    await t.machine.start({ mode: 'ask', traceId: 'A1' });
    expect(t.notices).toEqual(['实时语音 v2 当前支持口述和翻译，暂不支持问答。']);
    expect(t.machine.state.status).toBe('idle');
    expect(t.called('finishDictation')).toEqual([{ traceId: 'A1' }]);
  });
});

describe('cancels', () => {
  it('a cancel during processing ends the dictation once and keeps the recognised text as the one record', async () => {
    const t = setUp();
    const session = await recording(t);
    void t.machine.stop();
    t.machine.dismiss('T1');
    expect(t.machine.state).toMatchObject({ status: 'idle', result: '', error: '' });
    expect(t.called('cancelDictation')).toEqual(['T1']);
    // The stop runs on: the session is not cancelled by the dismissal.
    expect(session.cancelled).toEqual([]);
    session.stopped.resolve(outcome({ transcript: '说过的话' }));
    await settle();
    expect(t.called('completeRealtimeDictation')).toEqual([]);
    expect(t.called('recordRealtimeFailure')).toEqual([
      expect.objectContaining({ code: 'UTTERANCE_CANCELLED', transcript: '说过的话', message: '本次语音输入已取消', traceId: 'T1' }),
    ]);
    expect(t.machine.state).toMatchObject({ status: 'idle', result: '', error: '' });
  });

  it('a cancel while the completion is on its way shows no duplicate error and stays one record', async () => {
    const t = setUp();
    const completion = manual<unknown>();
    t.answers.completeRealtimeDictation = () => completion.promise;
    const session = await recording(t);
    void t.machine.stop();
    session.stopped.resolve(outcome({ transcript: '说过的话' }));
    await settle();
    t.machine.dismiss('T1');
    completion.reject(new RealtimeInputError({ code: 'DUPLICATE_DICTATION_REQUEST', message: 'DUPLICATE_DICTATION_REQUEST' }));
    await settle();
    expect(t.machine.state).toMatchObject({ status: 'idle', error: '' });
    expect(t.called('recordRealtimeFailure')).toEqual([expect.objectContaining({ code: 'UTTERANCE_CANCELLED', transcript: '说过的话' })]);
  });

  it('a new recording while a stop runs lets the old one complete in the background', async () => {
    const t = setUp();
    const first = await recording(t);
    void t.machine.stop();
    const second = await recording(t, { mode: 'dictate', traceId: 'T2' });
    first.stopped.resolve(outcome({ transcript: '第一句' }));
    await settle();
    expect(t.called('completeRealtimeDictation')).toEqual([expect.objectContaining({ transcript: '第一句', backgroundOnly: true, traceId: 'T1' })]);
    expect(t.machine.state).toMatchObject({ status: 'recording', result: '' });
    expect(t.machine.activeSession).toBe(second);
  });

  it('a cancel while recording cancels the session, keeps its audio and records it once', async () => {
    const t = setUp();
    const session = await recording(t);
    session.recognized = '半句';
    t.machine.cancel('user_cancel');
    t.machine.dismiss('T1');
    await settle();
    expect(session.cancelled).toEqual(['user_cancel']);
    expect(t.called('recordRealtimeFailure')).toEqual([expect.objectContaining({ code: 'UTTERANCE_CANCELLED', transcript: '半句', retryable: true })]);
    expect(session.preserved).toBe(1);
    await vi.advanceTimersByTimeAsync(60);
    expect(t.sounds).toEqual(['start', 'stop']);
  });

  it('a login change cancels without a record; a test-service change cancels with one; both reset the connection', async () => {
    const t = setUp();
    await recording(t);
    t.machine.loginChanged({ loggedIn: true, userId: 'someone-else' });
    await settle();
    expect(t.called('recordRealtimeFailure')).toEqual([]);
    expect(t.manager.reset).toHaveBeenCalledWith('account-state-changed');

    await recording(t, { mode: 'dictate', traceId: 'T2' });
    t.machine.settingsChanged({ ...t.machine.state.settings, uiLanguage: 'en' });
    expect(t.machine.activeSession).not.toBeNull();
    t.machine.settingsChanged({ ...t.machine.state.settings, testModeEnabled: true, realtimeServerBaseUrl: 'http://127.0.0.1:1' });
    await settle();
    expect(t.manager.reset).toHaveBeenCalledWith('service-settings-changed');
    expect(t.called('recordRealtimeFailure')).toEqual([expect.objectContaining({ code: 'UTTERANCE_CANCELLED', traceId: 'T2' })]);
  });

  // The host ended the dictation (its cancel command, a start it refused) and says only "idle"
  // for its trace: the page's session of that trace must end, or every later start is ignored.
  it.each([
    ['connecting', false],
    ['recording', true],
  ])('the host ending the dictation while %s ends its session once, and the next start captures', async (_, captureReady) => {
    const t = setUp();
    void t.machine.start({ mode: 'dictate', traceId: 'T1' });
    await settle();
    const first = t.sessions[0]!;
    if (captureReady) {
      first.init.onCaptureReady();
      first.started.resolve();
      await settle();
    }
    t.machine.hostStatus('idle', 'T1');
    await settle();
    expect(first.cancelled).toEqual(['user_cancel']);
    expect(t.called('cancelDictation')).toEqual([]);
    expect(t.called('recordRealtimeFailure')).toEqual([expect.objectContaining({ code: 'UTTERANCE_CANCELLED', traceId: 'T1' })]);
    expect(t.machine.state.status).toBe('idle');
    t.machine.hostStatus('idle', 'T1');
    expect(first.cancelled).toEqual(['user_cancel']);

    const second = await recording(t, { mode: 'dictate', traceId: 'T2' });
    expect(second).not.toBe(first);
    expect(t.machine.activeSession).toBe(second);
    expect(t.machine.state.status).toBe('recording');
  });

  it('an idle of another trace, or one while the stop runs, leaves the session alone', async () => {
    const t = setUp();
    const session = await recording(t);
    t.machine.hostStatus('idle', 'T0');
    expect(t.machine.activeSession).toBe(session);
    void t.machine.stop('user');
    t.machine.hostStatus('idle', 'T1');
    session.stopped.resolve(outcome({ utteranceId: session.utteranceId }));
    await settle();
    expect(session.cancelled).toEqual([]);
    expect(t.called('completeRealtimeDictation')).toEqual([expect.objectContaining({ traceId: 'T1' })]);
    expect(t.called('recordRealtimeFailure')).toEqual([]);
  });

  it('a host-started cancel shows the feedback without telling the host, and ignores later events of the trace', async () => {
    const t = setUp();
    await recording(t);
    t.machine.cancelFeedback('T1');
    expect(t.machine.state.cancelFeedbackId).toBe('T1');
    expect(t.called('cancelDictation')).toEqual([]);
    t.machine.hostStatus('processing', 'T1');
    t.machine.completed({ input: { traceId: 'T1' }, response: { result: 'late' } });
    expect(t.machine.state).toMatchObject({ status: 'idle', result: '' });
    // A dismissal of the trace already shown as cancelled does nothing more.
    t.machine.dismiss('T1');
    expect(t.called('cancelDictation')).toEqual([]);
  });
});

describe('failures', () => {
  it('an empty transcript is stored as no speech with the microphone test hint and shows 5 s of information', async () => {
    const t = setUp();
    const session = await recording(t);
    void t.machine.stop();
    session.stopped.resolve(outcome({ transcript: '', result: '' }));
    await settle();
    expect(t.called('completeRealtimeDictation')).toEqual([]);
    expect(t.called('recordRealtimeFailure')).toEqual([
      expect.objectContaining({
        code: 'NO_SPEECH_DETECTED',
        recorderFeedback: expect.objectContaining({ severity: 'info', message: '没有听清，请再说一次', durationMs: 5000 }),
        message: '没有识别到内容',
      }),
    ]);
    expect(t.machine.state).toMatchObject({ status: 'ready', error: '没有听清，请再说一次', errorSeverity: 'info', resultHoldMs: 5000 });
  });

  it('a failed stop keeps the recognised text on the card and in the record', async () => {
    const t = setUp();
    const session = await recording(t);
    session.recognized = '识别到的';
    void t.machine.stop();
    session.stopped.reject(new RealtimeInputError({ code: 'GENERATION_CAPACITY_EXCEEDED', message: 'busy' }));
    await settle();
    expect(t.machine.state).toMatchObject({
      status: 'ready',
      result: '识别到的',
      error: '内容可能不完整，已保留识别内容',
      errorSeverity: 'warning',
      forceShowResult: true,
    });
    expect(t.called('recordRealtimeFailure')).toEqual([expect.objectContaining({ transcript: '识别到的', code: 'GENERATION_CAPACITY_EXCEEDED' })]);
    // Both a result and an error: the card stays until the user closes it.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(t.called('finishDictation')).toEqual([]);
  });

  it('a start failure that signs the account out shows nothing and records nothing', async () => {
    const t = setUp();
    t.answers.reconcileRealtimeAuthFailure = () => ({ loggedIn: false });
    void t.machine.start({ mode: 'dictate', traceId: 'T1' });
    await settle();
    t.sessions[0]!.started.reject(new RealtimeInputError({ code: 'AUTH_REQUIRED', message: 'auth' }));
    await settle();
    expect(t.machine.state).toMatchObject({ status: 'idle', error: '' });
    expect(t.called('recordRealtimeFailure')).toEqual([]);
    expect(t.called('finishDictation')).toEqual([{ traceId: 'T1' }]);
  });

  it('a missing microphone permission asks the host to show it and records the failure with its feedback', async () => {
    const t = setUp();
    void t.machine.start({ mode: 'dictate', traceId: 'T1' });
    await settle();
    t.sessions[0]!.started.reject(Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' }));
    await settle();
    expect(t.machine.state).toMatchObject({ status: 'ready', error: '请开启麦克风权限后重试', errorSeverity: 'action-required' });
    expect(t.called('reportPermissionRequired')).toEqual([{ kind: 'microphone', reason: 'recording' }]);
    expect(t.called('recordRealtimeFailure')).toEqual([
      expect.objectContaining({ code: 'MICROPHONE_PERMISSION_REQUIRED', recorderFeedback: expect.objectContaining({ action: 'microphone-permission' }) }),
    ]);
  });
});

describe('host events', () => {
  it('after a reset, a completion of that trace is ignored but a paste recovery shows and presents the overlay again', async () => {
    const t = setUp();
    await recording(t);
    await vi.advanceTimersByTimeAsync(32);
    expect(t.called('recorderReady')).toEqual(['T1']);
    t.machine.reset('T1');
    t.machine.completed({ input: { traceId: 'T1' }, response: { result: 'done' } });
    expect(t.machine.state).toMatchObject({ status: 'idle', result: '' });
    t.machine.pasteRecovered({ traceId: 'T1', result: '恢复的文字', inputUnconfirmed: true, targetNotEditable: true });
    expect(t.machine.state).toMatchObject({ status: 'ready', result: '恢复的文字', forceShowResult: true, recordingSession: { id: 'T1' } });
    await vi.advanceTimersByTimeAsync(32);
    expect(t.called('recorderReady')).toEqual(['T1', 'T1']);
  });

  it.each([
    ['an unknown status', () => ['paused', 'T1']],
    ['a status of another trace', () => ['ready', 'T9']],
    ['a status that only the own session sets', () => ['recording', 'T1']],
    ['a status without a string', () => [7, 'T1']],
  ])('ignores %s', async (_, args) => {
    const t = setUp();
    await recording(t);
    const [status, trace] = args();
    t.machine.hostStatus(status, trace);
    expect(t.machine.state.status).toBe('recording');
  });

  it('ignores outcome events of foreign or missing traces and unknown modes', async () => {
    const t = setUp();
    await recording(t);
    t.machine.completed({ input: { traceId: 'T9' }, response: { result: 'foreign' } });
    t.machine.failed({ traceId: 'T9', recorderFeedback: { message: 'x' } });
    t.machine.failed({ traceId: 'T1' });
    t.machine.pasteRecovered({ result: 'no trace' });
    t.machine.pasteDispatched({ traceId: 'T1' });
    t.machine.dismiss(undefined);
    t.machine.dismiss('T9');
    t.machine.hostMode('shout');
    expect(t.machine.state).toMatchObject({ status: 'recording', result: '', pasteDispatched: false, mode: 'dictate' });
    expect(t.called('cancelDictation')).toEqual([]);
  });

  it('the main window resets its own connection on an account change and on a service change, without cancelling anything', async () => {
    const t = setUp('main');
    t.manager.reset.mockClear();
    t.machine.loginChanged(SIGNED_IN);
    t.machine.settingsChanged({ ...t.machine.state.settings, uiLanguage: 'en' });
    expect(t.manager.reset).not.toHaveBeenCalled();
    t.machine.loginChanged({ loggedIn: true, userId: 'someone-else' });
    t.machine.settingsChanged({ ...t.machine.state.settings, testModeEnabled: true, realtimeServerBaseUrl: 'http://127.0.0.1:1' });
    await settle();
    expect(t.manager.reset.mock.calls).toEqual([['account-state-changed'], ['service-settings-changed']]);
    expect(t.called('cancelDictation')).toEqual([]);
    expect(t.called('recordRealtimeFailure')).toEqual([]);
  });

  it('the main window starts in the account and the service it reads, without a reset', async () => {
    const t = setUp('main');
    const testService = { testModeEnabled: true, realtimeServerBaseUrl: 'http://127.0.0.1:1' };
    t.answers.getSettings = () => testService;
    t.answers.getLoginState = () => ({ loggedIn: true, userId: 'u-start' });
    // As the main window's machine is made: no login event yet.
    const fresh = new RecordingOrchestrator({ ...t.deps }, normalizeSettings({}));
    t.manager.reset.mockClear();
    await fresh.startUpMain();
    fresh.loginChanged({ loggedIn: true, userId: 'u-start' });
    fresh.settingsChanged({ ...fresh.state.settings, uiLanguage: 'en' });
    expect(t.manager.reset).not.toHaveBeenCalled();
    fresh.loginChanged({ loggedIn: true, userId: 'u-other' });
    expect(t.manager.reset.mock.calls).toEqual([['account-state-changed']]);
  });

  it('the main window mirrors mode and status and adopts the trace of a starting dictation', () => {
    const t = setUp('main');
    t.machine.hostMode('translate');
    t.machine.hostStatus('recording', 'H1');
    expect(t.machine.state).toMatchObject({ mode: 'translate', status: 'recording' });
    t.machine.hostStatus('idle', 'OTHER');
    expect(t.machine.state.status).toBe('recording');
    t.machine.failed({ traceId: 'H1', mode: 'dictate' });
    expect(t.machine.state).toMatchObject({ mode: 'dictate', status: 'idle' });
  });
});

describe('the main window record button', () => {
  it('sets the chosen mode and toggles through the host after pending settings writes', async () => {
    const t = setUp('main');
    const write = manual<void>();
    void t.machine.chainSettingsWrite(() => write.promise);
    void t.machine.recordButton('translate');
    await settle();
    expect(t.called('toggleDictation')).toEqual([]);
    write.resolve();
    await settle();
    expect(t.calls.filter(([name]) => name === 'setActiveMode' || name === 'toggleDictation')).toEqual([
      ['setActiveMode', 'translate'],
      ['toggleDictation', undefined],
    ]);
  });

  it('waits for a write of the frame through the window\'s shared chain, a failed one too', async () => {
    const chain = createSettingsWriteChain();
    const t = setUp('main', { settingsChain: chain });
    const write = manual<void>();
    const saved = chain.run(() => write.promise);
    void t.machine.recordButton('dictate');
    await settle();
    expect(t.called('toggleDictation')).toEqual([]);
    write.reject(new Error('store locked'));
    await expect(saved).rejects.toThrow('store locked');
    await settle();
    expect(t.called('toggleDictation')).toEqual([undefined]);
  });

  it('shows the start failure of a refused toggle as a notice', async () => {
    const t = setUp('main');
    t.answers.toggleDictation = () => {
      throw Object.assign(new Error('Requested device not found'), { name: 'Error' });
    };
    await t.machine.recordButton();
    expect(t.notices).toEqual(['请检查麦克风后重试']);
    expect(t.machine.state.status).toBe('idle');
  });
});

describe('warm-up and start-up', () => {
  it('warms the connection and, with the permission granted, the native capture', async () => {
    const t = setUp();
    await t.machine.warmUp();
    expect(t.manager.prepareConnection).toHaveBeenCalledTimes(1);
    expect(t.called('prepareNativeAudioCapture')).toEqual(['hotkey-warmup-1']);
    await recording(t);
    await t.machine.warmUp();
    expect(t.manager.prepareConnection).toHaveBeenCalledTimes(1);
  });

  // Making the page's first audio context holds the page: a start chime that would have to make
  // it waits until the capture is under way, and a press makes nothing.
  it('lets the start chime wait for the first audio, the start\'s failure or a quarter second, and makes nothing at a press', async () => {
    const endings = [
      ['first audio', (session: FakeSession) => session.init.onAudioLevel(0.01)],
      ['start failed', (session: FakeSession) => session.started.reject(new RealtimeInputError({ code: 'AUTH_REQUIRED', message: 'auth' }))],
      ['a quarter second', () => vi.advanceTimersByTime(250)],
    ] as const;
    for (const [what, end] of endings) {
      const t = setUp('recorder', { settings: { interactionSounds: true } });
      const waits: Array<{ settled: boolean }> = [];
      t.deps.playSound = (kind, ready) => {
        const wait = { settled: false };
        void Promise.resolve(ready).then(() => (wait.settled = true));
        if (kind === 'start') waits.push(wait);
      };
      await t.machine.warmUp();
      expect(waits, 'a press').toEqual([]);
      void t.machine.start({ mode: 'dictate', traceId: 'T1' });
      await settle();
      const session = t.sessions.at(-1)!;
      session.init.onCaptureReady();
      vi.advanceTimersByTime(249);
      await settle();
      expect(waits, what).toEqual([{ settled: false }]);
      end(session);
      await settle();
      expect(waits, what).toEqual([{ settled: true }]);
    }
  });

  it('writes a migrated target language back and always reports ready, even when reads fail', async () => {
    const t = setUp();
    t.answers.getSettings = () => ({ targetLanguage: 'Japanese' });
    t.answers.getLoginState = () => {
      throw new Error('down');
    };
    await t.machine.startUp();
    expect(t.called('setSettings')).toEqual([expect.objectContaining({ targetLanguage: 'ja' })]);
    expect(t.called('recorderReady')).toEqual([undefined]);
  });
});
