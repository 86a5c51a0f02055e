import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  Channel,
  createBridge as createTypedBridge,
  EMIT_COMMAND,
  EMIT_TO_COMMAND,
  installBridge,
  invoke as typedInvoke,
  windowLabel,
  type Bridge,
  type BridgeEvent,
  type BridgeOptions,
  type EventHandler,
  type ShellBridge,
  type UnlistenFn,
} from './bridge.ts';

// These cases try the bridge's mechanics with names of their own, which the page's lists do not
// hold: they reach the same functions through a view that takes any name.
interface UntypedBridge extends Omit<Bridge, 'invoke' | 'listen' | 'emit' | 'emitTo'> {
  invoke<T = unknown>(command: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
}
const createBridge = createTypedBridge as unknown as (options: BridgeOptions) => UntypedBridge;
const invoke = typedInvoke as unknown as UntypedBridge['invoke'];

interface SentCall {
  callId: string;
  command: string;
  args: unknown;
}

// Stands in for the WebChannel object: records what the page sends and lets a test push any
// text down the message signal, in any order.
class FakeShell implements ShellBridge {
  readonly sent: SentCall[] = [];
  failNextInvoke: Error | null = null;
  readonly #receivers: Array<(text: string) => void> = [];

  readonly message = {
    connect: (callback: (text: string) => void): void => {
      this.#receivers.push(callback);
    },
  };

  readonly received: unknown[] = [];
  // Replies the shell settles before the call returns, by command: they come back as the call's
  // answer; every other call is answered with an empty text, as the channel answers.
  readonly answersAtOnce = new Map<string, (callId: string) => unknown>();

  // As the web channel does: the argument value travels as JSON inside the channel's message.
  invoke(callId: string, command: string, args: unknown, answered?: (answer: unknown) => void): void {
    if (this.failNextInvoke !== null) {
      const error = this.failNextInvoke;
      this.failNextInvoke = null;
      throw error;
    }
    this.received.push(args);
    this.sent.push({ callId, command, args: JSON.parse(JSON.stringify(args)) as unknown });
    const atOnce = this.answersAtOnce.get(command);
    // The channel calls back later, after the messages the shell sent during the call.
    queueMicrotask(() => answered?.(atOnce === undefined ? '' : atOnce(callId)));
  }

