// Event subscriptions for components: registered for the window's own label, returned as an
// unsubscribe function at once although the registration completes later.

import type { Bridge } from '../bridge.ts';
import type { EventName } from '../events.ts';

export type Unsubscribe = () => void;

// Safe to call more than once, and before the registration has completed: the listener is then
// removed as soon as it is registered. A failed registration goes to `onFailed`, for the callers
// that log it; the others ignore it.
export function subscribeToWindowEvent<T>(
  bridge: Pick<Bridge, 'listen'>,
  event: EventName,
  handler: (payload: T) => void,
  onReady?: () => void,
  onFailed?: (error: unknown) => void,
): Unsubscribe {
  let cancelled = false;
  let unlisten: (() => void) | null = null;
  bridge
    .listen<T>(event, (message) => {
      if (!cancelled) handler(message.payload);
    })
    .then(
      (stop) => {
        if (cancelled) {
          stop();
          return;
        }
        unlisten = stop;
        onReady?.();
      },
      (error: unknown) => {
        if (!cancelled) onFailed?.(error);
      },
    );
  return () => {
    if (cancelled) return;
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}
