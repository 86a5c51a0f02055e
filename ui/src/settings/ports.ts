// What the settings window takes from neighbouring features: the account's polish settings (held
// by the polish synchronisation) and the onboarding replay (shown by the main window). Both are
// slots, so a test or another host can put its own in; by default they are those features'.

import { useMemo } from 'react';
import type { VelmoraFacade } from '../facade/facade.ts';
import { useAccountPolish } from '../main/accountPolish.ts';
import type { AccountPolishSettings, PolishState } from '../hotwords/polishSync.ts';
import type { LoginState } from '../records/accountScope.ts';
import { postOnboardingReplay } from '../onboarding/replay.ts';

export type { AccountPolishSettings };

// config is null until the account's settings were read.
export type AccountPolishView = PolishState;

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

// The polish synchronisation shows a failed write as the view's "save" error; the patch it
// refuses outright comes back as a rejection it has already logged, which stops here, since the
// page's controls only fire and forget.
function useSyncedAccountPolish({ api, login, service, active }: AccountPolishInput): AccountPolishBinding {
  const sync = useAccountPolish(api, login, service, active);
  return useMemo(
    () => ({
      view: sync.state,
      update: (patch) => void sync.update(patch).catch(() => undefined),
      reload: () => void sync.reload().catch(() => undefined),
    }),
    [sync],
  );
}

function broadcastOnboardingReplay(): void {
  if (!postOnboardingReplay()) console.warn('[onboarding] this page cannot reach the main window to replay the onboarding');
}

let installed: SettingsPorts = { useAccountPolish: useSyncedAccountPolish, broadcastOnboardingReplay };

export function settingsPorts(): SettingsPorts {
  return installed;
}

// Install before the settings window renders: a hook must not change under a mounted page.
export function installSettingsPorts(ports: Partial<SettingsPorts>): void {
  installed = { ...installed, ...ports };
}