  send(message: unknown): void {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    for (const receiver of this.#receivers) receiver(text);
  }

  sendRaw(value: unknown): void {
    for (const receiver of this.#receivers) (receiver as (value: unknown) => void)(value);
  }

  reply(callId: string, ok: boolean, body: unknown): void {
    this.send(ok ? { kind: 'reply', id: callId, ok, value: body } : { kind: 'reply', id: callId, ok, error: body });
  }

  idOf(command: string): string {
    const call = this.sent.find((sent) => sent.command === command);
    if (call === undefined) throw new Error(`nothing sent for ${command}`);
    return call.callId;
  }
}

// The transport is a promise, so sends and connections happen a few microtasks later.
const flush = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

// Records how each promise settled and how often, so a second settlement would show.
function track<T>(promise: Promise<T>) {
  const outcome = { settled: 0, value: undefined as unknown, error: undefined as unknown };
  promise.then(
    (value) => {
      outcome.settled += 1;
      outcome.value = value;
    },
    (error: unknown) => {
      outcome.settled += 1;
      outcome.error = error;
    },
  );
  return outcome;
}

function connectedBridge(label: string | null = 'main') {
  const shell = new FakeShell();
  const bridge = createBridge({ transport: Promise.resolve(shell), label });
  return { shell, bridge };
}

afterEach(() => {
  vi.restoreAllMocks();
  installBridge(null);
  delete window.__VELMORA_BRIDGE__;
  delete window.__VELMORA_WINDOW_LABEL__;
});

describe('invoke', () => {
  it('settles each call by the reply that names it, once, whatever the reply order', async () => {
    const { shell, bridge } = connectedBridge();
    const first = track(bridge.invoke('first', { n: 1 }));
    const second = track(bridge.invoke('second'));
    const third = track(bridge.invoke('third', { nested: { list: [1, 'two'] } }));
    await flush();

    expect(shell.sent.map((call) => call.command)).toEqual(['first', 'second', 'third']);
    expect(shell.sent.map((call) => call.args)).toEqual([{ n: 1 }, {}, { nested: { list: [1, 'two'] } }]);
    expect(new Set(shell.sent.map((call) => call.callId)).size).toBe(3);

    shell.reply('no-such-call', true, 'stray');
    shell.reply(shell.idOf('third'), true, { answer: 3 });
    shell.reply(shell.idOf('first'), false, { code: 'E_FIRST', message: 'first failed' });
    shell.reply(shell.idOf('third'), false, 'late duplicate');
    shell.reply(shell.idOf('first'), true, 'late duplicate');
    await flush();

    expect(first).toEqual({ settled: 1, value: undefined, error: { code: 'E_FIRST', message: 'first failed' } });
    expect(third).toEqual({ settled: 1, value: { answer: 3 }, error: undefined });
    expect(second.settled).toBe(0);

    shell.reply(shell.idOf('second'), true, null);
    await flush();
    expect(second).toEqual({ settled: 1, value: null, error: undefined });
  });

  it("takes a reply that comes back as the call's answer, and waits for the message when the answer is empty", async () => {
    const { shell, bridge } = connectedBridge();
    shell.answersAtOnce.set('now', (id) => JSON.stringify({ kind: 'reply', id, ok: true, value: { n: 1 } }));
    shell.answersAtOnce.set('refused', (id) => JSON.stringify({ kind: 'reply', id, ok: false, error: 'no' }));
    shell.answersAtOnce.set('odd', () => 42);
    const now = track(bridge.invoke('now'));
    const refused = track(bridge.invoke('refused'));
    const later = track(bridge.invoke('later'));
    const odd = track(bridge.invoke('odd'));
    await flush();

    expect(now).toEqual({ settled: 1, value: { n: 1 }, error: undefined });
    expect(refused).toEqual({ settled: 1, value: undefined, error: 'no' });
    expect(later.settled).toBe(0);
    expect(odd.settled).toBe(0);

    shell.reply(shell.idOf('later'), true, 'through the message');
    shell.reply(shell.idOf('now'), true, 'late duplicate');
    await flush();
    expect(later).toEqual({ settled: 1, value: 'through the message', error: undefined });
    expect(now.value).toEqual({ n: 1 });
  });

  it('hands the shell the argument value, and only what the caller had made of it when it called', async () => {
    const { shell, bridge } = connectedBridge();
    // Made before the shell connected: it waits, and the caller changing its object meanwhile
    // must not change what is sent.
    const early = { n: 1, list: [1] };
    void bridge.invoke('early', early);
    early.n = 2;
    early.list.push(2);
    void bridge.invoke('second early');
    await flush();
    // Made once connected: sent at once, after the waiting ones.
    const late = { text: 'x'.repeat(100), dropped: undefined };
    void bridge.invoke('late', late);

    expect(shell.sent.map((call) => [call.command, call.args])).toEqual([
      ['early', { n: 1, list: [1] }],
      ['second early', {}],
      ['late', { text: 'x'.repeat(100) }],
    ]);
    // A value, never a JSON text to be parsed again.
    expect(shell.received.every((args) => typeof args === 'object' && args !== null)).toBe(true);
  });

  it('ignores malformed messages without throwing and still settles the call afterwards', async () => {
    const { shell, bridge } = connectedBridge();
    const call = track(bridge.invoke('cmd'));
    const events: unknown[] = [];
    await bridge.listen('evt', (event) => events.push(event));
    await flush();
    const id = shell.idOf('cmd');

    const malformed: unknown[] = [
      'not json',
      '',
      'null',
      '42',
      '"reply"',
      `[{"kind":"reply","id":"${id}","ok":true,"value":1}]`,
      '{"kind":"bogus"}',
      `{"kind":"reply","id":"${id}"}`,
      `{"kind":"reply","id":"${id}","ok":"yes","value":1}`,
      `{"kind":"reply","id":${Number(id)},"ok":true,"value":1}`,
      '{"kind":"event","payload":1}',
      '{"kind":"event","event":7,"payload":1}',
      '{"kind":"channel","channel":"1","index":0,"payload":1}',
      '{"kind":"channel","channel":1,"index":-1,"payload":1}',
      '{"kind":"channel","channel":1,"index":0.5,"payload":1}',
      '{"kind":"channel","channel":99999,"index":0,"payload":1}',
    ];
    for (const text of malformed) expect(() => shell.send(text), String(text)).not.toThrow();
    for (const value of [undefined, null, 12, { kind: 'reply', id, ok: true, value: 1 }]) {
      expect(() => shell.sendRaw(value)).not.toThrow();
    }
    await flush();
    expect(call.settled).toBe(0);
    expect(events).toEqual([]);

    shell.reply(id, true, 'proper');
    await flush();
    expect(call).toEqual({ settled: 1, value: 'proper', error: undefined });
  });

  it('serialises channels as references and rejects calls that cannot be sent', async () => {
    const { shell, bridge } = connectedBridge();
    const channel = new Channel<number>();
    void bridge.invoke('stream', { onEvent: channel, label: 'x' });

    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge.invoke('cyclic', cyclic)).rejects.toThrow(TypeError);

    shell.failNextInvoke = new Error('webchannel gone');
    const failed = track(bridge.invoke('throws'));
    await flush();
    expect(shell.sent).toEqual([
      { callId: expect.any(String), command: 'stream', args: { onEvent: { __velmoraChannel: channel.id }, label: 'x' } },
    ]);
    expect(failed).toEqual({ settled: 1, value: undefined, error: new Error('webchannel gone') });
  });
});

describe('listen', () => {
  it('delivers events to every listener of the name until each unlistens', async () => {
    const { shell, bridge } = connectedBridge();
    const seen: string[] = [];
    const shared = (event: BridgeEvent<unknown>) => seen.push(`shared:${JSON.stringify(event.payload)}`);
    const unlistenFirst = await bridge.listen('settings:changed', shared);
    const unlistenSecond = await bridge.listen('settings:changed', shared);
    await bridge.listen<{ mode: string }>('hotkeys:pressed', (event) => seen.push(`${event.event}:${event.payload.mode}`));

    shell.send({ kind: 'event', event: 'settings:changed', payload: { a: 1 } });
    shell.send({ kind: 'event', event: 'hotkeys:pressed', payload: { mode: 'ask' } });
    shell.send({ kind: 'event', event: 'nobody:listens', payload: 1 });
    expect(seen).toEqual(['shared:{"a":1}', 'shared:{"a":1}', 'hotkeys:pressed:ask']);

    // Unlistening is per registration and idempotent, even for the same function twice.
    seen.length = 0;
    unlistenFirst();
    unlistenFirst();
    shell.send({ kind: 'event', event: 'settings:changed' });
    expect(seen).toEqual(['shared:null']);

    seen.length = 0;
    unlistenSecond();
    shell.send({ kind: 'event', event: 'settings:changed', payload: 2 });
    expect(seen).toEqual([]);
  });

  it('keeps dispatching after a listener throws, and skips one removed mid-dispatch', async () => {
    const { shell, bridge } = connectedBridge();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: string[] = [];
    let unlistenLast: () => void = () => undefined;
    await bridge.listen('e', () => {
      seen.push('throws');
      throw new Error('listener bug');
    });
    await bridge.listen('e', () => {
      seen.push('removes last');
      unlistenLast();
    });
    unlistenLast = await bridge.listen('e', () => seen.push('last'));

    expect(() => shell.send({ kind: 'event', event: 'e', payload: 1 })).not.toThrow();
    expect(seen).toEqual(['throws', 'removes last']);
    expect(errors).toHaveBeenCalledTimes(1);
  });
});

describe('Channel end marker', () => {
  it('releases the channel once everything before the end marker was delivered, in order', async () => {
    const { shell } = connectedBridge();
    await flush();
    const got: string[] = [];
    const channel = new Channel<string>((payload) => got.push(payload));
    const send = (index: number, extra: Record<string, unknown>) =>
      shell.send({ kind: 'channel', channel: channel.id, index, ...extra });
    send(3, { end: true });
    send(1, { payload: 'Progress' });
    expect(channel.released).toBe(false);
    send(0, { payload: 'Started' });
    expect(channel.released).toBe(false);
    send(2, { payload: 'Finished' });
    expect(got).toEqual(['Started', 'Progress', 'Finished']);
    expect(channel.released).toBe(true);
    // Nothing reaches a released channel.
    send(4, { payload: 'late' });
    expect(got).toHaveLength(3);
  });
});

describe('Channel', () => {
  const arrivals: Array<{ name: string; indices: number[]; delivered: number[] }> = [
    { name: 'in order', indices: [0, 1, 2, 3], delivered: [0, 1, 2, 3] },
    { name: 'reversed', indices: [3, 2, 1, 0], delivered: [0, 1, 2, 3] },
    { name: 'interleaved with a duplicate', indices: [1, 0, 3, 1, 2, 0], delivered: [0, 1, 2, 3] },
    { name: 'gap never filled', indices: [0, 2, 3], delivered: [0] },
  ];

  it.each(arrivals)('delivers in index order: $name', async ({ indices, delivered }) => {
    const { shell } = connectedBridge();
    await flush();
    const got: string[] = [];
    const channel = new Channel<string>((payload) => got.push(payload));
    const other = new Channel<string>((payload) => got.push(`other ${payload}`));
    for (const index of indices) {
      shell.send({ kind: 'channel', channel: channel.id, index, payload: `m${index}` });
    }
    expect(got).toEqual(delivered.map((index) => `m${index}`));
    expect(other.id).not.toBe(channel.id);
  });

  it('flushes buffered messages once the gap fills, past a throwing handler', async () => {
    const { shell } = connectedBridge();
    await flush();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const got: number[] = [];
    const channel = new Channel<number>((payload) => {
      got.push(payload);
      if (payload === 1) throw new Error('handler bug');
    });
    for (const index of [2, 3, 1]) shell.send({ kind: 'channel', channel: channel.id, index, payload: index });
    expect(got).toEqual([]);
    shell.send({ kind: 'channel', channel: channel.id, index: 0, payload: 0 });
    shell.send({ kind: 'channel', channel: channel.id, index: 4, payload: 4 });
    expect(got).toEqual([0, 1, 2, 3, 4]);
  });
});

describe('built-in event commands', () => {
  it('emitTo and emit send their commands with the protocol arguments', async () => {
    const { shell, bridge } = connectedBridge();
    const toSettings = track(bridge.emitTo('settings', 'settings:changed', { uiLanguage: 'en' }));
    const toMissing = track(bridge.emitTo('nowhere', 'ping'));
    const toAll = track(bridge.emit('app:ready'));
    await flush();

    expect(shell.sent).toEqual([
      {
        callId: expect.any(String),
        command: EMIT_TO_COMMAND,
        args: { target: 'settings', event: 'settings:changed', payload: { uiLanguage: 'en' } },
      },
      { callId: expect.any(String), command: EMIT_TO_COMMAND, args: { target: 'nowhere', event: 'ping', payload: null } },
      { callId: expect.any(String), command: EMIT_COMMAND, args: { event: 'app:ready', payload: null } },
    ]);
    const [settingsCall, missingCall, allCall] = shell.sent.map((call) => call.callId) as [string, string, string];
    shell.reply(settingsCall, true, null);
    shell.reply(missingCall, false, 'no window labelled nowhere');
    shell.reply(allCall, true, null);
    await flush();
    expect(toSettings).toEqual({ settled: 1, value: undefined, error: undefined });
    expect(toMissing).toEqual({ settled: 1, value: undefined, error: 'no window labelled nowhere' });
    expect(toAll).toEqual({ settled: 1, value: undefined, error: undefined });
  });
});

describe('without the shell', () => {
  it('rejects commands clearly, and listening still works locally', async () => {
    const bridge = createBridge({ transport: null });
    const cases: Array<[string, () => Promise<unknown>]> = [
      ['x', () => bridge.invoke('x')],
      [EMIT_COMMAND, () => bridge.emit('e', 1)],
      [EMIT_TO_COMMAND, () => bridge.emitTo('main', 'e', 1)],
    ];
    for (const [command, call] of cases) {
      await expect(call()).rejects.toThrow(new Error(`velmora bridge unavailable: ${command}`));
    }
    const unlisten = await bridge.listen('e', () => undefined);
    expect(() => unlisten()).not.toThrow();
    expect(bridge.isShellPresent()).toBe(false);
    expect(bridge.windowLabel()).toBeNull();
  });

  it('rejects with the same message when the shell object never connects', async () => {
    for (const transport of [Promise.reject(new Error('no qt')), Promise.resolve({ invoke: 1 } as unknown as ShellBridge)]) {
      const bridge = createBridge({ transport, label: 'main' });
      await expect(bridge.invoke('plugin:app|name')).rejects.toThrow('velmora bridge unavailable: plugin:app|name');
      await expect(bridge.listen('e', () => undefined)).resolves.toBeTypeOf('function');
    }
  });

  it('the page-level functions read the globals the shell defines', async () => {
    await expect(invoke('x')).rejects.toThrow('velmora bridge unavailable: x');
    expect(windowLabel()).toBeNull();

    const shell = new FakeShell();
    window.__VELMORA_BRIDGE__ = Promise.resolve(shell);
    window.__VELMORA_WINDOW_LABEL__ = 'recorder';
    installBridge(null);
    const call = invoke<string>('plugin:app|version');
    await flush();
    shell.reply(shell.idOf('plugin:app|version'), true, '1.1.0');
    await expect(call).resolves.toBe('1.1.0');
    expect(windowLabel()).toBe('recorder');
  });
});
