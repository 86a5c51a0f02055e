import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFacade } from '../facade/facade.ts';
import { fakeBridge } from '../facade/testing.ts';
import { withEnv } from './env.ts';
import { installHistoryRetryResponder, summarizeHistoryRetryError, SYNC_REPLY_EVENT } from './historyRetry.ts';
import { AppliedTerminalEvents, TERMINAL_EVENTS_KEY, UNRESOLVED_KEY, UnresolvedUtterances } from './stores.ts';
import { FakeService, MemoryStorage, SIGNING, fakeProgram, makeManager, makeSession, rampPcm, serverEvent, settled, ticketGrant, until } from '../speech/testkit.ts';
import { captureTraces } from '../speech/testkit.ts';

vi.setConfig({ testTimeout: 60_000 });

let warnings: Array<[string, Record<string, unknown>]> = [];

beforeEach(() => {
  vi.useFakeTimers();
  warnings = captureTraces();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('stores', () => {
  const env = (storage: MemoryStorage) => withEnv({ storage: () => storage, wallClock: () => Date.now() });

  it('sends the 100 newest of 150 records oldest first and stores the last 100 inserted', () => {
    const storage = new MemoryStorage();
    const store = new UnresolvedUtterances(env(storage));
    store.load();
    // Inserted newest-first half the time, so creation order and insertion order differ.
    for (let i = 0; i < 150; i += 1) {
      vi.setSystemTime(Date.UTC(2026, 0, 1, 0, 0, i % 2 === 0 ? i : 150 - i));
      store.add(`u${i}`);
    }
    const list = store.list();
    expect(list).toHaveLength(100);
    const created = new Map(store.records().map((record) => [record.utteranceId, record.createdAt]));
    const sorted = [...created.entries()].sort((a, b) => (a[1] < b[1] ? -1 : 1)).map(([id]) => id);
    expect(list).toEqual(sorted.slice(-100));
    store.markEnded('u149');
    const saved = JSON.parse(storage.getItem(UNRESOLVED_KEY) as string) as Array<{ utteranceId: string; ended: boolean }>;
    expect(saved.map((record) => record.utteranceId)).toEqual(Array.from({ length: 100 }, (_, i) => `u${i + 50}`));
    expect(saved.at(-1)?.ended).toBe(true);
    expect(store.hasEndedAwaitingText()).toBe(true);
    store.markTextResolved('u149');
    store.markAudioResolved('u149');
    expect(store.list()).not.toContain('u149');
  });

  it('reads the legacy key once, drops bad entries, and treats garbage as empty', () => {
    const storage = new MemoryStorage();
    storage.items.set(
      'nimbra.realtime.v2.unresolved',
      JSON.stringify([
        { utteranceId: 'kept', ended: false, textResolved: false, audioResolved: false, createdAt: '2026-01-01T00:00:00Z' },
        { utteranceId: 'no-date', ended: false, textResolved: false, audioResolved: false },
        { utteranceId: 'bad-flag', ended: 'no', textResolved: false, audioResolved: false, createdAt: 'x' },
        7,
      ]),
    );
    storage.items.set('nimbra.realtime.v2.terminal-events', JSON.stringify(['e1', 5, '', 'e2']));
    const store = new UnresolvedUtterances(env(storage));
    store.load();
    expect(store.list()).toEqual(['kept']);
    expect(storage.items.has(UNRESOLVED_KEY)).toBe(true);
    const applied = new AppliedTerminalEvents(env(storage));
    applied.load();
    expect(applied.contains('e1') && applied.contains('e2')).toBe(true);
    for (const garbage of ['{"a":1}', 'not json', '"text"']) {
      storage.items.set(UNRESOLVED_KEY, garbage);
      store.load();
      expect(store.list()).toEqual([]);
    }
    storage.failWrites = true;
    expect(() => store.add('x')).not.toThrow();
    const broken = new UnresolvedUtterances(withEnv({ storage: () => ({ getItem: () => { throw new Error('denied'); }, setItem: () => undefined }) }));
    broken.load();
    expect(broken.list()).toEqual([]);
  });

  it('keeps the last 300 applied terminal events', () => {
    const storage = new MemoryStorage();
    const applied = new AppliedTerminalEvents(env(storage));
    applied.load();
    for (let i = 0; i < 310; i += 1) applied.add(`e${i}`);
    applied.add('');
    expect(applied.contains('e9')).toBe(false);
    expect(applied.contains('e10')).toBe(true);
    expect(JSON.parse(storage.getItem(TERMINAL_EVENTS_KEY) as string)).toHaveLength(300);
  });

  it('drops a record named in "notFound" and reconnects for an ended one after a recoverable close', async () => {
    const storage = new MemoryStorage();
    storage.items.set(
      UNRESOLVED_KEY,
      JSON.stringify([
        { utteranceId: 'gone', ended: true, textResolved: false, audioResolved: false, createdAt: '2026-01-01T00:00:00Z' },
        { utteranceId: 'waiting', ended: true, textResolved: false, audioResolved: false, createdAt: '2026-01-01T00:00:01Z' },
      ]),
    );
    const { manager, service } = makeManager(new FakeService(), storage);
    await manager.prepareConnection(() => Promise.resolve(ticketGrant()));
    service.socket.receive(serverEvent('connection.synced', { notFound: ['gone'] }));
    expect(manager.unresolved.list()).toEqual(['waiting']);
    service.socket.closed(1006);
    await until(() => service.sockets.length === 2 && manager.isReady, 2_000);
    expect(service.socket.messagesOf('connection.sync')[0]?.payload).toEqual({ unresolvedUtterances: [{ utteranceId: 'waiting' }] });
  });
});

describe('inspecting a history record on the service', () => {
  const item = { id: 'h1', utteranceId: 'u-old', sessionId: 's-old', mode: 'dictate' };
  const provider = () => Promise.resolve(ticketGrant());

  async function inspecting(history = item) {
    const made = makeManager();
    const answer = made.manager.inspectHistory(history, provider).catch((error: unknown) => error);
    await until(() => made.service.socket?.messagesOf('connection.sync').length === 1);
    const send = (type: string, payload: Record<string, unknown> = {}, envelope: Record<string, unknown> = {}) =>
      made.service.socket.receive(serverEvent(type, payload, { utteranceId: 'u-old', sessionId: 's-old', ...envelope }));
    return { ...made, answer, send };
  }

  it('answers "recovery" for an interrupted session and drops the socket', async () => {
    const { answer, send, service } = await inspecting();
    expect(service.socket.messagesOf('connection.sync')[0]?.payload).toEqual({ unresolvedUtterances: [{ utteranceId: 'u-old' }] });
    send('utterance.state', { status: 'INTERRUPTED' });
    service.socket.receive(serverEvent('connection.synced', {}));
    expect(await answer).toEqual({ kind: 'recovery', sessionId: 's-old', utteranceId: 'u-old', source: '' });
    expect(service.socket.closeCalls).toHaveLength(1);
  });

  it('reconnects after "recovery" when an earlier dictation still waits for its text, which then arrives', async () => {
    const made = makeManager();
    const program = fakeProgram();
    const { session, failures } = makeSession(made.manager, program);
    await settled(session.start());
    for (let i = 0; i < 5; i += 1) program.pushFrame(rampPcm(320, i * 320));
    const stopped = session.stop();
    const first = made.service.socket;
    await until(() => first.messagesOf('utterance.end').length === 1);

    const answer = made.manager.inspectHistory(item, provider);
    await until(() => first.messagesOf('connection.sync').some((message) => JSON.stringify(message.payload).includes('u-old')));
    first.receive(serverEvent('utterance.state', { status: 'INTERRUPTED' }, { utteranceId: 'u-old', sessionId: 's-old' }));
    first.receive(serverEvent('connection.synced', {}));
    expect(await answer).toMatchObject({ kind: 'recovery' });
    expect(first.closeCalls).toEqual([{ code: 1000, reason: 'audio recovery' }]);

    await until(() => made.service.sockets.length === 2 && made.manager.isReady, 5_000);
    const second = made.service.socket;
    expect(second.messagesOf('connection.sync')[0]?.payload).toEqual({ unresolvedUtterances: [{ utteranceId: session.utteranceId }] });
    second.receive(
      serverEvent(
        'generation.completed',
        { resultText: 'Hello.', generationId: 'gen-1', operation: 'POLISH', billedChars: 6, sourceText: 'hello' },
        { utteranceId: session.utteranceId, sessionId: 'sess-1' },
      ),
    );
    expect(await settled(stopped)).toMatchObject({ result: 'Hello.', generationId: 'gen-1' });
    expect(failures).toEqual([]);
  });

  it('answers "generation" with the final text when the processing failed', async () => {
    const { answer, send } = await inspecting();
    send('transcript.final', { rawText: 'the text' });
    send('generation.failed', { code: 'LLM_TIMEOUT' });
    expect(await answer).toMatchObject({ kind: 'generation', source: 'the text' });
  });

  it('answers "completed" with the service result', async () => {
    const { answer, send, manager } = await inspecting();
    send('generation.completed', { resultText: 'Done.', generationId: 'g1', operation: 'POLISH', sourceText: 'done', billedChars: 4 });
    expect(await answer).toEqual({ kind: 'completed', sessionId: 's-old', utteranceId: 'u-old', source: 'done', result: 'Done.', generationId: 'g1' });
    expect(manager.isReady).toBe(true);
  });

  it.each([
    ['a sensitive result', 'generation.completed', { resultText: 'x', generationId: 'g', operation: 'POLISH', isSensitive: true }, {}, 'HISTORY_RETRY_RESULT_INVALID'],
    ['another operation', 'generation.completed', { resultText: 'x', generationId: 'g', operation: 'TRANSLATE' }, {}, 'HISTORY_RETRY_RESULT_INVALID'],
    ['another session', 'utterance.state', { status: 'CREATED' }, { sessionId: 's-new' }, 'HISTORY_RETRY_SESSION_MISMATCH'],
    ['a service error', 'error', { code: 'AUTH_REQUIRED', scope: 'UTTERANCE' }, {}, 'AUTH_REQUIRED'],
  ])('fails on %s', async (_name, type, payload, envelope, code) => {
    const { answer, send } = await inspecting();
    send(type, payload, envelope);
    expect(await answer).toMatchObject({ code });
  });

  it('fails when the service does not know the utterance', async () => {
    const { answer, service } = await inspecting();
    service.socket.receive(serverEvent('connection.synced', { notFound: ['u-old'] }));
    expect(await answer).toMatchObject({ code: 'HISTORY_RETRY_SESSION_NOT_FOUND', message: 'History retry could not complete', retryable: true });
  });

  it('asks again every 5 s and times out after 90 s of silence', async () => {
    const { answer, service } = await inspecting();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(await answer).toMatchObject({ code: 'HISTORY_RETRY_SYNC_TIMEOUT' });
    expect(service.socket.messagesOf('connection.sync')).toHaveLength(18);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(service.socket.messagesOf('connection.sync')).toHaveLength(18);
  });

  it('answers "recovery" at the time-out when a non-final status is known', async () => {
    const { answer, send } = await inspecting();
    send('utterance.state', { status: 'STREAMING' });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(await answer).toMatchObject({ kind: 'recovery' });
  });

  it('refuses without identity, during a recording, beside another, and on reset', async () => {
    const { manager } = makeManager();
    await expect(manager.inspectHistory({ id: 'h', utteranceId: 'u' }, provider)).rejects.toMatchObject({ code: 'HISTORY_RETRY_IDENTITY_MISSING' });
    const { answer, manager: busy } = await inspecting();
    await expect(busy.inspectHistory(item, provider)).rejects.toMatchObject({ code: 'HISTORY_RETRY_IN_PROGRESS' });
    busy.reset('account-state-changed');
    expect(await answer).toMatchObject({ code: 'ACCOUNT_SESSION_CHANGED' });

    const recording = makeManager();
    const program = fakeProgram();
    const { session } = makeSession(recording.manager, program);
    await settled(session.start());
    await expect(recording.manager.inspectHistory(item, provider)).rejects.toMatchObject({ code: 'HISTORY_RETRY_RECORDING_IN_PROGRESS' });
  });
});

describe('the composite retry and its responder', () => {
  const login = { loggedIn: true, userId: 'u1' };
  const record = { id: 'h1', utteranceId: 'u-old', sessionId: 's-old', mode: 'dictate', error: 'failed' };

  // A main window and a recorder window whose events reach each other.
  function windows(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const common = {
      get_login_state: () => login,
      get_history_item: () => record,
      get_realtime_ticket_signing_context: () => ({ product: 'velmora' }),
      get_realtime_ticket: () => ticketGrant(),
      ...answers,
    };
    const main = fakeBridge(common, { label: 'main' });
    const recorder = fakeBridge(common, { label: 'recorder' });
    main.emitTo = (label: string, event: string, payload?: unknown) => {
      if (label === 'recorder') recorder.send(event, payload);
      return Promise.resolve();
    };
    recorder.emitTo = (label: string, event: string, payload?: unknown) => {
      if (label === 'main') main.send(event, payload);
      return Promise.resolve();
    };
    const facade = createFacade({ bridge: main, label: 'main', signing: SIGNING, isWindows: () => true });
    const recorderFacade = createFacade({ bridge: recorder, label: 'recorder', signing: SIGNING, isWindows: () => true });
    const made = makeManager();
    installHistoryRetryResponder({
      manager: made.manager,
      getLoginState: () => recorderFacade.getLoginState(),
      getHistoryItem: (id, expected) => recorderFacade.getHistoryItem(id, expected),
      ticketProvider: () => recorderFacade.getRealtimeTicket({ errorMode: 'silent' }),
      onSync: (handler) => {
        let stop = () => undefined as unknown;
        void recorder.listen('history-retry:sync', (event) => handler(event.payload)).then((unlisten) => {
          stop = unlisten;
        });
        return () => void stop();
      },
      emitTo: (label, event, payload) => recorder.emitTo(label, event, payload),
    });
    return { main, recorder, facade, ...made };
  }

  it('retries with the snapshot the recorder window got from the service', async () => {
    const sent: unknown[] = [];
    const { facade, service, main } = windows({
      retry_failed_history: (args) => {
        sent.push(args.serverSnapshot);
        return { id: 'h1', result: 'Done.' };
      },
    });
    const retried = facade.retryFailedHistory('h1');
    await until(() => service.socket?.messagesOf('connection.sync').length === 1);
    service.socket.receive(
      serverEvent('generation.completed', { resultText: 'Done.', generationId: 'g1', operation: 'POLISH' }, { utteranceId: 'u-old', sessionId: 's-old' }),
    );
    expect(await settled(retried)).toEqual({ id: 'h1', result: 'Done.' });
    expect(sent).toEqual([{ kind: 'completed', sessionId: 's-old', utteranceId: 'u-old', source: '', result: 'Done.', generationId: 'g1' }]);
    const retry = main.calls.find((call) => call.command === 'retry_failed_history');
    expect(retry?.args).toMatchObject({ historyId: 'h1', expectedLogin: login, signedParams: expect.any(Object) });
    expect(main.listenerCount(SYNC_REPLY_EVENT)).toBe(0);
  });

  it('asks again after RECOVERY_NOT_REQUIRED and sends the new snapshot', async () => {
    const sent: Array<{ kind: string }> = [];
    const { facade, service } = windows({
      retry_failed_history: (args) => {
        sent.push(args.serverSnapshot as { kind: string });
        if (sent.length === 1) throw { status: 409, code: 'RECOVERY_NOT_REQUIRED', message: 'live', retryable: false };
        return { id: 'h1' };
      },
    });
    const retried = facade.retryFailedHistory('h1');
    await until(() => service.socket?.messagesOf('connection.sync').length === 1);
    service.socket.receive(serverEvent('utterance.state', { status: 'CREATED' }, { utteranceId: 'u-old', sessionId: 's-old' }));
    service.socket.receive(serverEvent('connection.synced', {}));
    await until(() => service.sockets.length === 2 && service.socket.messagesOf('connection.sync').length === 1);
    service.socket.receive(serverEvent('transcript.final', { rawText: 'hi' }, { utteranceId: 'u-old', sessionId: 's-old' }));
    service.socket.receive(serverEvent('generation.failed', { code: 'LLM_TIMEOUT' }, { utteranceId: 'u-old', sessionId: 's-old' }));
    expect(await settled(retried)).toEqual({ id: 'h1' });
    expect(sent.map((snapshot) => snapshot.kind)).toEqual(['recovery', 'generation']);
  });

  it.each([
    ['a changed login', { get_login_state: () => ({ loggedIn: true, userId: 'u2' }) }, 'ACCOUNT_SESSION_CHANGED'],
    ['a record of another session', { get_history_item: () => ({ ...record, sessionId: 's-other' }) }, 'HISTORY_RETRY_SESSION_MISMATCH'],
  ])('the responder replies with the error summary on %s', async (_name, recorderAnswers, code) => {
    const { recorder, main } = windows();
    const replies: unknown[] = [];
    await main.listen(SYNC_REPLY_EVENT, (event) => replies.push(event.payload));
    const answers = recorderAnswers as Record<string, () => unknown>;
    const invoke = recorder.invoke.bind(recorder);
    recorder.invoke = (<T,>(command: string, args?: Record<string, unknown>) =>
      command in answers ? Promise.resolve(answers[command]?.() as T) : invoke<T>(command, args)) as typeof recorder.invoke;
    recorder.send('history-retry:sync', { requestId: 'r1', historyId: 'h1', sessionId: 's-old', utteranceId: 'u-old', expectedLogin: login });
    await until(() => replies.length === 1);
    expect(replies).toEqual([{ requestId: 'r1', error: { code, status: 0, retryable: false } }]);
  });

  it('fails after 110 s when the recorder window does not answer, and without a record', async () => {
    const main = fakeBridge({ get_login_state: () => login, get_history_item: () => record }, { label: 'main' });
    const facade = createFacade({ bridge: main, label: 'main', signing: SIGNING, isWindows: () => true });
    const retried = facade.retryFailedHistory('h1').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(110_000);
    expect(await retried).toEqual({ code: 'HISTORY_RETRY_SYNC_TIMEOUT', status: 0, retryable: true });
    expect(warnings.find(([phase]) => phase === 'history-retry-request-failed')?.[1]).toMatchObject({ code: 'HISTORY_RETRY_SYNC_TIMEOUT' });

    const empty = fakeBridge({ get_login_state: () => login, get_history_item: () => null }, { label: 'main' });
    const emptyFacade = createFacade({ bridge: empty, label: 'main', signing: SIGNING, isWindows: () => true });
    await expect(emptyFacade.retryFailedHistory('h1')).rejects.toEqual({ code: 'HISTORY_ITEM_NOT_FOUND', status: 404, retryable: false });
  });

  it('resolves the session of a record without one first', async () => {
    const main = fakeBridge(
      {
        get_login_state: () => login,
        get_history_item: () => ({ id: 'h1', utteranceId: 'u-old', error: 'failed', sessionId: null }),
        resolve_failed_history_retry: () => ({ id: 'h1', utteranceId: null, sessionId: null }),
        get_realtime_ticket_signing_context: () => ({ product: 'velmora' }),
        retry_failed_history: () => ({ id: 'h1' }),
      },
      { label: 'main' },
    );
    const facade = createFacade({ bridge: main, label: 'main', signing: SIGNING, isWindows: () => true });
    await expect(facade.retryFailedHistory('h1')).resolves.toEqual({ id: 'h1' });
    expect(main.calls.map((call) => call.command)).toEqual([
      'get_login_state',
      'get_history_item',
      'resolve_failed_history_retry',
      'get_realtime_ticket_signing_context',
      'retry_failed_history',
    ]);
  });

  it('summarises any error', () => {
    expect(summarizeHistoryRetryError('{"code":"HISTORY_RETRY_IN_PROGRESS","status":409,"retryable":true}')).toEqual({
      code: 'HISTORY_RETRY_IN_PROGRESS',
      status: 409,
      retryable: true,
    });
    expect(summarizeHistoryRetryError({ code: 'bad code', status: '5', retryable: 'true' })).toEqual({
      code: 'HISTORY_RETRY_UNKNOWN',
      status: 0,
      retryable: false,
    });
  });
});
