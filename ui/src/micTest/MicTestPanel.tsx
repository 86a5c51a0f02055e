// The microphone test as the user sees it: the recovery panel when the microphone cannot be used,
// else the record button with its level wave, then the playback of the take. The settings page
// shows it in a dialog; the onboarding shows it as its first step on Windows.

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import '../styles/micTest.css';
import { isShellPresent } from '../bridge.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { browserEnv } from '../realtime/env.ts';
import { NativeCapture } from '../realtime/capture.ts';
import { clock, MAX_SECONDS } from './audio.ts';
import { LevelWave } from './LevelWave.tsx';
import { MicTest, type MicTestPorts } from './micTest.ts';

export type MicTestApi = Pick<
  VelmoraFacade,
  | 'getPermissionState'
  | 'listAudioInputDevices'
  | 'openPermissionSettings'
  | 'prepareNativeAudioCapture'
  | 'startNativeAudioCapture'
  | 'stopNativeAudioCapture'
  | 'cancelNativeAudioCapture'
  | 'listenNativeAudioFrames'
>;

export interface MicTestPanelProps {
  api: MicTestApi;
  language: string;
  disabled?: boolean;
  onboarding?: boolean;
  deviceError?: string;
  onReadyChange?: (ready: boolean) => void;
  onActiveChange?: (active: boolean) => void;
  onOpenSettings?: () => Promise<unknown>;
}

