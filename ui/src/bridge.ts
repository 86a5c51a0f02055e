// The page's one way to reach the velmora shell.
//
// Contract. Before any page script runs, the shell defines `__VELMORA_WINDOW_LABEL__` and
// `__VELMORA_BRIDGE__`, a promise of the WebChannel object that carries commands out as
// `invoke(callId, command, args)` (fire-and-forget; `args` is the argument object itself, which
// the channel serialises as JSON within its own message, so the shell reads it as a value and
// never parses a JSON text inside a JSON text) and everything back as JSON text on its
// `message` signal: replies keyed by call id, events by name, and indexed channel messages.
// - Every `invoke` promise settles exactly once: by its reply, or by a rejection when the shell
//   is absent or the call could not be sent. Replies for unknown or settled ids are dropped.
// - Nothing the shell sends can make this module throw: text that is not one of the known
//   message shapes is ignored, and errors thrown by handlers are reported, not propagated,
//   because they would otherwise unwind into the WebChannel dispatch and lose later messages.
// - Outside the shell (browser preview) commands reject at once with "velmora bridge
//   unavailable: <command>" and `listen` still registers, so pages load and can be exercised.

import type { CommandCall } from './commands.generated.ts';
import type { EventName, PageEventName } from './events.ts';
import type { WindowCommandCall } from './windowCommands.generated.ts';

// A call the page may make: one of the program's commands or one of the shell's own operations,
// each with its own argument shape.
export type BridgeCall = CommandCall | WindowCommandCall;

export interface ShellBridge {
  // The shell may answer a call it settled at once through `answered` (the reply message, or
  // an empty text when the reply comes later through `message`).
  invoke(callId: string, command: string, args: unknown, answered?: (answer: unknown) => void): void;
  message: { connect(callback: (text: string) => void): void };
}

export interface BridgeEvent<T> {
  event: EventName;
  payload: T;
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

export interface Bridge {
  invoke<T = unknown>(...call: BridgeCall): Promise<T>;
  listen<T = unknown>(event: EventName, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: PageEventName, payload?: unknown): Promise<void>;
  emitTo(label: string, event: PageEventName, payload?: unknown): Promise<void>;
  windowLabel(): string | null;
  isShellPresent(): boolean;
}

export interface BridgeOptions {
  // null means no shell: the page runs in a plain browser.
  transport: PromiseLike<ShellBridge> | null;
  label?: string | null;
}

export const EMIT_COMMAND = 'plugin:event|emit' satisfies BridgeCall[0];
export const EMIT_TO_COMMAND = 'plugin:event|emit_to' satisfies BridgeCall[0];

declare global {
  interface Window {
    __VELMORA_BRIDGE__?: PromiseLike<ShellBridge>;
    __VELMORA_WINDOW_LABEL__?: string;
    __velmora?: VelmoraWindowApi;
  }
}

type InboundMessage =
  | { kind: 'reply'; id: string; ok: true; value: unknown }
  | { kind: 'reply'; id: string; ok: false; error: unknown }
  | { kind: 'event'; event: string; payload: unknown }
  | { kind: 'channel'; channel: number; index: number; payload: unknown; end: boolean };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isIndex(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

function parseMessage(text: unknown): InboundMessage | null {
  if (typeof text !== 'string') return null;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(data)) return null;
  switch (data.kind) {
    case 'reply':
      if (typeof data.id !== 'string' || typeof data.ok !== 'boolean') return null;
      return data.ok
        ? { kind: 'reply', id: data.id, ok: true, value: data.value ?? null }
        : { kind: 'reply', id: data.id, ok: false, error: data.error ?? null };
    case 'event':
      if (typeof data.event !== 'string') return null;
      return { kind: 'event', event: data.event, payload: data.payload ?? null };
    case 'channel':
      if (!isIndex(data.channel) || !isIndex(data.index)) return null;
      return {
        kind: 'channel',
        channel: data.channel,
        index: data.index,
        payload: data.payload ?? null,
        end: data.end === true,
      };
    default:
      return null;
  }
}

function reportHandlerError(where: string, error: unknown): void {
  console.error(`velmora bridge: ${where} threw`, error);
}

function unavailable(command: string, cause?: unknown): Error {
  const message = `velmora bridge unavailable: ${command}`;
  return cause === undefined ? new Error(message) : new Error(message, { cause });
}

function isShellBridge(value: unknown): value is ShellBridge {
  return (
    isRecord(value) &&
    typeof value.invoke === 'function' &&
    isRecord(value.message) &&
    typeof value.message.connect === 'function'
  );
}

// Channels are created without a bridge (`new Channel(fn)`) and may be passed to any invoke, so
// the id space and the routing table are the page's, not one bridge's.
const channels = new Map<number, (index: number, payload: unknown, end: boolean) => void>();
let nextChannelId = 1;

// An ordered stream from the shell. It serialises as {"__velmoraChannel": id} inside invoke
// arguments; the shell numbers its messages 0, 1, 2, ... and the WebChannel may reorder them,
// so messages ahead of a gap wait here until the gap fills. A message marked "end" closes the
// stream: once everything before it was delivered the channel is released.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ((payload: T) => void) | null;
  #nextIndex = 0;
  #endIndex: number | null = null;
  readonly #early = new Map<number, T>();

