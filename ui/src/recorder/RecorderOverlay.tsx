// The recorder window's content: a pill with the dictation's phase, the result card, the
// ten-minute countdown, the slow-network notice, the notice of a failed target-language switch,
// the first-use finish tip, the quiet-input hint and the translation target. The window is transparent and lets clicks through except
// on the elements marked as hit regions.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { traceInfo } from '../diagnostics/trace.ts';
import { relocalizeMessage, uiText } from '../i18n/uiText.ts';
import type { Platform } from '../platform/platform.ts';
import { bindingKeycaps } from '../shortcuts/keyNames.ts';
import type { InputMonitor } from './inputMonitor.ts';
import { noticeFits, noticeFrame, type NoticeKind, type NoticeToastKind, type RecorderNoticeFrame } from './noticeResizer.ts';
import type { RecordingMode, RecordingStatus } from './orchestrator.ts';

export interface RecorderOverlayProps {
  status: RecordingStatus;
  pasteDispatched: boolean;
  mode: RecordingMode;
  language: string;
  result: string;
  error: string;
  errorSeverity: 'info' | 'warning' | 'action-required';
  showResult: boolean;
  cancelFeedback: boolean;
  audioLevel: number;
  inputMonitor: InputMonitor;
  shortcut: string;
  platform: Platform;
  recordingSessionId: string;
  onboardingActive: boolean;
  networkWarningRequest: number;
  networkWarningIsSlowUpload: boolean;
  // Counter of failed target-language switches; each new one shows the failure notice.
  targetLanguageFailures?: number;
  hasVoiceInput: boolean;
  durationWarning: number;
  shell: boolean;
  // The translation selector, rendered by the caller (it needs the target-language options).
  targetSelector?: React.ReactNode;
  onNoticeKind(kind: NoticeKind, frame?: RecorderNoticeFrame): void;
  onCopy(): Promise<boolean>;
  onClose(): void;
  storage?: () => Pick<Storage, 'getItem' | 'setItem'> | null;
  now?: () => number;
}

export const FINISH_TIP_KEY = 'velmora.recording-finish-tip.v1.';
const NETWORK_NOTICE_MS = 5000;
const TARGET_FAILURE_NOTICE_MS = 5000;
const FINISH_TIP_DELAY_MS = 600;
const FINISH_TIP_MS = 5000;
const QUIET_CHECK_MS = 250;
const QUIET_AFTER_MS = 2000;
const STALE_SAMPLE_MS = 1000;
const COPY_FAILED_MS = 1400;
const BAR_WEIGHTS = [0.62, 0.9, 1, 0.82, 0.58];
const BAR_PERIODS = [840, 720, 640, 760, 880];

const tr = (language: string, zh: string, en: string) => (language === 'en' ? en : zh);

// Tips seen in this page, also when the storage refuses to remember them.
const seenTips = new Set<string>();

export function resetSeenTipsForTests(): void {
  seenTips.clear();
}

function defaultStorage(): Pick<Storage, 'getItem' | 'setItem'> | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function tipSeen(mode: string, storage: () => Pick<Storage, 'getItem' | 'setItem'> | null): boolean {
  const key = FINISH_TIP_KEY + mode;
  if (seenTips.has(key)) return true;
  try {
    return storage()?.getItem(key) === '1';
  } catch {
    return false;
  }
}

function markTipSeen(mode: string, storage: () => Pick<Storage, 'getItem' | 'setItem'> | null): void {
  const key = FINISH_TIP_KEY + mode;
  seenTips.add(key);
  try {
    storage()?.setItem(key, '1');
  } catch {
    // The tip may show once more in a later page; nothing else depends on it.
  }
}

type CopyState = 'idle' | 'copying' | 'failed';

