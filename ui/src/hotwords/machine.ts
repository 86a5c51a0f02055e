// The hot-word suggestion machine: every suggested word is looked up in the user's dictionary,
// created when missing, acknowledged to the service with the correction's revision, and offered
// to the toast with an undo. The stored document is the single source of truth; it is written
// whole after every change, so work interrupted by a crash or an account switch resumes from it.

import {
  HOT_WORD_STATE_KEY,
  MAX_COMPLETED_EVENT_IDS,
  emptyAccount,
  readDocument,
  usableKey,
  wordKeyOf,
  writeDocument,
  type AccountState,
  type Correction,
  type HotWordDocument,
  type HotWordEntry,
  type SuggestedWord,
  type WordOperation,
  type WordStatus,
} from './document.ts';

export const RETRY_DELAYS_MS = [1_000, 5_000, 15_000, 60_000, 300_000] as const;
export const LOOKUP_PAGE_SIZE = 100;
export const LOOKUP_MAX_PAGES = 201;
export const MAX_SUGGESTIONS_PER_EVENT = 20;
export const MAX_INCLUDED_WORDS = 20;
export const MAX_ACTION_WORDS = 20;
const MAX_STEPS_PER_RUN = 1_000;

export function retryDelay(attempt: number): number {
  return RETRY_DELAYS_MS[Math.min(Math.max(attempt, 1), RETRY_DELAYS_MS.length) - 1] ?? 300_000;
}

export interface SuggestionEvent {
  eventId: string;
  sessionId: string;
  correctionId: string;
  generationId: string;
  suggestions: Array<{ word: string; confidence: number; reasonCode: string }>;
}

export interface ClassifiedError {
  code: string;
  message: string;
  retryable: boolean;
  status: number;
}

export interface HotWordAdapter {
  listHotWords(page: number, limit: number, keyword: string): Promise<unknown>;
  createHotWord(word: string): Promise<unknown>;
  deleteHotWord(hotWordId: string): Promise<unknown>;
  submitSuggestionAction(correctionId: string, action: 'ACCEPTED' | 'REJECTED', words: string[]): Promise<unknown>;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface Timers {
  set(callback: () => void, delayMs: number): unknown;
  clear(handle: unknown): void;
}

export interface ToastItem {
  id: string;
  correctionId: string;
  hotWordId: string;
  word: string;
}

export interface ToastGroup {
  id: string;
  correctionId: string;
  words: ToastItem[];
}

export interface ToastSnapshot {
  accountKey: string;
  items: ToastItem[];
  groups: ToastGroup[];
  vocabularyRevision: number;
}

export type MachineLog = (level: 'info' | 'warn', phase: string, payload: Record<string, unknown>) => void;

export interface MachineOptions {
  storage: KeyValueStorage;
  adapter: HotWordAdapter;
  classifyError: (error: unknown) => ClassifiedError;
  onChange: (snapshot: ToastSnapshot) => void;
  log?: MachineLog;
  now?: () => number;
  timers?: Timers;
}

export const PREFLIGHT_INCONCLUSIVE: ClassifiedError = {
  code: 'HOT_WORD_PREFLIGHT_INCONCLUSIVE',
  message: 'Exact hot-word preflight exceeded its bounded result set.',
  retryable: false,
  status: 0,
};

const CREATE_INCOMPLETE: ClassifiedError = {
  code: 'HOT_WORD_CREATE_INCOMPLETE',
  message: 'The created hot word was missing from the answer.',
  retryable: true,
  status: 0,
};

// The account key the machine files its work under; empty stops all work.
export function machineAccountKey(login: unknown): string {
  if (typeof login !== 'object' || login === null) return '';
  const state = login as Record<string, unknown>;
  if (state.loggedIn !== true) return '';
  const trimmed = (value: unknown) =>
    typeof value === 'string' ? value.trim() : typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
  const account = trimmed(state.account) || trimmed(state.userId);
  if (account !== '') return `account:${account}`;
  const session = trimmed(state.loggedInAt);
  return session !== '' ? `session:${session}` : '';
}

const RETRY_STATUS: Record<WordOperation, WordStatus> = {
  lookup: 'retry-lookup',
  create: 'retry-create',
  delete: 'retry-delete',
};

function asEntry(value: unknown): HotWordEntry | null {
  if (typeof value !== 'object' || value === null) return null;
  const item = value as Record<string, unknown>;
  if (typeof item.hotWordId !== 'string' || item.hotWordId.trim() === '' || typeof item.word !== 'string') return null;
  const entry: HotWordEntry = { hotWordId: item.hotWordId, word: item.word, source: 'USER', editable: item.editable !== false };
  if (item.addSource === 'AUTO' || item.addSource === 'MANUAL') entry.addSource = item.addSource;
  return entry;
}

function isSettled(word: SuggestedWord): boolean {
  if (word.status === 'ready' || word.status === 'deleted') return true;
  return word.status === 'terminal' && word.terminal?.operation !== 'delete';
}

function isToastable(word: SuggestedWord): boolean {
  return (
    word.toastPending &&
    word.provenance === 'created-by-job' &&
    word.status === 'ready' &&
    word.item !== undefined &&
    word.item.hotWordId.trim() !== ''
  );
}

function sortedCorrections(account: AccountState): Correction[] {
  return Object.values(account.corrections).sort((a, b) => a.updatedAt - b.updatedAt);
}

const EMPTY_SNAPSHOT = (accountKey: string, vocabularyRevision: number): ToastSnapshot => ({
  accountKey,
  items: [],
  groups: [],
  vocabularyRevision,
});

type Step = { progress: boolean; nextAt: number | null };

export class HotWordSuggestionMachine {
  readonly #storage: KeyValueStorage;
  readonly #adapter: HotWordAdapter;
  readonly #classify: (error: unknown) => ClassifiedError;
  readonly #onChange: (snapshot: ToastSnapshot) => void;
  readonly #log: MachineLog;
  readonly #now: () => number;
  readonly #timers: Timers;
  #document: HotWordDocument;
  #accountKey = '';
  #epoch = 0;
  #paused = false;
  #disposed = false;
  #persistHealthy = true;
  #timer: unknown = null;
  #running = false;
  #rerun = false;
  #operationCounter = 0;