  constructor(onmessage?: (payload: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? null;
    channels.set(this.id, (index, payload, end) => this.#receive(index, payload as T, end));
  }

  toJSON(): { __velmoraChannel: number } {
    return { __velmoraChannel: this.id };
  }

  get released(): boolean {
    return !channels.has(this.id);
  }

  #receive(index: number, payload: T, end: boolean): void {
    if (end) {
      this.#endIndex = index;
    } else {
      // A resent index must not be delivered twice.
      if (index < this.#nextIndex || this.#early.has(index)) return;
      this.#early.set(index, payload);
    }
    while (this.#early.has(this.#nextIndex)) {
      const next = this.#early.get(this.#nextIndex) as T;
      this.#early.delete(this.#nextIndex);
      // Advance before the handler runs, so a handler that throws cannot stall the stream.
      this.#nextIndex += 1;
      try {
        this.onmessage?.(next);
      } catch (error) {
        reportHandlerError(`channel ${this.id} handler`, error);
      }
    }
    if (this.#endIndex !== null && this.#nextIndex >= this.#endIndex) {
      channels.delete(this.id);
      this.#early.clear();
    }
  }
}

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

interface Listener {
  handler: EventHandler<never>;
}

export function createBridge(options: BridgeOptions): Bridge {
  const label = options.label ?? null;
  const pending = new Map<string, PendingCall>();
  const listeners = new Map<string, Set<Listener>>();
  let nextCallId = 1;

  // Taking the call out of the table before settling is what makes a second reply a no-op.
  const settle = (id: string, how: (call: PendingCall) => void): void => {
    const call = pending.get(id);
    if (call === undefined) return;
    pending.delete(id);
    how(call);
  };

  const dispatchEvent = (event: string, payload: unknown): void => {
    const registered = listeners.get(event);
    if (registered === undefined) return;
    for (const listener of [...registered]) {
      // As with DOM events, a listener removed by an earlier one in this dispatch is skipped.
      if (!registered.has(listener)) continue;
      try {
        listener.handler({ event, payload } as BridgeEvent<never>);
      } catch (error) {
        reportHandlerError(`listener of "${event}"`, error);
      }
    }
  };

  const receive = (text: unknown): void => {
    const message = parseMessage(text);
    if (message === null) return;
    switch (message.kind) {
      case 'reply':
        if (message.ok) {
          const value = message.value;
          settle(message.id, (call) => call.resolve(value));
        } else {
          const error = message.error;
          settle(message.id, (call) => call.reject(error));
        }
        return;
      case 'event':
        dispatchEvent(message.event, message.payload);
        return;
      case 'channel':
        channels.get(message.channel)?.(message.index, message.payload, message.end);
        return;
    }
  };

  // The shell once connected, and how many calls still wait to leave through `ready`: a call
  // made while none waits is sent at once, as it stands; one made before the shell connected is
  // snapshotted (what JSON would carry of it) so that later changes to the caller's object
  // cannot reach the shell, and leaves after the calls made before it.
  let connected: ShellBridge | null = null;
  let waiting = 0;
  const ready: Promise<ShellBridge> | null =
    options.transport === null
      ? null
      : Promise.resolve(options.transport).then((shell) => {
          if (!isShellBridge(shell)) throw new Error('the shell bridge object lacks invoke or message');
          shell.message.connect(receive);
          connected = shell;
          return shell;
        });
  // A failed connection is reported through each invoke; this keeps it from also surfacing as
  // an unhandled rejection when nothing has been invoked yet.
  ready?.catch(() => undefined);

  const send = (shell: ShellBridge, callId: string, command: string, args: unknown): void => {
    try {
      shell.invoke(callId, command, args, (answer) => {
        if (answer !== '') receive(answer);
      });
    } catch (error) {
      settle(callId, (call) => call.reject(error));
    }
  };

  const invoke = <T>(...[command, args]: BridgeCall): Promise<T> => {
    if (ready === null) return Promise.reject(unavailable(command));
    const value: unknown = args ?? {};
    const callId = String(nextCallId++);
    if (connected !== null && waiting === 0) {
      const shell = connected;
      return new Promise<T>((resolve, reject) => {
        pending.set(callId, { resolve: resolve as (value: unknown) => void, reject });
        send(shell, callId, command, value);
      });
    }
    let snapshot: unknown;
    try {
      snapshot = JSON.parse(JSON.stringify(value)) as unknown;
    } catch (error) {
      return Promise.reject(error);
    }
    waiting += 1;
    return new Promise<T>((resolve, reject) => {
      pending.set(callId, { resolve: resolve as (value: unknown) => void, reject });
      // Every waiting call waits on the same promise, so commands leave in the order they were made.
      ready.then(
        (shell) => {
          waiting -= 1;
          send(shell, callId, command, snapshot);
        },
        (error: unknown) => {
          waiting -= 1;
          settle(callId, (call) => call.reject(unavailable(command, error)));
        },
      );
    });
  };

  const listen = <T>(event: EventName, handler: EventHandler<T>): Promise<UnlistenFn> => {
    const listener: Listener = { handler: handler as EventHandler<never> };
    let registered = listeners.get(event);
    if (registered === undefined) {
      registered = new Set();
      listeners.set(event, registered);
    }
    registered.add(listener);
    const unlisten = (): void => {
      const current = listeners.get(event);
      if (current?.delete(listener) === true && current.size === 0) listeners.delete(event);
    };
    // Resolving only after the signal is connected means an event the shell sends once the
    // caller has its unlisten function is not lost; a shell that failed still gets a local one.
    if (ready === null) return Promise.resolve(unlisten);
    return ready.then(
      () => unlisten,
      () => unlisten,
    );
  };

  return {
    invoke,
    listen,
    emit: (event, payload) =>
      invoke<null>(EMIT_COMMAND, { event, payload: payload ?? null }).then(() => undefined),
    emitTo: (target, event, payload) =>
      invoke<null>(EMIT_TO_COMMAND, { target, event, payload: payload ?? null }).then(() => undefined),
    windowLabel: () => label,
    isShellPresent: () => ready !== null,
  };
}

function bridgeFromWindow(): Bridge {
  const scope = typeof window === 'undefined' ? undefined : window;
  const label = scope?.__VELMORA_WINDOW_LABEL__;
  return createBridge({
    transport: scope?.__VELMORA_BRIDGE__ ?? null,
    label: typeof label === 'string' ? label : null,
  });
}

// Built on first use rather than at import, so tests can set the globals or install a bridge
// of their own before anything runs.
let current: Bridge | null = null;

function bridge(): Bridge {
  current ??= bridgeFromWindow();
  return current;
}

// Replaces the page's bridge (tests); null makes the next call read the window globals again.
export function installBridge(next: Bridge | null): void {
  current = next;
}

export function invoke<T = unknown>(...call: BridgeCall): Promise<T> {
  return bridge().invoke<T>(...call);
}

export function listen<T = unknown>(event: EventName, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().listen<T>(event, handler);
}

export function emit(event: PageEventName, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}

export function emitTo(label: string, event: PageEventName, payload?: unknown): Promise<void> {
  return bridge().emitTo(label, event, payload);
}

export function windowLabel(): string | null {
  return bridge().windowLabel();
}

export function isShellPresent(): boolean {
  return bridge().isShellPresent();
}

export interface VelmoraWindowApi {
  invoke: typeof invoke;
  listen: typeof listen;
  emit: typeof emit;
  emitTo: typeof emitTo;
  Channel: typeof Channel;
  windowLabel: typeof windowLabel;
  isShellPresent: typeof isShellPresent;
}

// The end-to-end tests drive the page through this object over the DevTools port. Connecting
// here, at start, also subscribes to the shell's messages before the first component mounts.
export function exposeOnWindow(): void {
  bridge();
  window.__velmora = { invoke, listen, emit, emitTo, Channel, windowLabel, isShellPresent };
}
