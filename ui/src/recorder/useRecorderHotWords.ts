// Builds the recorder window's hot-word pieces over the page's facade and realtime stream: the
// suggestion machine with the browser's storage, its feeding, and the toast exchange.

import { useEffect, useMemo } from 'react';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { toAppRequestError } from '../facade/requestError.ts';
import type { OrchestratorHooks, RecordingState } from './orchestrator.ts';
import { HotWordSuggestionMachine, type ClassifiedError, type KeyValueStorage, type SuggestionEvent } from '../hotwords/machine.ts';
import { POLISH_INVALIDATED, RecorderHotWords, TOAST_EVENTS, TOAST_LABEL, VOICE_CONFIG_SUCCESS, admitNotice } from '../hotwords/recorderFeed.ts';
import { SeenNotices, type ConfigNotice } from '../hotwords/notices.ts';
import { pageWindowEvents, type WindowEvents } from '../hotwords/windowEvents.ts';

// How long a start may leave the status idle before the toast stops waiting for it.
const START_GRACE_MS = 10_000;

export interface SuggestionSource {
  onHotWordSuggestions(listener: (event: SuggestionEvent) => void): () => void;
  onConfigUpdate(listener: (notice: { eventId: string; msg: string }) => void): () => void;
}

export function classifyHotWordError(error: unknown): ClassifiedError {
  const normal = toAppRequestError(error);
  return { code: normal.code, message: normal.message, retryable: normal.retryable, status: normal.status };
}

function pageStorage(): KeyValueStorage {
  try {
    return window.localStorage;
  } catch {
    const values = new Map<string, string>();
    return { getItem: (key) => values.get(key) ?? null, setItem: (key, value) => void values.set(key, value) };
  }
}

// Tells the main and settings windows that the account's polish settings changed.
export function sendPolishInvalidated(events: WindowEvents, scope: string, source: string): void {
  for (const label of ['main', 'settings']) {
    events.emitTo(label, POLISH_INVALIDATED, { scope, source }).catch(() => traceWarn('personalization', 'account-polish-invalidation-failed', { label }));
  }
}

export function createRecorderHotWords(api: VelmoraFacade, events: WindowEvents = pageWindowEvents) {
  let feed: RecorderHotWords | null = null;
  let feedLanguage = 'zh';
  const silent = { errorMode: 'silent' as const };
  const machine = new HotWordSuggestionMachine({
    storage: pageStorage(),
    adapter: {
      listHotWords: (page, limit, keyword) => api.listHotWords(page, limit, keyword, silent),
      createHotWord: (word) => api.createHotWords([{ word, addSource: 'AUTO' }], silent),
      deleteHotWord: (hotWordId) => api.deleteHotWord(hotWordId, silent),
      submitSuggestionAction: (correctionId, action, words) => api.submitSuggestionAction(correctionId, action, words, silent),
    },
    classifyError: classifyHotWordError,
    onChange: (snapshot) => feed?.snapshotChanged(snapshot),
    log: (level, phase, payload) => (level === 'warn' ? traceWarn : traceInfo)('personalization', phase, payload),
  });
  feed = new RecorderHotWords({
    machine,
    getLoginState: () => api.getLoginState(),
    setToastVisible: (visible) => api.setHotWordToastVisible(visible),
    emitTo: (label, event, payload) => events.emitTo(label, event, payload),
    language: () => feedLanguage,
    log: (level, phase, payload) => (level === 'warn' ? traceWarn : traceInfo)('personalization', phase, payload ?? {}),
  });
  let starting: ReturnType<typeof setTimeout> | null = null;
  let lastStatus: { busy: boolean; active: boolean } = { busy: false, active: false };
  const own = feed;

  const hooks: OrchestratorHooks = {
    prepareHotWordState: () => {
      if (starting !== null) clearTimeout(starting);
      starting = setTimeout(() => {
        starting = null;
        own.recordingChanged(lastStatus.busy, lastStatus.active);
      }, START_GRACE_MS);
      own.beforeRecording();
      own.recordingChanged(true, true);
    },
  };

  return {
    machine,
    feed: own,
    hooks,
    setLanguage(language: string) {
      feedLanguage = language === 'en' ? 'en' : 'zh';
      own.present();
    },
    recordingState(state: Pick<RecordingState, 'status' | 'error'>) {
      const busy = state.status === 'connecting' || state.status === 'recording' || state.status === 'processing';
      const active = busy || state.status === 'ready' || state.error !== '';
      lastStatus = { busy, active };
      if (state.status !== 'idle' && starting !== null) {
        clearTimeout(starting);
        starting = null;
      }
      if (starting !== null) return;
      own.recordingChanged(busy, active);
    },
    connect(source: SuggestionSource | null): () => void {
      const stops = [
        source?.onHotWordSuggestions((event) => own.suggestions(event)) ?? (() => undefined),
        source?.onConfigUpdate((raw) => {
          const notice = own.configUpdate(raw);
          if (notice !== null) sendPolishInvalidated(events, notice.scope, 'voice-config');
        }) ?? (() => undefined),
        api.onLoginStateChanged((login) => own.loginChanged(login)),
        api.onSettingsChanged((settings) => own.settingsChanged(settings)),
        events.listen<ConfigNotice>(VOICE_CONFIG_SUCCESS, (notice) => own.keepNotice(notice ?? {})),
        events.listen<unknown>(TOAST_EVENTS.action, (action) => own.toastAction(action)),
        events.listen<unknown>(TOAST_EVENTS.ready, () => own.toastReady(), () => {
          events.emitTo(TOAST_LABEL, TOAST_EVENTS.probe).catch(() => traceWarn('personalization', 'hot-word-toast-probe-failed', {}));
        }),
      ];
      api.getSettings().then((settings) => own.settingsChanged(settings), () => undefined);
      api.getLoginState().then(
        (login) => own.loginChanged(login),
        () => traceWarn('personalization', 'hot-word-account-reload-failed', {}),
      );
      return () => {
        // The machine and its feed live as long as the page (strict mode connects twice).
        for (const stop of stops) stop();
      };
    },
  };
}

export type RecorderHotWordsHandle = ReturnType<typeof createRecorderHotWords>;

export function useRecorderHotWords(handle: RecorderHotWordsHandle, source: SuggestionSource | null, state: RecordingState, language: string): void {
  useEffect(() => handle.connect(source), [handle, source]);
  useEffect(() => handle.recordingState(state), [handle, state.status, state.error]);
  useEffect(() => handle.setLanguage(language), [handle, language]);
}

export function useRecorderHotWordsHandle(api: VelmoraFacade): RecorderHotWordsHandle {
  return useMemo(() => createRecorderHotWords(api), [api]);
}

// A window other than the recorder that hears configuration notices on its own stream passes
// each new one on: polish settings are invalidated, and the recorder decides what to show.
export function relayConfigNotices(source: Pick<SuggestionSource, 'onConfigUpdate'>, scope: () => string, events: WindowEvents = pageWindowEvents): () => void {
  const seen = new SeenNotices();
  return source.onConfigUpdate((raw) => {
    const notice = admitNotice(seen, raw, scope());
    if (notice === null) return;
    sendPolishInvalidated(events, notice.scope, 'voice-config');
    events.emitTo('recorder', VOICE_CONFIG_SUCCESS, notice).catch(() => traceWarn('personalization', 'voice-config-notice-forward-failed', {}));
  });
}