export function micTestPorts(api: MicTestApi, openSettings?: () => Promise<unknown>): MicTestPorts {
  return {
    inShell: isShellPresent,
    readPermission: () => api.getPermissionState(),
    listDevices: async () => {
      const answer = await api.listAudioInputDevices();
      return Array.isArray(answer) ? answer : null;
    },
    createSession: (traceId, onPcm) => new NativeCapture({ bridge: api, env: browserEnv, traceId, onPcm, includePreRoll: false }),
    openSettings: openSettings ?? (() => api.openPermissionSettings('microphone')),
    createPlayback: (wav) => URL.createObjectURL(new Blob([wav as BlobPart], { type: 'audio/wav' })),
    releasePlayback: (url) => URL.revokeObjectURL(url),
    now: () => performance.now(),
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

const RECOVERY = {
  denied: [
    ['请开启麦克风权限', 'Allow microphone access'],
    ['在系统设置中允许麦克风访问，再回来试音。', 'Allow microphone access in System Settings, then return to try it.'],
  ],
  'no-device': [
    ['未检测到麦克风', 'No microphone found'],
    ['请连接麦克风，并在系统设置中检查设备和访问权限。', 'Connect your mic, then check the device and access in System Settings.'],
  ],
  unavailable: [
    ['麦克风暂时不可用', 'Microphone unavailable'],
    ['请在系统设置中检查麦克风和访问权限。', 'Check your microphone and access in System Settings.'],
  ],
} as const;

export function MicTestPanel(props: MicTestPanelProps) {
  const { api, language, disabled = false, onboarding = false, deviceError = '' } = props;
  const say = (zh: string, en: string) => (language === 'en' ? en : zh);
  const sayRef = useRef(say);
  sayRef.current = say;
  const [test] = useState(() => new MicTest(micTestPorts(api, props.onOpenSettings), (zh, en) => sayRef.current(zh, en)));
  const state = useSyncExternalStore(
    (listener) => test.subscribe(listener),
    () => test.state,
  );
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [ended, setEnded] = useState(false);

  useEffect(() => {
    void test.checkAvailability();
    const onFocus = () => test.focused();
    const leave = () => {
      audio.current?.pause();
      test.left();
    };
    const onVisibility = () => document.visibilityState === 'hidden' && leave();
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', leave);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', leave);
      document.removeEventListener('visibilitychange', onVisibility);
      test.dispose();
    };
  }, [test]);

  const recovery = state.recovery ?? (deviceError !== '' ? 'unavailable' : null);
  const ready = state.phase === 'ready' && state.playback !== null && recovery === null;
  const active = state.phase === 'starting' || state.phase === 'recording' || state.phase === 'stopping';
  const readyCallback = useRef(props.onReadyChange);
  readyCallback.current = props.onReadyChange;
  const activeCallback = useRef(props.onActiveChange);
  activeCallback.current = props.onActiveChange;
  useEffect(() => readyCallback.current?.(ready), [ready]);
  useEffect(() => activeCallback.current?.(active), [active]);

  // A new take starts its playback afresh.
  const playbackUrl = state.playback?.url ?? null;
  useEffect(() => {
    setPlaying(false);
    setPosition(0);
    setEnded(false);
  }, [playbackUrl]);

  const togglePlay = async () => {
    const element = audio.current;
    if (element === null) return;
    if (playing) {
      element.pause();
      return;
    }
    if (ended || element.ended) element.currentTime = 0;
    test.clearError();
    try {
      await element.play();
    } catch {
      test.playbackFailed();
    }
  };

  const busy = state.phase === 'starting' || state.phase === 'stopping';
  const heading = (() => {
    if (state.playback !== null) {
      return onboarding && ended && state.heard ? say('声音清楚，就可以继续了', "Sound clear? You're ready to continue.") : say('听听录音是否清楚', 'Does your voice sound clear?');
    }
    if (state.phase === 'recording') return say('请对着麦克风说句话', 'Say something into your mic');
    if (state.phase === 'starting') return say('正在连接麦克风', 'Connecting your mic');
    if (state.phase === 'stopping') return say('正在准备试听', 'Preparing playback');
    return say('录一段，听听看', 'Record a little. Listen back.');
  })();

  const errorLine =
    state.error !== '' ? (
      <p className="micTestError" role="alert">
        {state.error}
        {state.playback === null && !state.refused ? (
          <button type="button" disabled={state.opening} onClick={() => void test.openSettings()}>
            {say('打开系统设置', 'Open System Settings')}
          </button>
        ) : null}
      </p>
    ) : null;

  if (recovery !== null) {
    const [title, hint] = RECOVERY[recovery];
    return (
      <section className="micTest micTestRecovery" aria-label={say('麦克风设置引导', 'Microphone setup')}>
        <h3>{say(title[0], title[1])}</h3>
        <p>{say(hint[0], hint[1])}</p>
        <button type="button" disabled={state.opening} onClick={() => void test.openSettings()}>
          {say('打开系统设置', 'Open System Settings')}
        </button>
        {errorLine}
      </section>
    );
  }

  const duration = state.playback?.duration ?? 0;
  return (
    <section className="micTest" aria-label={say('录音与试听', 'Record and listen')} data-phase={state.phase}>
      <h3>{heading}</h3>
      {state.playback === null ? (
        <>
          <LevelWave level={state.phase === 'recording' ? state.level : 0} />
          {state.phase === 'recording' ? <span className="micTestStatus">{say('正在录音', 'Recording')}</span> : null}
          {busy ? <span className="micTestStatus">{say('请稍候', 'Please wait')}</span> : null}
          {state.phase === 'recording' ? <meter min={0} max={1} value={state.level} aria-label={say('麦克风输入音量', 'Microphone input level')} /> : null}
          <button
            type="button"
            className="micTestRecord"
            disabled={busy || state.checking || disabled}
            aria-label={state.phase === 'recording' ? say('结束录音', 'Stop recording') : busy ? say('请稍候', 'Please wait') : say('开始录音', 'Record')}
            style={{ ['--ring' as string]: String(state.elapsed / MAX_SECONDS) }}
            onClick={() => void test.record(disabled)}
          >
            {state.phase === 'recording' ? <span className="micTestStop" /> : busy ? <span className="settingsSpinner" /> : <span className="micTestDot" />}
          </button>
          {state.phase === 'recording' || state.phase === 'stopping' ? <span className="micTestTime">{`${clock(state.elapsed)} / 0:10`}</span> : null}
        </>
      ) : (
        <>
          <audio
            ref={audio}
            src={state.playback.url}
            preload="metadata"
            onLoadedMetadata={(event) => test.setDuration(event.currentTarget.duration)}
            onTimeUpdate={(event) => setPosition(event.currentTarget.currentTime)}
            onPlay={() => setPlaying(true)}
            onPause={() => setPlaying(false)}
            onEnded={() => {
              setPlaying(false);
              setEnded(true);
            }}
            onError={() => test.playbackFailed()}
          />
          <button type="button" className="micTestPlay" aria-label={playing ? say('暂停试听', 'Pause playback') : say('播放录音', 'Play recording')} onClick={() => void togglePlay()}>
            {playing ? '❚❚' : '▶'}
          </button>
          <input
            type="range"
            min={0}
            max={Math.max(0.01, duration)}
            step={0.01}
            value={position}
            aria-label={say('试听进度', 'Playback position')}
            aria-valuetext={`${clock(position)} / ${clock(Math.ceil(duration))}`}
            onChange={(event) => {
              const next = Number(event.target.value);
              if (audio.current !== null) audio.current.currentTime = next;
              setPosition(next);
            }}
          />
          <span className="micTestTime">{`${clock(position)} / ${clock(Math.ceil(duration))}`}</span>
          <button type="button" className="micTestAgain" disabled={disabled} onClick={() => void test.record(disabled)}>
            {say('开始录音', 'Record')}
          </button>
          <p className="settingsHint">
            {onboarding && !state.heard
              ? say('没有听到声音，请检查或切换麦克风。', 'No sound detected. Check your mic or choose another one.')
              : say('声音不清晰？请检查或切换麦克风。', 'Sound unclear? Check your mic or try another one.')}
          </p>
        </>
      )}
      {errorLine}
    </section>
  );
}
