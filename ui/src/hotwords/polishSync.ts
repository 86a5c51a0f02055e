// The account's polish settings as one window shows them: read with a short bounded retry,
// changes queued and written one patch at a time (later toggles merge into the queued patch),
// and a read again when another window says the settings changed. One chain of work runs at a
// time; an epoch drops whatever a chain started before the login was bound again.

import type { Timers } from './machine.ts';

export interface AccountPolishSettings {
  smartPolishEnabled: boolean;
  removeTrailingPeriod: boolean;
}

export type PolishPatch = Partial<AccountPolishSettings>;
export type PolishError = null | 'read' | 'save';

export interface PolishState {
  config: AccountPolishSettings | null;
  busy: boolean;
  error: PolishError;
}

export const IDLE_POLISH_STATE: PolishState = { config: null, busy: false, error: null };
export const READ_RETRY_DELAYS_MS = [300, 1_000] as const;
export const ACCOUNT_CHANGED = 'PERSONALIZATION_ACCOUNT_CHANGED';
export const INVALID_PATCH = 'Invalid account polish patch';
export const INVALID_RESPONSE = 'Invalid account polish response';

const PATCH_KEYS = new Set(['smartPolishEnabled', 'removeTrailingPeriod']);

export interface PolishSyncOptions {
  read(expectedLogin: unknown): Promise<unknown>;
  write(expectedLogin: unknown, patch: PolishPatch): Promise<unknown>;
  onChange(state: PolishState): void;
  classifyError(error: unknown): { code: string; retryable: boolean };
  timers?: Timers;
}

// The identity the settings belong to: who is signed in and since when.
export function loginIdentity(login: unknown): string {
  if (typeof login !== 'object' || login === null) return '';
  const state = login as Record<string, unknown>;
  if (state.loggedIn !== true) return '';
  const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
  return JSON.stringify([text(state.userId) ?? text(state.account), state.loggedInAt ?? null]);
}

export function checkPatch(patch: unknown): PolishPatch {
  if (typeof patch !== 'object' || patch === null || Array.isArray(patch)) throw new Error(INVALID_PATCH);
  const entries = Object.entries(patch);
  if (entries.length === 0) throw new Error(INVALID_PATCH);
  for (const [key, value] of entries) {
    if (!PATCH_KEYS.has(key) || typeof value !== 'boolean') throw new Error(INVALID_PATCH);
  }
  return { ...(patch as PolishPatch) };
}

// The service answers {polish: {...}}; both switches must be there as true or false.
export function readPolishAnswer(answer: unknown): AccountPolishSettings {
  const holder = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  const polish = typeof holder.polish === 'object' && holder.polish !== null ? (holder.polish as Record<string, unknown>) : {};
  if (typeof polish.smartPolishEnabled !== 'boolean' || typeof polish.removeTrailingPeriod !== 'boolean') {
    throw new Error(INVALID_RESPONSE);
  }
  return { smartPolishEnabled: polish.smartPolishEnabled, removeTrailingPeriod: polish.removeTrailingPeriod };
}

export class AccountPolishSync {
  readonly #options: PolishSyncOptions;
  readonly #timers: Timers;
  #login: unknown = null;
  #identity = '';
  #epoch = 0;
  #confirmed: AccountPolishSettings | null = null;
  #queued: PolishPatch | null = null;
  #inFlight: PolishPatch | null = null;
  #readAgain = false;
  #busy = false;
  #error: PolishError = null;
  #running: Promise<void> | null = null;
  #wakeWait: (() => void) | null = null;
  #disposed = false;

  constructor(options: PolishSyncOptions) {
    this.#options = options;
    this.#timers = options.timers ?? {
      set: (callback, delay) => setTimeout(callback, delay),
      clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
  }

