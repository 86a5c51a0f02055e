// The frame's usage events: the device information and "app_ready" once the start-up reads and
// the login are known, "login_state" whenever the account scope changes, "permission_state"
// whenever a permission's status or their sum changes, and a page and tab view on every page
// change the user sees: none while the onboarding shows (or may yet show, before its decision),
// and one for the page the shell opens on when it ends.
import { useEffect, useRef } from 'react';
import { reportDeviceInfo, trackAction, trackPageView, trackTabView } from '../../reporting/telemetry.ts';
import type { PermissionState } from '../../facade/permissions.ts';
import type { MainPage } from './usePageRouting.ts';

// The three fields of "permission_state"; a permission counts as required unless the state says
// it is not.
export function permissionSummary(state: PermissionState) {
  const entries = state as unknown as Record<string, { status?: string; required?: boolean } | undefined>;
  const status = (kind: string) => entries[kind]?.status ?? 'unknown';
  return {
    microphone_status: status('microphone'),
    accessibility_status: status('accessibility'),
    all_required_granted: ['microphone', 'accessibility'].every((kind) => entries[kind]?.required === false || entries[kind]?.status === 'granted'),
  };
}

export interface FrameUsageInputs {
  mainReady: boolean;
  loginKnown: boolean;
  signedIn: boolean;
  scopeKey: string;
  historyCount: number | null;
  legacyInstallation: () => boolean;
  page: MainPage;
  permissionState: PermissionState | null;
  onboardingDecided: boolean;
  onboardingShown: boolean;
}

export function useFrameUsageEvents(inputs: FrameUsageInputs) {
  const { mainReady, loginKnown, signedIn, scopeKey, historyCount, legacyInstallation, page, permissionState, onboardingDecided, onboardingShown } = inputs;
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
    if (!signedIn || !onboardingDecided || onboardingShown) return;
    void trackPageView(page === 'account' ? 'usage' : page, { entry: 'sidebar' });
    void trackTabView('main_navigation', page, { entry: 'main_window' });
  }, [page, signedIn, onboardingDecided, onboardingShown]);

  // Keyed by the three fields, so a state event that changes none of them sends nothing; the
  // entry is where the user is when one changes.
  const summary = permissionState === null ? null : permissionSummary(permissionState);
  const permissionKey = summary === null ? null : `${summary.microphone_status}|${summary.accessibility_status}|${summary.all_required_granted}`;
  const latest = useRef({ summary, onboardingShown });
  latest.current = { summary, onboardingShown };
  useEffect(() => {
    const held = latest.current;
    if (held.summary === null) return;
    void trackAction('permission_state', { entry: held.onboardingShown ? 'onboarding' : 'app', ...held.summary });
  }, [permissionKey]);
}
