// The main window: a loading screen until the settings, the history and the login are known,
// then the login gate or the shell (sidebar and pages). It owns what the pages share: the
// settings, the login and its account scope key, the history source, the
// notices, the usage figures and the page dialogs.
import '../styles/main.css';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import { reportDeviceInfo, trackAction, trackPageView, trackTabView } from '../diagnostics/telemetry.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import type { PermissionKind, PermissionState } from '../facade/permissions.ts';
import { displayMessageFor, onRequestError } from '../facade/requestError.ts';
import { pageText, uiLanguage } from '../i18n/uiText.ts';
import { currentPlatform } from '../platform/platform.ts';
import { mapHostNotice, SHORTCUT_SETTINGS_FAILED } from '../recorder/hostNotices.ts';
import { useRecording } from '../recorder/useRecording.ts';
import { normalizeSettings, INTERFACE_DEFAULT_SETTINGS, type Settings } from '../settings/defaults.ts';
import { useMainWindowPolish } from '../hotwords/mainWindowPolish.ts';
import { Onboarding } from '../onboarding/Onboarding.tsx';
import { useOnboardingHost } from '../onboarding/host.tsx';
import { microphoneTestSlot } from '../onboarding/micTestSlot.tsx';
import { useTargetLanguageOptions } from '../languages/LanguagePicker.tsx';
import appIcon from '../assets/orvane-velmora-icon.png';
import wordmark from '../assets/orvane-velmora-wordmark.png';
import { PRODUCT_NAME } from '../shell/product.ts';
import { accountScopeKey, displayName, isSignedIn, type LoginState } from './frame/accountScope.ts';
import { createSettingsWriter, targetLanguageMigrated } from './frame/settingsWrites.ts';
import { HomepageActivityBanner, LaunchPopupView } from './frame/LaunchPopup.tsx';
import { LoginGate } from './frame/LoginGate.tsx';
import { NoticeRegions, useNotices } from './frame/Notices.tsx';
import { PersonalCenterCard } from './frame/PersonalCenterCard.tsx';
import { weekBounds } from './history/dates.ts';
import { HistoryDetail } from './history/HistoryDetail.tsx';
import { HistoryPage, type HistoryFilter, type HistoryPageOps } from './history/HistoryPage.tsx';
import { HomePage } from './history/HomePage.tsx';
import type { HistoryPage as HistoryPageAnswer, HistoryQuery } from './history/pagedList.ts';
import { isOpenable, type HistoryItem } from './history/records.ts';
import type { HistorySource } from './history/source.ts';
import { ServiceFiguresRefresher, type WeeklyUsage } from './usage/refresher.ts';
import { fill, say } from './text.ts';
import { VocabularyPage } from './vocabulary/VocabularyPage.tsx';
import { ConfirmDialog } from './components/ConfirmDialog.tsx';
import { UsagePage } from './usage/UsagePage.tsx';
import type { SpeechStatistics } from './usage/figures.ts';
import { UpdateDialog, UpdateIndicator, updateDialogShown } from './update/UpdateDialog.tsx';
import { useUpdateFlow, type Eligibility } from './update/useUpdateFlow.ts';

export type MainPage = 'home' | 'history' | 'account' | 'vocabulary';
const PAGES: MainPage[] = ['home', 'history', 'account', 'vocabulary'];
const isPage = (value: unknown): value is MainPage => typeof value === 'string' && (PAGES as string[]).includes(value);

const FIGURES_POLL_MS = 15_000;

function permissionIssueOf(state: PermissionState | null): { kind: PermissionKind; status: string; required?: boolean } | null {
  if (state === null) return null;
  for (const kind of ['microphone', 'accessibility'] as const) {
    const entry = (state as unknown as Record<string, { status?: string; required?: boolean } | undefined>)[kind];
    if (entry && entry.status !== 'granted' && entry.required !== false) return { kind, status: entry.status ?? 'unknown', required: entry.required };
  }
  return null;
}

const previewModes = (search: string) => {
  const params = new URLSearchParams(search);
  return ['historyPreview', 'usagePreview', 'vocabularyPreview'].some((flag) => params.get(flag) === '1');
};

