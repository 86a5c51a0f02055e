// What the realtime client takes from its surroundings, so tests can drive time, randomness,
// storage and sockets. The defaults look the globals up at call time.

export interface SocketLike {
  readonly readyState: number;
  readonly bufferedAmount: number;
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: { code: number; reason: string; wasClean: boolean }) => void) | null;
  send(data: string | ArrayBuffer | Uint8Array): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: string, listener: (event: unknown) => void): void;
  removeEventListener(type: string, listener: (event: unknown) => void): void;
}

export const SOCKET_CONNECTING = 0;
export const SOCKET_OPEN = 1;
export const SOCKET_CLOSING = 2;
export const SOCKET_CLOSED = 3;

export type TimerHandle = unknown;

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface RealtimeEnv {
  now(): number;
  wallClock(): number;
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  random(): number;
  uuid(): string;
  storage(): StorageLike | null;
  createSocket(url: string): SocketLike;
  online(): boolean;
}

function fallbackUuid(): string {
  const hex = Array.from({ length: 32 }, () => Math.floor(Math.random() * 16).toString(16));
  hex[12] = '4';
  return `${hex.slice(0, 8).join('')}-${hex.slice(8, 12).join('')}-${hex.slice(12, 16).join('')}-${hex
    .slice(16, 20)
    .join('')}-${hex.slice(20).join('')}`;
}

export const browserEnv: RealtimeEnv = {
  now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  wallClock: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  random: () => Math.random(),
  uuid: () => (typeof globalThis.crypto?.randomUUID === 'function' ? globalThis.crypto.randomUUID() : fallbackUuid()),
  storage: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
  createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  online: () => (typeof navigator === 'undefined' ? true : navigator.onLine !== false),
};

export function withEnv(overrides: Partial<RealtimeEnv> = {}): RealtimeEnv {
  return { ...browserEnv, ...overrides };
}

export const sleep = (env: RealtimeEnv, ms: number) =>
  new Promise<void>((resolve) => {
    env.setTimeout(resolve, ms);
  });

// A delay d becomes a whole number drawn uniformly from d − 20 % to d + 20 %, never below 0.
export function jitter(delayMs: number, random: () => number): number {
  const low = Math.ceil(delayMs * 0.8);
  const high = Math.floor(delayMs * 1.2);
  return Math.max(0, low + Math.floor(random() * (high - low + 1)));
}

// A promise with its settlers, settled once.
export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
  settled: boolean;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => undefined);
  const out: Deferred<T> = {
    promise,
    settled: false,
    resolve(value) {
      if (out.settled) return;
      out.settled = true;
      resolve(value);
    },
    reject(error) {
      if (out.settled) return;
      out.settled = true;
      reject(error);
    },
  };
  return out;
}

// Races a promise against a timer that fails with the given error; the timer is always cleared.
export function withTimeout<T>(env: RealtimeEnv, promise: Promise<T>, ms: number, onTimeout: () => unknown): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = env.setTimeout(() => reject(onTimeout()), ms);
    promise.then(
      (value) => {
        env.clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        env.clearTimeout(timer);
        reject(error);
      },
    );
  });
}
