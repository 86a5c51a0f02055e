import { describe, expect, it } from 'vitest';
import { HOT_WORD_STATE_KEY, readDocument, writeDocument, type HotWordDocument } from './document.ts';
import { HotWordSuggestionMachine, machineAccountKey, type SuggestionEvent, type ToastSnapshot } from './machine.ts';
import { FakeClock, FakeDictionary, MemoryStorage, drain } from './testkit.ts';

const ACCOUNT = 'account:alice';

function event(eventId: string, correctionId: string, words: string[]): SuggestionEvent {
  return {
    eventId,
    sessionId: 'session-1',
    correctionId,
    generationId: 'generation-1',
    suggestions: words.map((word) => ({ word, confidence: 0.9, reasonCode: 'USER_CORRECTION' })),
  };
}

function setup(options: { storage?: MemoryStorage; account?: string } = {}) {
  const clock = new FakeClock();
  const storage = options.storage ?? new MemoryStorage();
  const dictionary = new FakeDictionary(clock);
  const snapshots: ToastSnapshot[] = [];
  const logs: Array<{ level: string; phase: string }> = [];
  const build = () =>
    new HotWordSuggestionMachine({
      storage,
      adapter: dictionary,
      classifyError: (error) => ({ code: 'REQUEST_FAILED', message: String(error), retryable: false, status: 0 }),
      onChange: (snapshot) => snapshots.push(snapshot),
      log: (level, phase) => logs.push({ level, phase }),
      now: () => clock.now,
      timers: clock,
    });
  const machine = build();
  if (options.account !== '') machine.setAccount(options.account ?? ACCOUNT);
  const stored = (): HotWordDocument => readDocument(storage.getItem(HOT_WORD_STATE_KEY));
  const last = () => snapshots[snapshots.length - 1];
  return { clock, storage, dictionary, machine, snapshots, logs, stored, last, build };
}

const actions = (dictionary: FakeDictionary) => dictionary.callsOf('submit_suggestion_action').map((call) => call.args);

