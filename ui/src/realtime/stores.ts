// The two small stores in local storage that outlive a connection and a restart: the
// utterances the service has not fully answered, and the terminal events already applied.

import type { RealtimeEnv, StorageLike } from './env.ts';

export const UNRESOLVED_KEY = 'velmora.realtime.v2.unresolved';
export const TERMINAL_EVENTS_KEY = 'velmora.realtime.v2.terminal-events';
const LEGACY_KEYS: Record<string, string> = {
  [UNRESOLVED_KEY]: 'nimbra.realtime.v2.unresolved',
  [TERMINAL_EVENTS_KEY]: 'nimbra.realtime.v2.terminal-events',
};
const MAX_UNRESOLVED = 100;
const MAX_TERMINAL_EVENTS = 300;

// A missing key whose legacy name holds a value takes that value first. Anything but a JSON
// array, and any storage error, reads as empty.
function readArray(storage: StorageLike | null, key: string): unknown[] {
  if (storage === null) return [];
  try {
    let text = storage.getItem(key);
    if (text === null) {
      const legacy = storage.getItem(LEGACY_KEYS[key] as string);
      if (legacy !== null) {
        try {
          storage.setItem(key, legacy);
        } catch {
          // the legacy value is still used for this session
        }
        text = legacy;
      }
    }
    if (text === null) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function writeArray(storage: StorageLike | null, key: string, value: unknown[]): void {
  try {
    storage?.setItem(key, JSON.stringify(value));
  } catch {
    // a full or refused storage never fails the operation
  }
}

export interface UnresolvedRecord {
  utteranceId: string;
  ended: boolean;
  textResolved: boolean;
  audioResolved: boolean;
  createdAt: string;
}

function isUnresolvedRecord(value: unknown): value is UnresolvedRecord {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.utteranceId === 'string' &&
    typeof record.createdAt === 'string' &&
    typeof record.ended === 'boolean' &&
    typeof record.textResolved === 'boolean' &&
    typeof record.audioResolved === 'boolean'
  );
}

export class UnresolvedUtterances {
  #records: UnresolvedRecord[] = [];
  readonly #env: RealtimeEnv;
  readonly #persist: boolean;

  // A window that only reads (persist false) keeps its records in memory, so it never
  // overwrites what the recording window stored.
  constructor(env: RealtimeEnv, persist = true) {
    this.#env = env;
    this.#persist = persist;
  }

  load(): void {
    const entries = this.#persist ? readArray(this.#env.storage(), UNRESOLVED_KEY) : [];
    this.#records = entries.filter(isUnresolvedRecord).map((record) => ({
      utteranceId: record.utteranceId,
      ended: record.ended,
      textResolved: record.textResolved,
      audioResolved: record.audioResolved,
      createdAt: record.createdAt,
    }));
  }

  #save(): void {
    this.#records = this.#records.filter((record) => !(record.textResolved && record.audioResolved));
    if (this.#persist) writeArray(this.#env.storage(), UNRESOLVED_KEY, this.#records.slice(-MAX_UNRESOLVED));
  }

  add(utteranceId: string): void {
    this.#records = this.#records.filter((record) => record.utteranceId !== utteranceId);
    this.#records.push({
      utteranceId,
      ended: false,
      textResolved: false,
      audioResolved: false,
      createdAt: new Date(this.#env.wallClock()).toISOString(),
    });
    this.#save();
  }

  #mark(utteranceId: string, field: 'ended' | 'textResolved' | 'audioResolved'): void {
    const record = this.#records.find((entry) => entry.utteranceId === utteranceId);
    if (record === undefined) return;
    record[field] = true;
    this.#save();
  }

  markEnded(utteranceId: string): void {
    this.#mark(utteranceId, 'ended');
  }

  markTextResolved(utteranceId: string): void {
    this.#mark(utteranceId, 'textResolved');
  }

  markAudioResolved(utteranceId: string): void {
    this.#mark(utteranceId, 'audioResolved');
  }

  remove(utteranceId: string): void {
    const before = this.#records.length;
    this.#records = this.#records.filter((record) => record.utteranceId !== utteranceId);
    if (this.#records.length !== before) this.#save();
  }

  clear(): void {
    this.#records = [];
    this.#save();
  }

  // The ids "connection.sync" carries: the 100 newest by creation time, oldest first.
  list(): string[] {
    return [...this.#records]
      .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0))
      .slice(-MAX_UNRESOLVED)
      .map((record) => record.utteranceId);
  }

  hasEndedAwaitingText(): boolean {
    return this.#records.some((record) => record.ended && !record.textResolved);
  }

  get size(): number {
    return this.#records.length;
  }

  records(): readonly UnresolvedRecord[] {
    return this.#records;
  }
}

export class AppliedTerminalEvents {
  #ids: string[] = [];
  #set = new Set<string>();
  readonly #env: RealtimeEnv;
  readonly #persist: boolean;

  constructor(env: RealtimeEnv, persist = true) {
    this.#env = env;
    this.#persist = persist;
  }

  load(): void {
    const entries = this.#persist ? readArray(this.#env.storage(), TERMINAL_EVENTS_KEY) : [];
    this.#ids = entries.filter((id): id is string => typeof id === 'string' && id !== '').slice(-MAX_TERMINAL_EVENTS);
    this.#set = new Set(this.#ids);
  }

  contains(eventId: string): boolean {
    return this.#set.has(eventId);
  }

  add(eventId: string): void {
    if (eventId === '') return;
    this.#ids.push(eventId);
    if (this.#ids.length > MAX_TERMINAL_EVENTS) this.#ids = this.#ids.slice(-MAX_TERMINAL_EVENTS);
    this.#set = new Set(this.#ids);
    if (this.#persist) writeArray(this.#env.storage(), TERMINAL_EVENTS_KEY, this.#ids);
  }
}
