// The exit handshake of the main and recorder windows: on "app:shutdown-requested" the window
// closes its realtime connection within a budget and then acknowledges, whatever the outcome,
// so the program never waits for a page that failed to clean up.

import { traceWarn } from '../diagnostics/trace.ts';

export const EXIT_SOCKET_BUDGET_MS = 1200;
export type SocketCloseOutcome = 'closed' | 'timeout' | 'close-failed' | 'no-socket';

type RealtimeShutdown = (budgetMs: number) => Promise<unknown>;
let realtimeShutdown: RealtimeShutdown | null = null;

// The realtime connection manager registers how it shuts down; until it does there is nothing
// to close.
export function setRealtimeShutdown(shutdown: RealtimeShutdown | null): void {
  realtimeShutdown = shutdown;
}

// Asks an open socket to close (1000, "app exit") and waits at most the budget for its close.
export function closeSocketForExit(
  socket: WebSocket | null | undefined,
  budgetMs: number = EXIT_SOCKET_BUDGET_MS,
): Promise<SocketCloseOutcome> {
  if (!socket || socket.readyState === WebSocket.CLOSED) {
    return Promise.resolve(socket ? 'closed' : 'no-socket');
  }
  return new Promise((resolve) => {
    let done = false;
    const finish = (outcome: SocketCloseOutcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.removeEventListener('close', onClose);
      resolve(outcome);
    };
    const onClose = () => finish('closed');
    const timer = setTimeout(() => finish('timeout'), budgetMs);
    socket.addEventListener('close', onClose);
    try {
      socket.close(1000, 'app exit');
    } catch {
      finish('close-failed');
    }
  });
}

export interface ExitDependencies {
  label: string;
  onShutdownRequested: (handler: (payload: unknown) => void) => () => void;
  acknowledge: (requestId: string) => Promise<unknown>;
}

export function installExitAcknowledgement(deps: ExitDependencies): () => void {
  return deps.onShutdownRequested((payload) => {
    const requestId = (payload as { requestId?: unknown } | null)?.requestId;
    if (typeof requestId !== 'string') return;
    void (async () => {
      let failed = false;
      try {
        await realtimeShutdown?.(EXIT_SOCKET_BUDGET_MS);
      } catch {
        failed = true;
      }
      try {
        await deps.acknowledge(requestId);
      } catch {
        failed = true;
      }
      if (failed) traceWarn('renderer', 'app-exit-cleanup-failed', { label: deps.label });
    })();
  });
}