  constructor(options: MachineOptions) {
    this.#storage = options.storage;
    this.#adapter = options.adapter;
    this.#classify = options.classifyError;
    this.#onChange = options.onChange;
    this.#log = options.log ?? (() => undefined);
    this.#now = options.now ?? (() => Date.now());
    this.#timers = options.timers ?? {
      set: (callback, delay) => setTimeout(callback, delay),
      clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
    let raw: string | null = null;
    try {
      raw = this.#storage.getItem(HOT_WORD_STATE_KEY);
    } catch {
      raw = null;
    }
    this.#document = readDocument(raw);
  }

  // ---- operations

  setAccount(key: string): void {
    if (this.#disposed) return;
    if (key === this.#accountKey) {
      this.#publish();
      this.#wake();
      return;
    }
    this.#accountKey = key;
    this.#epoch += 1;
    this.#clearTimer();
    if (key !== '' && this.#recoverAccount(key)) this.#persist();
    this.#publish();
    this.#wake();
  }

  enqueue(event: SuggestionEvent): boolean {
    if (this.#disposed || this.#accountKey === '') return false;
    const eventId = typeof event.eventId === 'string' ? event.eventId.trim() : '';
    const correctionId = typeof event.correctionId === 'string' ? event.correctionId.trim() : '';
    if (!usableKey(eventId) || !usableKey(correctionId)) return false;
    const account = this.#account(true);
    if (account.completedEventIds.includes(eventId)) return false;
    const existing = account.corrections[correctionId];
    if (existing !== undefined && Object.hasOwn(existing.events, eventId)) return false;
    const now = this.#now();
    const correction: Correction = existing ?? {
      correctionId,
      desiredRevision: 0,
      ackedRevision: 0,
      toastReady: false,
      events: {},
      words: {},
      updatedAt: now,
    };
    account.corrections[correctionId] = correction;
    this.#raiseRevision(correction, now);
    correction.events[eventId] = { eventId, revision: correction.desiredRevision };

    const seen = new Set<string>();
    for (const suggestion of (Array.isArray(event.suggestions) ? event.suggestions : []).slice(0, MAX_SUGGESTIONS_PER_EVENT)) {
      const word = typeof suggestion?.word === 'string' ? suggestion.word.trim() : '';
      const key = wordKeyOf(word);
      if (!usableKey(key) || seen.has(key)) continue;
      seen.add(key);
      const known = correction.words[key];
      if (known !== undefined) {
        known.word = word;
        continue;
      }
      const included = Object.values(correction.words).filter((w) => w.desiredIncluded && w.status !== 'terminal').length;
      if (included >= MAX_INCLUDED_WORDS) continue;
      correction.words[key] = { key, word, desiredIncluded: true, status: 'pending-lookup', toastPending: false };
    }
    this.#persist();
    this.#publish();
    this.#info('event-enqueued', {
      eventId,
      correctionId,
      generationId: event.generationId,
      sessionId: event.sessionId,
      suggestionCount: Array.isArray(event.suggestions) ? event.suggestions.length : 0,
      revision: correction.desiredRevision,
    });
    this.#wake();
    return true;
  }

  undo(itemId: string): boolean {
    const found = this.#findToastItem(itemId);
    if (found === null) return false;
    const { correction, word } = found;
    word.toastPending = false;
    word.desiredIncluded = false;
    word.status = 'pending-delete';
    delete word.retry;
    delete word.terminal;
    this.#raiseRevision(correction, this.#now());
    this.#persist();
    this.#publish();
    this.#info('undo-enqueued', { correctionId: correction.correctionId, revision: correction.desiredRevision });
    this.#wake();
    return true;
  }

  dismissToastGroup(correctionId: string): boolean {
    const account = this.#account(false);
    const correction = account !== null && usableKey(correctionId) ? account.corrections[correctionId] : undefined;
    if (correction === undefined) return false;
    let changed = false;
    for (const word of Object.values(correction.words)) {
      if (word.toastPending) {
        word.toastPending = false;
        changed = true;
      }
    }
    if (!changed) return false;
    this.#prune(correction);
    this.#persist();
    this.#publish();
    return true;
  }

  setPresentationPaused(paused: boolean): void {
    if (this.#paused === paused || this.#disposed) return;
    this.#paused = paused;
    this.#publish();
    if (!paused) this.#wake();
  }

  snapshot(): ToastSnapshot {
    const account = this.#account(false);
    const revision = account?.vocabularyRevision ?? 0;
    if (this.#paused || this.#accountKey === '' || account === null) return EMPTY_SNAPSHOT(this.#accountKey, revision);
    const items: ToastItem[] = [];
    const groups: ToastGroup[] = [];
    for (const correction of sortedCorrections(account)) {
      if (!correction.toastReady) continue;
      const words = Object.values(correction.words)
        .filter(isToastable)
        .map((word) => ({
          id: `${correction.correctionId}:${word.item!.hotWordId}`,
          correctionId: correction.correctionId,
          hotWordId: word.item!.hotWordId,
          word: word.item!.word,
        }));
      if (words.length === 0) continue;
      items.push(...words);
      groups.push({ id: correction.correctionId, correctionId: correction.correctionId, words });
    }
    return { accountKey: this.#accountKey, items, groups, vocabularyRevision: revision };
  }

  dispose(): void {
    this.#disposed = true;
    this.#epoch += 1;
    this.#clearTimer();
  }

  // ---- the loop

  // Processing runs from a timer, never inside the caller's turn, so enqueue and undo answer
  // at once and a burst of changes makes one run.
  #wake(delayMs = 0): void {
    if (this.#disposed || !this.#persistHealthy || this.#accountKey === '') return;
    this.#clearTimer();
    this.#timer = this.#timers.set(() => {
      this.#timer = null;
      void this.flushDue();
    }, Math.max(0, delayMs));
  }

  #clearTimer(): void {
    if (this.#timer !== null) this.#timers.clear(this.#timer);
    this.#timer = null;
  }

  async flushDue(): Promise<void> {
    if (this.#running) {
      this.#rerun = true;
      return;
    }
    this.#running = true;
    try {
      do {
        this.#rerun = false;
        await this.#runLoop();
      } while (this.#rerun && !this.#disposed);
    } finally {
      this.#running = false;
    }
  }

  async #runLoop(): Promise<void> {
    for (let steps = 0; steps < MAX_STEPS_PER_RUN; steps++) {
      if (this.#disposed || !this.#persistHealthy || this.#accountKey === '') return;
      const account = this.#account(false);
      if (account === null) return;
      let earliest: number | null = null;
      let progressed = false;
      for (const correction of sortedCorrections(account)) {
        const step = await this.#step(correction);
        if (step.nextAt !== null) earliest = earliest === null ? step.nextAt : Math.min(earliest, step.nextAt);
        if (step.progress) {
          progressed = true;
          break;
        }
      }
      if (!progressed) {
        if (earliest !== null && !this.#rerun) this.#wake(earliest - this.#now());
        return;
      }
    }
    this.#wake();
  }

  async #step(correction: Correction): Promise<Step> {
    if (this.#paused) return { progress: false, nextAt: null };
    const now = this.#now();
    let nextAt: number | null = null;
    const note = (at: number) => {
      nextAt = nextAt === null ? at : Math.min(nextAt, at);
    };
    for (const word of Object.values(correction.words)) {
      const retrying = word.status.startsWith('retry-');
      if (retrying && word.retry !== undefined && word.retry.nextAttemptAt > now) {
        note(word.retry.nextAttemptAt);
        continue;
      }
      if (word.status === 'pending-lookup' || word.status === 'retry-lookup') {
        await this.#lookupWord(correction, word);
        return { progress: true, nextAt };
      }
      if (word.status === 'pending-create' || word.status === 'retry-create') {
        await this.#createWord(correction, word);
        return { progress: true, nextAt };
      }
      if (word.status === 'pending-delete' || word.status === 'retry-delete') {
        await this.#deleteWord(correction, word);
        return { progress: true, nextAt };
      }
    }
    const words = Object.values(correction.words);
    if (!words.every(isSettled)) return { progress: false, nextAt };
    if (!correction.toastReady) {
      correction.toastReady = true;
      this.#persist();
      this.#publish();
      this.#info('toast-ready', {
        correctionId: correction.correctionId,
        toastPendingCount: words.filter((word) => word.toastPending).length,
      });
    }
    if (correction.actionTerminal?.revision === correction.desiredRevision) return { progress: false, nextAt };
    if (correction.ackedRevision < correction.desiredRevision) {
      const retry = correction.actionRetry;
      if (retry !== undefined && retry.revision === correction.desiredRevision && retry.nextAttemptAt > now) {
        note(retry.nextAttemptAt);
        return { progress: false, nextAt };
      }
      await this.#submitAction(correction);
      return { progress: true, nextAt };
    }
    const account = this.#account(false);
    const before = account !== null && Object.hasOwn(account.corrections, correction.correctionId);
    this.#prune(correction);
    const removed = before && account !== null && !Object.hasOwn(account.corrections, correction.correctionId);
    if (removed) {
      this.#persist();
      this.#publish();
    }
    return { progress: removed, nextAt };
  }

  // An operation's result counts only for the account and epoch it started under.
  #guard(): () => boolean {
    const epoch = this.#epoch;
    const key = this.#accountKey;
    return () => !this.#disposed && this.#epoch === epoch && this.#accountKey === key;
  }

  async #lookupWord(correction: Correction, word: SuggestedWord): Promise<void> {
    const current = this.#guard();
    const operationId = `lookup-${++this.#operationCounter}`;
    const started = this.#now();
    this.#info('lookup-start', { operationId, correctionId: correction.correctionId });
    let match: HotWordEntry | null = null;
    try {
      match = await this.#findExactWord(word);
    } catch (error) {
      if (current()) this.#operationFailed(correction, word, 'lookup', operationId, error);
      return;
    }
    if (!current()) return;
    if (match !== null) {
      word.status = 'ready';
      word.provenance = 'pre-existing';
      word.item = match;
      word.toastPending = false;
    } else {
      word.status = 'pending-create';
    }
    delete word.retry;
    correction.updatedAt = this.#now();
    this.#persist();
    this.#info('lookup-complete', {
      operationId,
      correctionId: correction.correctionId,
      result: match !== null ? 'existing' : 'missing',
      elapsedMs: Math.max(0, this.#now() - started),
    });
  }

