// The main window's settings: what the window shows, adopted from the host's start-up read, its
// "settings:changed" events and the answers of the window's own writes, which all go through one
// chain so answers land in order and a failed last write is replaced by what the host holds.
// The window's recording machine waits on that chain too (`settingsChain`).
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { INTERFACE_DEFAULT_SETTINGS, normalizeSettings, type Settings } from '../../records/defaults.ts';
import { createSettingsWriteChain } from '../../records/writeChain.ts';
import { createSettingsWriter } from './settingsWrites.ts';

export function useFrameSettings(api: VelmoraFacade, onSettings: (settings: Settings) => void) {
  const [settings, setSettingsState] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  const language: 'zh' | 'en' = settings.uiLanguage === 'en' ? 'en' : 'zh';
  // What the window holds now, written or not: a write is built from it, never from a render's
  // copy, so a field another write or another window changed meanwhile is not sent back old.
  const latest = useRef(settings);
  const applySettings = useCallback(
    (next: Settings) => {
      latest.current = next;
      setSettingsState(next);
      onSettings(next);
    },
    [onSettings],
  );
  const settingsChain = useMemo(() => createSettingsWriteChain(), []);
  const writeSettings = useMemo(
    () =>
      createSettingsWriter<Settings>({
        save: (next) => api.setSettings(next),
        read: () => api.getSettings(),
        normalize: normalizeSettings,
        apply: applySettings,
        chain: settingsChain,
      }),
    [api, applySettings, settingsChain],
  );
  // One field changed over the latest settings, through the same chain.
  const updateSettings = useCallback((change: Partial<Settings>) => writeSettings({ ...latest.current, ...change }), [writeSettings]);
  useEffect(() => api.onSettingsChanged((next) => applySettings(normalizeSettings(next))), [api, applySettings]);
  return { settings, language, applySettings, writeSettings, updateSettings, settingsChain };
}
