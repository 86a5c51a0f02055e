// Configuration notices: the service telling a window that the account's polish configuration
// changed. Each window filters repeats by scope (who is signed in against which service); the
// recorder window keeps the ones with a message to show in the toast.

import { serviceSettingsKey } from '../records/defaults.ts';
import { loginIdentity } from './polishSync.ts';

export const SEEN_PER_SCOPE = 512;
export const KEPT_NOTICES = 50;
export const MAX_NOTICE_LENGTH = 2_048;

export interface ConfigNotice {
  eventId: string;
  msg: string;
  scope: string;
}

// Empty when signed out: a notice then has no scope and is not taken.
export function noticeScope(login: unknown, settings: unknown): string {
  const identity = loginIdentity(login);
  return identity === '' ? '' : JSON.stringify([identity, serviceSettingsKey(settings)]);
}

export function noticeDurationMs(message: string): number {
  return Math.min(12_000, Math.max(3_000, 80 * message.length));
}

export function noticeMessage(value: unknown): string {
  return typeof value === 'string' && value.trim() !== '' && value.length <= MAX_NOTICE_LENGTH ? value : '';
}

// Event ids already seen, per scope, the oldest forgotten first.
export class SeenNotices {
  readonly #byScope = new Map<string, string[]>();
  constructor(private readonly limit = SEEN_PER_SCOPE) {}

  // True the first time an id is seen in a scope.
  admit(scope: string, eventId: string): boolean {
    if (scope === '' || eventId.trim() === '') return false;
    const seen = this.#byScope.get(scope) ?? [];
    if (seen.includes(eventId)) return false;
    seen.push(eventId);
    if (seen.length > this.limit) seen.splice(0, seen.length - this.limit);
    this.#byScope.set(scope, seen);
    return true;
  }

  clear(): void {
    this.#byScope.clear();
  }
}

// The recorder's kept notices: with a message, of the current scope, the last 50.
export class KeptNotices {
  #notices: ConfigNotice[] = [];

  keep(notice: ConfigNotice, currentScope: string): boolean {
    if (notice.msg === '' || notice.scope !== currentScope || currentScope === '') return false;
    if (this.#notices.some((kept) => kept.eventId === notice.eventId)) return false;
    this.#notices.push(notice);
    if (this.#notices.length > KEPT_NOTICES) this.#notices.splice(0, this.#notices.length - KEPT_NOTICES);
    return true;
  }

  remove(eventId: string, scope: string): boolean {
    const before = this.#notices.length;
    this.#notices = this.#notices.filter((notice) => !(notice.eventId === eventId && notice.scope === scope));
    return this.#notices.length !== before;
  }

  first(scope: string): ConfigNotice | null {
    return this.#notices.find((notice) => notice.scope === scope) ?? null;
  }

  clear(): void {
    this.#notices = [];
  }
}
