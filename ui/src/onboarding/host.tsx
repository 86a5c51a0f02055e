// The main window's hosting of the onboarding: when to show it, the replay request, and what
// the frame does for the view (usage events, capture mode, mode switch, completion).

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { trackAction } from '../reporting/telemetry.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import type { OrchestratorHooks } from '../recorder/orchestrator.ts';
import { markOnboardingComplete, readOnboardingPreview, shouldShowOnboarding, type PracticeResult } from './flags.ts';
import type { OnboardingAction, OnboardingEntry, OnboardingProps } from './Onboarding.tsx';
import { listenForOnboardingReplay } from './replay.ts';

export interface OnboardingHostInputs {
  api: VelmoraFacade;
  search: string;
  shell: boolean;
  // The history count is known and the sign-in gate has settled.
  settled: boolean;
  signedIn: boolean;
  historyCount: number;
  legacyInstallation: () => boolean;
  storage?: Storage;
  onFinished(): void;
}

const track = (name: string, params: Record<string, unknown>) => void trackAction(name, params).catch(() => undefined);

function storageOf(inputs: OnboardingHostInputs): Storage | null {
  try {
    return inputs.storage ?? window.localStorage;
  } catch {
    return null;
  }
}

export function useOnboardingHost(inputs: OnboardingHostInputs) {
  const { api } = inputs;
  const preview = useMemo(() => readOnboardingPreview(inputs.search, inputs.shell), [inputs.search, inputs.shell]);
  const [decided, setDecided] = useState(false);
  const [shown, setShown] = useState(false);
  const [entry, setEntry] = useState<OnboardingEntry>('first_install');
  const [initialStep, setInitialStep] = useState(preview.initialStep);
  const [practice, setPractice] = useState<PracticeResult | null>(preview.practice);
  const [captureCounts, setCaptureCounts] = useState({ dictate: 0, translate: 0 });
  const started = useRef(false);
  const shownRef = useRef(false);
  shownRef.current = shown;
  const finished = useRef(inputs.onFinished);
  finished.current = inputs.onFinished;

  // Decided again whenever an input changes; a replay stays until it is completed.
  useEffect(() => {
    if (!inputs.settled) return;
    const storage = storageOf(inputs);
    const show =
      storage !== null &&
      shouldShowOnboarding(
        { force: preview.force, historyCount: inputs.historyCount, legacyInstallation: inputs.legacyInstallation(), signedIn: inputs.signedIn },
        storage,
      );
    setDecided(true);
    if (show) {
      if (shownRef.current) return;
      api.setOnboardingActive(true).catch(() => traceWarn('onboarding', '[onboarding] failed to prepare initial runtime state'));
      setEntry('first_install');
      if (!started.current) {
        started.current = true;
        track('onboarding_start', { entry: 'first_install', initial_step: 0 });
      }
      setShown(true);
    } else if (!shownRef.current || entry !== 'replay' || !inputs.signedIn) {
      // Shown here or not: the host's flag outlives a reloaded page.
      setShown(false);
      api.setOnboardingActive(false).catch(() => traceWarn('onboarding', '[onboarding] failed to clear initial runtime state'));
    }
    // The storage and entry are read at the time of the decision.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, inputs.settled, inputs.signedIn, inputs.historyCount, preview.force]);

  const replay = useCallback(
    (step = 0) => {
      setPractice(null);
      setInitialStep(step);
      setEntry('replay');
      api.setOnboardingActive(true).catch(() => traceWarn('onboarding', '[onboarding] failed to prepare replay runtime state'));
      track('onboarding_start', { entry: 'replay', initial_step: step });
      setShown(true);
    },
    [api],
  );

  useEffect(() => listenForOnboardingReplay(() => replay(0)), [replay]);

  // The mode whose shortcut the host reports held, on whichever page the window was left: the
  // guide draws it pressed. A focus loss or a hidden page ends the hold, as the host's reset does,
  // since the release may never reach this page.
  const [pressedMode, setPressedMode] = useState<string | null>(null);
  useEffect(() => {
    if (!shown) {
      setPressedMode(null);
      return undefined;
    }
    const clear = () => setPressedMode(null);
    const hidden = () => document.visibilityState !== 'visible' && clear();
    const stops = [
      api.onHotkeyPressed((mode) => typeof mode === 'string' && setPressedMode(mode)),
      api.onHotkeyReleased((mode) => setPressedMode((held) => (held === mode ? null : held))),
      api.onHotkeyReset(clear),
    ];
    window.addEventListener('blur', clear);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      stops.forEach((stop) => stop());
      window.removeEventListener('blur', clear);
      document.removeEventListener('visibilitychange', hidden);
    };
  }, [api, shown]);

  useEffect(() => {
    const stops = [
      api.onHotkeyCaptured((mode) => {
        if (mode === 'dictate' || mode === 'translate') setCaptureCounts((counts) => ({ ...counts, [mode]: counts[mode] + 1 }));
      }),
      api.onDictationFailed(() => {
        if (shownRef.current) setPractice(null);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api]);

  // The recording machine of the window reports practice results while the onboarding shows.
  const hooks: OrchestratorHooks = useMemo(
    () => ({
      onboardingActive: () => shownRef.current,
      practiceResult: (result) => {
        if (result === null) setPractice(null);
        else if (result.mode === 'dictate' || result.mode === 'translate') setPractice({ mode: result.mode, transcript: result.transcript, result: result.result });
      },
    }),
    [],
  );

  const switchMode = useCallback(
    (mode: 'dictate' | 'translate', entryName: string) => {
      track('voice_mode_select', { entry: entryName, mode });
      api.setActiveMode(mode).catch(() => traceWarn('onboarding', '[onboarding] failed to switch mode'));
    },
    [api],
  );

  const complete = useCallback(
    (result: 'completed' | 'skipped') => {
      track('onboarding_complete', { entry, result });
      const storage = storageOf(inputs);
      if (storage !== null) markOnboardingComplete(storage);
      api.setDictationContext('').catch(() => undefined);
      // Back to dictate without a mode choice: the user made none, so no "voice_mode_select".
      api.setActiveMode('dictate').catch(() => traceWarn('onboarding', '[onboarding] failed to switch mode'));
      api.setOnboardingActive(false).catch(() => traceWarn('onboarding', '[onboarding] failed to clear runtime state'));
      api.setHotkeyCaptureMode(false).catch(() => undefined);
      setShown(false);
      finished.current();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [api, entry],
  );

  const viewProps: Pick<
    OnboardingProps,
    'initialStep' | 'entry' | 'practice' | 'pressedMode' | 'captureCounts' | 'previewShortcutActive' | 'onModeChange' | 'onCaptureMode' | 'onConfigureShortcuts' | 'onStepView' | 'onAction' | 'onComplete'
  > = {
    initialStep,
    entry,
    pressedMode,
    practice,
    captureCounts,
    previewShortcutActive: preview.shortcutActive,
    onModeChange: (mode) => switchMode(mode, 'onboarding'),
    onCaptureMode: (active) => void api.setHotkeyCaptureMode(active).catch(() => undefined),
    onConfigureShortcuts: () => void api.openSettingsWindow('shortcuts').catch(() => traceWarn('onboarding', '[onboarding] failed to open shortcut settings')),
    onStepView: (step, index) => track('onboarding_step', { entry, step, step_index: index }),
    onAction: (name: OnboardingAction, params) => track(name, params),
    onComplete: complete,
  };

  return { decided, shown, replay, hooks, viewProps };
}
