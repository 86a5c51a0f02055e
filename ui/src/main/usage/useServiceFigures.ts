// The main window's usage figures while a verified account is signed in: the service's weekly
// usage and speech statistics (refreshed on focus, on the network's return, when the page shows,
// every 15 s while it is shown and when the Usage page opens), and this week's local characters
// while the service has no weekly figure.
import { useEffect, useRef, useState, type RefObject } from 'react';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { LoginState } from '../../records/accountScope.ts';
import type { MainPage } from '../frame/usePageRouting.ts';
import { weekBounds } from '../history/dates.ts';
import type { SpeechStatistics } from './figures.ts';
import { ServiceFiguresRefresher, type WeeklyUsage } from './refresher.ts';
import { pollWhileVisible } from '../../shell/visiblePoll.ts';

const FIGURES_POLL_MS = 15_000;

export interface ServiceFiguresInputs {
  api: VelmoraFacade;
  signedIn: boolean;
  sessionVerified: boolean;
  scopeKey: string;
  scopeRef: RefObject<string>;
  loginRef: RefObject<LoginState | null>;
  revision: number;
  page: MainPage;
}

export function useServiceFigures({ api, signedIn, sessionVerified, scopeKey, scopeRef, loginRef, revision, page }: ServiceFiguresInputs) {
  const [weekly, setWeekly] = useState<WeeklyUsage | null>(null);
  const [statistics, setStatistics] = useState<SpeechStatistics | null>(null);
  const [localWeek, setLocalWeek] = useState(0);
  // Taken anew at every refresh, so that the local count moves to the new week without a restart.
  const [weekStart, setWeekStart] = useState(() => weekBounds(new Date()).startMs);

  const refresherRef = useRef<ServiceFiguresRefresher<SpeechStatistics> | null>(null);
  useEffect(() => {
    if (!signedIn || !sessionVerified) {
      setWeekly(null);
      setStatistics(null);
      return undefined;
    }
    const refresher = new ServiceFiguresRefresher<SpeechStatistics>({
      loadWeekly: () => api.getWeeklyUsage({ errorMode: 'silent' }) as Promise<WeeklyUsage | null>,
      loadStatistics: () => api.getSpeechStatistics({ errorMode: 'silent' }) as Promise<SpeechStatistics | null>,
      onWeekly: setWeekly,
      onStatistics: (value) => setStatistics(value !== null && typeof value === 'object' ? value : null),
    });
    refresherRef.current = refresher;
    refresher.refresh();
    const refresh = () => {
      setWeekStart(weekBounds(new Date()).startMs);
      refresher.refresh();
    };
    window.addEventListener('focus', refresh);
    window.addEventListener('online', refresh);
    // Also the refresh when the page shows again.
    const stopPolling = pollWhileVisible(document, refresh, FIGURES_POLL_MS);
    const stopCompleted = api.onDictationCompleted((payload) => {
      const id = (payload as { generationId?: unknown } | null)?.generationId;
      if (typeof id === 'string') refresher.completed(id);
    });
    return () => {
      refresher.dispose();
      refresherRef.current = null;
      window.removeEventListener('focus', refresh);
      window.removeEventListener('online', refresh);
      stopPolling();
      stopCompleted();
      setWeekly(null);
      setStatistics(null);
    };
  }, [api, signedIn, sessionVerified, scopeKey]);
  useEffect(() => {
    if (page !== 'account' || refresherRef.current === null) return;
    setWeekStart(weekBounds(new Date()).startMs);
    refresherRef.current.refresh();
  }, [page]);

  useEffect(() => {
    if (!signedIn || !sessionVerified || weekly !== null) return undefined;
    let alive = true;
    const scope = scopeRef.current;
    const { startMs, endMs } = weekBounds(new Date(weekStart));
    api.getLocalHistoryCharacters(startMs, endMs, loginRef.current).then(
      (value) => {
        if (alive && scope === scopeRef.current && typeof value === 'number' && Number.isFinite(value)) setLocalWeek(Math.max(0, Math.floor(value)));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
    // The refs are read when the count is asked.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, signedIn, sessionVerified, weekly, revision, scopeKey, weekStart]);

  const weekCount = typeof weekly?.usedChars === 'number' && Number.isFinite(weekly.usedChars) ? Math.max(0, weekly.usedChars) : localWeek;
  return { weekly, statistics, weekCount };
}
