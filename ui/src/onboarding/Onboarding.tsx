// The three-step guide shown in the main window instead of its pages: the microphone (or the
// permissions), a practice dictation, a practice translation. The main window's frame decides
// when it shows and carries out what it asks; this view holds only the step and its pictures.
// Its texts are Chinese whatever the interface language.

import { useEffect, useRef, useState } from 'react';
import type { VelmoraFacade } from '../facade/facade.ts';
import type { PermissionKind, PermissionState } from '../facade/permissions.ts';
import { TargetLanguageTrigger } from '../languages/LanguagePicker.tsx';
import type { TargetLanguageOption } from '../languages/targetLanguages.ts';
import type { Platform } from '../platform/platform.ts';
import type { Settings } from '../records/defaults.ts';
import { canonicalBinding, heldModifierCode, keyChord, modifierChord, isModifierKey, recordedKeyEvent } from '../shortcuts/keyNames.ts';
import { handleWindowDragPress } from '../shell/windowDrag.ts';
import { ONBOARDING_STEPS, clampStep, type PracticeResult } from './flags.ts';
import { ShortcutGuide } from './ShortcutGuide.tsx';
import { MicrophoneStep, type MicrophoneStepPorts } from './MicrophoneStep.tsx';
import '../styles/onboarding.css';

export type OnboardingEntry = 'first_install' | 'replay';
export type OnboardingAction = 'onboarding_skip_click' | 'onboarding_continue_click' | 'onboarding_complete_click' | 'onboarding_shortcut_configure_click';

export interface OnboardingProps {
  api: VelmoraFacade;
  settings: Settings;
  platform: Platform;
  shell: boolean;
  recorderStatus: string;
  practice: PracticeResult | null;
  initialStep: number;
  entry: OnboardingEntry;
  pressedMode: string | null;
  captureCounts: { dictate: number; translate: number };
  previewShortcutActive: boolean;
  permissionState: PermissionState | null;
  requestingPermission: PermissionKind | null;
  targetLanguages: readonly TargetLanguageOption[];
  // On Windows: the device list and the microphone test the permissions step runs.
  microphone?: MicrophoneStepPorts;
  onModeChange(mode: 'dictate' | 'translate'): void;
  onCaptureMode(active: boolean): void;
  onConfigureShortcuts(): void;
  onTargetLanguage(code: string): void;
  onRequestPermission(kind: PermissionKind): void;
  onStepView(step: string, index: number): void;
  onAction(name: OnboardingAction, params: Record<string, unknown>): void;
  onComplete(result: 'completed' | 'skipped'): void;
}

const SAMPLE_DICTATION = '我可以帮你自由说话，将你的语言转化为邮件文档，是你打字速度的4倍。';
const SAMPLE_TRANSLATION = '这是产品信息，价格9美元，我们将免费送货';

function granted(state: PermissionState | null, kind: PermissionKind): boolean {
  return state?.[kind]?.status === 'granted';
}

// The page's own key events stand in for the program's shortcut in a browser.
function usePreviewPressed(enabled: boolean, binding: string, platform: Platform): boolean {
  const [held, setHeld] = useState(false);
  useEffect(() => {
    if (!enabled) {
      setHeld(false);
      return undefined;
    }
    const target = canonicalBinding(binding, platform);
    const held = new Set<string>();
    const down = (event: KeyboardEvent) => {
      const code = heldModifierCode(event);
      if (code !== null) held.add(code);
      const recorded = recordedKeyEvent(event, held, platform);
      const chord = isModifierKey(event.key) ? modifierChord(recorded, platform) : keyChord(recorded, platform);
      if (chord !== null && canonicalBinding(chord, platform) === target) setHeld(true);
    };
    const up = (event: KeyboardEvent) => {
      const code = heldModifierCode(event);
      if (code !== null) held.delete(code);
      setHeld(false);
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
    };
  }, [enabled, binding, platform]);
  return held;
}

