// The thin React layer over the recording orchestration: one machine per App window, fed by
// the window's event subscriptions, rendered through useSyncExternalStore.

import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { isShellPresent } from '../bridge.ts';
import { trackAction } from '../reporting/telemetry.ts';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import { newTraceId } from '../diagnostics/traceId.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { uiLanguage } from '../i18n/uiText.ts';
import { RealtimeUtteranceSession } from '../speech/session.ts';
import { windowRealtimeManager } from '../speech/window.ts';
import { RealtimeConnectionManager } from '../realtime/manager.ts';
import { browserEnv } from '../realtime/env.ts';
import { playInteractionSound } from './sounds.ts';
import { RecordingOrchestrator, type MainNotice, type OrchestratorHooks, type OrchestratorRole, type RecordingState } from './orchestrator.ts';
import { afterFreshFrame } from './freshFrame.ts';
import type { SettingsWriteChain } from '../records/writeChain.ts';

let previewManager: RealtimeConnectionManager | null = null;

// The connection manager of this window: the one installed with the facade, or in browser
// preview a page-local one.
export function managerOf(): RealtimeConnectionManager {
  const installed = windowRealtimeManager();
  if (installed !== null) return installed;
  previewManager ??= new RealtimeConnectionManager({ env: browserEnv, persistStores: false });
  return previewManager;
}

export function createRecordingMachine(
  api: VelmoraFacade,
  role: OrchestratorRole,
  notify: (notice: MainNotice) => void,
  hooks?: OrchestratorHooks,
  settingsChain?: SettingsWriteChain,
): RecordingOrchestrator {
  const shell = isShellPresent();
  const manager = role === 'ask-result' ? null : managerOf();
  const ticketProvider = () => api.getRealtimeTicket({ errorMode: 'local' });
  return new RecordingOrchestrator({
    role,
    shell,
    manager,
    ticketProvider,
    host: {
      recorderReady: (traceId) => api.recorderReady(traceId),
      getSettings: () => api.getSettings(),
      setSettings: (settings) => api.setSettings(settings),
      getLoginState: () => api.getLoginState(),
      notifyInputStopped: (traceId) => api.notifyInputStopped(traceId),
      completeRealtimeDictation: (input) => api.completeRealtimeDictation(input),
      recordRealtimeFailure: (input) => api.recordRealtimeFailure(input),
      finalizeHistoryAudio: (utteranceId, historyId) => api.finalizeHistoryAudio(utteranceId, historyId),
      discardLocalRecording: (utteranceId) => api.discardLocalRecording(utteranceId),
      finishDictation: (args) => api.finishDictation(args),
      cancelDictation: (traceId) => api.cancelDictation(traceId),
      toggleDictation: () => api.toggleDictation(),
      setActiveMode: (mode) => api.setActiveMode(mode),
      reportPermissionRequired: (payload) => api.reportPermissionRequired(payload),
      getPermissionState: () => api.getPermissionState(),
      reconcileRealtimeAuthFailure: () => api.reconcileRealtimeAuthFailure({ errorMode: 'silent' }),
      setHotWordToastVisible: (visible) => api.setHotWordToastVisible(visible),
      prepareNativeAudioCapture: (traceId) => api.prepareNativeAudioCapture(traceId),
    },
    createSession: (init) =>
      new RealtimeUtteranceSession({
        manager: managerOf(),
        settings: init.settings,
        mode: init.mode,
        selectedText: init.selectedText,
        onPartialText: init.onPartialText,
        ticketProvider,
        traceId: init.traceId,
        onAudioLevel: init.onAudioLevel,
        onCaptureReady: init.onCaptureReady,
        nativeBridge: shell ? api : null,
        scene: (init.scene ?? null) as never,
        onFailure: init.onFailure,
        onNetworkUnstable: init.onNetworkUnstable,
        localRecording: shell ? api : null,
        skipHistory: init.skipHistory,
      }),
    playSound: playInteractionSound,
    track: (name, params) => void trackAction(name, params).catch(() => undefined),
    trace: (phase, payload) => traceInfo('recording', phase, payload),
    warn: (phase, payload) => traceWarn('recording', phase, payload),
    notify,
    newTraceId: (prefix) => newTraceId(prefix),
    now: () => performance.now(),
    wallClock: () => Date.now(),
    language: () => uiLanguage(),
    afterPaint: (callback) => afterFreshFrame(callback),
    hooks,
    settingsChain,
  });
}

// Wires a machine to the window's events for as long as the component lives.
export function connectRecordingEvents(api: VelmoraFacade, machine: RecordingOrchestrator, role: OrchestratorRole): () => void {
  const stops = [
    api.onRecorderStart((mode, traceId, source, triggeredAtUnixMs, scene, onboardingActive) =>
      role === 'recorder' ? void machine.start({ mode, traceId, source, triggeredAtUnixMs, scene, onboardingActive }) : undefined,
    ),
    api.onRecorderMode((mode) => machine.hostMode(mode)),
    api.onRecorderStop(() => (role === 'recorder' ? void machine.stop('user') : undefined)),
    api.onRecorderDismiss((traceId) => (role === 'recorder' ? machine.dismiss(traceId) : undefined)),
    api.onRecorderCancelFeedback((traceId) => (role === 'recorder' ? machine.cancelFeedback(traceId) : undefined)),
    api.onRecorderReset((traceId) => (role === 'recorder' ? machine.reset(traceId) : undefined)),
    api.onRecorderStatus((status, traceId) => machine.hostStatus(status, traceId)),
    api.onPasteDispatched((payload) => machine.pasteDispatched(payload)),
    api.onDictationCompleted((payload) => machine.completed(payload)),
    api.onPasteRecovered((payload) => machine.pasteRecovered(payload)),
    api.onDictationFailed((payload) => machine.failed(payload)),
    api.onHotkeyPressed(() => void machine.warmUp()),
    api.onLoginStateChanged((login) => machine.loginChanged(login)),
    api.onSettingsChanged((settings) => machine.settingsChanged(settings)),
  ];
  if (role === 'recorder') void machine.startUp();
  if (role === 'main') void machine.startUpMain();
  return () => {
    for (const stop of stops) stop();
    machine.dispose();
  };
}

export function useRecording(
  api: VelmoraFacade,
  role: OrchestratorRole,
  notify: (notice: MainNotice) => void,
  hooks?: OrchestratorHooks,
  settingsChain?: SettingsWriteChain,
) {
  // The machine lives as long as the page; strict mode's second mount reconnects it.
  const machine = useMemo(() => createRecordingMachine(api, role, notify, hooks, settingsChain), [api, role, hooks, settingsChain]);
  useEffect(() => connectRecordingEvents(api, machine, role), [api, machine, role]);
  const state: RecordingState = useSyncExternalStore(
    (listener) => machine.subscribe(listener),
    () => machine.state,
  );
  return { machine, state };
}
