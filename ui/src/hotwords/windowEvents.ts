// Window-to-window events for the hot-word and polish pieces, over the page's bridge: events
// addressed to this window's label, and sends to another window by its label.

import { emitTo, listen } from '../bridge.ts';
import type { PageEventName } from '../events.ts';
import { subscribeToWindowEvent } from '../facade/subscriptions.ts';

export interface WindowEvents {
  listen<T>(event: PageEventName, handler: (payload: T) => void, onReady?: () => void): () => void;
  emitTo(label: string, event: PageEventName, payload?: unknown): Promise<void>;
}

export const pageWindowEvents: WindowEvents = {
  listen: (event, handler, onReady) =>
    subscribeToWindowEvent({ listen }, event, handler, onReady),
  emitTo: (label, event, payload) => emitTo(label, event, payload),
};