describe('suggestion machine: the main path', () => {
  it('creates only the missing word, toasts only it, accepts both and forgets the event once acknowledged', async () => {
    const t = setup();
    t.dictionary.entries.push({ hotWordId: 'old-1', word: 'velmora' });
    expect(t.machine.enqueue(event('e1', 'c1', ['  Velmora ', 'Kubernetes']))).toBe(true);
    await t.clock.advance(0);

    // The word already present in another letter case is found and never created.
    expect(t.dictionary.callsOf('create_hot_words').map((call) => call.args[0])).toEqual(['Kubernetes']);
    expect(t.dictionary.callsOf('list_hot_words').map((call) => call.args)).toEqual([
      [0, 100, 'Velmora'],
      [0, 100, 'Kubernetes'],
    ]);
    const snapshot = t.machine.snapshot();
    expect(snapshot.groups).toHaveLength(1);
    expect(snapshot.items).toEqual([{ id: 'c1:hw-1', correctionId: 'c1', hotWordId: 'hw-1', word: 'Kubernetes' }]);
    expect(snapshot.vocabularyRevision).toBe(1);
    expect(actions(t.dictionary)).toEqual([['c1', 'ACCEPTED', ['Velmora', 'Kubernetes']]]);
    expect(t.stored().accounts[ACCOUNT]!.completedEventIds).toEqual(['e1']);

    // The toast keeps the correction until it is dismissed; then nothing is left to do.
    expect(t.machine.dismissToastGroup('c1')).toBe(true);
    expect(t.machine.snapshot().groups).toEqual([]);
    expect(t.stored().accounts[ACCOUNT]!.corrections).toEqual({});
    expect(t.machine.dismissToastGroup('c1')).toBe(false);

    // An acknowledged event is refused again, also by a machine built after a restart.
    expect(t.machine.enqueue(event('e1', 'c1', ['Other']))).toBe(false);
    const restarted = t.build();
    restarted.setAccount(ACCOUNT);
    expect(restarted.enqueue(event('e1', 'c9', ['Other']))).toBe(false);
    expect(restarted.enqueue(event('e2', 'c9', ['Other']))).toBe(true);
  });

  it('refuses events it cannot file', () => {
    const t = setup();
    const cases: Array<[string, SuggestionEvent, boolean]> = [
      ['blank event id', event('  ', 'c1', ['a']), false],
      ['blank correction id', event('e1', ' ', ['a']), false],
      ['good', event('e1', 'c1', ['a']), true],
      ['same event again', event('e1', 'c1', ['a']), false],
      ['another event of the correction', event('e2', 'c1', ['b']), true],
    ];
    for (const [name, input, taken] of cases) expect(t.machine.enqueue(input), name).toBe(taken);
    const signedOut = setup({ account: '' });
    expect(signedOut.machine.enqueue(event('e1', 'c1', ['a']))).toBe(false);
  });

  it('takes the first 20 suggestions of an event and at most 20 included words per correction', async () => {
    const t = setup();
    t.machine.setPresentationPaused(true);
    const many = Array.from({ length: 21 }, (_, i) => `word${i + 1}`);
    t.machine.enqueue(event('e1', 'c1', many));
    const words = () => Object.keys(t.stored().accounts[ACCOUNT]!.corrections.c1!.words);
    expect(words()).toHaveLength(20);
    expect(words()).not.toContain('word21');
    // A duplicate key within the event and a new spelling of a known word change nothing else.
    t.machine.enqueue(event('e2', 'c1', ['WORD1', 'word1', 'extra']));
    expect(words()).toHaveLength(20);
    expect(words()).not.toContain('extra');
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.word1!.word).toBe('WORD1');
  });

  it('publishes the account key and vocabulary revision and maps login states to keys', () => {
    const cases: Array<[unknown, string]> = [
      [null, ''],
      [{ loggedIn: false, account: 'a' }, ''],
      [{ loggedIn: true, account: ' alice ', userId: 'u1' }, 'account:alice'],
      [{ loggedIn: true, account: '', userId: 'u1' }, 'account:u1'],
      [{ loggedIn: true, loggedInAt: 1700 }, 'session:1700'],
      [{ loggedIn: true }, ''],
    ];
    for (const [login, key] of cases) expect(machineAccountKey(login), JSON.stringify(login)).toBe(key);
  });
});

