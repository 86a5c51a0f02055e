// The command facade `window.velmora`: one camelCase method per program command and one `on…`
// subscription per program event, the only way components reach the program.
//
// - Plain methods resolve with the command's result and reject with whatever the program
//   rejects with. Wrapped methods (last argument: request options) reject with an
//   AppRequestError and report through the request wrapper. Signed methods compute the signed
//   service parameters first, from a fresh signing context each time.
// - Subscriptions return their unsubscribe function at once (see subscriptions.ts).

import { Channel, type Bridge } from '../bridge.ts';
import { traceInfo } from '../diagnostics/trace.ts';
import { runRequest, type RequestOptions } from './requestError.ts';
import { signContext, type SignedParams, type SigningConfig, type SigningContext } from './signing.ts';
import { subscribeToWindowEvent, type Unsubscribe } from './subscriptions.ts';
import { createPermissionHelpers, type PermissionKind, type PermissionState } from './permissions.ts';
import { retryFailedHistory } from '../realtime/historyRetry.ts';
import type { HistoryRetrySnapshot } from '../realtime/historyTypes.ts';
import type { CommandArgs, CommandCall, CommandName } from '../commands.generated.ts';
import type { EventName } from '../events.ts';

export type Args = Record<string, unknown>;
// A signed command's own arguments; the facade adds the signed parameters.
type UnsignedArgs<C extends CommandName> = Omit<CommandArgs[C], 'signedParams'>;

// A signed command's call. The type checker cannot see that a command's own arguments with the
// signed parameters added are that command's arguments, so the pair is asserted here, once.
const signedCall = <C extends CommandName>(command: C, args: UnsignedArgs<C> | undefined, signedParams: SignedParams) =>
  [command, { ...args, signedParams }] as unknown as CommandCall;

export type Handler<T = unknown> = (payload: T) => void;

// Calls the program's commands through `bridge`, each with its own argument shape.
export function commandInvoker(bridge: Bridge) {
  return <T = unknown>(...call: CommandCall) => bridge.invoke<T>(...call);
}

export interface FacadeOptions {
  bridge: Bridge;
  label: string | null;
  signing: SigningConfig;
  isWindows: () => boolean;
  now?: () => number;
}

export interface UpdateEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: Record<string, unknown>;
}

interface RecorderStartPayload {
  mode?: string;
  traceId?: string;
  source?: string;
  triggeredAtUnixMs?: number;
  scene?: string;
  onboardingActive?: boolean;
}

export const SIGNED_COMMANDS = [
  'get_realtime_ticket',
  'recover_local_recording',
  'retry_failed_history',
  'get_target_languages',
  'get_weekly_usage',
  'get_speech_statistics',
  'get_account_polish_config',
  'update_account_polish_config',
  'list_hot_words',
  'create_hot_words',
  'create_hot_word',
  'update_hot_word',
  'delete_hot_word',
  'batch_delete_hot_words',
  'import_hot_words',
  'submit_generation_correction',
  'submit_suggestion_action',
] as const;

const round = (ms: number) => Math.round(ms);

