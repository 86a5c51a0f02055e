// The window's realtime connection manager, created once per page script in the two windows
// that hold one, with its shutdown behind the exit handshake and, in the recorder window, the
// history-retry responder.

import type { Bridge } from '../bridge.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { subscribeToWindowEvent } from '../facade/subscriptions.ts';
import { setRealtimeShutdown } from '../shell/exit.ts';
import { browserEnv } from '../realtime/env.ts';
import { installHistoryRetryResponder, SYNC_EVENT } from '../realtime/historyRetry.ts';
import { RealtimeConnectionManager } from '../realtime/manager.ts';

let current: RealtimeConnectionManager | null = null;

export function windowRealtimeManager(): RealtimeConnectionManager | null {
  return current;
}

export function installRealtimeForWindow(label: string, facade: VelmoraFacade, bridge: Bridge): RealtimeConnectionManager {
  if (current !== null) return current;
  // Both windows write the same local storage keys; only the recorder window, which records,
  // keeps the unresolved utterances there, so the main window's resets cannot clobber them.
  const manager = new RealtimeConnectionManager({ env: browserEnv, persistStores: label === 'recorder' });
  current = manager;
  setRealtimeShutdown((budgetMs) => manager.shutdown(budgetMs));
  if (label === 'recorder') {
    installHistoryRetryResponder({
      manager,
      getLoginState: () => facade.getLoginState(),
      getHistoryItem: (id, expectedLogin) => facade.getHistoryItem(id, expectedLogin),
      ticketProvider: () => facade.getRealtimeTicket({ errorMode: 'silent' }),
      onSync: (handler) => subscribeToWindowEvent(bridge, SYNC_EVENT, handler),
      emitTo: (target, event, payload) => bridge.emitTo(target, event, payload),
    });
  }
  return manager;
}

// Tests start each case without a manager.
export function resetRealtimeWindowForTests(): void {
  current = null;
  setRealtimeShutdown(null);
}
