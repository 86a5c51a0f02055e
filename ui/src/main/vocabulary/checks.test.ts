import { describe, expect, it } from 'vitest';
import {
  addAnswerComplete,
  checkFileChoice,
  checkWord,
  checkWordsToAdd,
  DUPLICATE_WORDS,
  FILE_EMPTY,
  FILE_NOT_TXT,
  FILE_TOO_LARGE,
  fileSizeLabel,
  isStrictUtf8,
  TOO_MANY_WORDS,
  WORD_HAS_COMMA,
  WORD_HAS_CONTROL,
  WORD_TOO_LONG,
  wordKey,
} from './checks.ts';

describe('word checks', () => {
  it.each([
    ['a'.repeat(100), null],
    ['a'.repeat(101), WORD_TOO_LONG],
    ['foo,bar', WORD_HAS_COMMA],
    ['foo，bar', null],
    ['tab\there', WORD_HAS_CONTROL],
    ['c1\u0085', WORD_HAS_CONTROL],
    // The length rule comes first.
    [`${'a'.repeat(101)},`, WORD_TOO_LONG],
  ])('%j', (word, error) => {
    expect(checkWord(word)).toBe(error);
  });

  it('splits on runs of whitespace and refuses duplicates in any letter case', () => {
    expect(checkWordsToAdd('  Velmora    Orvane\n漫游 ')).toEqual({ ok: true, words: ['Velmora', 'Orvane', '漫游'] });
    expect(checkWordsToAdd('Velmora velmora')).toEqual({ ok: false, error: DUPLICATE_WORDS });
    expect(checkWordsToAdd('ok bad,word')).toEqual({ ok: false, error: WORD_HAS_COMMA });
    expect(checkWordsToAdd(Array.from({ length: 101 }, (_, index) => `w${index}`).join(' '))).toEqual({ ok: false, error: TOO_MANY_WORDS });
    expect(checkWordsToAdd(Array.from({ length: 100 }, (_, index) => `w${index}`).join(' ')).ok).toBe(true);
    expect(wordKey('  Foo   BAR ')).toBe('foo bar');
  });

  it('counts an add answer complete only with one distinct item per word', () => {
    const words = ['Alpha', 'Beta'];
    const item = (hotWordId: string, word: string) => ({ hotWordId, word, addSource: 'MANUAL' });
    expect(addAnswerComplete(words, [item('1', 'alpha'), item('2', 'Beta')])).toBe(true);
    expect(addAnswerComplete(words, [item('1', 'Alpha')])).toBe(false);
    expect(addAnswerComplete(words, [item('1', 'Alpha'), item('1', 'Beta')])).toBe(false);
    expect(addAnswerComplete(words, [item('1', 'Alpha'), item(' ', 'Beta')])).toBe(false);
    expect(addAnswerComplete(words, [item('1', 'Alpha'), item('2', 'Gamma')])).toBe(false);
    expect(addAnswerComplete(words, null)).toBe(false);
  });
});

describe('file checks', () => {
  it.each([
    [{ name: 'words.txt', size: 10 }, null],
    [{ name: 'WORDS.TXT', size: 1_048_576 }, null],
    [{ name: 'words.csv', size: 10 }, FILE_NOT_TXT],
    [{ name: 'words.txt', size: 0 }, FILE_EMPTY],
    [{ name: 'words.txt', size: 1_048_577 }, FILE_TOO_LARGE],
  ])('%j', (file, error) => {
    expect(checkFileChoice(file)).toBe(error);
  });

  it('accepts strict UTF-8 with or without a byte order mark and refuses a legacy code page', () => {
    const utf8 = new TextEncoder().encode('热词\nVelmora\n');
    expect(isStrictUtf8(utf8)).toBe(true);
    expect(isStrictUtf8(new Uint8Array([0xef, 0xbb, 0xbf, ...utf8]))).toBe(true);
    // "热词" in GB18030.
    expect(isStrictUtf8(new Uint8Array([0xc8, 0xc8, 0xb4, 0xca, 0x0a]))).toBe(false);
    // A truncated sequence at the end.
    expect(isStrictUtf8(new Uint8Array([0x61, 0xe7, 0x83]))).toBe(false);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1_048_576, '1024.0 KB'],
    [1100, '1.1 KB'],
  ])('%d bytes read %s', (bytes, label) => {
    expect(fileSizeLabel(bytes)).toBe(label);
  });
});
