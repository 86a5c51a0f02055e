// Which platform's rules the page follows (key names, reserved shortcuts, window controls,
// the permission poll). velmora targets Windows and its input helper is a Win32 program that
// sees the shortcuts system-wide, so a page inside the program follows the Windows rules even
// on the Linux machines it is developed and tested on: the program stands in for Windows here.
// A window can say otherwise with the query `platform`; outside the program (browser preview)
// the user agent decides.

import { isShellPresent } from '../bridge.ts';

export type Platform = 'win32' | 'darwin' | 'linux';

const PLATFORMS: readonly Platform[] = ['win32', 'darwin', 'linux'];

export function isPlatform(value: unknown): value is Platform {
  return typeof value === 'string' && (PLATFORMS as readonly string[]).includes(value);
}

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes('Windows')) return 'win32';
  if (userAgent.includes('Macintosh')) return 'darwin';
  return 'linux';
}

// A query value that names no platform is ignored rather than read as one.
export function pagePlatform(search: string, bridgePresent: boolean, userAgent: string): Platform {
  const given = new URLSearchParams(search).get('platform');
  if (isPlatform(given)) return given;
  if (bridgePresent) return 'win32';
  return platformFromUserAgent(userAgent);
}

let current: Platform | null = null;

// The page's platform, worked out once: neither the query nor the bridge changes in a page.
export function currentPlatform(): Platform {
  if (current === null) {
    const search = typeof location === 'undefined' ? '' : location.search;
    const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent;
    current = pagePlatform(search, isShellPresent(), agent);
  }
  return current;
}

export function resetPlatformForTests(): void {
  current = null;
}
