// The update flow's fixed rules: the error text for a failed check or install, the progress
// percentage, and the one-day snooze per version shared by every window through local storage.

export type UpdateOperation = 'check' | 'install';

const NETWORK_WORDS = [
  'error sending request',
  'network',
  'failed to fetch',
  'fetch failed',
  'load failed',
  'timed out',
  'timeout',
  'dns',
  'connection',
  'connect error',
  'tls',
  'ssl',
  'certificate',
  'cert_',
  'revocation',
  '网络',
  '连接',
  '超时',
  '证书',
];

export function errorMessageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object') {
    const { message, text } = error as { message?: unknown; text?: unknown };
    if (typeof message === 'string' && message !== '') return message;
    if (typeof text === 'string') return text;
  }
  return String(error ?? '');
}

export const OFFER_EXPIRED = 'UPDATE_OFFER_EXPIRED';
export const AUTHORIZATION_UNAVAILABLE = 'UPDATE_AUTHORIZATION_UNAVAILABLE';

export function isRevokingError(error: unknown): boolean {
  const message = errorMessageOf(error);
  return message.includes(OFFER_EXPIRED) || message.includes(AUTHORIZATION_UNAVAILABLE);
}

export function updateErrorText(error: unknown, operation: UpdateOperation, language: string): string {
  const en = language === 'en';
  const message = errorMessageOf(error);
  if (message.includes(OFFER_EXPIRED)) {
    return en ? 'This update is no longer available or has changed. Check for updates again.' : '更新已暂停或发生变化，请重新检查更新。';
  }
  if (message.includes(AUTHORIZATION_UNAVAILABLE)) {
    return en
      ? 'Update eligibility could not be confirmed. This update was stopped. Check again later.'
      : '暂时无法确认更新资格，本次更新已停止，请稍后重新检查。';
  }
  const lower = message.toLowerCase();
  if (NETWORK_WORDS.some((word) => lower.includes(word))) {
    return en ? 'Could not connect. Check your network and try again.' : '网络连接失败，请检查网络后重试。';
  }
  if (operation === 'install') return en ? 'Could not install the update. Try again later.' : '安装更新失败，请稍后重试。';
  return en ? 'Could not check for updates. Try again later.' : '检查更新失败，请稍后重试。';
}

export function progressPercent(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

export const REMINDER_PREFIX = 'velmora.update-reminder.v1:';
export const SNOOZE_MS = 86_400_000;

const reminders = new Map<string, number>();

function storedUntil(storage: Storage | null, version: string): number | null {
  try {
    const raw = storage?.getItem(REMINDER_PREFIX + version);
    if (raw === null || raw === undefined) return null;
    const parsed = JSON.parse(raw) as { version?: unknown; until?: unknown };
    if (parsed?.version !== version || typeof parsed.until !== 'number' || !Number.isFinite(parsed.until)) return null;
    return parsed.until;
  } catch {
    return null;
  }
}

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function remainingSnooze(version: string, now: number, storage: Storage | null = pageStorage()): number {
  const held = reminders.get(version);
  const stored = storedUntil(storage, version);
  const until = Math.max(held ?? Number.NEGATIVE_INFINITY, stored ?? Number.NEGATIVE_INFINITY);
  if (!Number.isFinite(until)) return 0;
  return Math.min(SNOOZE_MS, Math.max(0, until - now));
}

export function snoozeVersion(version: string, now: number, storage: Storage | null = pageStorage()): void {
  const until = now + SNOOZE_MS;
  reminders.set(version, until);
  try {
    storage?.setItem(REMINDER_PREFIX + version, JSON.stringify({ version, until }));
  } catch {
    // The page-wide map still holds the snooze for this window.
  }
}

// The version a storage event snoozed, when it is a reminder written by another window.
export function snoozedByEvent(event: Pick<StorageEvent, 'key' | 'newValue'>): string | null {
  if (typeof event.key !== 'string' || !event.key.startsWith(REMINDER_PREFIX) || event.newValue === null) return null;
  return event.key.slice(REMINDER_PREFIX.length);
}

export function resetRemindersForTests(): void {
  reminders.clear();
}