export function createFacade(options: FacadeOptions) {
  const { bridge, label } = options;
  const now = options.now ?? (() => Date.now());
  const invoke = commandInvoker(bridge);

  const signServiceParams = async (): Promise<SignedParams> => {
    const context = await invoke<SigningContext>('get_realtime_ticket_signing_context');
    return signContext(context, options.signing, now());
  };

  const signed = async <C extends CommandName, T = unknown>(command: C, args?: UnsignedArgs<C>): Promise<T> =>
    bridge.invoke<T>(...signedCall(command, args, await signServiceParams()));

  const wrapped = <T>(operation: () => Promise<T>, requestOptions?: RequestOptions) =>
    runRequest(operation, requestOptions);

  // The polish configuration calls report how long each step took, whether or not they succeed.
  const timedPolishCall = async <C extends CommandName, T = unknown>(command: C, args: UnsignedArgs<C>): Promise<T> => {
    const started = performance.now();
    let stage: 'signing-context' | 'signing' | 'native-request' = 'signing-context';
    let contextMs = 0;
    let signingMs = 0;
    let nativeMs = 0;
    let completed = false;
    try {
      const context = await invoke<SigningContext>('get_realtime_ticket_signing_context');
      contextMs = performance.now() - started;
      stage = 'signing';
      const signingStarted = performance.now();
      const signedParams = signContext(context, options.signing, now());
      signingMs = performance.now() - signingStarted;
      stage = 'native-request';
      const nativeStarted = performance.now();
      try {
        const result = await bridge.invoke<T>(...signedCall(command, args, signedParams));
        completed = true;
        return result;
      } finally {
        nativeMs = performance.now() - nativeStarted;
      }
    } finally {
      traceInfo('account-config', 'request-timing', {
        command,
        completed,
        stage,
        contextMs: round(contextMs),
        signingMs: round(signingMs),
        nativeMs: round(nativeMs),
        totalMs: round(performance.now() - started),
      });
    }
  };

  // Resolves with the unsubscribe function once the listener is registered.
  const listenReady = (event: EventName, handler: Handler): Promise<Unsubscribe> =>
    new Promise<Unsubscribe>((resolve) => {
      const stop: Unsubscribe = subscribeToWindowEvent(bridge, event, handler, () => resolve(stop));
    });

  const on = <T>(event: EventName) => (handler: Handler<T>): Unsubscribe => subscribeToWindowEvent<T>(bridge, event, handler);

  const permissions = createPermissionHelpers({ invoke }, { isWindows: options.isWindows });

  return {
    // settings and application
    getSettings: () => invoke('get_settings'),
    setSettings: (settings: unknown) => invoke('set_settings', { settings }),
    isLegacyInstallation: () => invoke<boolean>('is_legacy_installation'),
    setHistoryRetention: (keepHistory: boolean, historyRetentionDays: number | null, expectedLogin: unknown) =>
      invoke('set_history_retention', { keepHistory, historyRetentionDays, expectedLogin }),
    openSettingsWindow: (tab?: string) => invoke('open_settings_window', { tab }),
    hideSettingsWindow: () => invoke('hide_settings_window'),
    openPrivacyPolicy: () => invoke('open_privacy_policy'),
    openTermsOfService: () => invoke('open_terms_of_service'),
    checkForUpdate: (entry: string) => invoke('check_for_update', { entry }),
    // Messages reach onEvent in index order; the channel goes away after its end marker.
    installUpdate: (onEvent: (message: UpdateEvent) => void, offerId: string) =>
      invoke('install_update', { onEvent: new Channel<UpdateEvent>(onEvent), offerId }),
    presentUpdateNotice: () => invoke<boolean>('present_update_notice'),
    getChannelDiagnostics: () => invoke('get_channel_diagnostics'),
    getHomepageActivity: () => invoke('get_homepage_activity'),
    getAppLaunchPopup: (force = false) => invoke('get_app_launch_popup', { force }),
    markAppLaunchPopupShown: (token: string) => invoke('mark_app_launch_popup_shown', { token }),
    openAppLaunchPopupLink: (token: string) => invoke('open_app_launch_popup_link', { token }),
    openHomepageActivityLink: (url: string) => invoke('open_homepage_activity_link', { url }),
    restartApp: () => invoke('restart_app'),

    // account
    getLoginState: () => invoke('get_login_state'),
    reconcileRealtimeAuthFailure: (requestOptions?: RequestOptions) =>
      wrapped(() => invoke('reconcile_realtime_auth_failure'), requestOptions),
    restoreAccountSession: (requestOptions?: RequestOptions) =>
      wrapped(() => invoke('restore_account_session'), requestOptions),
    refreshAccountInfo: (requestOptions?: RequestOptions) => wrapped(() => invoke('refresh_account_info'), requestOptions),
    logoutAccount: (requestOptions?: RequestOptions) => wrapped(() => invoke('logout_account'), requestOptions),
    openLoginWindow: (request: { source: string; allowWhenLoggedIn?: boolean }) => invoke('open_login_window', { request }),
    setLoginState: (payload: unknown) => invoke('set_login_state', { payload }),
    clearLoginState: () => invoke('clear_login_state'),
    reportLoginEvent: (payload: unknown) => invoke('report_login_event', { payload }),

    // shortcuts, onboarding, dictation
    setHotkeyCaptureMode: (active: boolean) => invoke('set_hotkey_capture_mode', { active }),
    setOnboardingActive: (active: boolean) => invoke('set_onboarding_active', { active }),
    setDictationContext: (text: string) => invoke('set_dictation_context', { text }),
    getAskResult: () => invoke('get_ask_result'),
    getRecorderMode: () => invoke<string>('get_recorder_mode'),
    completeRealtimeDictation: (input: unknown) => invoke('complete_realtime_dictation', { input }),
    recordRealtimeFailure: (input: unknown) => invoke('record_realtime_failure', { input }),
    writeClipboard: (text: string) => invoke<boolean>('write_clipboard', { text }),
    notifyInputStopped: (traceId: string) => invoke('notify_input_stopped', { traceId }),
    toggleDictation: () => invoke('toggle_dictation'),
    stopDictation: () => invoke('stop_dictation'),
    cancelDictation: (traceId: string) => invoke('cancel_dictation', { traceId }),
    finishDictation: (args?: { traceId?: string; preservePasteRecovery?: boolean }) =>
      invoke('finish_dictation', args ?? {}),
    closeAskResult: () => invoke('close_ask_result'),
    recorderReady: (traceId?: string) => invoke('recorder_ready', { traceId }),
    setActiveMode: (mode: string) => invoke('set_active_mode', { mode }),
    updateTranscript: (transcript: string) => invoke('update_transcript', { transcript }),

    // history
    listHistory: () => invoke('list_history'),
    hasLocalHistory: () => invoke<boolean>('has_local_history'),
    listHistoryIds: (query: unknown, expectedLogin: unknown) => invoke('list_history_ids', { query, expectedLogin }),
    listHistoryPage: (query: unknown, expectedLogin: unknown) => invoke('list_history_page', { query, expectedLogin }),
    getHistoryItem: (id: string, expectedLogin: unknown) => invoke('get_history_item', { id, expectedLogin }),
    getLocalHistoryUsage: (mode: string, expectedLogin: unknown) =>
      invoke('get_local_history_usage', { mode, expectedLogin }),
    getLocalHistoryCharacters: (startMs: number, endMs: number, expectedLogin: unknown) =>
      invoke('get_local_history_characters', { startMs, endMs, expectedLogin }),
    clearHistory: (expectedLogin: unknown) => invoke('clear_history', { expectedLogin }),
    deleteHistory: (id: string, expectedLogin: unknown) => invoke('delete_history', { id, expectedLogin }),
    deleteHistoryBatch: (ids: string[], expectedLogin: unknown) => invoke('delete_history_batch', { ids, expectedLogin }),
    exportHistoryDocument: (ids: string[], expectedLogin: unknown, language: string) =>
      invoke<boolean>('export_history_document', { ids, expectedLogin, language }),
    saveShareImage: (input: unknown) => invoke<string | boolean | null>('save_share_image', { input }),

    // native audio and local recordings
    listAudioInputDevices: () => invoke('list_audio_input_devices'),
    prepareNativeAudioCapture: (traceId: string) => invoke('prepare_native_audio_capture', { traceId }),
    startNativeAudioCapture: (traceId: string) => invoke('start_native_audio_capture', { traceId }),
    stopNativeAudioCapture: (captureId: string) => invoke('stop_native_audio_capture', { captureId }),
    cancelNativeAudioCapture: (captureId: string) => invoke('cancel_native_audio_capture', { captureId }),
    listenNativeAudioFrames: (handler: Handler) => listenReady('native-audio:frame', handler),
    beginLocalRecording: (input: unknown) => invoke('begin_local_recording', { input }),
    updateLocalRecording: (input: unknown) => invoke('update_local_recording', { input }),
    appendLocalRecording: (utteranceId: string, pcmBase64: string) =>
      invoke('append_local_recording', { utteranceId, pcmBase64 }),
    finalizeHistoryAudio: (utteranceId: string, historyId: string) =>
      invoke('finalize_history_audio', { input: { utteranceId, historyId } }),
    discardLocalRecording: (utteranceId: string) => invoke('discard_local_recording', { utteranceId }),
    saveHistoryAudio: (historyId: string) => invoke<boolean>('save_history_audio', { historyId }),
    cleanupHistoryAudio: () => invoke('cleanup_history_audio'),
    recoverLocalRecording: (utteranceId: string) => signed('recover_local_recording', { utteranceId }),
    resolveFailedHistoryRetry: (historyId: string, expectedLogin: unknown) =>
      invoke('resolve_failed_history_retry', { historyId, expectedLogin }),
    // The composite retry: the record's service session is asked about through the recorder
    // window first when the record names one.
    retryFailedHistory: (historyId: string) =>
      retryFailedHistory(
        {
          getLoginState: () => invoke('get_login_state'),
          getHistoryItem: (id, expectedLogin) => invoke('get_history_item', { id, expectedLogin }),
          resolveFailedHistoryRetry: (id, expectedLogin) =>
            invoke('resolve_failed_history_retry', { historyId: id, expectedLogin }),
          sendRetry: (id, serverSnapshot: HistoryRetrySnapshot | null, expectedLogin) =>
            signed('retry_failed_history', { historyId: id, serverSnapshot: serverSnapshot ?? undefined, expectedLogin }),
          listen: listenReady,
          emitTo: (target, event, payload) => bridge.emitTo(target, event, payload),
        },
        historyId,
      ),

    // service-backed, signed
    getSentryUserId: () => invoke<string>('get_sentry_user_id'),
    getRealtimeTicket: (requestOptions?: RequestOptions) => wrapped(() => signed('get_realtime_ticket'), requestOptions),
    getTargetLanguages: (requestOptions?: RequestOptions) =>
      wrapped(() => signed('get_target_languages'), requestOptions),
    getWeeklyUsage: (requestOptions?: RequestOptions) => wrapped(() => signed('get_weekly_usage'), requestOptions),
    getSpeechStatistics: (requestOptions?: RequestOptions) =>
      wrapped(() => signed('get_speech_statistics'), requestOptions),
    getAccountPolishConfig: (expectedLogin: unknown) =>
      wrapped(() => timedPolishCall('get_account_polish_config', { expectedLogin }), { errorMode: 'local' }),
    updateAccountPolishConfig: (expectedLogin: unknown, patch: unknown) =>
      wrapped(() => timedPolishCall('update_account_polish_config', { expectedLogin, patch }), { errorMode: 'local' }),
    listHotWords: (page: number, limit: number, keyword?: string, requestOptions?: RequestOptions) =>
      wrapped(() => signed('list_hot_words', { page, limit, keyword }), requestOptions),
    createHotWords: (items: Array<{ word: string; addSource: string }>, requestOptions?: RequestOptions) =>
      wrapped(() => signed('create_hot_words', { items }), requestOptions),
    createHotWord: (word: string, requestOptions?: RequestOptions) =>
      wrapped(() => signed('create_hot_word', { word }), requestOptions),
    updateHotWord: (hotWordId: string, word: string, requestOptions?: RequestOptions) =>
      wrapped(() => signed('update_hot_word', { hotWordId, word }), requestOptions),
    deleteHotWord: (hotWordId: string, requestOptions?: RequestOptions) =>
      wrapped(() => signed('delete_hot_word', { hotWordId }), requestOptions),
    batchDeleteHotWords: (hotWordIds: string[], requestOptions?: RequestOptions) =>
      wrapped(() => signed('batch_delete_hot_words', { hotWordIds }), requestOptions),
    importHotWords: (fileName: string, bytes: number[], requestOptions?: RequestOptions) =>
      wrapped(() => signed('import_hot_words', { fileName, bytes }), requestOptions),
    submitGenerationCorrection: (payload: unknown, requestOptions?: RequestOptions) =>
      wrapped(() => signed('submit_generation_correction', { payload }), requestOptions),
    submitSuggestionAction: (correctionId: string, action: string, words: string[], requestOptions?: RequestOptions) =>
      wrapped(() => signed('submit_suggestion_action', { correctionId, action, words }), requestOptions),

    // telemetry and diagnostics
    sendTelemetryEvent: (event: unknown) => invoke('send_telemetry_event', { event }),
    getTelemetrySystemInfo: () => invoke<Record<string, unknown>>('get_telemetry_system_info'),
    writeDiagnosticLog: (entry: unknown) => invoke('write_diagnostic_log', { entry }),
    submitFeedback: (payload: unknown) => invoke('submit_feedback', { payload }),

    // permissions
    getPermissionState: (): Promise<PermissionState> => permissions.getPermissionState(),
    requestPermission: (kind: PermissionKind): Promise<PermissionState> => permissions.requestPermission(kind),
    openPermissionSettings: (kind: PermissionKind) => invoke('open_permission_settings', { kind }),
    reportPermissionRequired: (payload: { kind: string; reason: string }) =>
      invoke('report_permission_required', { payload }),

    // windows
    setRecorderShortcutTipVisible: (
      visible: boolean,
      transient = false,
      frame?: { width: number; height: number },
      sessionId?: string,
    ) => invoke<boolean>('set_recorder_shortcut_tip_visible', { visible, transient, frame, sessionId }),
    setRecorderDurationWarningVisible: (visible: boolean) => invoke('set_recorder_duration_warning_visible', { visible }),
    setRecorderCursorPassthrough: (ignore: boolean) => invoke('set_recorder_cursor_passthrough', { ignore }),
    setHotWordToastVisible: (visible: boolean) => invoke('set_hot_word_toast_visible', { visible }),
    openLanguagePicker: (anchor: unknown) => invoke('open_language_picker', { anchor }),
    closeLanguagePicker: () => invoke('close_language_picker'),
    selectTargetLanguage: (targetLanguage: string, sourceWindow: string) =>
      invoke('select_target_language', { targetLanguage, sourceWindow }),
    islandNoticeSubscribe: () => invoke('island_notice_subscribe'),
    islandNoticePresented: (id: number) => invoke('island_notice_presented', { id }),
    dismissIslandNotice: (id: number) => invoke('dismiss_island_notice', { id }),
    openIslandUpdate: (id: number) => invoke('open_island_update', { id }),

    // events
    onRecorderStart:
      (handler: (...fields: [string?, string?, string?, number?, string?, boolean?]) => void): Unsubscribe =>
        subscribeToWindowEvent<RecorderStartPayload>(bridge, 'recorder:start', (payload) =>
          handler(
            payload?.mode,
            payload?.traceId,
            payload?.source,
            payload?.triggeredAtUnixMs,
            payload?.scene,
            payload?.onboardingActive,
          ),
        ),
    onRecorderMode: on<string>('recorder:mode'),
    onRecorderStop: on('recorder:stop'),
    onRecorderDismiss: on<string>('recorder:dismiss'),
    onRecorderCancelFeedback: on<string>('recorder:cancel-feedback'),
    onRecorderReset: on('recorder:reset'),
    onRecorderStatus: (handler: (status: string, traceId?: string) => void): Unsubscribe =>
      subscribeToWindowEvent<unknown>(bridge, 'recorder:status', (payload) => {
        if (typeof payload === 'string') {
          handler(payload);
        } else if (typeof payload === 'object' && payload !== null) {
          const { status, traceId } = payload as { status?: unknown; traceId?: unknown };
          if (typeof status === 'string') handler(status, typeof traceId === 'string' ? traceId : undefined);
        }
      }),
    onRecorderToggle: on('recorder:toggle'),
    onRecorderShortcutTip: on('recorder:shortcut-tip'),
    onHotkeyPressed: on<string>('hotkeys:pressed'),
    onHotkeyReleased: on<string>('hotkeys:released'),
    onHotkeyReset: on<string>('hotkeys:reset'),
    onHotkeyCaptured: on<string>('hotkeys:captured'),
    onShortcutCaptured: on<string>('hotkeys:shortcut-captured'),
    onPersonalizationCorrectionDetected: on('personalization:correction-detected'),
    onTranscriptUpdated: on<string>('dictation:transcript-updated'),
    // The main window's page tells the program it is ready once it can show notices.
    onNotice: (handler: Handler<string>): Unsubscribe =>
      subscribeToWindowEvent<string>(bridge, 'app:notice', handler, () => {
        if (label === 'main') invoke('main_renderer_ready').catch(() => undefined);
      }),
    onPermissionStateChanged: on<PermissionState>('permissions:changed'),
    onPermissionRequired: on('permissions:required'),
    onPermissionRestartRequired: on('permissions:restart-required'),
    onDictationCompleted: on('dictation:completed'),
    onPasteDispatched: on('dictation:paste-dispatched'),
    onPasteRecovered: on('dictation:paste-recovered'),
    onDictationFailed: on('dictation:failed'),
    onHistoryChanged: on('history:changed'),
    onAskResult: on('ask:result'),
    onLoginStateChanged: on('account:login-state-changed'),
    onAccountSessionStatusChanged: on<string>('account:session-status-changed'),
    onLoginViewStatus: on<string>('account:login-view-status'),
    onSettingsChanged: on('settings:changed'),
    onSettingsTabRequested: on<string>('settings:select-tab'),
    onMainPageRequested: on<string>('app:select-page'),
    onLanguagePickerOpen: on('language-picker:open'),
    onTargetLanguageSelected: on<string>('language-picker:selected'),
    onIslandNoticeChanged: on('island-notice:changed'),
    onAppUpdateOpen: on('app-update:open'),

    // Not part of the command table: used by this module's own installers.
    signServiceParams,
  };
}

export type VelmoraFacade = ReturnType<typeof createFacade>;
