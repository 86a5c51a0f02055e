// The frame's usage events: the device information and "app_ready" once the start-up reads and
// the login are known, "login_state" whenever the account scope changes, and a page and tab view
// on every page change.
import { useEffect, useRef } from 'react';
import { reportDeviceInfo, trackAction, trackPageView, trackTabView } from '../../diagnostics/telemetry.ts';
import type { MainPage } from './usePageRouting.ts';

export interface FrameUsageInputs {
  mainReady: boolean;
  loginKnown: boolean;
  signedIn: boolean;
  scopeKey: string;
  historyCount: number | null;
  legacyInstallation: () => boolean;
  page: MainPage;
}

export function useFrameUsageEvents({ mainReady, loginKnown, signedIn, scopeKey, historyCount, legacyInstallation, page }: FrameUsageInputs) {
  const readyReported = useRef(false);
  useEffect(() => {
    if (!loginKnown || !mainReady || readyReported.current) return;
    readyReported.current = true;
    void reportDeviceInfo();
    void trackAction('app_ready', { entry: 'startup', result: 'success', logged_in: signedIn, has_history: historyCount === 1, legacy_installation: legacyInstallation() });
    // Reported once, with what was known when both reads had settled.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loginKnown, mainReady, signedIn, historyCount]);
  useEffect(() => {
    if (!loginKnown) return;
    void trackAction('login_state', { entry: 'app', result: signedIn ? 'logged_in' : 'logged_out' });
  }, [scopeKey, loginKnown, signedIn]);
  useEffect(() => {
    if (!signedIn) return;
    void trackPageView(page === 'account' ? 'usage' : page, { entry: 'sidebar' });
    void trackTabView('main_navigation', page, { entry: 'main_window' });
  }, [page, signedIn]);
}
