import { describe, expect, it } from 'vitest';
import {
  canRetry,
  failedShownText,
  hasSaveableAudio,
  highlightRuns,
  isOpenable,
  matchesTerms,
  normalizeMode,
  recordCharacters,
  rowHeight,
  searchTerms,
  type HistoryItem,
} from './records.ts';

const item = (fields: Partial<HistoryItem>): HistoryItem => ({ id: 'h1', createdAt: '2026-03-10T08:00:00Z', mode: 'dictate', ...fields });

describe('search terms and highlighting', () => {
  it('splits, lower-cases, removes duplicates and puts longer terms first', () => {
    expect(searchTerms('  Alpha  beta\tALPHA alphabet ')).toEqual(['alphabet', 'alpha', 'beta']);
    expect(searchTerms('   ')).toEqual([]);
  });

  it('matches only when every term occurs in source or result', () => {
    const record = { source: 'Meeting notes', result: 'Budget plan' };
    expect(matchesTerms(record, searchTerms('meeting budget'))).toBe(true);
    expect(matchesTerms(record, searchTerms('meeting invoice'))).toBe(false);
    // The two texts are joined by a space, so a term never spans them.
    expect(matchesTerms(record, searchTerms('notesbudget'))).toBe(false);
  });

  const runs = (text: string, query: string) =>
    highlightRuns(text, searchTerms(query)).map((run) => (run.highlighted ? `[${run.text}]` : run.text)).join('');

  it.each([
    ['a term that begins a longer one at the same place takes the longer match', 'the alphabet song', 'alpha alphabet', 'the [alphabet] song'],
    ['the earliest match wins before a longer later one', 'beta alphabet', 'alphabet beta', '[beta] [alphabet]'],
    ['matching ignores case and keeps the original letters', 'Hello World', 'world', 'Hello [World]'],
    ['every occurrence is marked', 'abab', 'ab', '[ab][ab]'],
    ['no terms leave the text plain', 'plain text', '', 'plain text'],
    ['Chinese text', '今天开会讨论预算', '预算 开会', '今天[开会]讨论[预算]'],
  ])('%s', (_, text, query, expected) => {
    expect(runs(text, query)).toBe(expected);
  });

  it('gives an empty text as one plain run', () => {
    expect(highlightRuns('', ['x'])).toEqual([{ text: '', highlighted: false }]);
  });
});

describe('the shown text of a failed record under search', () => {
  it.each([
    ['a blank result shows the source', { source: 'spoken words', result: '  ' }, 'zzz', 'spoken words'],
    ['a term found in both shows the result', { source: 'alpha beta', result: 'alpha failed' }, 'alpha', 'alpha failed'],
    ['a term only in the source shows it from 12 characters before', { source: 'abcdefghijklmnopqrstuvwxyz target end', result: 'Failed' }, 'target', '…pqrstuvwxyz target end'],
    ['at most 12 characters before keep the whole source', { source: 'twelve char target', result: 'Failed' }, 'target', 'twelve char target'],
    ['no term keeps the result', { source: 'anything', result: 'Failed' }, '', 'Failed'],
  ])('%s', (_, record, query, expected) => {
    expect(failedShownText(record, searchTerms(query))).toBe(expected);
  });
});

describe('record fields', () => {
  it('counts stored character counts only when finite and not negative', () => {
    expect(recordCharacters({ characterCount: 7.9, source: 'ignored' })).toBe(7);
    expect(recordCharacters({ characterCount: -3, source: '你好 ok' })).toBe(4);
    expect(recordCharacters({ characterCount: Number.NaN, source: 'a b' })).toBe(2);
    expect(recordCharacters({ characterCount: null, source: '👍🏽 x' })).toBe(2);
  });

  it('treats the older mode names as dictation and keeps unknown ones', () => {
    expect(['quick', 'rewrite', 'dictate', 'translate', 'ask', 'weird'].map(normalizeMode)).toEqual([
      'dictate',
      'dictate',
      'dictate',
      'translate',
      'ask',
      'weird',
    ]);
  });

  it('offers audio saving only for a complete stored recording', () => {
    const full = { fileName: 'a.flac', format: 'flac', byteLength: 10, pcmByteLength: 20, cleaned: false };
    expect(hasSaveableAudio(item({ audio: full }))).toBe(true);
    for (const broken of [{ cleaned: true }, { format: 'wav' }, { fileName: ' ' }, { byteLength: 0 }, { pcmByteLength: undefined }]) {
      expect(hasSaveableAudio(item({ audio: { ...full, ...broken } }))).toBe(false);
    }
    expect(hasSaveableAudio(item({ audio: null }))).toBe(false);
  });

  it('offers a retry only for a retryable failure that names its utterance', () => {
    expect(canRetry(item({ error: 'x', failureCode: 'SOCKET_CLOSED' }))).toBe(true);
    expect(canRetry(item({ error: 'x', sessionId: 's' }))).toBe(true);
    expect(canRetry(item({ error: 'x', sessionId: 's', failureRetryable: false }))).toBe(false);
    expect(canRetry(item({ error: 'x' }))).toBe(false);
    expect(canRetry(item({ failureCode: 'SOCKET_CLOSED' }))).toBe(false);
  });

  it('opens only records of a known mode that have text or no error', () => {
    expect(isOpenable(item({ result: 'ok' }))).toBe(true);
    expect(isOpenable(item({ mode: 'quick', error: 'x', source: 'heard' }))).toBe(true);
    expect(isOpenable(item({ error: 'x' }))).toBe(false);
    expect(isOpenable(item({ mode: 'ask', result: 'ok' }))).toBe(false);
  });

  it.each([
    ['failed with text', { error: 'x', source: 'heard' }, 65],
    ['failed without text', { error: 'x' }, 44],
    ['translation with a result', { mode: 'translate', result: 'hi' }, 65],
    ['translation without a result', { mode: 'translate' }, 44],
    ['dictation', { result: 'text' }, 44],
    // Only its audio failed: no failed record for the height, whatever the label it shows.
    ['dictation whose audio was not saved', { result: 'text', source: 'heard', audioSaveFailed: true }, 44],
    ['translation whose audio was not saved', { mode: 'translate', result: 'hi', audioSaveFailed: true }, 65],
  ])('row height: %s', (_, fields, height) => {
    expect(rowHeight(item(fields))).toBe(height);
  });
});
