import { describe, expect, it } from 'vitest';
import { pagePlatform, platformFromUserAgent, type Platform } from './platform/platform.ts';
import { customControlsEnabled, roleFromSearch, type WindowRole } from './role.ts';

describe('roleFromSearch', () => {
  const cases: Array<[search: string, role: WindowRole]> = [
    ['', 'main'],
    ['?tab=general', 'main'],
    ['?settingsWindow=1', 'settings'],
    ['?settingsWindow=1&tab=account', 'settings'],
    ['?overlay=1', 'recorder'],
    ['?islandNotice=1', 'island-notice'],
    ['?hotWordToast=1', 'hot-word-toast'],
    ['?askResult=1', 'ask-result'],
    ['?languagePicker=1', 'language-picker'],
    // Only the exact value "1" selects a role.
    ['?settingsWindow=true', 'main'],
    ['?overlay=0&settingsWindow=', 'main'],
    // Several flags: the dedicated windows outrank the App's own roles.
    ['?overlay=1&settingsWindow=1', 'settings'],
    ['?settingsWindow=1&languagePicker=1', 'language-picker'],
    ['?askResult=1&overlay=1', 'recorder'],
    ['?islandNotice=1&hotWordToast=1', 'island-notice'],
    ['?hotWordToast=1&settingsWindow=1', 'hot-word-toast'],
  ];

  it.each(cases)('%s -> %s', (search, role) => {
    expect(roleFromSearch(search)).toBe(role);
  });
});

describe('the page platform and its window controls', () => {
  const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) QtWebEngine/6.4.2 Chrome/102.0.5005.177';
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102.0.5005.177';
  const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 Chrome/120.0.0.0';

  // Inside the program the page follows the Windows rules whatever the engine reports: the
  // input helper it talks to is a Win32 program.
  it.each<[search: string, shell: boolean, userAgent: string, platform: Platform]>([
    ['?platform=win32', false, LINUX_UA, 'win32'],
    ['?platform=darwin', true, WINDOWS_UA, 'darwin'],
    ['?platform=linux', true, WINDOWS_UA, 'linux'],
    ['?platform=', true, LINUX_UA, 'win32'],
    ['?platform=Win32', false, MAC_UA, 'darwin'],
    ['', true, WINDOWS_UA, 'win32'],
    ['', true, LINUX_UA, 'win32'],
    ['', false, WINDOWS_UA, 'win32'],
    ['', false, MAC_UA, 'darwin'],
    ['', false, LINUX_UA, 'linux'],
  ])('%s (shell %s, %s) follows %s', (search, shell, userAgent, platform) => {
    expect(pagePlatform(search, shell, userAgent)).toBe(platform);
  });

  it('reads the user agent by its Windows and Macintosh words only', () => {
    expect(platformFromUserAgent('')).toBe('linux');
    expect(platformFromUserAgent('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)')).toBe('linux');
  });

  it('draws the controls in the main and settings windows of a Windows page only', () => {
    const roles: WindowRole[] = ['main', 'settings', 'recorder', 'ask-result', 'island-notice', 'hot-word-toast', 'language-picker'];
    expect(roles.filter((role) => customControlsEnabled(role, true))).toEqual(['main', 'settings']);
    expect(roles.filter((role) => customControlsEnabled(role, false))).toEqual([]);
  });

  it('draws them wherever the shell shows those windows without a frame', () => {
    const roles: WindowRole[] = ['main', 'settings', 'recorder', 'ask-result', 'island-notice', 'hot-word-toast', 'language-picker'];
    expect(roles.filter((role) => customControlsEnabled(role, false, false))).toEqual(['main', 'settings']);
    expect(roles.filter((role) => customControlsEnabled(role, false, true))).toEqual([]);
    expect(roles.filter((role) => customControlsEnabled(role, true, true))).toEqual(['main', 'settings']);
  });
});
