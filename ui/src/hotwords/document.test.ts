import { describe, expect, it } from 'vitest';
import { readDocument, writeDocument } from './document.ts';

const word = (status: string, extra: Record<string, unknown> = {}) => ({ key: 'alpha', word: 'Alpha', status, desiredIncluded: true, toastPending: false, ...extra });
const correction = (words: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  correctionId: 'c1',
  desiredRevision: 2,
  ackedRevision: 1,
  toastReady: false,
  events: { e1: { eventId: 'e1', revision: 2 } },
  words,
  updatedAt: 5,
  ...extra,
});
const wrap = (account: unknown) => JSON.stringify({ version: 2, accounts: { 'account:a': account } });

describe('hot-word document reading', () => {
  it.each([
    ['not JSON', '{"version":2,'],
    ['another version', JSON.stringify({ version: 1, accounts: {} })],
    ['no accounts object', JSON.stringify({ version: 2, accounts: [] })],
    ['a bare list', '[]'],
    ['nothing stored', null],
  ])('reads %s as an empty document', (_name, raw) => {
    expect(readDocument(raw)).toEqual({ version: 2, accounts: {} });
  });

  it('reads bad numbers as 0 and drops entries with unknown statuses or missing fields one by one', () => {
    const raw = wrap({
      completedEventIds: ['e0', 7, '', 'e0', 'e9'],
      vocabularyRevision: -3,
      corrections: {
        c1: correction(
          {
            alpha: word('ready', { item: { hotWordId: 'h1', word: 'Alpha', source: 'OTHER' }, retry: { attempts: 1.5, nextAttemptAt: -1, code: 'X' } }),
            beta: word('exploded', { key: 'beta', word: 'Beta' }),
            gamma: { key: 'gamma', status: 'ready' },
          },
          { desiredRevision: Number.MAX_SAFE_INTEGER + 2, ackedRevision: '3', events: { e1: { eventId: 'e1', revision: -1 }, e2: { revision: 1 } } },
        ),
        c2: correction({}, { correctionId: 'not-c2' }),
        c3: 'nonsense',
      },
    });
    const account = readDocument(raw).accounts['account:a']!;
    expect(account.vocabularyRevision).toBe(0);
    expect(account.completedEventIds).toEqual(['e0', 'e9']);
    expect(Object.keys(account.corrections)).toEqual(['c1']);
    const c1 = account.corrections.c1!;
    expect([c1.desiredRevision, c1.ackedRevision]).toEqual([0, 0]);
    expect(c1.events).toEqual({ e1: { eventId: 'e1', revision: 0 } });
    expect(Object.keys(c1.words)).toEqual(['alpha']);
    expect(c1.words.alpha!.item).toEqual({ hotWordId: 'h1', word: 'Alpha', source: 'USER', editable: true });
    expect(c1.words.alpha!.retry).toEqual({ attempts: 0, nextAttemptAt: 0, code: 'X' });
  });

  it('never lets a stored key reach an object prototype', () => {
    const raw = '{"version":2,"accounts":{"__proto__":{"completedEventIds":["x"]},"account:a":{"corrections":{"__proto__":{"correctionId":"__proto__"}}}}}';
    const document = readDocument(raw);
    expect(Object.keys(document.accounts)).toEqual(['account:a']);
    expect(({} as Record<string, unknown>).completedEventIds).toBeUndefined();
    expect(document.accounts['account:a']!.corrections).toEqual({});
  });

  it('reads back what it writes', () => {
    const document = readDocument(wrap({ completedEventIds: ['e1'], vocabularyRevision: 4, corrections: { c1: correction({ alpha: word('retry-create', { retry: { attempts: 2, nextAttemptAt: 9, code: 'N' } }) }) } }));
    expect(readDocument(writeDocument(document))).toEqual(document);
  });
});