  async #findExactWord(word: SuggestedWord): Promise<HotWordEntry | null> {
    for (let page = 0; page < LOOKUP_MAX_PAGES; page++) {
      const answer = await this.#adapter.listHotWords(page, LOOKUP_PAGE_SIZE, word.word);
      const list = Array.isArray(answer) ? answer : [];
      for (const raw of list) {
        const entry = asEntry(raw);
        if (entry !== null && wordKeyOf(entry.word) === word.key) return entry;
      }
      if (list.length < LOOKUP_PAGE_SIZE) return null;
    }
    throw PREFLIGHT_INCONCLUSIVE;
  }

  async #createWord(correction: Correction, word: SuggestedWord): Promise<void> {
    const current = this.#guard();
    const operationId = `create-${++this.#operationCounter}`;
    this.#info('create-start', { operationId, correctionId: correction.correctionId });
    let entry: HotWordEntry | null;
    try {
      const answer = await this.#adapter.createHotWord(word.word);
      const list = Array.isArray(answer) ? answer : [];
      entry = list.length === 1 ? asEntry(list[0]) : null;
      if (entry === null || wordKeyOf(entry.word) !== word.key) throw CREATE_INCOMPLETE;
    } catch (error) {
      if (current()) this.#operationFailed(correction, word, 'create', operationId, error);
      return;
    }
    if (!current()) return;
    word.status = 'ready';
    word.provenance = 'created-by-job';
    word.item = entry;
    word.toastPending = true;
    this.#vocabularyChanged(correction, word);
    this.#info('word-created', { operationId, correctionId: correction.correctionId, hotWordId: entry.hotWordId });
  }

  async #deleteWord(correction: Correction, word: SuggestedWord): Promise<void> {
    if (word.item === undefined || word.item.hotWordId.trim() === '' || word.provenance !== 'created-by-job') {
      word.status = 'terminal';
      word.terminal = { operation: 'delete', code: 'HOT_WORD_UNDO_NOT_PROVEN_NEW' };
      delete word.retry;
      correction.updatedAt = this.#now();
      this.#persist();
      this.#warn('word-terminal', { correctionId: correction.correctionId, operation: 'delete', code: word.terminal.code });
      return;
    }
    const current = this.#guard();
    try {
      await this.#adapter.deleteHotWord(word.item.hotWordId);
    } catch (error) {
      if (!current()) return;
      const failure = this.#normalise(error);
      if (failure.status !== 404 && failure.code !== 'HOT_WORD_NOT_FOUND') {
        this.#failWordOperation(correction, word, 'delete', error);
        return;
      }
    }
    if (!current()) return;
    this.#finishDelete(correction, word);
  }

  #finishDelete(correction: Correction, word: SuggestedWord): void {
    word.status = 'deleted';
    this.#vocabularyChanged(correction, word);
    this.#info('word-deleted', { correctionId: correction.correctionId });
  }

  // A word's operation went through: nothing of it is left to retry, and the account's
  // vocabulary changed.
  #vocabularyChanged(correction: Correction, word: SuggestedWord): void {
    delete word.retry;
    delete word.terminal;
    correction.updatedAt = this.#now();
    this.#account(true).vocabularyRevision += 1;
    this.#persist();
    this.#publish();
  }

  #normalise(error: unknown): ClassifiedError {
    if (typeof error === 'object' && error !== null) {
      const value = error as Record<string, unknown>;
      if (typeof value.code === 'string' && value.code.trim() !== '' && typeof value.retryable === 'boolean') {
        return {
          code: value.code,
          message: typeof value.message === 'string' ? value.message : '',
          retryable: value.retryable,
          status: typeof value.status === 'number' ? value.status : 0,
        };
      }
    }
    return this.#classify(error);
  }

  #operationFailed(correction: Correction, word: SuggestedWord, operation: WordOperation, operationId: string, error: unknown): void {
    this.#warn(`${operation}-failed`, { operationId, correctionId: correction.correctionId, code: this.#normalise(error).code });
    this.#failWordOperation(correction, word, operation, error);
  }

  #failWordOperation(correction: Correction, word: SuggestedWord, operation: WordOperation, error: unknown): void {
    const failure = this.#normalise(error);
    if (!failure.retryable) {
      word.status = 'terminal';
      word.terminal = { operation, code: failure.code };
      delete word.retry;
      this.#warn('word-terminal', { correctionId: correction.correctionId, operation, code: failure.code });
    } else {
      const attempts = (word.status === RETRY_STATUS[operation] ? (word.retry?.attempts ?? 0) : 0) + 1;
      word.status = RETRY_STATUS[operation];
      word.retry = { attempts, nextAttemptAt: this.#now() + retryDelay(attempts), code: failure.code };
      this.#info('word-retry-scheduled', { correctionId: correction.correctionId, operation, attempts, code: failure.code });
    }
    correction.updatedAt = this.#now();
    this.#persist();
  }

  async #submitAction(correction: Correction): Promise<void> {
    const current = this.#guard();
    const revision = correction.desiredRevision;
    const words = Object.values(correction.words)
      .filter((word) => word.desiredIncluded && word.status === 'ready' && word.item !== undefined)
      .map((word) => word.word)
      .slice(0, MAX_ACTION_WORDS);
    const action = words.length > 0 ? 'ACCEPTED' : 'REJECTED';
    try {
      await this.#adapter.submitSuggestionAction(correction.correctionId, action, words);
    } catch (error) {
      if (!current() || correction.desiredRevision !== revision) return;
      const failure = this.#normalise(error);
      if (!failure.retryable) {
        correction.actionTerminal = { revision, code: failure.code };
        delete correction.actionRetry;
        this.#warn('action-terminal', { correctionId: correction.correctionId, revision, code: failure.code });
      } else {
        const attempts = correction.actionRetry?.revision === revision ? correction.actionRetry.attempts + 1 : 1;
        correction.actionRetry = { attempts, nextAttemptAt: this.#now() + retryDelay(attempts), code: failure.code, revision };
        this.#info('action-retry-scheduled', { correctionId: correction.correctionId, revision, attempts, code: failure.code });
      }
      this.#persist();
      return;
    }
    if (!current()) return;
    correction.ackedRevision = Math.max(correction.ackedRevision, revision);
    if (correction.desiredRevision === revision) {
      delete correction.actionRetry;
      delete correction.actionTerminal;
      const account = this.#account(true);
      const done: string[] = [];
      for (const event of Object.values(correction.events)) {
        if (event.revision <= correction.ackedRevision) {
          done.push(event.eventId);
          delete correction.events[event.eventId];
        }
      }
      const completed = account.completedEventIds.filter((id) => !done.includes(id));
      account.completedEventIds = [...completed, ...done].slice(-MAX_COMPLETED_EVENT_IDS);
    }
    this.#prune(correction);
    this.#persist();
    this.#publish();
    this.#info('action-acked', {
      correctionId: correction.correctionId,
      revision,
      desiredRevision: correction.desiredRevision,
      action,
      wordCount: words.length,
    });
  }

  // A correction holding an undone word stays, so a later event of the same correction does
  // not suggest that word again.
  #prune(correction: Correction): void {
    const account = this.#account(false);
    if (account === null) return;
    const words = Object.values(correction.words);
    const keep =
      Object.keys(correction.events).length > 0 ||
      correction.ackedRevision < correction.desiredRevision ||
      words.some(
        (word) =>
          word.toastPending ||
          !word.desiredIncluded ||
          word.status === 'pending-delete' ||
          word.status === 'retry-delete',
      );
    if (!keep) delete account.corrections[correction.correctionId];
  }

  // ---- helpers

  #raiseRevision(correction: Correction, now: number): void {
    correction.desiredRevision += 1;
    correction.toastReady = false;
    delete correction.actionRetry;
    delete correction.actionTerminal;
    correction.updatedAt = now;
  }

  #recoverAccount(key: string): boolean {
    const account = this.#document.accounts[key];
    if (account === undefined) return false;
    let changed = false;
    for (const correction of Object.values(account.corrections)) {
      for (const word of Object.values(correction.words)) {
        if (word.status === 'pending-create') {
          word.status = 'pending-lookup';
          delete word.retry;
          changed = true;
        } else if (word.status === 'retry-create') {
          word.status = 'retry-lookup';
          changed = true;
        }
      }
    }
    return changed;
  }

  #findToastItem(itemId: string): { correction: Correction; word: SuggestedWord } | null {
    const account = this.#account(false);
    if (account === null || typeof itemId !== 'string') return null;
    for (const correction of Object.values(account.corrections)) {
      for (const word of Object.values(correction.words)) {
        if (isToastable(word) && `${correction.correctionId}:${word.item!.hotWordId}` === itemId) return { correction, word };
      }
    }
    return null;
  }

  #account(create: true): AccountState;
  #account(create: false): AccountState | null;
  #account(create: boolean): AccountState | null {
    if (this.#accountKey === '') return null;
    const existing = this.#document.accounts[this.#accountKey];
    if (existing !== undefined || !create) return existing ?? null;
    const account = emptyAccount();
    this.#document.accounts[this.#accountKey] = account;
    return account;
  }

  #persist(): void {
    try {
      this.#storage.setItem(HOT_WORD_STATE_KEY, writeDocument(this.#document));
      if (!this.#persistHealthy) {
        this.#persistHealthy = true;
        this.#wake();
      }
    } catch {
      this.#persistHealthy = false;
      this.#clearTimer();
      this.#warn('state-persist-failed', {});
    }
  }

  #publish(): void {
    try {
      this.#onChange(this.snapshot());
    } catch {
      this.#warn('change-listener-failed', {});
    }
  }

  #info(name: string, payload: Record<string, unknown>): void {
    this.#log(name.includes('terminal') || name.includes('failed') ? 'warn' : 'info', `hot-word-${name}`, payload);
  }

  #warn(name: string, payload: Record<string, unknown>): void {
    this.#log('warn', `hot-word-${name}`, payload);
  }
}
