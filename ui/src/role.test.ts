import { describe, expect, it } from 'vitest';
import { roleFromSearch, type WindowRole } from './role.ts';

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
  ];

  it.each(cases)('%s -> %s', (search, role) => {
    expect(roleFromSearch(search)).toBe(role);
  });
});
