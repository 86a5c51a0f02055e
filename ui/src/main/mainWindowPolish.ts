// What the main window runs of the polish settings: its own instance while the account
// session is verified (kept current, never shown), and the relay of configuration notices its
// realtime stream hears.

import { useEffect, useRef } from 'react';
import type { VelmoraFacade } from '../facade/facade.ts';
import { managerOf } from '../recorder/useRecording.ts';
import { useAccountPolish } from './accountPolish.ts';
import { noticeScope } from '../hotwords/notices.ts';
import { relayConfigNotices } from '../recorder/useRecorderHotWords.ts';

export function useMainWindowPolish(api: VelmoraFacade, login: unknown, settings: unknown, verified: boolean): void {
  useAccountPolish(api, login, settings, verified);
  const scope = useRef('');
  scope.current = noticeScope(login, settings);
  useEffect(() => relayConfigNotices(managerOf(), () => scope.current), []);
}
