// The recorder window's App: the orchestration, the overlay it renders, the window resizes it
// asks for and the pointer pass-through while something is shown.

import { useCallback, useEffect, useMemo } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { TargetLanguageTrigger, useTargetLanguageOptions } from '../languages/LanguagePicker.tsx';
import type { Platform } from '../platform/platform.ts';
import { pollPassthrough, rectsOf } from '../shell/pointerPassthrough.ts';
import { currentWindow } from '../shell/window.ts';
import { PRODUCT_NAME } from '../shell/product.ts';
import { RecorderNoticeResizer, type NoticeKind, type RecorderNoticeFrame } from './noticeResizer.ts';
import { RecorderOverlay } from './RecorderOverlay.tsx';
import { managerOf, useRecording } from './useRecording.ts';
import { useRecorderHotWords, useRecorderHotWordsHandle } from './useRecorderHotWords.ts';

const SHORTCUT_OF = { dictate: 'polishHotkey', translate: 'translateHotkey', ask: 'askHotkey' } as const;

export function RecorderApp({ api, platform, language }: { api: VelmoraFacade; platform: Platform; language: string }) {
  // Notices are the main window's; here they have no visible effect.
  const hotWords = useRecorderHotWordsHandle(api);
  const { machine, state } = useRecording(api, 'recorder', () => undefined, hotWords.hooks);
  useRecorderHotWords(hotWords, useMemo(() => managerOf(), []), state, language);
  const shell = isShellPresent();
  const resizer = useMemo(
    () =>
      new RecorderNoticeResizer(
        {
          setRecorderDurationWarningVisible: (visible) => api.setRecorderDurationWarningVisible(visible),
          setRecorderShortcutTipVisible: (visible, transient, frame, sessionId) => api.setRecorderShortcutTipVisible(visible, transient, frame, sessionId),
        },
        (error) => traceWarn('recorder', 'recorder-notice-resize-failed', { errorMessage: String(error) }),
      ),
    [api],
  );
  const sessionId = state.recordingSession.id;
  const noticeStatus = state.status === 'recording' || (state.status === 'processing' && state.networkWarning.slowUpload);
  useEffect(() => resizer.reset(), [resizer, sessionId]);
  useEffect(() => {
    if (!noticeStatus) resizer.reset();
  }, [resizer, noticeStatus]);
  // The notice of a failed target-language switch may also show while the result is on the way.
  const status = state.status;
  const onNoticeKind = useCallback(
    (kind: NoticeKind, frame?: RecorderNoticeFrame) => {
      if (!noticeStatus && kind !== 'none' && !(kind === 'target' && status === 'processing')) return;
      void resizer.request(kind, frame, sessionId);
    },
    [resizer, sessionId, noticeStatus, status],
  );

  // Clicks pass through the transparent window everywhere but on its controls.
  const polling = shell && (state.status !== 'idle' || state.cancelFeedbackId !== null);
  useEffect(() => {
    if (!polling) return undefined;
    let reported = false;
    const stop = pollPassthrough({
      window: currentWindow,
      hitRects: () => rectsOf('[data-hit-region]').map((rect) => ({ ...rect })),
      margin: 6,
      apply: (ignore) => api.setRecorderCursorPassthrough(ignore),
      onError: (error) => {
        if (reported) return;
        reported = true;
        traceWarn('recorder', 'recorder-pointer-passthrough-failed', { errorMessage: String(error) });
      },
    });
    return () => {
      stop();
      void api.setRecorderCursorPassthrough(false).catch(() => undefined);
    };
  }, [api, polling]);

  const settings = state.settings;
  const options = useTargetLanguageOptions(api, settings.targetLanguage, settings, state.mode === 'translate');
  const chooseTarget = (code: string) =>
    void machine.chooseTargetLanguage(code).catch(() => traceWarn('recorder', 'target-language-switch-failed', {}));

  const showResult = machine.resultShown();
  return (
    <main className="shell appShell app recorderShell" data-role="recorder">
      <h1 className="visuallyHidden">{PRODUCT_NAME}</h1>
      <RecorderOverlay
        status={state.status}
        pasteDispatched={state.pasteDispatched}
        mode={state.mode}
        language={language}
        result={state.result}
        error={state.error}
        errorSeverity={state.errorSeverity}
        showResult={showResult}
        cancelFeedback={state.cancelFeedbackId !== null}
        audioLevel={state.audioLevel}
        inputMonitor={machine.monitor}
        shortcut={String(settings[SHORTCUT_OF[state.mode]] ?? '')}
        platform={platform}
        recordingSessionId={sessionId}
        onboardingActive={state.recordingSession.onboardingActive && machine.onboardingRecording}
        networkWarningRequest={state.networkWarning.request}
        networkWarningIsSlowUpload={state.networkWarning.slowUpload}
        targetLanguageFailures={state.targetLanguageFailures}
        hasVoiceInput={state.hasVoiceInput || state.transcript.trim() !== ''}
        durationWarning={state.durationWarningSeconds}
        shell={shell}
        onNoticeKind={onNoticeKind}
        onCopy={async () => {
          const copied = (await api.writeClipboard(state.result)) === true;
          if (copied) {
            await machine.finishDisplay();
          }
          return copied;
        }}
        onClose={() => void machine.finishDisplay()}
        targetSelector={
          <TargetLanguageTrigger
            api={api}
            value={settings.targetLanguage}
            options={options}
            onChange={chooseTarget}
            label={language === 'en' ? 'Select translation target language' : '选择翻译目标语种'}
            surface="recorder"
          />
        }
      />
    </main>
  );
}
