import { describe, expect, it } from 'vitest';
import { customControlsEnabled, isWindowsPage, roleFromSearch, type WindowRole } from './role.ts';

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

describe('the Windows page and its window controls', () => {
  const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) QtWebEngine/6.4.2 Chrome/102.0.5005.177';
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102.0.5005.177';

  it.each<[search: string, shell: boolean, userAgent: string, windows: boolean]>([
    ['?platform=win32', false, LINUX_UA, true],
    ['?platform=darwin', true, WINDOWS_UA, false],
    ['?platform=', true, WINDOWS_UA, false],
    ['', true, WINDOWS_UA, true],
    ['', false, WINDOWS_UA, false],
    ['', true, LINUX_UA, false],
  ])('%s (shell %s) counts as Windows: %s', (search, shell, userAgent, windows) => {
    expect(isWindowsPage(search, shell, userAgent)).toBe(windows);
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
