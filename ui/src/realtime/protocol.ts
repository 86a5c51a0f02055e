// The realtime wire format: the server's event envelope, the client's control messages, the
// close codes, and the small filter that accepts a notice once per event id.

export interface ServerEvent {
  v: 1;
  type: string;
  eventId: string;
  timestamp: string;
  payload: Record<string, unknown>;
  connectionId?: string;
  utteranceId?: string;
  sessionId?: string;
  requestId?: string;
}

const isText = (value: unknown): value is string => typeof value === 'string';

// Anything that is not exactly one well-formed version 1 envelope reads as nothing.
export function parseServerEvent(text: unknown): ServerEvent | null {
  if (typeof text !== 'string') return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return null;
  const raw = data as Record<string, unknown>;
  if (raw.v !== 1 || !isText(raw.type) || !isText(raw.eventId) || !isText(raw.timestamp)) return null;
  const payload = raw.payload;
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const event: ServerEvent = {
    v: 1,
    type: raw.type,
    eventId: raw.eventId,
    timestamp: raw.timestamp,
    payload: payload as Record<string, unknown>,
  };
  for (const name of ['connectionId', 'utteranceId', 'sessionId', 'requestId'] as const) {
    const value = raw[name];
    if (value === undefined) continue;
    if (!isText(value)) return null;
    event[name] = value;
  }
  return event;
}

export const KNOWN_SERVER_EVENTS = new Set([
  'connection.ready',
  'connection.replaced',
  'connection.idle_timeout',
  'connection.draining',
  'connection.synced',
  'utterance.preparing',
  'utterance.configured',
  'utterance.ready',
  'utterance.resumed',
  'utterance.finalizing',
  'utterance.state',
  'transcript.partial',
  'transcript.final',
  'generation.started',
  'generation.completed',
  'generation.failed',
  'audio.stored',
  'audio.accepted',
  'audio.failed',
  'utterance.completed',
  'utterance.cancelled',
  'utterance.interrupted',
  'utterance.failed',
  'hot-word.suggestions',
  'config.update',
  'error',
]);

export const TERMINAL_EVENTS = new Set(['transcript.final', 'generation.completed', 'audio.stored', 'utterance.completed']);

export interface ClientMessage {
  v: 1;
  type: string;
  requestId: string;
  utteranceId?: string;
  payload: Record<string, unknown>;
}

export function clientMessage(
  type: string,
  requestId: string,
  payload: Record<string, unknown>,
  utteranceId?: string,
): ClientMessage {
  const message: ClientMessage = { v: 1, type, requestId, payload };
  if (utteranceId !== undefined) message.utteranceId = utteranceId;
  return message;
}

const CLOSE_NAMES: Record<number, string> = {
  4001: 'IDLE_TIMEOUT',
  4002: 'REPLACED_BY_NEW_CONNECTION',
  4003: 'CONNECTION_LEASE_LOST',
};

export function isRecoverableClose(code: number): boolean {
  return !(code in CLOSE_NAMES) && code !== 1008;
}

export function closeErrorCode(code: number | undefined): string {
  if (code !== undefined && code in CLOSE_NAMES) return CLOSE_NAMES[code] as string;
  return code === undefined || code === 0 ? 'WS_CLOSED_ABNORMAL' : `WS_CLOSED_${code}`;
}

export const isLeaseLost = (code: number) => code === 4002 || code === 4003;

const FILTER_CAPACITY = 512;

// Accepts each (scope, event id) once; a new scope starts afresh.
export class EventIdFilter {
  #scope = '';
  #seen = new Set<string>();

  accept(scope: string, eventId: string): boolean {
    if (scope === '' || eventId === '') return false;
    if (scope !== this.#scope) {
      this.#scope = scope;
      this.#seen.clear();
    }
    if (this.#seen.has(eventId)) return false;
    this.#seen.add(eventId);
    if (this.#seen.size > FILTER_CAPACITY) {
      const oldest = this.#seen.values().next().value as string;
      this.#seen.delete(oldest);
    }
    return true;
  }

  reset(): void {
    this.#scope = '';
    this.#seen.clear();
  }
}
