// The settings window's own rules: which tabs exist and may be shown, when a received settings
// object is news, the version-button unlock of test mode, and which microphone the page shows.

export const SETTINGS_TABS = ['general', 'shortcuts', 'permissions', 'account', 'test-service', 'feedback', 'about'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export function isSettingsTab(value: unknown): value is SettingsTab {
  return typeof value === 'string' && (SETTINGS_TABS as readonly string[]).includes(value);
}

export function tabFromQuery(search: string): SettingsTab {
  const given = new URLSearchParams(search).get('tab');
  return isSettingsTab(given) ? given : 'general';
}

// The test service page exists only while test mode is on.
export function tabAvailable(tab: SettingsTab, settings: Record<string, unknown>): boolean {
  return tab !== 'test-service' || settings.testModeEnabled === true;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((item, index) => item === b[index]);
  return a === b;
}

// Adopting an equal object would re-render every page and lose what the user is typing.
export function settingsEqual(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameValue(a[key], b[key]));
}

export const UNLOCK_CLICKS = 6;
export const UNLOCK_WINDOW_MS = 6_000;

export interface ClickRun {
  count: number;
  startedAt: number;
}

// One click on the version button: the run it continues (or starts), and whether this click
// completes the unlock (the run then starts over).
export function unlockClick(run: ClickRun, now: number): { run: ClickRun; unlocked: boolean } {
  const continues = run.count > 0 && now - run.startedAt <= UNLOCK_WINDOW_MS;
  const next = continues ? { count: run.count + 1, startedAt: run.startedAt } : { count: 1, startedAt: now };
  if (next.count >= UNLOCK_CLICKS) return { run: { count: 0, startedAt: 0 }, unlocked: true };
  return { run: next, unlocked: false };
}

export interface AudioInputDevice {
  id: string;
  name: string;
  isDefault?: boolean;
}

// The stored id when it is listed; a legacy setting that stored a device's name when exactly
// one device has that name; else the system default.
export function shownMicrophone(devices: readonly AudioInputDevice[], stored: unknown): string {
  if (typeof stored !== 'string') return 'auto';
  if (devices.some((device) => device.id === stored)) return stored;
  const named = devices.filter((device) => device.name === stored);
  return named.length === 1 && named[0] !== undefined ? named[0].id : 'auto';
}

export function readDevices(value: unknown): AudioInputDevice[] {
  const list = Array.isArray(value) ? value : Array.isArray((value as { devices?: unknown })?.devices) ? (value as { devices: unknown[] }).devices : [];
  return list.flatMap((item) => {
    const record = typeof item === 'object' && item !== null ? (item as Record<string, unknown>) : {};
    if (typeof record.id !== 'string' || record.id === '') return [];
    return [{ id: record.id, name: typeof record.name === 'string' ? record.name : record.id, isDefault: record.isDefault === true }];
  });
}
