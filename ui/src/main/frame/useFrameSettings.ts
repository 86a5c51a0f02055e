// The main window's settings: what the window shows, adopted from the host's start-up read, its
// "settings:changed" events and the answers of the window's own writes, which all go through one
// chain so answers land in order and a failed last write is replaced by what the host holds.
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { INTERFACE_DEFAULT_SETTINGS, normalizeSettings, type Settings } from '../../settings/defaults.ts';
import { createSettingsWriter } from './settingsWrites.ts';

export function useFrameSettings(api: VelmoraFacade, onSettings: (settings: Settings) => void) {
  const [settings, setSettingsState] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  const language: 'zh' | 'en' = settings.uiLanguage === 'en' ? 'en' : 'zh';
  const applySettings = useCallback(
    (next: Settings) => {
      setSettingsState(next);
      onSettings(next);
    },
    [onSettings],
  );
  const writeSettings = useMemo(
    () =>
      createSettingsWriter<Settings>({
        save: (next) => api.setSettings(next),
        read: () => api.getSettings(),
        normalize: normalizeSettings,
        apply: applySettings,
      }),
    [api, applySettings],
  );
  useEffect(() => api.onSettingsChanged((next) => applySettings(normalizeSettings(next))), [api, applySettings]);
  return { settings, language, applySettings, writeSettings };
}
