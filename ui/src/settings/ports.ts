// What the settings window takes from neighbouring features: the account's polish settings (held
// by the polish synchronisation) and the onboarding replay (shown by the main window). Both are
// slots so each feature installs its own; until one is installed the page says so in the log and
// leaves its controls disabled.

import type { VelmoraFacade } from '../facade/facade.ts';
import type { LoginState } from '../main/frame/accountScope.ts';
import { traceWarn } from '../diagnostics/trace.ts';

export interface AccountPolishSettings {
  smartPolishEnabled: boolean;
  removeTrailingPeriod: boolean;
}

export interface AccountPolishView {
  // null until the account's settings were read.
  config: AccountPolishSettings | null;
  busy: boolean;
  error: null | 'read' | 'save';
}

export interface AccountPolishBinding {
  view: AccountPolishView;
  update(patch: Partial<AccountPolishSettings>): void;
  reload(): void;
}

export interface AccountPolishInput {
  api: VelmoraFacade;
  login: LoginState;
  service: { testModeEnabled: boolean; realtimeServerBaseUrl: string; realtimeWebsocketUrl: string };
  // Only the shown general page keeps the configuration in sync.
  active: boolean;
}

// A React hook: called on every render of the general page with the same identity.
export type UseAccountPolish = (input: AccountPolishInput) => AccountPolishBinding;

export interface SettingsPorts {
  useAccountPolish: UseAccountPolish;
  broadcastOnboardingReplay(): void;
}

const UNAVAILABLE: AccountPolishBinding = {
  view: { config: null, busy: false, error: null },
  update: () => traceWarn('settings', 'account-polish-unavailable', {}),
  reload: () => traceWarn('settings', 'account-polish-unavailable', {}),
};

let warned = false;
function unavailablePolish(): AccountPolishBinding {
  if (!warned) {
    warned = true;
    console.warn('[settings] account polish settings not available in this build');
  }
  return UNAVAILABLE;
}

export const ONBOARDING_REPLAY_CHANNEL = 'velmora-onboarding-replay-v1';

// The main window listens on this channel and replays the onboarding.
function postOnboardingReplay(): void {
  if (typeof BroadcastChannel === 'undefined') return;
  const channel = new BroadcastChannel(ONBOARDING_REPLAY_CHANNEL);
  try {
    channel.postMessage({ type: 'replay' });
  } finally {
    channel.close();
  }
}

let installed: SettingsPorts = { useAccountPolish: unavailablePolish, broadcastOnboardingReplay: postOnboardingReplay };

export function settingsPorts(): SettingsPorts {
  return installed;
}

// Install before the settings window renders: a hook must not change under a mounted page.
export function installSettingsPorts(ports: Partial<SettingsPorts>): void {
  installed = { ...installed, ...ports };
}