export function Onboarding(props: OnboardingProps) {
  const { platform, settings } = props;
  const [index, setIndex] = useState(() => clampStep(props.initialStep));
  const [micReady, setMicReady] = useState(false);
  const [micRecording, setMicRecording] = useState(false);
  const step = ONBOARDING_STEPS[index] ?? 'permissions';
  const windows = platform === 'win32';
  const viewed = useRef(new Set<string>());
  const recording = props.recorderStatus === 'recording' || props.recorderStatus === 'connecting';

  useEffect(() => setIndex(clampStep(props.initialStep)), [props.initialStep, props.entry]);

  useEffect(() => {
    document.body.classList.add('firstRunOnboardingBody');
    return () => document.body.classList.remove('firstRunOnboardingBody');
  }, []);

  useEffect(() => {
    if (!viewed.current.has(step)) {
      viewed.current.add(step);
      props.onStepView(step, index);
    }
    if (step === 'shortcut') props.onModeChange('dictate');
    if (step === 'translation') props.onModeChange('translate');
    const capturing = step !== 'permissions';
    props.onCaptureMode(capturing);
    return capturing ? () => props.onCaptureMode(false) : undefined;
    // Only a change of step reports and switches.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step]);

  const dictateBinding = settings.polishHotkey;
  const translateBinding = settings.translateHotkey;
  const previewDictate = usePreviewPressed(!props.shell && step === 'shortcut', dictateBinding, platform);
  const previewTranslate = usePreviewPressed(!props.shell && step === 'translation', translateBinding, platform);

  // Without a microphone panel to test with, the step cannot be proven and does not hold the user.
  const needsMicTest = windows && props.microphone?.testPanel !== undefined;
  const permissionsSatisfied = windows
    ? !needsMicTest || micReady
    : granted(props.permissionState, 'microphone') &&
      (props.permissionState?.accessibility?.required === false || granted(props.permissionState, 'accessibility'));
  const params = (placement: 'footer' | 'header') => ({ entry: props.entry, step, step_index: index, placement });

  const primaryLabel = step === 'permissions' && needsMicTest && !micReady ? '试音后继续' : step === 'translation' ? '完成' : '继续';
  const primary = () => {
    if (step === 'translation') {
      props.onAction('onboarding_complete_click', params('footer'));
      props.onComplete('completed');
      return;
    }
    props.onAction('onboarding_continue_click', params('footer'));
    setIndex((current) => Math.min(2, current + 1));
  };
  const configure = (placement: 'footer' | 'header') => {
    props.onAction('onboarding_shortcut_configure_click', params(placement));
    props.onConfigureShortcuts();
  };

  return (
    <section className="firstRunOnboarding" data-platform={platform} data-step={step}>
      <div className="onboardingDragRegion" aria-hidden="true" onPointerDown={(event) => handleWindowDragPress(event, { maximizable: () => true })} />
      <div className="onboardingContent">
        {step === 'permissions' ? (
          windows ? (
            <div className="onboardingStep">
              <h2>麦克风试音</h2>
              {props.microphone !== undefined ? (
                <MicrophoneStep settings={settings} ports={props.microphone} onReady={() => setMicReady(true)} onRecording={setMicRecording} />
              ) : null}
            </div>
          ) : (
            <div className="onboardingStep">
              <h2>开启权限</h2>
              <div className="onboardingPermissionCard">
                <PermissionRow kind="microphone" title="麦克风" description="用于录制语音并发送给语音识别服务。" {...props} />
                {props.permissionState?.accessibility?.required === false ? null : (
                  <PermissionRow kind="accessibility" title="辅助功能" description="用于监听全局快捷键，并将结果写入当前输入框。" {...props} />
                )}
              </div>
            </div>
          )
        ) : null}
        {step === 'shortcut' ? (
          <div className="onboardingStep">
            <div className="onboardingStepHeader">
              <h2>随便说点什么</h2>
              <button
                type="button"
                className="onboardingLinkButton"
                onClick={() => {
                  props.onAction('onboarding_skip_click', params('header'));
                  props.onComplete('skipped');
                }}
              >
                跳过教程
              </button>
            </div>
            <p className="onboardingSample">{props.practice?.mode === 'dictate' ? props.practice.result : SAMPLE_DICTATION}</p>
            <ShortcutGuide
              binding={dictateBinding}
              platform={platform}
              tone="blue"
              pressed={props.pressedMode === 'dictate' || previewDictate || (!props.shell && props.previewShortcutActive)}
              captureCount={props.captureCounts.dictate}
              recording={recording}
              // Fn alone on macOS may open the system's own dictation: the line under the keys
              // offers another shortcut instead of teaching this one.
              lineReplacement={
                platform === 'darwin' && canonicalBinding(dictateBinding, platform) === 'Fn' ? (
                  <button type="button" className="onboardingConflict" onClick={() => configure('header')}>
                    <strong>按键冲突</strong>
                    <span>Fn 可能被系统或其他语音应用占用</span>
                    <span>修改快捷键</span>
                  </button>
                ) : undefined
              }
            />
          </div>
        ) : null}
        {step === 'translation' ? (
          <div className="onboardingStep">
            <div className="onboardingStepHeader">
              <h2>翻译为</h2>
              <TargetLanguageTrigger
                api={props.api}
                value={settings.targetLanguage}
                options={props.targetLanguages}
                onChange={props.onTargetLanguage}
                label="选择翻译目标语言"
                surface="onboarding"
                preferInPagePanel
              />
            </div>
            {props.practice?.mode === 'translate' ? (
              <div className="onboardingSample">
                <p>{props.practice.transcript}</p>
                <p className="onboardingSampleResult">{props.practice.result}</p>
              </div>
            ) : (
              <p className="onboardingSample">{SAMPLE_TRANSLATION}</p>
            )}
            <ShortcutGuide
              binding={translateBinding}
              platform={platform}
              tone="green"
              pressed={props.pressedMode === 'translate' || previewTranslate}
              captureCount={props.captureCounts.translate}
              recording={recording}
            />
          </div>
        ) : null}
      </div>
      <footer className="onboardingFooter">
        {/* One picture of the progress, named by the current step; the dots only draw it. */}
        <div className="onboardingDots" role="img" aria-label={`第 ${index + 1} 步，共 3 步`}>
          {ONBOARDING_STEPS.map((name, dot) => (
            <span key={name} className={`onboardingDot${dot === index ? ' active' : ''}`} />
          ))}
        </div>
        <div className="onboardingButtons">
          {step !== 'permissions' ? (
            <button type="button" className="secondaryButton" onClick={() => configure('footer')}>
              修改快捷键
            </button>
          ) : null}
          <button
            type="button"
            className="primaryButton"
            disabled={(step === 'permissions' && !permissionsSatisfied) || micRecording}
            onClick={primary}
          >
            {primaryLabel}
          </button>
        </div>
      </footer>
    </section>
  );
}

function PermissionRow(props: OnboardingProps & { kind: PermissionKind; title: string; description: string }) {
  const isGranted = granted(props.permissionState, props.kind);
  return (
    <div className="onboardingPermissionRow" data-permission={props.kind}>
      <div>
        <strong>{props.title}</strong>
        <p>{props.description}</p>
      </div>
      {isGranted ? (
        <span className="onboardingGranted">
          <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
            <path d="M2.5 7.5l3 3 6-7" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
          </svg>
          已开启
        </span>
      ) : (
        <button type="button" className="primaryButton" disabled={props.requestingPermission !== null} onClick={() => props.onRequestPermission(props.kind)}>
          {props.requestingPermission === props.kind ? '检测中…' : '去授权'}
        </button>
      )}
    </div>
  );
}
