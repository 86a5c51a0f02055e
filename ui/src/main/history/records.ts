// What the history pages read of a record and the rules every page applies to it: mode
// normalisation, the character count, search terms, highlighting, the text a failed record
// shows under a search, row heights and day groups.
import { countCharacters } from '../../text/characterCount.ts';

export interface HistoryAudio {
  fileName?: string;
  format?: string;
  byteLength?: number;
  pcmByteLength?: number;
  cleaned?: boolean;
}

export interface HistoryItem {
  id: string;
  createdAt: string;
  mode: string;
  source?: string;
  result?: string;
  characterCount?: number | null;
  durationMs?: number | null;
  error?: string | null;
  failureCode?: string | null;
  failureScope?: string | null;
  failureRetryable?: boolean | null;
  sessionId?: string | null;
  utteranceId?: string | null;
  audio?: HistoryAudio | null;
  audioSaveFailed?: boolean;
}

// "quick" and "rewrite" are earlier names of dictation.
export function normalizeMode(mode: string): string {
  return mode === 'quick' || mode === 'rewrite' ? 'dictate' : mode;
}

export function recordCharacters(item: Pick<HistoryItem, 'characterCount' | 'source'>): number {
  const stored = item.characterCount;
  if (typeof stored === 'number' && Number.isFinite(stored) && stored >= 0) return Math.floor(stored);
  return countCharacters(item.source ?? '');
}

export function isFailed(item: Pick<HistoryItem, 'error' | 'audioSaveFailed'>): boolean {
  return (typeof item.error === 'string' && item.error.trim() !== '') || item.audioSaveFailed === true;
}

// Only a complete, still-stored compressed recording can be saved as audio.
export function hasSaveableAudio(item: Pick<HistoryItem, 'audio'>): boolean {
  const audio = item.audio;
  if (!audio || audio.cleaned === true || audio.format !== 'flac') return false;
  return (
    typeof audio.fileName === 'string' &&
    audio.fileName.trim() !== '' &&
    typeof audio.byteLength === 'number' &&
    audio.byteLength > 0 &&
    typeof audio.pcmByteLength === 'number' &&
    audio.pcmByteLength > 0
  );
}

export function canRetry(item: HistoryItem): boolean {
  if (typeof item.error !== 'string' || item.error.trim() === '' || item.failureRetryable === false) return false;
  return [item.failureCode, item.failureScope, item.sessionId, item.utteranceId].some(
    (value) => typeof value === 'string' && value !== '',
  );
}

export function isOpenable(item: HistoryItem): boolean {
  const hasText = (item.source ?? '').trim() !== '' || (item.result ?? '').trim() !== '';
  const hasError = typeof item.error === 'string' && item.error.trim() !== '';
  return (!hasError || hasText) && ['dictate', 'translate', 'quick', 'rewrite'].includes(item.mode);
}

export function searchTerms(text: string): string[] {
  const terms = new Set(
    text
      .trim()
      .split(/\s+/u)
      .filter((term) => term !== '')
      .map((term) => term.toLocaleLowerCase()),
  );
  return [...terms].sort((a, b) => b.length - a.length);
}

export function matchesTerms(item: Pick<HistoryItem, 'source' | 'result'>, terms: string[]): boolean {
  const haystack = `${item.source ?? ''} ${item.result ?? ''}`.toLocaleLowerCase();
  return terms.every((term) => haystack.includes(term));
}

export interface TextRun {
  text: string;
  highlighted: boolean;
}

export function highlightRuns(text: string, terms: string[]): TextRun[] {
  if (terms.length === 0 || text === '') return [{ text, highlighted: false }];
  const lower = text.toLocaleLowerCase();
  // Lower-casing can change lengths (rare letters); then offsets would not line up, so match plainly.
  const haystack = lower.length === text.length ? lower : text;
  const runs: TextRun[] = [];
  let position = 0;
  while (position < text.length) {
    let best = -1;
    let bestLength = 0;
    for (const term of terms) {
      if (term === '') continue;
      const found = haystack.indexOf(term, position);
      if (found < 0) continue;
      if (best < 0 || found < best || (found === best && term.length > bestLength)) {
        best = found;
        bestLength = term.length;
      }
    }
    if (best < 0) break;
    if (best > position) runs.push({ text: text.slice(position, best), highlighted: false });
    runs.push({ text: text.slice(best, best + bestLength), highlighted: true });
    position = best + bestLength;
  }
  if (position < text.length) runs.push({ text: text.slice(position), highlighted: false });
  return runs;
}

const CONTEXT_BEFORE = 12;

// A failed record normally shows its result (the failure text); under a search that only its
// recognised text matches, it shows that text around the match instead.
export function failedShownText(item: Pick<HistoryItem, 'source' | 'result'>, terms: string[]): string {
  const source = item.source ?? '';
  const result = item.result ?? '';
  if (result.trim() === '') return source;
  const sourceLower = source.toLocaleLowerCase();
  const resultLower = result.toLocaleLowerCase();
  for (const term of terms) {
    const at = sourceLower.indexOf(term);
    if (at < 0 || resultLower.includes(term)) continue;
    return at <= CONTEXT_BEFORE ? source : `…${source.slice(at - CONTEXT_BEFORE)}`;
  }
  return result;
}

export function rowHeight(item: HistoryItem): number {
  const hasResult = (item.result ?? '').trim() !== '';
  // A record only missing its audio is no failed record here, though its row shows the label.
  if (typeof item.error === 'string' && item.error.trim() !== '') return hasResult || (item.source ?? '').trim() !== '' ? 65 : 44;
  return normalizeMode(item.mode) === 'translate' && hasResult ? 65 : 44;
}