  get state(): PolishState {
    const config =
      this.#confirmed === null ? null : { ...this.#confirmed, ...(this.#inFlight ?? {}), ...(this.#queued ?? {}) };
    return { config, busy: this.#busy, error: this.#error };
  }

  bind(login: unknown): void {
    const identity = loginIdentity(login);
    this.#login = login;
    if (identity === this.#identity) return;
    this.#identity = identity;
    this.#epoch += 1;
    this.#endWait();
    this.#confirmed = null;
    this.#queued = null;
    this.#inFlight = null;
    this.#readAgain = false;
    this.#running = null;
    this.#busy = false;
    this.#error = null;
    this.#publish();
  }

  refresh(): Promise<void> {
    if (this.#identity === '' || this.#disposed) return Promise.resolve();
    return this.#running ?? this.#start(true);
  }

  invalidate(): Promise<void> {
    if (this.#identity === '' || this.#disposed) return Promise.resolve();
    if (this.#running !== null) {
      this.#readAgain = true;
      return this.#running;
    }
    return this.#start(true);
  }

  update(patch: unknown): Promise<void> {
    if (this.#identity === '' || this.#confirmed === null || this.#disposed) return Promise.resolve();
    const checked = checkPatch(patch);
    this.#queued = { ...(this.#queued ?? {}), ...checked };
    this.#busy = true;
    this.#error = null;
    this.#publish();
    // A queued patch ends a read retry's wait: the write's answer is as good as a read.
    this.#endWait();
    return this.#running ?? this.#start(false);
  }

  dispose(): void {
    this.#disposed = true;
    this.#epoch += 1;
    this.#endWait();
  }

  #start(read: boolean): Promise<void> {
    const epoch = this.#epoch;
    const chain = this.#run(read, epoch).finally(() => {
      if (this.#epoch !== epoch || this.#running !== chain) return;
      this.#running = null;
      if (this.#readAgain || this.#queued !== null) {
        const again = this.#readAgain;
        this.#readAgain = false;
        void this.#start(again);
      }
    });
    this.#running = chain;
    return chain;
  }

  async #run(read: boolean, epoch: number): Promise<void> {
    const current = () => this.#epoch === epoch;
    this.#busy = true;
    if (!read) this.#error = null;
    this.#publish();
    let reading = read;
    for (;;) {
      if (!current()) return;
      if (reading) {
        reading = false;
        const ok = await this.#read(current);
        if (!current()) return;
        this.#error = ok ? null : 'read';
        this.#publish();
      }
      while (this.#queued !== null) {
        this.#inFlight = this.#queued;
        this.#queued = null;
        try {
          const answer = await this.#options.write(this.#login, this.#inFlight);
          if (!current()) return;
          this.#confirmed = readPolishAnswer(answer);
          // The answer is as good as a read, so a failed read no longer stands; a write that
          // failed before this one keeps its "save" until the next change.
          if (this.#error === 'read') this.#error = null;
        } catch {
          if (!current()) return;
          this.#error = 'save';
        }
        this.#inFlight = null;
        this.#publish();
      }
      if (this.#readAgain) {
        this.#readAgain = false;
        reading = true;
        continue;
      }
      break;
    }
    this.#busy = false;
    this.#publish();
  }

  async #read(current: () => boolean): Promise<boolean> {
    for (let attempt = 0; attempt <= READ_RETRY_DELAYS_MS.length; attempt++) {
      try {
        const answer = await this.#options.read(this.#login);
        if (!current()) return false;
        this.#confirmed = readPolishAnswer(answer);
        return true;
      } catch (error) {
        if (!current()) return false;
        const failure = this.#options.classifyError(error);
        const retry =
          failure.retryable &&
          failure.code !== ACCOUNT_CHANGED &&
          this.#queued === null &&
          attempt < READ_RETRY_DELAYS_MS.length;
        if (!retry) return false;
        await this.#wait(READ_RETRY_DELAYS_MS[attempt] ?? 1_000);
        if (!current() || this.#queued !== null) return false;
      }
    }
    return false;
  }

  #wait(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const handle = this.#timers.set(() => {
        this.#wakeWait = null;
        resolve();
      }, ms);
      this.#wakeWait = () => {
        this.#timers.clear(handle);
        this.#wakeWait = null;
        resolve();
      };
    });
  }

  #endWait(): void {
    this.#wakeWait?.();
  }

  #publish(): void {
    if (this.#disposed) return;
    this.#options.onChange(this.state);
  }
}
