// The main window's start-up reads, once: the settings, whether there is local history and
// whether this installation replaced a legacy one. A failed read never holds the window on its
// loading screen: it counts as empty.
import { useEffect, useRef, useState } from 'react';
import { traceWarn } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import { normalizeSettings, type Settings } from '../../records/defaults.ts';
import { targetLanguageMigrated } from './settingsWrites.ts';

export function useStartupReads(api: VelmoraFacade, applySettings: (settings: Settings) => void, writeSettings: (settings: Settings) => Promise<Settings>) {
  const [mainReady, setMainReady] = useState(false);
  const [historyCount, setHistoryCount] = useState<number | null>(null);
  const legacyRef = useRef(false);
  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const [loaded, hasHistory, legacy] = await Promise.all([
          api.getSettings(),
          api.hasLocalHistory(),
          api.isLegacyInstallation().catch(() => {
            traceWarn('app', '[app] failed to inspect installation migration state');
            return false;
          }),
        ]);
        if (!alive) return;
        const normal = normalizeSettings(loaded);
        applySettings(normal);
        if (targetLanguageMigrated(loaded, normal)) {
          writeSettings(normal).catch(() => traceWarn('target-languages', '[target-languages] failed to persist migrated language code'));
        }
        setHistoryCount(hasHistory === true ? 1 : 0);
        legacyRef.current = legacy === true;
      } catch (error) {
        traceWarn('app', '[app] failed to initialize settings/history', { errorMessage: String(error) });
        if (alive) setHistoryCount(0);
      }
      if (alive) setMainReady(true);
    })();
    return () => {
      alive = false;
    };
    // Once per facade: the settings functions only change with it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);
  return { mainReady, historyCount, legacyRef };
}