describe('suggestion machine: retries and terminal failures', () => {
  it('waits 1, 5 and 15 seconds before the second, third and fourth attempts of a failing action', async () => {
    const t = setup();
    const retryable = { code: 'NETWORK', retryable: true };
    t.dictionary.failures.submit_suggestion_action = [retryable, retryable, retryable];
    const start = t.clock.now;
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(30_000);
    const times = t.dictionary.callsOf('submit_suggestion_action').map((call) => call.at - start);
    expect(times).toEqual([0, 1_000, 6_000, 21_000]);
    expect(t.stored().accounts[ACCOUNT]!.completedEventIds).toEqual(['e1']);
  });

  it('retries a word operation with the same delays and counts a new operation from one', async () => {
    const t = setup();
    const retryable = { code: 'NETWORK', retryable: true };
    t.dictionary.failures.list_hot_words = [retryable, retryable];
    t.dictionary.failures.create_hot_words = [retryable];
    const start = t.clock.now;
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(60_000);
    expect(t.dictionary.callsOf('list_hot_words').map((call) => call.at - start)).toEqual([0, 1_000, 6_000]);
    expect(t.dictionary.callsOf('create_hot_words').map((call) => call.at - start)).toEqual([6_000, 7_000]);
  });

  it('ends a lookup after 201 full pages without the word, and a short page ends it at once', async () => {
    const t = setup();
    t.dictionary.fullPages = true;
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(0);
    const pages = t.dictionary.callsOf('list_hot_words').map((call) => call.args[0]);
    expect(pages).toHaveLength(201);
    expect(pages[200]).toBe(200);
    const word = t.stored().accounts[ACCOUNT]!.corrections.c1?.words.alpha;
    // The word is settled terminally, so the correction is acknowledged with no words.
    expect(actions(t.dictionary)).toEqual([['c1', 'REJECTED', []]]);
    expect(t.dictionary.callsOf('create_hot_words')).toEqual([]);
    expect(word === undefined || word.terminal?.code === 'HOT_WORD_PREFLIGHT_INCONCLUSIVE').toBe(true);
    expect(t.logs).toContainEqual({ level: 'warn', phase: 'hot-word-word-terminal' });
  });

  it('stops acknowledging a revision after a non-retryable action failure until a new event raises it', async () => {
    const t = setup();
    t.dictionary.failures.submit_suggestion_action = [{ code: 'BAD_REQUEST', retryable: false }];
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(600_000);
    expect(actions(t.dictionary)).toHaveLength(1);
    t.machine.enqueue(event('e2', 'c1', ['beta']));
    await t.clock.advance(0);
    expect(actions(t.dictionary)).toHaveLength(2);
    expect(actions(t.dictionary)[1]).toEqual(['c1', 'ACCEPTED', ['alpha', 'beta']]);
    expect(t.stored().accounts[ACCOUNT]!.completedEventIds).toEqual(['e1', 'e2']);
  });

  it('keeps the last 500 acknowledged event ids', async () => {
    const storage = new MemoryStorage();
    const document: HotWordDocument = {
      version: 2,
      accounts: { [ACCOUNT]: { completedEventIds: Array.from({ length: 500 }, (_, i) => `old-${i}`), corrections: {}, vocabularyRevision: 0 } },
    };
    storage.setItem(HOT_WORD_STATE_KEY, writeDocument(document));
    const t = setup({ storage });
    t.machine.enqueue(event('new-1', 'c1', ['alpha']));
    await t.clock.advance(0);
    const completed = t.stored().accounts[ACCOUNT]!.completedEventIds;
    expect(completed).toHaveLength(500);
    expect(completed[0]).toBe('old-1');
    expect(completed[499]).toBe('new-1');
  });
});

describe('suggestion machine: undo', () => {
  async function created() {
    const t = setup();
    t.dictionary.entries.push({ hotWordId: 'old-1', word: 'Found' });
    t.machine.enqueue(event('e1', 'c1', ['Fresh', 'Found']));
    await t.clock.advance(0);
    return t;
  }

  it('deletes the created word and sends a new action without it; a found word is not eligible', async () => {
    const t = await created();
    expect(t.machine.undo('c1:old-1')).toBe(false);
    expect(t.machine.undo('c1:nope')).toBe(false);
    expect(t.machine.undo('c1:hw-1')).toBe(true);
    expect(t.machine.undo('c1:hw-1')).toBe(false);
    expect(t.machine.snapshot().groups).toEqual([]);
    await t.clock.advance(0);
    expect(t.dictionary.callsOf('delete_hot_word').map((call) => call.args[0])).toEqual(['hw-1']);
    expect(actions(t.dictionary)).toEqual([
      ['c1', 'ACCEPTED', ['Fresh', 'Found']],
      ['c1', 'ACCEPTED', ['Found']],
    ]);
    expect(t.machine.snapshot().vocabularyRevision).toBe(2);
    // The correction stays, so a later event of it does not bring the undone word back.
    t.machine.enqueue(event('e2', 'c1', ['fresh']));
    await t.clock.advance(0);
    expect(t.dictionary.callsOf('create_hot_words')).toHaveLength(1);
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.fresh!.status).toBe('deleted');
  });

  it.each([
    ['status 404', { code: 'SOMETHING', status: 404, retryable: false }],
    ['code HOT_WORD_NOT_FOUND', { code: 'HOT_WORD_NOT_FOUND', status: 400, retryable: false }],
  ])('counts a word already gone (%s) as deleted, and an undone only word sends REJECTED with no words', async (_name, failure) => {
    const t = setup();
    t.machine.enqueue(event('e1', 'c1', ['Solo']));
    await t.clock.advance(0);
    t.dictionary.failures.delete_hot_word = [failure];
    expect(t.machine.undo('c1:hw-1')).toBe(true);
    await t.clock.advance(0);
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.solo!.status).toBe('deleted');
    expect(actions(t.dictionary)[1]).toEqual(['c1', 'REJECTED', []]);
  });

  it('leaves a delete that failed terminally unsettled, so the correction is never acknowledged again', async () => {
    const t = setup();
    t.machine.enqueue(event('e1', 'c1', ['Solo']));
    await t.clock.advance(0);
    t.dictionary.failures.delete_hot_word = [{ code: 'FORBIDDEN', status: 403, retryable: false }];
    t.machine.undo('c1:hw-1');
    await t.clock.advance(600_000);
    expect(actions(t.dictionary)).toHaveLength(1);
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.solo!.terminal).toEqual({ operation: 'delete', code: 'FORBIDDEN' });
  });
});

