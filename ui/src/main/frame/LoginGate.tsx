// The whole main window while nobody is signed in: it opens the login window by itself once per
// visible period and offers a retry when the sign-in page does not finish within 12 s.
import { useCallback, useEffect, useRef, useState } from 'react';
import { traceWarn } from '../../diagnostics/trace.ts';
import { trackAction } from '../../reporting/telemetry.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { isShellPresent } from '../../bridge.ts';
import { currentWindow } from '../../shell/window.ts';
import { PRODUCT_NAME } from '../../shell/product.ts';
import appIcon from '../../assets/orvane-velmora-icon.png';

export const LOGIN_GATE_TIMEOUT_MS = 12_000;

function previewLoginUrl(): string {
  const base = ((import.meta.env.VITE_TARN_URL as string | undefined) ?? '').replace(/\/+$/, '');
  return `${base}/login`;
}

export function LoginGate({ api }: { api: VelmoraFacade }) {
  const [opening, setOpening] = useState(false);
  const [failed, setFailed] = useState(false);
  const openingRef = useRef(false);
  const autoOpened = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const setOpeningBoth = (value: boolean) => {
    openingRef.current = value;
    setOpening(value);
  };
  const startTimer = useCallback(() => {
    stopTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      setOpeningBoth(false);
      setFailed(true);
    }, LOGIN_GATE_TIMEOUT_MS);
  }, []);

  const open = useCallback(async () => {
    if (openingRef.current) return;
    setOpeningBoth(true);
    setFailed(false);
    startTimer();
    void trackAction('login_start', { entry: 'login_gate', result: 'requested' });
    try {
      await api.openLoginWindow({ source: 'login-gate' });
      void trackAction('login_start', { entry: 'login_gate', result: 'opened' });
    } catch (error) {
      void trackAction('login_start', { entry: 'login_gate', result: 'failed' });
      traceWarn('login-gate', '[login-gate] failed to open login H5', { errorMessage: String(error) });
      stopTimer();
      setOpeningBoth(false);
      setFailed(true);
    }
  }, [api, startTimer]);

  useEffect(() => {
    if (!isShellPresent()) return undefined;
    const check = () => {
      if (document.visibilityState === 'visible') {
        if (autoOpened.current) return;
        autoOpened.current = true;
        void open();
      } else {
        autoOpened.current = false;
        stopTimer();
        setOpeningBoth(false);
      }
    };
    check();
    document.addEventListener('visibilitychange', check);
    let stopFocus: (() => void) | null = null;
    let alive = true;
    currentWindow.onFocusChanged(() => check()).then(
      (stop) => (alive ? (stopFocus = stop) : stop()),
      () => undefined,
    );
    const stopStatus = api.onLoginViewStatus((phase) => {
      if (phase === 'failed') {
        stopTimer();
        setOpeningBoth(false);
        setFailed(true);
      } else if (phase === 'finished') {
        stopTimer();
        setOpeningBoth(false);
        setFailed(false);
      } else {
        setOpeningBoth(true);
        startTimer();
      }
    });
    return () => {
      alive = false;
      document.removeEventListener('visibilitychange', check);
      stopFocus?.();
      stopStatus();
      stopTimer();
    };
  }, [api, open, startTimer]);

  if (!isShellPresent()) {
    return (
      <section className="loginGate previewGate">
        <iframe className="loginGateFrame" title="Sign in" src={previewLoginUrl()} />
      </section>
    );
  }
  return (
    <section className="loginGate" data-login-gate={failed ? 'failed' : opening ? 'opening' : 'idle'}>
      <h1 className="visuallyHidden">{PRODUCT_NAME}</h1>
      <img className="loginGateLogo" src={appIcon} alt="" width={56} height={56} />
      {failed ? (
        <div className="loginGateFailure" role="alert" aria-label="Login unavailable">
          {/* This state has one wording, the Chinese, in either interface language. */}
          <p>登录未完成，请检查网络后重试。</p>
          <button type="button" disabled={opening} onClick={() => void open()}>
            {opening ? '正在重试…' : '重试'}
          </button>
        </div>
      ) : (
        <div className="loginGateLoading" role="status" aria-label="Loading">
          <span className="spinner" aria-hidden="true" />
        </div>
      )}
    </section>
  );
}
