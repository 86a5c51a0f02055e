// Fakes for the suggestion machine and the polish synchronisation: a clock with timers that
// only move when a test moves them, a storage that can refuse writes, and a dictionary.

import type { HotWordAdapter, KeyValueStorage, Timers } from './machine.ts';
import type { Bridge } from '../bridge.ts';

// Lets every promise chain started by a fired timer run to its end (the fakes answer at once).
export const drain = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class FakeClock implements Timers {
  now = 1_000_000;
  #next = 1;
  #pending = new Map<number, { at: number; callback: () => void }>();

  set = (callback: () => void, delayMs: number): unknown => {
    const id = this.#next++;
    this.#pending.set(id, { at: this.now + Math.max(0, delayMs), callback });
    return id;
  };

  clear = (handle: unknown): void => {
    this.#pending.delete(handle as number);
  };

  nextDue(): number | null {
    let best: number | null = null;
    for (const { at } of this.#pending.values()) best = best === null ? at : Math.min(best, at);
    return best;
  }

  // Fires every timer due up to now + ms, in time order, letting each one's work finish.
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    await drain();
    for (;;) {
      let id: number | null = null;
      let due: { at: number; callback: () => void } | null = null;
      for (const [key, timer] of this.#pending) {
        if (timer.at <= end && (due === null || timer.at < due.at)) {
          id = key;
          due = timer;
        }
      }
      if (due === null || id === null) break;
      this.#pending.delete(id);
      this.now = Math.max(this.now, due.at);
      due.callback();
      for (let i = 0; i < 3; i++) await drain();
    }
    this.now = end;
  }
}

export class MemoryStorage implements KeyValueStorage {
  values = new Map<string, string>();
  refuseWrites = false;
  writes = 0;
  getItem(key: string): string | null {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.refuseWrites) throw new Error('QuotaExceededError');
    this.writes += 1;
    this.values.set(key, value);
  }
}

export interface Entry {
  hotWordId: string;
  word: string;
  addSource?: string;
}

type Failure = { code: string; retryable: boolean; status?: number; message?: string };

// A dictionary behind the four commands; each command can be given failures to answer with
// first, one per call, before it answers normally again.
export class FakeDictionary implements HotWordAdapter {
  entries: Entry[] = [];
  calls: Array<{ command: string; args: unknown[]; at: number }> = [];
  failures: Record<string, Failure[]> = {};
  // Stands in for a service whose every page is full of near matches.
  fullPages = false;
  #next = 1;
  constructor(private readonly clock: { now: number }) {}

  #call(command: string, args: unknown[]): void {
    this.calls.push({ command, args, at: this.clock.now });
    const failure = this.failures[command]?.shift();
    if (failure !== undefined) throw { message: 'failed', status: 0, ...failure };
  }

  callsOf(command: string) {
    return this.calls.filter((call) => call.command === command);
  }

  async listHotWords(page: number, limit: number, keyword: string): Promise<unknown> {
    this.#call('list_hot_words', [page, limit, keyword]);
    if (this.fullPages) return Array.from({ length: limit }, (_, i) => ({ hotWordId: `n-${page}-${i}`, word: `${keyword}-${i}` }));
    const needle = keyword.toLowerCase();
    const matching = this.entries.filter((entry) => entry.word.toLowerCase().includes(needle));
    return matching.slice(page * limit, page * limit + limit);
  }

  async createHotWord(word: string): Promise<unknown> {
    this.#call('create_hot_words', [word]);
    const entry = { hotWordId: `hw-${this.#next++}`, word, addSource: 'AUTO' };
    this.entries.push(entry);
    return [entry];
  }

  async deleteHotWord(hotWordId: string): Promise<unknown> {
    this.#call('delete_hot_word', [hotWordId]);
    const before = this.entries.length;
    this.entries = this.entries.filter((entry) => entry.hotWordId !== hotWordId);
    if (this.entries.length === before) throw { code: 'HOT_WORD_NOT_FOUND', status: 404, retryable: false, message: 'gone' };
    return true;
  }

  async submitSuggestionAction(correctionId: string, action: string, words: string[]): Promise<unknown> {
    this.#call('submit_suggestion_action', [correctionId, action, words]);
    return true;
  }
}

// A bridge whose shell refuses every registration.
export function refusingBridge(): Bridge {
  return {
    invoke: () => Promise.reject(new Error('no shell')),
    listen: () => Promise.reject(new Error('listen refused')),
    emit: async () => undefined,
    emitTo: async () => undefined,
    windowLabel: () => 'hot-word-toast',
    isShellPresent: () => true,
  };
}
