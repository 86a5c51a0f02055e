import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RealtimeInputError } from './errors.ts';
import { UNRESOLVED_KEY } from './stores.ts';
import { FakeService, fakeProgram, makeManager, makeSession, serverEvent, settled, ticketGrant, until } from '../speech/testkit.ts';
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

const provider = (grant: unknown = ticketGrant()) => () => Promise.resolve(grant);
const settle = () => vi.advanceTimersByTimeAsync(0);

describe('connecting', () => {
  it('narrows segment resumption to what both the ticket and the handshake offer', async () => {
    const { manager } = makeManager(new FakeService({ resume: false }));
    await manager.prepareConnection(provider());
    expect(manager.isReady).toBe(true);
    expect(manager.segmentResumeEnabled()).toBe(false);
    expect(manager.connectionId).toBe('conn-1');
    expect(warnings.map(([phase]) => phase)).toContain('segment-resume-not-negotiated');
  });

  it('retries a silent handshake after about 200, 500 and 1,000 ms and gives up after the fourth', async () => {
    const service = new FakeService({ autoReady: false });
    const started = Date.now();
    const opened: number[] = [];
    const create = service.create;
    service.create = (url) => {
      opened.push(Date.now() - started);
      const socket = create(url);
      queueMicrotask(() => (socket as unknown as { open(): void }).open());
      return socket;
    };
    const { manager } = makeManager(service);
    const outcome = manager.prepareConnection(provider()).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(60_000);
    const error = (await outcome) as RealtimeInputError;
    expect(error.code).toBe('WS_CONNECTION_READY_TIMEOUT');
    expect(error.retryable).toBe(true);
    expect(opened).toHaveLength(4);
    const gaps = [opened[1]! - 12_000, opened[2]! - opened[1]! - 12_000, opened[3]! - opened[2]! - 12_000];
    [200, 500, 1000].forEach((base, i) => {
      expect(gaps[i]).toBeGreaterThanOrEqual(base * 0.8);
      expect(gaps[i]).toBeLessThanOrEqual(base * 1.2);
    });
    expect(service.sockets.every((socket) => socket.closeCalls.length > 0)).toBe(true);
    expect(warnings.filter(([phase]) => phase === 'initial-connection-retry').map(([, p]) => p.attempt)).toEqual([1, 2, 3]);
  });

  it.each([
    [4001, 'IDLE_TIMEOUT', false, 1],
    [1008, 'WS_CLOSED_1008', false, 1],
    [4003, 'CONNECTION_LEASE_LOST', false, 1],
    [1006, 'WS_CLOSED_1006', true, 4],
  ])('a close %i before readiness fails with %s (retryable %s, %i sockets)', async (code, name, retryable, sockets) => {
    const service = new FakeService({ autoReady: false });
    const create = service.create;
    service.create = (url) => {
      const socket = create(url);
      queueMicrotask(() => (socket as unknown as { closed(code: number): void }).closed(code));
      return socket;
    };
    const { manager } = makeManager(service);
    const outcome = manager.prepareConnection(provider()).catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toMatchObject({ code: name, retryable, message: '实时语音服务在连接就绪前关闭了连接。' });
    expect(service.sockets).toHaveLength(sockets);
  });

  it('does not retry a refused ticket and shares one pending connect between callers', async () => {
    const { manager, service } = makeManager();
    let calls = 0;
    const refused = () => {
      calls += 1;
      return Promise.reject({ code: 'AUTH_REQUIRED', message: '登录状态已失效', retryable: false });
    };
    await expect(manager.prepareConnection(refused)).rejects.toMatchObject({ code: 'AUTH_REQUIRED' });
    expect(calls).toBe(1);
    const grants = vi.fn(provider());
    await Promise.all([manager.prepareConnection(grants), manager.prepareConnection(grants)]);
    expect(grants).toHaveBeenCalledTimes(1);
    expect(service.sockets).toHaveLength(1);
  });

  // The shortcut's warm-up and the utterance start overlap on a cold connection whose first
  // handshake stays silent: both ride one set of attempts.
  describe('a warm-up and an utterance start that overlap on a cold connection', () => {
    const silentUntil = (readyFrom: number) => {
      const service = new FakeService({ autoReady: false });
      const create = service.create;
      service.create = (url) => {
        const socket = create(url) as ReturnType<FakeService['create']> & { open(): void };
        const number = service.sockets.length;
        queueMicrotask(() => {
          socket.open();
          if (number >= readyFrom) service.ready(service.sockets[number - 1]);
        });
        return socket;
      };
      return service;
    };
    const overlap = (service: FakeService) => {
      const { manager } = makeManager(service);
      const program = fakeProgram();
      const { session } = makeSession(manager, program);
      const warm = manager.prepareConnection(() => program.facade.getRealtimeTicket({ errorMode: 'local' }));
      const started = session.start();
      const tickets = () => program.bridge.calls.filter((call) => call.command === 'get_realtime_ticket').length;
      const retries = () => warnings.filter(([phase]) => phase === 'initial-connection-retry').map(([, payload]) => payload.attempt);
      return { manager, warm, started, tickets, retries };
    };

    it('retries once for both and starts the utterance on the connection that answered', async () => {
      const service = silentUntil(2);
      const { manager, warm, started, tickets, retries } = overlap(service);
      await settled(Promise.all([warm, started]));
      expect(manager.isReady).toBe(true);
      expect(service.sockets).toHaveLength(2);
      expect(tickets()).toBe(2);
      expect(retries()).toEqual([1]);
      expect(service.sockets[1]!.messagesOf('utterance.start')).toHaveLength(1);
    });

    it('hands both the one final failure, and leaves no rejection unhandled', async () => {
      const unhandled: unknown[] = [];
      const record = (reason: unknown) => unhandled.push(reason);
      process.on('unhandledRejection', record);
      try {
        const service = silentUntil(Infinity);
        const { warm, started, tickets, retries } = overlap(service);
        const outcomes = Promise.all([warm.catch((error: unknown) => error), started.catch((error: unknown) => error)]);
        const [warmError, startError] = await settled(outcomes);
        expect(warmError).toMatchObject({ code: 'WS_CONNECTION_READY_TIMEOUT', retryable: true });
        expect(startError).toMatchObject({ code: 'WS_CONNECTION_READY_TIMEOUT' });
        expect(service.sockets).toHaveLength(4);
        expect(tickets()).toBe(4);
        expect(retries()).toEqual([1, 2, 3]);
        // An unhandled rejection is reported once the real event loop has turned.
        vi.useRealTimers();
        await new Promise((resolve) => setTimeout(resolve, 20));
        expect(unhandled).toEqual([]);
      } finally {
        process.off('unhandledRejection', record);
      }
    });
  });

  it('opens a new connection before reuse once the idle time has passed', async () => {
    const { manager, service } = makeManager();
    await manager.prepareConnection(provider(ticketGrant({ connection: { idleTimeoutMs: 1000 } })));
    await vi.advanceTimersByTimeAsync(999);
    await manager.prepareConnection(provider());
    expect(service.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await manager.prepareConnection(provider());
    expect(service.sockets).toHaveLength(2);
  });

  it('sends the unresolved utterances after every handshake, oldest first', async () => {
    const { manager, service, storage } = makeManager();
    storage.items.set(
      UNRESOLVED_KEY,
      JSON.stringify([
        { utteranceId: 'late', ended: true, textResolved: false, audioResolved: false, createdAt: '2026-01-02T00:00:00Z' },
        { utteranceId: 'early', ended: true, textResolved: false, audioResolved: false, createdAt: '2026-01-01T00:00:00Z' },
      ]),
    );
    const { manager: fresh } = makeManager(service, storage);
    void manager;
    await fresh.prepareConnection(provider());
    expect(service.socket.messagesOf('connection.sync')[0]?.payload).toEqual({
      unresolvedUtterances: [{ utteranceId: 'early' }, { utteranceId: 'late' }],
    });
  });
});

describe('routing', () => {
  async function ready() {
    const made = makeManager();
    await made.manager.prepareConnection(provider());
    return made;
  }

  it('hands configuration notices that pass the rules to every listener', async () => {
    const { manager, service } = await ready();
    const notices: unknown[] = [];
    manager.onConfigUpdate((notice) => notices.push(notice));
    manager.onConfigUpdate(() => {
      throw new Error('listener bug');
    });
    service.socket.receive(serverEvent('config.update', { function: 'polish', code: 1, msg: 'x' }));
    service.socket.receive(serverEvent('config.update', { function: 'other', code: 0, msg: 'x' }));
    service.socket.receive({ ...serverEvent('config.update', { function: 'polish', code: 0, msg: 'ok' }), eventId: 'c1' });
    service.socket.receive({ ...serverEvent('config.update', { function: 'polish', code: 0, msg: 'x'.repeat(2049) }), eventId: 'c2' });
    expect(notices).toEqual([
      { eventId: 'c1', msg: 'ok' },
      { eventId: 'c2', msg: '' },
    ]);
    expect(warnings.filter(([phase]) => phase === 'config-update-listener-failed')).toHaveLength(2);
  });

  it('keeps valid hot-word suggestions and drops an event without any', async () => {
    const { manager, service } = await ready();
    const received: unknown[] = [];
    manager.onHotWordSuggestions((event) => received.push(event));
    const base = { correctionId: ' c1 ', generationId: 'g1' };
    service.socket.receive(
      serverEvent('hot-word.suggestions', { ...base, suggestions: [{ word: 'Velmora', confidence: 1.5, reasonCode: 'R' }] }, { sessionId: 's' }),
    );
    service.socket.receive(
      serverEvent(
        'hot-word.suggestions',
        {
          ...base,
          suggestions: [
            { word: ' Velmora ', confidence: 0.9, reasonCode: ' R ' },
            { word: 'x'.repeat(101), confidence: 0.5, reasonCode: 'R' },
            { word: 'ok', confidence: -0.1, reasonCode: 'R' },
            'junk',
          ],
        },
        { sessionId: 's' },
      ),
    );
    expect(received).toEqual([
      expect.objectContaining({ sessionId: 's', correctionId: 'c1', generationId: 'g1', suggestions: [{ word: 'Velmora', confidence: 0.9, reasonCode: 'R' }] }),
    ]);
    expect(warnings.filter(([phase]) => phase === 'invalid-hot-word-suggestions')).toHaveLength(1);
  });

  it('logs unknown kinds and unmatched errors, and fails every session on a connection error', async () => {
    const { manager, service } = await ready();
    const program = fakeProgram();
    const { session } = makeSession(manager, program);
    const started = session.start();
    await settle();
    await started;
    service.socket.receive(serverEvent('utterance.teleported', {}));
    service.socket.receive(serverEvent('error', { code: 'X', scope: 'UTTERANCE' }));
    expect(warnings.map(([phase]) => phase)).toEqual(expect.arrayContaining(['unknown-server-event', 'unmatched-server-error']));
    expect(session.hasFailed()).toBe(false);
    service.socket.receive(serverEvent('error', { code: 'SERVICE_DRAINING', scope: 'CONNECTION', message: '服务维护' }));
    expect(session.getFailureCode()).toBe('SERVICE_DRAINING');
  });

  it('applies a start error sent under another utterance id to the utterance that started', async () => {
    const { manager, service } = makeManager(new FakeService({ autoStart: false }));
    const program = fakeProgram();
    const { session } = makeSession(manager, program);
    const started = session.start().catch((error: unknown) => error);
    await until(() => service.socket?.messagesOf('utterance.start').length === 1);
    const start = service.socket.messagesOf('utterance.start')[0] as { requestId: string };
    service.socket.receive(serverEvent('error', { code: 'GENERATION_USER_BUSY', scope: 'UTTERANCE' }, { requestId: start.requestId, utteranceId: 'someone-else' }));
    expect(await settled(started)).toMatchObject({ code: 'GENERATION_USER_BUSY', utteranceId: session.utteranceId });
    expect(warnings.find(([phase]) => phase === 'start-error-reassociated')?.[1]).toMatchObject({
      requestedUtteranceId: session.utteranceId,
      serverUtteranceId: 'someone-else',
    });
    expect(manager.unresolved.list()).toEqual([]);
  });
});

describe('reset and shutdown', () => {
  it('fails a start whose connection is still opening with ACCOUNT_SESSION_CHANGED', async () => {
    const { manager } = makeManager(new FakeService({ autoReady: false }));
    const program = fakeProgram();
    const { session } = makeSession(manager, program);
    const started = session.start().catch((error: unknown) => error);
    await settle();
    manager.reset('account-state-changed');
    await vi.advanceTimersByTimeAsync(13_000);
    expect(await started).toMatchObject({ code: 'ACCOUNT_SESSION_CHANGED' });
    expect(manager.unresolved.list()).toEqual([]);
    const provider2 = () => new Promise((resolve) => setTimeout(() => resolve(ticketGrant()), 100));
    const warm = manager.prepareConnection(provider2).catch((error: unknown) => error);
    manager.reset();
    await vi.advanceTimersByTimeAsync(200);
    expect(await warm).toMatchObject({ code: 'ACCOUNT_SESSION_CHANGED', scope: 'CONNECTION', retryable: false });
  });

  it('cancels a start waiting for readiness and forgets its unresolved record', async () => {
    const { manager, service } = makeManager(new FakeService({ autoStart: false }));
    const program = fakeProgram();
    const { session } = makeSession(manager, program);
    const started = session.start().catch((error: unknown) => error);
    await until(() => service.socket?.messagesOf('utterance.start').length === 1);
    expect(manager.unresolved.list()).toEqual([session.utteranceId]);
    manager.reset('service-settings-changed');
    expect(await settled(started)).toMatchObject({ code: 'UTTERANCE_CANCELLED' });
    expect(manager.unresolved.list()).toEqual([]);
    expect(service.socket.closeCalls).toContainEqual({ code: 1000, reason: 'account session changed' });
  });

  it('closes with 1000 "app exit", and gives a silent socket 1,200 ms', async () => {
    const { manager, service } = makeManager();
    await manager.prepareConnection(provider());
    const first = manager.shutdown();
    expect(manager.shutdown()).toBe(first);
    await settle();
    await first;
    expect(service.socket.closeCalls).toEqual([{ code: 1000, reason: 'app exit' }]);
    await expect(manager.prepareConnection(provider())).rejects.toMatchObject({ code: 'APP_EXITING' });

    const silent = makeManager();
    await silent.manager.prepareConnection(provider());
    silent.service.socket.answersClose = false;
    let done = false;
    void silent.manager.shutdown().then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(1_199);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it('preserves the audio of a recording cut by the exit', async () => {
    const { manager } = makeManager();
    const program = fakeProgram();
    const { session } = makeSession(manager, program);
    const started = session.start();
    await settle();
    await started;
    program.pushFrame(new Uint8Array(640).fill(1));
    await settle();
    await manager.shutdown();
    expect(session.hasFailed() || session.isReleasingCapture()).toBe(true);
    const updates = program.recordings.get(session.utteranceId)?.updates ?? [];
    expect(updates.at(-1)).toMatchObject({ state: 'NEED_USER_ACTION', sessionId: 'sess-1' });
    expect(program.pcmOf(session.utteranceId).byteLength).toBe(640);
  });
});