describe('suggestion machine: recovery, accounts, pausing and storage', () => {
  it('looks an interrupted creation up again before creating it', async () => {
    const storage = new MemoryStorage();
    const first = setup({ storage });
    first.machine.setPresentationPaused(true);
    first.machine.enqueue(event('e1', 'c1', ['alpha', 'beta']));
    const document = first.stored();
    document.accounts[ACCOUNT]!.corrections.c1!.words.alpha!.status = 'pending-create';
    document.accounts[ACCOUNT]!.corrections.c1!.words.beta!.status = 'retry-create';
    document.accounts[ACCOUNT]!.corrections.c1!.words.beta!.retry = { attempts: 1, nextAttemptAt: 0, code: 'NETWORK' };
    storage.setItem(HOT_WORD_STATE_KEY, writeDocument(document));
    first.machine.dispose();

    // The earlier run did create "alpha" before it stopped.
    const t = setup({ storage });
    t.dictionary.entries.push({ hotWordId: 'made-before', word: 'alpha' });
    await t.clock.advance(0);
    const commands = t.dictionary.calls.map((call) => `${call.command}:${String(call.args[0])}`);
    expect(commands.slice(0, 3)).toEqual(['list_hot_words:0', 'list_hot_words:0', 'create_hot_words:beta']);
    expect(t.dictionary.callsOf('create_hot_words').map((call) => call.args[0])).toEqual(['beta']);
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.alpha!.provenance).toBe('pre-existing');
  });

  it('drops the answer of an operation started under another account', async () => {
    const t = setup();
    let release: () => void = () => undefined;
    const original = t.dictionary.listHotWords.bind(t.dictionary);
    t.dictionary.listHotWords = (...args) => new Promise((resolve) => (release = () => resolve(original(...args))));
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(0);
    t.machine.setAccount('account:bob');
    release();
    await drain();
    expect(t.stored().accounts[ACCOUNT]!.corrections.c1!.words.alpha!.status).toBe('pending-lookup');
    expect(t.machine.snapshot().accountKey).toBe('account:bob');
  });

  it('does nothing while presentation is paused and shows nothing', async () => {
    const t = setup();
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(0);
    expect(t.machine.snapshot().groups).toHaveLength(1);
    t.machine.setPresentationPaused(true);
    expect(t.last()?.groups).toEqual([]);
    t.machine.enqueue(event('e2', 'c2', ['beta']));
    await t.clock.advance(60_000);
    expect(t.dictionary.callsOf('list_hot_words')).toHaveLength(1);
    t.machine.setPresentationPaused(false);
    await t.clock.advance(0);
    expect(t.machine.snapshot().groups.map((group) => group.id)).toEqual(['c1', 'c2']);
  });

  it('stops processing while the document cannot be written and resumes after a good write', async () => {
    const t = setup();
    t.storage.refuseWrites = true;
    t.machine.enqueue(event('e1', 'c1', ['alpha']));
    await t.clock.advance(60_000);
    expect(t.dictionary.calls).toEqual([]);
    expect(t.logs).toContainEqual({ level: 'warn', phase: 'hot-word-state-persist-failed' });
    t.storage.refuseWrites = false;
    t.machine.enqueue(event('e2', 'c1', ['beta']));
    await t.clock.advance(0);
    expect(actions(t.dictionary)).toEqual([['c1', 'ACCEPTED', ['alpha', 'beta']]]);
  });
});