export function MainWindow({ api, search, onSettings }: { api: VelmoraFacade; search: string; onSettings: (settings: Settings) => void }) {
  const notices = useNotices();
  const notice = notices.api;
  const [settings, setSettingsState] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  const language = settings.uiLanguage === 'en' ? 'en' : 'zh';
  const [mainReady, setMainReady] = useState(false);
  const [loginKnown, setLoginKnown] = useState(false);
  const [login, setLogin] = useState<LoginState | null>(null);
  const [sessionVerified, setSessionVerified] = useState(false);
  const [historyCount, setHistoryCount] = useState<number | null>(null);
  const [revision, setRevision] = useState(0);
  const [page, setPage] = useState<MainPage>('home');
  const [permissionState, setPermissionState] = useState<PermissionState | null>(null);
  const [permissionIssue, setPermissionIssue] = useState<{ kind: PermissionKind; status: string; required?: boolean } | null>(null);
  const [requestingPermission, setRequestingPermission] = useState<PermissionKind | null>(null);
  const [restartOpen, setRestartOpen] = useState(false);
  const [pressedMode, setPressedMode] = useState<string | null>(null);
  const [weekly, setWeekly] = useState<WeeklyUsage | null>(null);
  const [statistics, setStatistics] = useState<SpeechStatistics | null>(null);
  const [localWeek, setLocalWeek] = useState(0);
  const [detail, setDetail] = useState<{ item: HistoryItem; page: MainPage; scope: string; revision: number } | null>(null);
  const [clearDialog, setClearDialog] = useState<{ filter: HistoryFilter; scope: string } | null>(null);
  const [clearing, setClearing] = useState(false);
  const [retentionDialog, setRetentionDialog] = useState<{ keep: boolean; days: number | null; scope: string } | null>(null);
  const [retentionBusy, setRetentionBusy] = useState(false);
  const platform = currentPlatform();
  const onboarding = useOnboardingHost({
    api,
    search,
    shell: isShellPresent(),
    settled: mainReady && loginKnown && historyCount !== null,
    signedIn: isSignedIn(login),
    historyCount: historyCount ?? 0,
    legacyInstallation: () => legacyRef.current,
    onFinished: () => setPage('home'),
  });
  // The update check and the launch pop-up wait for the onboarding's decision and stay away while it shows.
  const eligibility: Eligibility =
    !mainReady || !loginKnown || !onboarding.decided ? 'pending' : !isSignedIn(login) || page !== 'home' || onboarding.shown ? 'skipped' : 'scheduled';
  const updates = useUpdateFlow(api, eligibility, settings.uiLanguage === 'en' ? 'en' : 'zh');

  const scopeKey = accountScopeKey(login);
  const scopeRef = useRef(scopeKey);
  scopeRef.current = scopeKey;
  const loginRef = useRef<LoginState | null>(login);
  loginRef.current = login;
  const signedIn = isSignedIn(login);

  const notify = useCallback((next: { text: string }) => notice.warning(next.text), [notice]);
  const { machine, state: recording } = useRecording(api, 'main', notify, onboarding.hooks);
  const onboardingLanguages = useTargetLanguageOptions(api, settings.targetLanguage, settings, onboarding.shown);
  useMainWindowPolish(api, login, settings, sessionVerified);

  const applySettings = useCallback(
    (next: Settings) => {
      setSettingsState(next);
      onSettings(next);
    },
    [onSettings],
  );
  // Every settings write of this window goes through one chain, so answers land in order and a
  // failed last write is replaced by what the host holds.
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
  // Start-up reads, once.
  useEffect(() => {
    let alive = true;
    const shell = isShellPresent();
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
    api.getPermissionState().then(
      (state) => {
        if (!alive) return;
        setPermissionState(state);
        setPermissionIssue(permissionIssueOf(state));
      },
      () => traceWarn('permissions', '[permissions] failed to check startup permission state'),
    );
    if (previewModes(search)) {
      setLogin({ loggedIn: true, account: 'preview', nickname: 'Preview' });
      setSessionVerified(true);
      setLoginKnown(true);
    } else {
      void (async () => {
        try {
          const state = (await api.getLoginState()) as LoginState;
          if (!alive) return;
          setLogin(state);
          if (isSignedIn(state)) setLoginKnown(true);
          if (!shell) {
            setSessionVerified(isSignedIn(state));
            setLoginKnown(true);
            return;
          }
          const restored = (await api.restoreAccountSession({ errorMode: 'silent' })) as { login?: LoginState; loginState?: LoginState; sessionStatus?: string } | null;
          if (!alive) return;
          const adopted = restored?.loginState ?? restored?.login;
          if (adopted && typeof adopted === 'object') setLogin(adopted);
          setSessionVerified(restored?.sessionStatus === 'verified');
        } catch (error) {
          traceWarn('account', '[account] failed to refresh user information', { errorMessage: String(error) });
        }
        if (alive) setLoginKnown(true);
      })();
    }
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api]);
  const legacyRef = useRef(false);

  // Host events.
  useEffect(() => {
    const stops = [
      api.onHistoryChanged(() => setRevision((value) => value + 1)),
      api.onLoginStateChanged((next) => {
        const state = (next ?? { loggedIn: false }) as LoginState;
        if (accountScopeKey(state) !== scopeRef.current) {
          setDetail(null);
          setClearDialog(null);
          setRetentionDialog(null);
        }
        setLogin(state);
        if (!isSignedIn(state)) setSessionVerified(false);
        setLoginKnown(true);
      }),
      api.onAccountSessionStatusChanged((status) => {
        setSessionVerified(status === 'verified');
        if (status === 'signedOut') setLoginKnown(true);
      }),
      api.onSettingsChanged((next) => applySettings(normalizeSettings(next))),
      api.onMainPageRequested((next) => {
        if (isPage(next)) setPage(next);
      }),
      api.onPermissionStateChanged((state) => {
        setPermissionState(state);
        setPermissionIssue((held) => {
          const entry = held ? (state as unknown as Record<string, { status?: string } | undefined>)[held.kind] : undefined;
          if (held && entry && entry.status !== 'granted') return { ...held, status: entry.status ?? held.status };
          return permissionIssueOf(state);
        });
      }),
      api.onPermissionRequired((issue) => {
        const given = issue as { kind?: PermissionKind; status?: string } | null;
        if (given?.kind === 'microphone' || given?.kind === 'accessibility') setPermissionIssue({ kind: given.kind, status: given.status ?? 'denied' });
        api.getPermissionState().then(setPermissionState, () => undefined);
      }),
      api.onPermissionRestartRequired(() => setRestartOpen(true)),
      api.onNotice((text) => {
        if (typeof text !== 'string') return;
        const mapped = mapHostNotice(text, uiLanguage());
        if (mapped.pasteFallback) traceInfo('notice', 'paste-delivery-fallback', { message: mapped.text });
        const action = mapped.action
          ? {
              label: mapped.action.label,
              run: () =>
                void api.openSettingsWindow('shortcuts').catch((error: unknown) => {
                  traceWarn('notice', '[hotkey] failed to open shortcut settings from notice', { errorMessage: String(error) });
                  notice.warning(pageText(SHORTCUT_SETTINGS_FAILED));
                }),
            }
          : undefined;
        notice.warning(mapped.text, action);
      }),
      onRequestError((error) => notice.warning(error.displayMessage ?? displayMessageFor(error))),
    ];
    return () => stops.forEach((stop) => stop());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, applySettings]);

  // Shortcut feedback on the home page.
  const pressedAt = useRef(0);
  useEffect(() => {
    const stops = [
      api.onHotkeyPressed((mode) => {
        if (page !== 'home' || document.visibilityState !== 'visible' || typeof mode !== 'string') return;
        pressedAt.current = performance.now();
        setPressedMode(mode);
        traceInfo('home', 'home-hotkey-feedback-pressed', { canRenderFeedback: true, documentFocused: document.hasFocus(), mode, page, visibilityState: document.visibilityState });
      }),
      api.onHotkeyReleased((mode) => {
        const remainingMs = Math.max(0, 160 - (performance.now() - pressedAt.current));
        traceInfo('home', 'home-hotkey-feedback-released', { mode, remainingMs: Math.round(remainingMs) });
        setTimeout(() => setPressedMode((held) => (held === mode ? null : held)), remainingMs);
      }),
      api.onHotkeyReset((reason) => {
        traceInfo('home', 'home-hotkey-feedback-reset', { reason });
        setPressedMode(null);
      }),
    ];
    const hide = () => document.visibilityState !== 'visible' && setPressedMode(null);
    document.addEventListener('visibilitychange', hide);
    if (page !== 'home') setPressedMode(null);
    return () => {
      stops.forEach((stop) => stop());
      document.removeEventListener('visibilitychange', hide);
    };
  }, [api, page]);

  // Usage events of the frame.
  const readyReported = useRef(false);
  useEffect(() => {
    if (!loginKnown || !mainReady || readyReported.current) return;
    readyReported.current = true;
    void reportDeviceInfo();
    void trackAction('app_ready', { entry: 'startup', result: 'success', logged_in: signedIn, has_history: historyCount === 1, legacy_installation: legacyRef.current });
  }, [loginKnown, mainReady, signedIn, historyCount]);
  useEffect(() => {
    if (!loginKnown) return;
    void trackAction('login_state', { entry: 'app', result: signedIn ? 'logged_in' : 'logged_out' });
  }, [scopeKey, loginKnown, signedIn]);
  useEffect(() => {
    if (!signedIn) return;
    void trackPageView(page === 'account' ? 'usage' : page, { entry: 'sidebar' });
    void trackTabView('main_navigation', page, { entry: 'main_window' });
  }, [page, signedIn]);

  // The service figures while a verified account is signed in.
  const refresherRef = useRef<ServiceFiguresRefresher<SpeechStatistics> | null>(null);
  const loginStamp = `${scopeKey}`;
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
    const refresh = () => refresher.refresh();
    const visible = () => document.visibilityState === 'visible' && refresher.refresh();
    window.addEventListener('focus', refresh);
    window.addEventListener('online', refresh);
    document.addEventListener('visibilitychange', visible);
    const poll = setInterval(refresh, FIGURES_POLL_MS);
    const stopCompleted = api.onDictationCompleted((payload) => {
      const id = (payload as { generationId?: unknown } | null)?.generationId;
      if (typeof id === 'string') refresher.completed(id);
    });
    return () => {
      refresher.dispose();
      refresherRef.current = null;
      window.removeEventListener('focus', refresh);
      window.removeEventListener('online', refresh);
      document.removeEventListener('visibilitychange', visible);
      clearInterval(poll);
      stopCompleted();
      setWeekly(null);
      setStatistics(null);
    };
  }, [api, signedIn, sessionVerified, loginStamp]);
  useEffect(() => {
    if (page === 'account') refresherRef.current?.refresh();
  }, [page]);

  // This week's local characters while the service has no weekly figure.
  useEffect(() => {
    if (!signedIn || !sessionVerified || weekly !== null) return undefined;
    let alive = true;
    const scope = scopeRef.current;
    const { startMs, endMs } = weekBounds(new Date());
    api.getLocalHistoryCharacters(startMs, endMs, loginRef.current).then(
      (value) => {
        if (alive && scope === scopeRef.current && typeof value === 'number' && Number.isFinite(value)) setLocalWeek(Math.max(0, Math.floor(value)));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [api, signedIn, sessionVerified, weekly, revision, scopeKey]);

  const source: HistorySource = useMemo(
    () => ({
      scopeKey,
      revision,
      loadPage: (query: HistoryQuery) => api.listHistoryPage(query, loginRef.current) as Promise<HistoryPageAnswer>,
      loadIds: (query) => api.listHistoryIds(query, loginRef.current) as Promise<string[]>,
    }),
    [api, scopeKey, revision],
  );

  // Scroll memory per page.
  const workspace = useRef<HTMLDivElement | null>(null);
  const scrolls = useRef(new Map<MainPage, number>());
  const scrollerOf = () => (workspace.current?.querySelector<HTMLElement>('[data-page-scroller="true"]') ?? workspace.current) ?? null;
  useEffect(() => {
    const element = workspace.current;
    if (element === null) return undefined;
    const onScroll = (event: Event) => {
      if (detail !== null) return;
      const target = event.target as HTMLElement;
      if (target === scrollerOf()) scrolls.current.set(page, target.scrollTop);
    };
    element.addEventListener('scroll', onScroll, true);
    return () => element.removeEventListener('scroll', onScroll, true);
  });
  const switchPage = (next: MainPage) => {
    setDetail(null);
    setPage(next);
  };
  useEffect(() => {
    const scroller = scrollerOf();
    if (scroller !== null) scroller.scrollTop = scrolls.current.get(page) ?? 0;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page]);

  // History operations the pages call.
  const guard = <T,>(run: () => Promise<T>, onOk: (value: T) => void, onError: (error: unknown) => void) => {
    const scope = scopeRef.current;
    run().then(
      (value) => scope === scopeRef.current && onOk(value),
      (error) => scope === scopeRef.current && onError(error),
    );
  };
  const copyText = (text: string) =>
    guard(
      () => api.writeClipboard(text),
      (written) => (written === true ? notice.light(say(language, '已复制到剪贴板', 'Copied to clipboard'), 'success') : notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.'))),
      () => notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.')),
    );
  const ops: HistoryPageOps = {
    openDetail: (id) => {
      const scope = scopeRef.current;
      const atRevision = revision;
      const onPage = page;
      api.getHistoryItem(id, loginRef.current).then(
        (item) => {
          if (scope !== scopeRef.current) return;
          if (item && typeof item === 'object' && isOpenable(item as HistoryItem)) setDetail({ item: item as HistoryItem, page: onPage, scope, revision: atRevision });
        },
        () => scope === scopeRef.current && notice.warning(say(language, '无法读取历史记录', 'Could not read history')),
      );
    },
    copyResult: (id) =>
      guard(
        () => api.getHistoryItem(id, loginRef.current) as Promise<HistoryItem | null>,
        (item) => (item && (item.result ?? '') !== '' ? copyText(item.result ?? '') : notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.'))),
        () => notice.warning(say(language, '复制失败，请重试。', 'Copy failed. Try again.')),
      ),
    deleteOne: (id) =>
      guard(
        () => api.deleteHistory(id, loginRef.current),
        () => void trackAction('history_delete', { entry: page, result: 'success' }),
        () => {
          void trackAction('history_delete', { entry: page, result: 'failed' });
          notice.warning(say(language, '删除失败，请重试。', 'Delete failed. Try again.'));
        },
      ),
    deleteMany: async (ids) => {
      const scope = scopeRef.current;
      await api.deleteHistoryBatch(ids, loginRef.current);
      if (scope === scopeRef.current) void trackAction('history_delete', { entry: 'history', count: ids.length, result: 'success' });
    },
    exportMany: async (ids) => {
      const scope = scopeRef.current;
      try {
        const written = await api.exportHistoryDocument(ids, loginRef.current, language);
        return written === true && scope === scopeRef.current;
      } catch (error) {
        traceWarn('history', 'history-document-export-failed', { count: ids.length });
        if (scope === scopeRef.current) notice.light(say(language, '导出失败', 'Export failed'), 'warning');
        throw error;
      }
    },
    saveAudio: (id) =>
      guard(
        () => api.saveHistoryAudio(id),
        (saved) => saved === true && notice.success(say(language, '音频已保存', 'Audio saved')),
        () => {
          traceWarn('history', 'history-audio-save-failed');
          notice.warning(say(language, '音频保存失败，请重试', 'Failed to save audio. Please try again.'));
        },
      ),
    retry: async (id) => {
      const scope = scopeRef.current;
      try {
        await api.retryFailedHistory(id);
      } catch (error) {
        traceWarn('history', 'history-retry-failed', { errorMessage: String(error) });
        if (scope === scopeRef.current) notice.warning(say(language, '暂时无法完成，请稍后再试', 'Something went wrong. Please try again later.'));
      }
    },
    changeRetention: (keep, days) => {
      if (keep && typeof days === 'number') setRetentionDialog({ keep, days, scope: scopeRef.current });
      else applyRetention(keep, days, scopeRef.current);
    },
    askClear: (filter) => setClearDialog({ filter, scope: scopeRef.current }),
  };
  function applyRetention(keep: boolean, days: number | null, scope: string) {
    if (retentionBusy || scope !== scopeRef.current) return;
    setRetentionBusy(true);
    api.setHistoryRetention(keep, days, loginRef.current).then(
      (next) => {
        setRetentionBusy(false);
        setRetentionDialog(null);
        if (scope === scopeRef.current && next && typeof next === 'object') applySettings(normalizeSettings(next));
      },
      () => {
        setRetentionBusy(false);
        setRetentionDialog(null);
        traceWarn('history', 'history-retention-save-failed');
        if (scope === scopeRef.current) notice.warning(say(language, '保存期限设置失败，请重试', 'Could not save the retention period. Try again.'));
      },
    );
  }
  const confirmClear = async () => {
    if (clearDialog === null || clearing || clearDialog.scope !== scopeRef.current) return;
    const { filter, scope } = clearDialog;
    setClearing(true);
    try {
      const ids = (await api.listHistoryIds({ mode: filter, query: '' }, loginRef.current)) as string[];
      await api.deleteHistoryBatch(Array.isArray(ids) ? ids : [], loginRef.current);
      if (scope === scopeRef.current) {
        setClearDialog(null);
        void trackAction('history_clear', { entry: 'history', filter, result: 'success' });
      }
    } catch {
      if (scope === scopeRef.current) notice.warning(say(language, '清空失败，请重试。', 'Could not clear history. Try again.'));
    } finally {
      setClearing(false);
    }
  };

  const openSettings = () =>
    void api.openSettingsWindow('general').catch(() => {
      traceWarn('settings', '[settings] failed to open settings window');
      notice.warning(say(language, '无法打开设置窗口，请重试。', 'Could not open Settings. Try again.'));
    });

  const runPermissionRequest = async (kind: PermissionKind) => {
    setRequestingPermission(kind);
    void trackAction('permission_request', { entry: 'app', permission: kind, result: 'requested' });
    try {
      const current = permissionState ? (permissionState as unknown as Record<string, { status?: string }>)[kind]?.status : undefined;
      let state: PermissionState;
      if (kind === 'microphone' && (current === 'denied' || current === 'restricted')) {
        traceInfo('permissions', 'permission-settings-open', { permission: kind, status: current, source: 'app' });
        await api.openPermissionSettings(kind);
        state = await api.getPermissionState();
      } else {
        state = await api.requestPermission(kind);
      }
      setPermissionState(state);
      setPermissionIssue(permissionIssueOf(state));
      void trackAction('permission_request', { entry: 'app', permission: kind, result: (state as unknown as Record<string, { status?: string }>)[kind]?.status ?? 'unknown' });
    } catch (error) {
      void trackAction('permission_request', { entry: 'app', permission: kind, result: 'failed' });
      throw error;
    } finally {
      setRequestingPermission(null);
    }
  };
  const openMicrophoneSettings = async () => {
    setRequestingPermission('microphone');
    try {
      await api.openPermissionSettings('microphone');
      const state = await api.getPermissionState();
      setPermissionState(state);
      setPermissionIssue(permissionIssueOf(state));
    } catch {
      notice.warning(say(language, '无法打开系统设置，请手动前往“隐私与安全性”检查权限。', 'Could not open System Settings. Check permissions under Privacy & Security.'));
    } finally {
      setRequestingPermission(null);
    }
  };

  if (!mainReady || !loginKnown) {
    return (
      <div className="mainLoading" role="status" aria-label="正在恢复账号状态">
        <img src={appIcon} alt="" width={48} height={48} />
        <img src={wordmark} alt="" height={22} />
      </div>
    );
  }
  if (!signedIn) {
    return (
      <>
        <LoginGate api={api} language={language} />
        <NoticeRegions notices={notices} language={language} />
      </>
    );
  }

  if (onboarding.shown) {
    return (
      <>
        <Onboarding
          api={api}
          settings={settings}
          platform={platform}
          shell={isShellPresent()}
          recorderStatus={recording.status}
          pressedMode={pressedMode}
          permissionState={permissionState}
          requestingPermission={requestingPermission}
          targetLanguages={onboardingLanguages}
          onTargetLanguage={(code) => {
            api.setSettings({ ...settings, targetLanguage: code }).then(
              (next) => applySettings(normalizeSettings(next)),
              () => {
                traceWarn('onboarding', '[onboarding] failed to update target language');
                notice.warning(say(language, '目标语言保存失败，请重试。', 'Could not save the target language. Try again.'));
              },
            );
          }}
          onRequestPermission={(kind) => void runPermissionRequest(kind).catch(() => undefined)}
          microphone={{
            listDevices: () => api.listAudioInputDevices(),
            saveDevice: (id) => api.setSettings({ ...settings, microphoneDeviceId: id }).then((next) => applySettings(normalizeSettings(next))),
            openSystemMicrophoneSettings: () => void openMicrophoneSettings(),
            testPanel: microphoneTestSlot(api),
          }}
          {...onboarding.viewProps}
        />
        <NoticeRegions notices={notices} language={language} />
      </>
    );
  }

  const weekCount = typeof weekly?.usedChars === 'number' && Number.isFinite(weekly.usedChars) ? Math.max(0, weekly.usedChars) : localWeek;
  const showGuide =
    permissionState !== null && permissionIssue !== null && (permissionIssue.status !== 'granted' || (permissionIssue.kind === 'microphone' && permissionIssue.required === false));
  const guide = showGuide ? (
    <PermissionGuide
      issue={permissionIssue}
      language={language}
      busy={requestingPermission}
      onMicrophone={() => void openMicrophoneSettings()}
      onAccessibility={() => void runPermissionRequest('accessibility').catch(() => undefined)}
    />
  ) : null;

  const detailShown = detail !== null && detail.page === page && detail.scope === scopeKey && detail.revision === revision ? detail.item : null;
  const nav: Array<[MainPage, string]> = [
    ['home', say(language, '首页', 'Home')],
    ['history', say(language, '历史', 'History')],
    ['account', say(language, '使用情况', 'Usage')],
    ['vocabulary', say(language, '词典', 'Dictionary')],
  ];

  return (
    <div className="mainShell" data-page={page} data-recording-mode={recording.mode} data-recording-status={recording.status}>
      <aside className="sidebar">
        <div className="sidebarBrand">
          <img src={appIcon} alt="" width={28} height={28} />
          <img src={wordmark} alt={PRODUCT_NAME} height={18} />
        </div>
        <nav aria-label={say(language, '主导航', 'Primary navigation')}>
          {nav.map(([value, label]) => (
            <button key={value} type="button" className={page === value ? 'active' : undefined} aria-current={page === value ? 'page' : undefined} onClick={() => switchPage(value)}>
              {label}
            </button>
          ))}
        </nav>
        <span className="sidebarSpacer" />
        <HomepageActivityBanner api={api} language={language} />
        <PersonalCenterCard
          login={login}
          count={weekCount}
          quota={weekly?.weeklyQuota}
          language={language}
          onOpenSettings={openSettings}
          updateIndicator={
            updates.flow.info?.available === true ? <UpdateIndicator version={updates.flow.info.version ?? ''} language={language} onOpen={updates.openDialog} /> : null
          }
        />
      </aside>
      <div className="workspace" ref={workspace}>
        <div className="workspacePages" key={scopeKey}>
        {page === 'home' ? (
          <HomePage
            source={source}
            language={language}
            platform={platform}
            ops={ops}
            dictateShortcuts={settings.polishHotkeys}
            translateShortcuts={settings.translateHotkeys}
            recording={{ mode: recording.mode, status: recording.status }}
            pressedMode={pressedMode}
            onRecord={(mode) => void machine.recordButton(mode)}
            onShowHistory={() => switchPage('history')}
            onReplayOnboarding={() => onboarding.replay(0)}
            now={() => new Date()}
            guide={guide}
          />
        ) : null}
        {page === 'history' ? (
          <HistoryPage source={source} language={language} ops={ops} settings={settings} retentionBusy={retentionBusy} now={() => new Date()} />
        ) : null}
        {page === 'account' ? (
          <UsagePage
            api={api}
            language={language}
            expectedLogin={login}
            revision={revision}
            weeklyFigure={weekCount}
            statistics={statistics}
            identity={{ avatarUrl: typeof login?.avatar === 'string' && login.avatar !== '' ? login.avatar : null, displayName: displayName(login, language) }}
            notice={notice}
          />
        ) : null}
        {page === 'vocabulary' ? <VocabularyPage api={api} language={language} notice={notice} /> : null}
        </div>
        {detailShown !== null ? (
          <HistoryDetail item={detailShown} language={language} onClose={() => setDetail(null)} onCopy={copyText} />
        ) : null}
        {clearDialog !== null && clearDialog.scope === scopeKey ? (
          <ConfirmDialog
            title={
              clearDialog.filter === 'all'
                ? say(language, '确认清空历史记录？', 'Clear all history?')
                : fill(say(language, '确认清空全部{{value0}}历史记录？', 'Clear all {{value0}} history?'), modeName(clearDialog.filter, language))
            }
            text={
              clearDialog.filter === 'all'
                ? say(language, '仅清除本机保存的会话记录；账号累计使用数据不会清除。', 'Only session records stored on this device will be removed. Account usage totals are retained.')
                : fill(
                    say(language, '将删除当前账号全部「{{value0}}」记录及对应录音；其他类型保留，账号累计使用数据不会清除。', 'All {{value0}} records and their recordings for this account will be removed. Other types and account usage totals are retained.'),
                    modeName(clearDialog.filter, language),
                  )
            }
            cancel={say(language, '取消', 'Cancel')}
            confirm={say(language, '确认', 'Confirm')}
            busy={clearing}
            onCancel={() => setClearDialog(null)}
            onConfirm={() => void confirmClear()}
          />
        ) : null}
        {retentionDialog !== null && retentionDialog.scope === scopeKey ? (
          <ConfirmDialog
            title={say(language, '修改保存期限？', 'Change retention?')}
            text={say(language, '超期历史记录和对应录音将永久删除。', 'Expired records and their recordings will be permanently deleted.')}
            cancel={say(language, '取消', 'Cancel')}
            confirm={say(language, '确认', 'Confirm')}
            busy={retentionBusy}
            onCancel={() => setRetentionDialog(null)}
            onConfirm={() => applyRetention(retentionDialog.keep, retentionDialog.days, retentionDialog.scope)}
          />
        ) : null}
      </div>
      {restartOpen ? (
        <ConfirmDialog
          title={say(language, '完成辅助功能授权后请重启', 'Restart after enabling Accessibility')}
          text={say(
            language,
            '请先在系统设置中开启辅助功能权限，然后重启OrvaneVelmora，使快捷键和自动写入功能稳定生效。',
            'Enable Accessibility in System Settings, then restart OrvaneVelmora so global shortcuts and automatic text insertion take effect.',
          )}
          cancel={say(language, '稍后', 'Later')}
          confirm={say(language, '立即重启', 'Restart now')}
          busy={false}
          onCancel={() => setRestartOpen(false)}
          onConfirm={() => void api.restartApp().catch(() => undefined)}
        />
      ) : null}
      <LaunchPopupView
        key={scopeKey}
        api={api}
        language={language}
        blocked={
          eligibility === 'pending' ||
          (eligibility === 'scheduled' && !updates.flow.initialCheckComplete) ||
          updates.flow.phase === 'checking' ||
          (updates.flow.dialogOpen && updates.flow.info?.available === true)
        }
      />
      {eligibility === 'scheduled' && updateDialogShown(updates.flow, Date.now()) ? (
        <UpdateDialog
          flow={updates.flow}
          language={language}
          onClose={updates.close}
          onInstall={() => void updates.install()}
          onCheckAgain={() => void updates.check(false, 'setting')}
          onRestart={() => void api.restartApp().catch(() => undefined)}
        />
      ) : null}
      <NoticeRegions notices={notices} language={language} />
    </div>
  );
}

function modeName(filter: HistoryFilter, language: string): string {
  const label = filter === 'dictate' ? say(language, '口述', 'Dictation') : say(language, '翻译', 'Translate');
  return language === 'en' ? label.toLowerCase() : label;
}

function PermissionGuide({
  issue,
  language,
  busy,
  onMicrophone,
  onAccessibility,
}: {
  issue: { kind: PermissionKind; status: string };
  language: string;
  busy: PermissionKind | null;
  onMicrophone: () => void;
  onAccessibility: () => void;
}) {
  if (issue.kind === 'microphone') {
    return (
      <div className="permissionGuide" data-permission="microphone">
        <span className="chip">{say(language, '需设置', 'Settings required')}</span>
        <span>{say(language, '请在 Windows 设置中开启麦克风权限', 'Enable microphone access in Windows Settings')}</span>
        <button type="button" aria-label={say(language, '打开 Windows 麦克风设置', 'Open Windows microphone settings')} disabled={busy !== null} onClick={onMicrophone}>
          {busy === 'microphone' ? say(language, '正在打开…', 'Opening…') : say(language, '打开 Windows 设置', 'Open Windows Settings')}
        </button>
      </div>
    );
  }
  const name = say(language, '辅助功能', 'Accessibility');
  return (
    <div className="permissionGuide" data-permission="accessibility">
      <span className="chip">{say(language, '未授权', 'Not authorized')}</span>
      <span>
        {issue.status === 'denied'
          ? say(language, '辅助功能授权需要更新', 'Accessibility permission needs updating')
          : say(language, `需要${name}权限才能使用`, `${name} permission is required`)}
      </span>
      <button type="button" aria-label={say(language, `开启${name}权限`, `Enable ${name} permission`)} disabled={busy !== null} onClick={onAccessibility}>
        {busy === 'accessibility' ? say(language, '检查中…', 'Checking…') : say(language, '去授权', 'Authorize')}
      </button>
    </div>
  );
}
