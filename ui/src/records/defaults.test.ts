import { describe, expect, it } from 'vitest';
import { INTERFACE_DEFAULT_SETTINGS, normalizeSettings, serviceSettingsKey } from './defaults.ts';

describe('normalizeSettings', () => {
  it('lays the given keys over the interface defaults and keeps keys it does not know', () => {
    const settings = normalizeSettings({ uiLanguage: 'en', keepHistory: false, futureKey: 3 });
    expect(settings).toMatchObject({ uiLanguage: 'en', keepHistory: false, futureKey: 3, theme: 'system', askHotkeys: ['Fn+Space'] });
    expect(Object.keys(INTERFACE_DEFAULT_SETTINGS).every((key) => key in settings)).toBe(true);
  });

  it.each([null, undefined, 'settings', 7, []])('reads %j as no settings at all', (input) => {
    expect(normalizeSettings(input)).toEqual(INTERFACE_DEFAULT_SETTINGS);
  });

  it.each([
    ['system', 'system'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'system'],
    ['sepia', 'system'],
    [null, 'system'],
  ])('theme %j becomes %j', (theme, expected) => {
    expect(normalizeSettings({ theme }).theme).toBe(expected);
  });

  it.each([
    ['Chinese (Simplified)', 'zh-CHS'],
    ['English', 'en'],
    [' Japanese ', 'ja'],
    ['Korean', 'ko'],
    // The old name list had no Spanish entry of its own: it maps to English, not to "es".
    ['Spanish', 'en'],
    [' fr ', 'fr'],
    ['', 'en'],
    ['   ', 'en'],
    [null, 'en'],
  ])('target language %j becomes %j', (targetLanguage, expected) => {
    expect(normalizeSettings({ targetLanguage }).targetLanguage).toBe(expected);
  });

  it('fills an empty or missing shortcut list from the mode single shortcut, and keeps a given list', () => {
    const settings = normalizeSettings({
      askHotkey: 'RightAlt+Space',
      askHotkeys: [],
      translateHotkey: 'LeftControl+MouseX1',
      translateHotkeys: null,
      polishHotkeys: ['RightAlt', 'MouseX2'],
    });
    expect(settings.askHotkeys).toEqual(['RightAlt+Space']);
    expect(settings.translateHotkeys).toEqual(['LeftControl+MouseX1']);
    expect(settings.polishHotkeys).toEqual(['RightAlt', 'MouseX2']);
    // A missing list has already taken the default list, which is not replaced.
    expect(normalizeSettings({ askHotkey: 'RightAlt' }).askHotkeys).toEqual(['Fn+Space']);
  });

  it('never changes the object it was given', () => {
    const given = { theme: 'sepia', askHotkeys: [] as string[] };
    normalizeSettings(given);
    expect(given).toEqual({ theme: 'sepia', askHotkeys: [] });
  });
});

describe('serviceSettingsKey', () => {
  const custom = { testModeEnabled: true, realtimeServerBaseUrl: 'http://127.0.0.1:9', realtimeWebsocketUrl: 'ws://127.0.0.1:9/ws' };
  const plain = '[false,"",""]';

  it.each([
    ['no settings', null, plain],
    ['settings without the service keys', { theme: 'dark' }, plain],
    ['the same after normalisation', normalizeSettings({}), plain],
    ['ill-typed values as the defaults', { testModeEnabled: 'yes', realtimeServerBaseUrl: 9, realtimeWebsocketUrl: null }, plain],
    ['a custom service, the other settings aside', { ...custom, theme: 'dark' }, '[true,"http://127.0.0.1:9","ws://127.0.0.1:9/ws"]'],
    ['test mode switched off with the addresses kept', { ...custom, testModeEnabled: false }, '[false,"http://127.0.0.1:9","ws://127.0.0.1:9/ws"]'],
  ])('keys %s', (_name, settings, key) => {
    expect(serviceSettingsKey(settings)).toBe(key);
  });
});
