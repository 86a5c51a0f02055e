// Window-to-window events for the hot-word and polish pieces, over the page's bridge: events
// addressed to this window's label, and sends to another window by its label.

import { emitTo, listen } from '../bridge.ts';
import type { PageEventName } from '../events.ts';
import { subscribeToWindowEvent } from '../facade/subscriptions.ts';

export interface WindowEvents {
  // `onFailed` hears a registration the bridge refused: the listener then never runs.
  listen<T>(event: PageEventName, handler: (payload: T) => void, onReady?: () => void, onFailed?: (error: unknown) => void): () => void;
  emitTo(label: string, event: PageEventName, payload?: unknown): Promise<void>;
}

export const pageWindowEvents: WindowEvents = {
  listen: (event, handler, onReady, onFailed) => subscribeToWindowEvent({ listen }, event, handler, onReady, onFailed),
  emitTo: (label, event, payload) => emitTo(label, event, payload),
};
