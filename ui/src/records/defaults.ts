// The interface's fallback settings and the normalisation every window applies to settings it
// reads, receives or saves. The program's own defaults are the ones that count for a real
// installation; these fill what its object lacks and stand in in browser preview.

export type Settings = Record<string, unknown> & {
  theme: string;
  uiLanguage: string;
  polishHotkey: string;
  translateHotkey: string;
  askHotkey: string;
  polishHotkeys: string[];
  translateHotkeys: string[];
  askHotkeys: string[];
  targetLanguage: string;
  keepHistory: boolean;
};

export const INTERFACE_DEFAULT_SETTINGS: Readonly<Settings> = Object.freeze({
  theme: 'system',
  uiLanguage: 'zh',
  polishHotkey: 'Fn',
  translateHotkey: 'Fn+LeftShift',
  askHotkey: 'Fn+Space',
  polishHotkeys: ['Fn'],
  translateHotkeys: ['Fn+LeftShift'],
  askHotkeys: ['Fn+Space'],
  asrLang: 'zh',
  bookedWords: '',
  targetLanguage: 'en',
  autoPaste: true,
  smartPolish: true,
  removeTrailingPeriod: false,
  keepHistory: true,
  showDictationResult: false,
  showTranslationResult: true,
  launchAtStartup: true,
  hideMainWindowOnStartup: true,
  microphoneDeviceId: 'auto',
  interactionSounds: true,
  muteOtherAudioDuringInput: true,
  whisperMode: false,
  showInDock: false,
  testModeEnabled: false,
  realtimeServerBaseUrl: '',
  realtimeWebsocketUrl: '',
});

const LEGACY_TARGET_LANGUAGES: Record<string, string> = {
  'Chinese (Simplified)': 'zh-CHS',
  English: 'en',
  Japanese: 'ja',
  Korean: 'ko',
  Spanish: 'en',
};

const SHORTCUT_LISTS = [
  ['polishHotkeys', 'polishHotkey'],
  ['translateHotkeys', 'translateHotkey'],
  ['askHotkeys', 'askHotkey'],
] as const;

export function normalizeSettings(input: unknown): Settings {
  const given = typeof input === 'object' && input !== null ? (input as Record<string, unknown>) : {};
  const settings = { ...INTERFACE_DEFAULT_SETTINGS, ...given } as Settings;
  if (!['system', 'light', 'dark'].includes(settings.theme)) settings.theme = 'system';
  const target = typeof settings.targetLanguage === 'string' ? settings.targetLanguage.trim() : '';
  settings.targetLanguage = LEGACY_TARGET_LANGUAGES[target] ?? (target || 'en');
  for (const [list, single] of SHORTCUT_LISTS) {
    const value = settings[list] as unknown;
    if (!Array.isArray(value) || value.length === 0) settings[list] = [String(settings[single])];
  }
  return settings;
}

// Which service the speech client talks to: a change of key moves the recording, the notices and
// the launch popup to the other service. Missing and ill-typed values read as the defaults, so that
// settings before and after normalisation give one key.
export function serviceSettingsKey(value: unknown): string {
  const settings = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  return JSON.stringify([
    settings.testModeEnabled === true,
    typeof settings.realtimeServerBaseUrl === 'string' ? settings.realtimeServerBaseUrl : '',
    typeof settings.realtimeWebsocketUrl === 'string' ? settings.realtimeWebsocketUrl : '',
  ]);
}