export function RecorderOverlay(props: RecorderOverlayProps) {
  const { status, mode, language, result, error, durationWarning } = props;
  const storage = props.storage ?? defaultStorage;
  const pasting = status === 'processing' && props.pasteDispatched;
  const thinking = status === 'processing' && !pasting;
  const completed = status === 'ready' && result.trim() !== '';
  const failed = status === 'ready' && error.trim() !== '' && !completed;
  const showCard = completed && props.showResult;
  const done = pasting || (completed && !props.showResult);
  const cancelled = status === 'idle' && props.cancelFeedback;
  const sessionId = props.recordingSessionId;

  const [copyState, setCopyState] = useState<CopyState>('idle');
  const [networkNotice, setNetworkNotice] = useState(false);
  const [targetFailed, setTargetFailed] = useState(false);
  const [finishTip, setFinishTip] = useState<{ mode: string; sessionId: string } | null>(null);
  const [quietInput, setQuietInput] = useState(false);
  const [quietDismissed, setQuietDismissed] = useState('');
  const [noticeSize, setNoticeSize] = useState<{ width: number; height: number } | null>(null);
  const [inner, setInner] = useState({ width: window.innerWidth, height: window.innerHeight });
  const noticeRef = useRef<HTMLDivElement | null>(null);
  const hintedSession = useRef('');

  // Per recording: every notice starts over.
  useEffect(() => {
    setNetworkNotice(false);
    setTargetFailed(false);
    setFinishTip(null);
    setQuietInput(false);
    setQuietDismissed('');
  }, [sessionId]);

  useEffect(() => setCopyState('idle'), [result]);

  // Each new slow-network report shows the notice while the status it belongs to lasts.
  const networkStatus = props.networkWarningIsSlowUpload ? 'processing' : 'recording';
  useEffect(() => {
    if (props.networkWarningRequest === 0 || status !== networkStatus) return undefined;
    setNetworkNotice(true);
    const timer = setTimeout(() => setNetworkNotice(false), NETWORK_NOTICE_MS);
    return () => clearTimeout(timer);
    // Only a new report starts it; a status change (below) ends it.
  }, [props.networkWarningRequest]);
  useEffect(() => {
    if (status !== networkStatus) setNetworkNotice(false);
  }, [status, networkStatus]);

  // A failed switch is told while the recording lasts or its result is on the way: a switch
  // that timed out may land after the stop, and the result then comes in the old language.
  const failureStatus = status === 'recording' || status === 'processing';
  const targetLanguageFailures = props.targetLanguageFailures ?? 0;
  useEffect(() => {
    if (targetLanguageFailures === 0 || !failureStatus) return undefined;
    setTargetFailed(true);
    const timer = setTimeout(() => setTargetFailed(false), TARGET_FAILURE_NOTICE_MS);
    return () => clearTimeout(timer);
    // Only a new failure starts it; a status change (below) ends it.
  }, [targetLanguageFailures]);
  useEffect(() => {
    if (!failureStatus) setTargetFailed(false);
  }, [failureStatus]);

  const countdown = durationWarning > 0;
  const tipWanted =
    status === 'recording' &&
    (mode === 'dictate' || mode === 'translate') &&
    !props.onboardingActive &&
    props.shortcut.trim() !== '' &&
    !networkNotice &&
    !countdown;
  // The tip is offered once a recording: a notice that comes meanwhile hides it without
  // stretching its five seconds, and a notice before it only puts its start off.
  const tipOffered = useRef('');
  const tipHide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const tipKey = `${sessionId}\n${mode}`;
  useEffect(() => {
    if (!tipWanted || tipOffered.current === tipKey || tipSeen(mode, storage)) return undefined;
    const show = setTimeout(() => {
      tipOffered.current = tipKey;
      setFinishTip({ mode, sessionId });
      clearTimeout(tipHide.current);
      tipHide.current = setTimeout(() => setFinishTip(null), FINISH_TIP_MS);
    }, FINISH_TIP_DELAY_MS);
    return () => clearTimeout(show);
  }, [tipWanted, tipKey]);
  useEffect(() => () => clearTimeout(tipHide.current), [sessionId]);

  // The quiet hint: the microphone delivers levels for two seconds and none of them is speech.
  useEffect(() => {
    if (status !== 'recording') {
      setQuietInput(false);
      return undefined;
    }
    const now = props.now ?? (() => performance.now());
    const timer = setInterval(() => {
      const activity = props.inputMonitor.read();
      if (activity === null || now() - activity.lastSampleAt > STALE_SAMPLE_MS || activity.hasVoiceInput) {
        setQuietInput(false);
        return;
      }
      if (hintedSession.current !== activity.sessionId && activity.lastSampleAt - activity.firstSampleAt >= QUIET_AFTER_MS) {
        hintedSession.current = activity.sessionId;
        setQuietInput(true);
        traceInfo('recorder', 'quiet-input-tip-shown', { traceId: activity.sessionId });
      }
    }, QUIET_CHECK_MS);
    return () => clearInterval(timer);
  }, [status, props.inputMonitor, props.now]);

  const tipShown = finishTip !== null && finishTip.mode === mode && finishTip.sessionId === sessionId;
  const noticeStatus = status === 'recording' || (status === 'processing' && (props.networkWarningIsSlowUpload || targetFailed));
  const noticeKind: NoticeToastKind | null =
    !noticeStatus || countdown ? null : targetFailed ? 'target' : networkNotice ? 'network' : tipShown ? 'finish' : null;
  const quietShown = quietInput && quietDismissed !== sessionId && !countdown && noticeKind === null && !tipShown;

  // The notice's size decides the window's frame.
  useLayoutEffect(() => {
    const element = noticeRef.current;
    if (element === null) {
      setNoticeSize(null);
      return undefined;
    }
    const measure = () => {
      const box = element.getBoundingClientRect();
      setNoticeSize((previous) => (previous?.width === box.width && previous.height === box.height ? previous : { width: box.width, height: box.height }));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [noticeKind]);

  useEffect(() => {
    const onResize = () => setInner({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  const frame = noticeKind !== null && noticeSize !== null ? noticeFrame(noticeSize, noticeKind) : null;
  const { onNoticeKind } = props;
  const frameKey = frame === null ? '' : `${frame.width}x${frame.height}`;
  useEffect(() => {
    if (countdown) onNoticeKind('duration');
    else if (noticeKind !== null && frame !== null) onNoticeKind(noticeKind, frame);
    else if (noticeKind === null) onNoticeKind('none');
  }, [countdown, noticeKind, frameKey, onNoticeKind]);

  const noticeVisible = frame !== null && noticeFits(frame, inner, props.shell);
  useEffect(() => {
    if (noticeKind === 'finish' && noticeVisible) markTipSeen(mode, storage);
  }, [noticeKind, noticeVisible, mode]);

  const copy = async () => {
    if (copyState === 'copying') return;
    setCopyState('copying');
    let copied = false;
    try {
      copied = await props.onCopy();
    } catch {
      copied = false;
    }
    if (copied) {
      setCopyState('idle');
      return;
    }
    setCopyState('failed');
    setTimeout(() => setCopyState((state) => (state === 'failed' ? 'idle' : state)), COPY_FAILED_MS);
  };

  const showSelector =
    mode === 'translate' && !thinking && !pasting && !completed && !failed && !cancelled && !countdown && noticeKind === null && !quietShown;

  return (
    <div className="recorderOverlay" data-status={status} data-mode={mode}>
      <div className={`recorderSurface${!countdown && noticeKind !== null ? ' withNotice' : ''}`}>
        {countdown ? (
          <Countdown seconds={durationWarning} language={language} />
        ) : noticeKind !== null ? (
          <div
            ref={noticeRef}
            className={`recorderNotice ${noticeKind === 'network' ? 'recorderNetworkNotice' : noticeKind === 'target' ? 'recorderTargetNotice' : 'recorderFinishTip'}`}
            style={{ visibility: noticeVisible ? 'visible' : 'hidden' }}
            role={noticeKind === 'target' ? 'alert' : 'status'}
          >
            {noticeKind === 'target' ? (
              <>
                <span className="recorderNoticeIcon" aria-hidden="true">
                  !
                </span>
                <span className="recorderNoticeText">{uiText('App.could_not_switch_the_target_language_try_again', {}, language)}</span>
                <button type="button" className="recorderNoticeClose" data-hit-region="" aria-label={tr(language, '关闭提示', 'Dismiss tip')} onClick={() => setTargetFailed(false)}>
                  ×
                </button>
              </>
            ) : noticeKind === 'network' ? (
              <>
                <span className="recorderNoticeIcon" aria-hidden="true">
                  !
                </span>
                <span className="recorderNoticeText">
                  {props.networkWarningIsSlowUpload
                    ? tr(language, '录音上传较慢，请稍候', 'Audio upload is slow. Please wait.')
                    : tr(language, '网络不稳定，识别可能稍有延迟', 'Connection unstable. Recognition may be delayed.')}
                </span>
                <button type="button" className="recorderNoticeClose" data-hit-region="" aria-label={tr(language, '关闭提示', 'Dismiss tip')} onClick={() => setNetworkNotice(false)}>
                  ×
                </button>
              </>
            ) : (
              <span className="recorderNoticeText">
                {tr(language, '再按', 'Press')}{' '}
                {bindingKeycaps(props.shortcut, props.platform).map((cap) => (
                  <kbd key={cap} className="recorderKeycap">
                    {cap}
                  </kbd>
                ))}{' '}
                {mode === 'translate' ? tr(language, '结束翻译', 'to finish translation') : tr(language, '结束口述', 'to finish dictation')}
              </span>
            )}
          </div>
        ) : showCard || quietShown ? (
          <section className={`recorderCard${error !== '' && !quietShown ? ' incomplete' : ''}`} aria-live="polite">
            <header className="recorderCardHeader">
              <span>
                {quietShown
                  ? tr(language, '声音有点轻', 'Sound is very quiet')
                  : error !== ''
                    ? relocalizeMessage(error, language)
                    : mode === 'translate'
                      ? tr(language, '以下是本次翻译的内容', 'Here is this translation')
                      : tr(language, '以下是本次口述的内容', 'Here is this dictation')}
              </span>
              <button
                type="button"
                className="recorderCardClose"
                data-hit-region=""
                aria-label={quietShown ? tr(language, '关闭提示', 'Dismiss tip') : tr(language, '关闭结果', 'Close result')}
                onClick={() => (quietShown ? setQuietDismissed(sessionId) : props.onClose())}
              >
                ×
              </button>
            </header>
            <p className="recorderCardBody">
              {quietShown ? tr(language, '到设置 → 常规 → 麦克风，点击「试音」检查声音。', 'Settings → General → Microphone test: record and play back.') : result}
            </p>
            {copyState === 'failed' && !quietShown ? (
              <span className="visuallyHidden" role="status">
                {tr(language, '复制失败，请重试', 'Copy failed, try again')}
              </span>
            ) : null}
          </section>
        ) : showSelector && props.targetSelector !== undefined ? (
          <div className="recorderTargetSelector" data-hit-region="">
            <span>{tr(language, '翻译为', 'Translate to')}</span>
            {props.targetSelector}
          </div>
        ) : null}
      </div>
      <Pill {...props} derived={{ cancelled, thinking, failed, showCard, done }} copyState={copyState} onCopyClick={copy} />
    </div>
  );
}

function Countdown({ seconds, language }: { seconds: number; language: string }) {
  const gone = 100 - (seconds / 60) * 100;
  const label = language === 'en' ? `Recording ends automatically in ${seconds} seconds` : `录音将在${seconds}秒后自动结束`;
  return (
    <div className="recorderCountdown" data-hit-region="" role="timer" aria-label={label}>
      <svg className="recorderCountdownRing" viewBox="0 0 48 48" aria-hidden="true">
        <rect x="2" y="2" width="44" height="44" rx="12" pathLength={100} strokeDasharray="100" strokeDashoffset={gone} />
      </svg>
      <span className="recorderCountdownSeconds">
        {seconds}
        <small>s</small>
      </span>
      <span className="recorderCountdownText">
        <strong>{tr(language, '即将到时', 'Ending soon')}</strong>
        <span>{tr(language, '单次录音最长10分钟', '10-minute recording limit')}</span>
      </span>
    </div>
  );
}

interface PillProps extends RecorderOverlayProps {
  derived: { cancelled: boolean; thinking: boolean; failed: boolean; showCard: boolean; done: boolean };
  copyState: CopyState;
  onCopyClick(): void;
}

function Pill(props: PillProps) {
  const { language, derived } = props;
  const bars = useMemo(() => BAR_WEIGHTS.map((weight) => Math.max(0.08, props.audioLevel) * weight), [props.audioLevel]);
  if (derived.cancelled) {
    return (
      <div className="recorderPill cancelled" role="status">
        {tr(language, '已取消', 'Cancelled')}
      </div>
    );
  }
  if (derived.thinking) {
    return (
      <div className="recorderPill thinking" data-hit-region="" role="status">
        {tr(language, '思考中', 'Thinking')}
      </div>
    );
  }
  if (derived.failed) {
    return (
      <div className={`recorderPill failed severity-${props.errorSeverity}`} data-hit-region="" role="alert">
        <span className="recorderPillIcon" aria-hidden="true">
          {props.errorSeverity === 'info' ? 'i' : '!'}
        </span>
        <span>{relocalizeMessage(props.error, language)}</span>
      </div>
    );
  }
  if (derived.showCard) {
    const label = props.copyState === 'copying' ? tr(language, '复制中', 'Copying') : props.copyState === 'failed' ? tr(language, '重试复制', 'Try again') : tr(language, '点击复制', 'Click to copy');
    return (
      <button type="button" className="recorderPill copy" data-hit-region="" aria-label={tr(language, '复制本次结果', 'Copy current result')} onClick={props.onCopyClick}>
        {label}
      </button>
    );
  }
  if (derived.done) {
    return (
      <div className="recorderPill done" data-hit-region="" role="status">
        <span aria-hidden="true">✓</span> {tr(language, '已完成', 'Done')}
      </div>
    );
  }
  const voice = props.hasVoiceInput;
  return (
    <div
      className={`recorderPill listening${voice ? ` voice ${props.mode}` : ''}`}
      data-hit-region=""
      aria-label={voice ? tr(language, '正在录入语音', 'Voice detected') : tr(language, '等待说话', 'Waiting for speech')}
    >
      <span className="recorderWave" aria-hidden="true">
        {bars.map((level, index) => (
          <i
            key={index}
            style={{
              transform: `scaleY(${level.toFixed(3)})`,
              animationDuration: `${BAR_PERIODS[index]}ms`,
              animationDelay: `${index * 86 - 172}ms`,
            }}
          />
        ))}
      </span>
      <span>{tr(language, '直接说', 'Speak now')}</span>
    </div>
  );
}
