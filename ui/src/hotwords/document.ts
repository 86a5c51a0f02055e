// The hot-word suggestion document: one JSON value in local storage for every account, read
// tolerantly (a bad part is dropped, never the whole store unless the envelope is wrong) and
// always written whole, so a crash between two writes leaves the previous complete document.

export const HOT_WORD_STATE_KEY = 'velmora.personalization.hot-word-state.v2';
export const DOCUMENT_VERSION = 2;
export const MAX_COMPLETED_EVENT_IDS = 500;

export const WORD_STATUSES = [
  'pending-lookup',
  'retry-lookup',
  'pending-create',
  'retry-create',
  'ready',
  'pending-delete',
  'retry-delete',
  'deleted',
  'terminal',
] as const;
export type WordStatus = (typeof WORD_STATUSES)[number];
export type WordOperation = 'lookup' | 'create' | 'delete';

export interface HotWordEntry {
  hotWordId: string;
  word: string;
  source: 'USER';
  addSource?: 'AUTO' | 'MANUAL';
  editable: boolean;
}

export interface WordRetry {
  attempts: number;
  nextAttemptAt: number;
  code: string;
}

export interface SuggestedWord {
  key: string;
  word: string;
  desiredIncluded: boolean;
  status: WordStatus;
  provenance?: 'pre-existing' | 'created-by-job';
  item?: HotWordEntry;
  toastPending: boolean;
  retry?: WordRetry;
  terminal?: { operation: WordOperation; code: string };
}

export interface CorrectionEvent {
  eventId: string;
  revision: number;
}

export interface Correction {
  correctionId: string;
  desiredRevision: number;
  ackedRevision: number;
  toastReady: boolean;
  events: Record<string, CorrectionEvent>;
  words: Record<string, SuggestedWord>;
  actionRetry?: { attempts: number; nextAttemptAt: number; code: string; revision: number };
  actionTerminal?: { revision: number; code: string };
  updatedAt: number;
}

export interface AccountState {
  completedEventIds: string[];
  corrections: Record<string, Correction>;
  vocabularyRevision: number;
}

export interface HotWordDocument {
  version: typeof DOCUMENT_VERSION;
  accounts: Record<string, AccountState>;
}

export function emptyDocument(): HotWordDocument {
  return { version: DOCUMENT_VERSION, accounts: {} };
}

export function emptyAccount(): AccountState {
  return { completedEventIds: [], corrections: {}, vocabularyRevision: 0 };
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

export function wordKeyOf(word: string): string {
  return word.trim().toLowerCase();
}

// The maps are plain objects keyed by outside text; "__proto__" as a key would reach the
// prototype instead of the map, so it is never a key (the reader and the machine both refuse it).
export function usableKey(key: string): boolean {
  return key !== '' && key !== '__proto__';
}

function entries(value: unknown): Array<[string, unknown]> {
  return isObject(value) ? Object.entries(value).filter(([key]) => usableKey(key)) : [];
}

function readEntry(value: unknown): HotWordEntry | undefined {
  if (!isObject(value)) return undefined;
  const hotWordId = text(value.hotWordId);
  if (hotWordId === null || typeof value.word !== 'string') return undefined;
  const entry: HotWordEntry = { hotWordId, word: value.word, source: 'USER', editable: value.editable !== false };
  if (value.addSource === 'AUTO' || value.addSource === 'MANUAL') entry.addSource = value.addSource;
  return entry;
}

function readRetry(value: unknown): WordRetry | undefined {
  if (!isObject(value)) return undefined;
  return { attempts: count(value.attempts), nextAttemptAt: count(value.nextAttemptAt), code: typeof value.code === 'string' ? value.code : '' };
}

function readWord(value: unknown): SuggestedWord | null {
  if (!isObject(value)) return null;
  const word = text(value.word);
  const status = value.status as WordStatus;
  if (word === null || !WORD_STATUSES.includes(status)) return null;
  const key = text(value.key) ?? wordKeyOf(word);
  const out: SuggestedWord = {
    key,
    word: word.trim(),
    desiredIncluded: value.desiredIncluded !== false,
    status,
    toastPending: value.toastPending === true,
  };
  if (value.provenance === 'pre-existing' || value.provenance === 'created-by-job') out.provenance = value.provenance;
  const item = readEntry(value.item);
  if (item !== undefined) out.item = item;
  const retry = readRetry(value.retry);
  if (retry !== undefined) out.retry = retry;
  if (isObject(value.terminal)) {
    const operation = value.terminal.operation;
    if (operation === 'lookup' || operation === 'create' || operation === 'delete') {
      out.terminal = { operation, code: typeof value.terminal.code === 'string' ? value.terminal.code : '' };
    }
  }
  return out;
}

function readCorrection(id: string, value: unknown): Correction | null {
  if (!isObject(value)) return null;
  const correctionId = text(value.correctionId);
  if (correctionId === null || correctionId !== id) return null;
  const events: Record<string, CorrectionEvent> = {};
  for (const [eventKey, event] of entries(value.events)) {
    if (!isObject(event)) continue;
    const eventId = text(event.eventId);
    if (eventId === null || eventId !== eventKey) continue;
    events[eventId] = { eventId, revision: count(event.revision) };
  }
  const words: Record<string, SuggestedWord> = {};
  for (const [, raw] of entries(value.words)) {
    const word = readWord(raw);
    if (word !== null && usableKey(word.key) && !Object.hasOwn(words, word.key)) words[word.key] = word;
  }
  const correction: Correction = {
    correctionId,
    desiredRevision: count(value.desiredRevision),
    ackedRevision: count(value.ackedRevision),
    toastReady: value.toastReady === true,
    events,
    words,
    updatedAt: count(value.updatedAt),
  };
  if (isObject(value.actionRetry)) {
    const retry = value.actionRetry;
    correction.actionRetry = {
      attempts: count(retry.attempts),
      nextAttemptAt: count(retry.nextAttemptAt),
      code: typeof retry.code === 'string' ? retry.code : '',
      revision: count(retry.revision),
    };
  }
  if (isObject(value.actionTerminal)) {
    const terminal = value.actionTerminal;
    correction.actionTerminal = { revision: count(terminal.revision), code: typeof terminal.code === 'string' ? terminal.code : '' };
  }
  return correction;
}

function readAccount(value: unknown): AccountState | null {
  if (!isObject(value)) return null;
  const completed = Array.isArray(value.completedEventIds)
    ? value.completedEventIds.filter((id): id is string => text(id) !== null)
    : [];
  const corrections: Record<string, Correction> = {};
  for (const [id, raw] of entries(value.corrections)) {
    const correction = readCorrection(id, raw);
    if (correction !== null) corrections[id] = correction;
  }
  return {
    completedEventIds: [...new Set(completed)].slice(-MAX_COMPLETED_EVENT_IDS),
    corrections,
    vocabularyRevision: count(value.vocabularyRevision),
  };
}

export function readDocument(raw: string | null): HotWordDocument {
  if (raw === null) return emptyDocument();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return emptyDocument();
  }
  if (!isObject(parsed) || parsed.version !== DOCUMENT_VERSION || !isObject(parsed.accounts)) return emptyDocument();
  const document = emptyDocument();
  for (const [key, raw] of entries(parsed.accounts)) {
    const account = readAccount(raw);
    if (account !== null) document.accounts[key] = account;
  }
  return document;
}

export function writeDocument(document: HotWordDocument): string {
  return JSON.stringify(document);
}
