// The settings window: a sidebar of tabs and one page per tab. The window holds the settings and
// writes every change through one queue, so the host sees saves in the order they were made and
// the newest answer wins; the permission, account and microphone reads are numbered the same way.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { recordInterfaceAction } from '../reporting/errorReporting.ts';
import { trackAction, trackPageView, trackTabView } from '../reporting/telemetry.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import type { PermissionKind, PermissionState } from '../facade/permissions.ts';
import { createSettingsWriter } from '../main/frame/settingsWrites.ts';
import type { LoginState } from '../records/accountScope.ts';
import { currentPlatform, platformFromUserAgent } from '../platform/platform.ts';
import { handleWindowDragPress } from '../shell/windowDrag.ts';
import { INTERFACE_DEFAULT_SETTINGS, normalizeSettings, type Settings } from '../records/defaults.ts';
import { readDevices, settingsEqual, SETTINGS_TABS, tabAvailable, tabFromQuery, unlockClick, isSettingsTab, type AudioInputDevice, type ClickRun, type SettingsTab } from './rules.ts';
import { INITIAL_PERMISSION_STATE, messageOf, Spinner, type PageContext } from './pages/parts.tsx';
import { GeneralPage } from './pages/GeneralPage.tsx';
import { ShortcutsPage } from './pages/ShortcutsPage.tsx';
import { PermissionsPage } from './pages/PermissionsPage.tsx';
import { AccountPage } from './pages/AccountPage.tsx';
import { TestServicePage } from './pages/TestServicePage.tsx';
import { FeedbackPage } from './pages/FeedbackPage.tsx';
import { AboutPage } from './pages/AboutPage.tsx';
import { settingsPorts, type SettingsPorts } from './ports.ts';
import '../styles/main.css';
import '../styles/settings.css';

const TAB_LABELS: Record<SettingsTab, [string, string, string]> = {
  general: ['常规', 'General', '⚙'],
  shortcuts: ['快捷键', 'Hotkeys', '⌨'],
  permissions: ['权限设置', 'Permissions', '◍'],
  account: ['账户', 'Account', '☺'],
  'test-service': ['测试服务', 'Test service', '⚗'],
  feedback: ['意见反馈', 'Feedback', '✉'],
  about: ['关于', 'About', 'ⓘ'],
};

const ENTRY = { entry: 'settings_window' };

// Marks the page for the style sheet while the window is shown.
function useSettingsDocumentHooks(): void {
  useEffect(() => {
    const root = document.documentElement.classList;
    const body = document.body;
    root.add('settingsWindowRoot');
    body.classList.add('settingsWindowBody');
    body.dataset.platform = platformFromUserAgent(navigator.userAgent);
    return () => {
      root.remove('settingsWindowRoot');
      body.classList.remove('settingsWindowBody');
      delete body.dataset.platform;
    };
  }, []);
}

export function SettingsWindow({
  api,
  search,
  onSettings,
  ports = settingsPorts(),
  now = () => Date.now(),
}: {
  api: VelmoraFacade;
  search: string;
  onSettings?: (settings: Settings) => void;
  ports?: SettingsPorts;
  now?: () => number;
}) {
  useSettingsDocumentHooks();
  const [loaded, setLoaded] = useState(false);
  const [tab, setTab] = useState<SettingsTab>(() => tabFromQuery(search));
  const tabRef = useRef(tab);
  tabRef.current = tab;
  const [settings, setSettingsState] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  const settingsRef = useRef(settings);
  const onSettingsRef = useRef(onSettings);
  onSettingsRef.current = onSettings;
  const adoptSettings = useCallback((next: Settings) => {
    settingsRef.current = next;
    setSettingsState(next);
    onSettingsRef.current?.(next);
  }, []);
  const [saveError, setSaveError] = useState('');
  const [saving, setSaving] = useState(false);
  const language = settings.uiLanguage === 'en' ? 'en' : 'zh';
  const languageRef = useRef(language);
  languageRef.current = language;
  const say = useCallback((zh: string, en: string) => (languageRef.current === 'en' ? en : zh), []);

  const writer = useMemo(
    () =>
      createSettingsWriter<Settings>({
        save: (next) => api.setSettings(next),
        read: () => api.getSettings(),
        normalize: normalizeSettings,
        apply: (next) => {
          if (!settingsEqual(settingsRef.current, next)) adoptSettings(next);
        },
        failed: (error) => setSaveError(messageOf(error) || say('设置未能保存，请重试。', 'Settings weren’t saved. Try again.')),
      }),
    [api, adoptSettings, say],
  );
  const save = useCallback(
    (next: Settings) => {
      setSaveError('');
      return writer(normalizeSettings(next));
    },
    [writer],
  );

  // Permissions.
  const permissionSequence = useRef(0);
  const [permission, setPermission] = useState<PermissionState>(INITIAL_PERMISSION_STATE);
  const [permissionError, setPermissionError] = useState('');
  const [requesting, setRequesting] = useState<PermissionKind | null>(null);
  const readPermissions = useCallback(async () => {
    const sequence = ++permissionSequence.current;
    try {
      const state = await api.getPermissionState();
      if (sequence === permissionSequence.current) setPermission(state);
    } catch (error) {
      if (sequence === permissionSequence.current) {
        setPermissionError(messageOf(error) || say('暂时无法读取权限状态，请稍后重试。', 'Couldn’t read permission status. Try again later.'));
      }
    }
  }, [api, say]);
  const openPermissionSettings = useCallback(
    async (kind: PermissionKind) => {
      setPermissionError('');
      try {
        await api.openPermissionSettings(kind);
      } catch (error) {
        setPermissionError(messageOf(error) || '无法打开系统设置，请手动开启对应权限。');
      }
    },
    [api],
  );
  const requestPermission = useCallback(
    async (kind: PermissionKind) => {
      permissionSequence.current += 1;
      setRequesting(kind);
      setPermissionError('');
      try {
        const state = await api.requestPermission(kind);
        setPermission(state);
        const status = state[kind]?.status;
        if (status !== 'granted' && (status === 'denied' || status === 'restricted')) await openPermissionSettings(kind);
      } catch (error) {
        setPermissionError(messageOf(error) || '权限请求失败，请在系统设置中手动开启。');
      } finally {
        setRequesting(null);
      }
    },
    [api, openPermissionSettings],
  );

  // Account.
  const accountSequence = useRef(0);
  const accountLoadedOnce = useRef(false);
  const [login, setLogin] = useState<LoginState>({ loggedIn: false });
  const [accountError, setAccountError] = useState('');
  const [accountBusy, setAccountBusy] = useState(false);
  const [accountLoading, setAccountLoading] = useState(false);
  const readAccount = useCallback(async () => {
    const sequence = ++accountSequence.current;
    accountLoadedOnce.current = true;
    setAccountBusy(true);
    setAccountLoading(true);
    setAccountError('');
    const current = () => sequence === accountSequence.current;
    let state: LoginState;
    try {
      state = ((await api.getLoginState()) ?? { loggedIn: false }) as LoginState;
    } catch (error) {
      if (current()) {
        setAccountError(messageOf(error) || say('暂时无法读取账户信息', 'Couldn’t load account information'));
        setAccountBusy(false);
        setAccountLoading(false);
      }
      return;
    }
    if (!current()) return;
    setLogin(state);
    try {
      const refreshed = (await api.refreshAccountInfo({ errorMode: 'local' })) as { login?: LoginState } | null;
      if (current() && refreshed?.login !== undefined) setLogin(refreshed.login);
    } catch (error) {
      // A signed-out state has nothing to refresh; only a signed-in one reports the failure.
      if (current() && state.loggedIn === true) {
        setAccountError(messageOf(error) || say('暂时无法读取账户信息', 'Couldn’t load account information'));
      }
    }
    if (current()) {
      setAccountBusy(false);
      setAccountLoading(false);
    }
  }, [api, say]);

  // Microphones.
  const deviceSequence = useRef(0);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [devicesLoading, setDevicesLoading] = useState(false);
  const [deviceError, setDeviceError] = useState('');
  const readDeviceList = useCallback(async () => {
    const sequence = ++deviceSequence.current;
    setDevicesLoading(true);
    setDeviceError('');
    try {
      const list = readDevices(await api.listAudioInputDevices());
      if (sequence === deviceSequence.current) setDevices(list);
    } catch (error) {
      if (sequence === deviceSequence.current) {
        setDeviceError(messageOf(error) || say('暂时无法读取麦克风列表，请点击刷新重试。', 'Couldn’t load microphones. Refresh to try again.'));
      }
    } finally {
      if (sequence === deviceSequence.current) setDevicesLoading(false);
    }
  }, [api, say]);

  // The three start-up reads; nothing is drawn until all of them settled.
  useEffect(() => {
    let alive = true;
    const readSettings = api.getSettings().then(
      (value) => {
        if (!alive) return;
        const normalized = normalizeSettings(value);
        adoptSettings(normalized);
        const stored = (value as { targetLanguage?: unknown } | null)?.targetLanguage;
        // Only a stored value the normalisation rewrote (a legacy display name) is written back.
        // Its failure is no save of the user's: it is logged, not shown.
        if (typeof stored === 'string' && stored !== normalized.targetLanguage) {
          writer(normalized, { quiet: true }).catch(() => console.warn('[target-languages] failed to persist migrated language code'));
        }
      },
      () => alive && setSaveError(say('暂时无法读取设置，请重新打开设置页。', 'Couldn’t load settings. Reopen Settings to try again.')),
    );
    const accountSequenceAtStart = ++accountSequence.current;
    const readLogin = api.getLoginState().then(
      (state) => alive && accountSequenceAtStart === accountSequence.current && setLogin((state ?? { loggedIn: false }) as LoginState),
      (error: unknown) => alive && setAccountError(messageOf(error) || say('暂时无法读取账户信息', 'Couldn’t load account information')),
    );
    void Promise.allSettled([readSettings, readPermissions(), readLogin]).then(() => alive && setLoaded(true));
    return () => {
      alive = false;
    };
  }, [api, adoptSettings, readPermissions, writer, say]);

  // What the host and the other windows tell this one.
  useEffect(() => {
    const stops = [
      api.onSettingsChanged((payload) => {
        const next = normalizeSettings(payload);
        if (!settingsEqual(settingsRef.current, next)) adoptSettings(next);
      }),
      api.onSettingsTabRequested((next) => {
        if (isSettingsTab(next) && tabAvailable(next, settingsRef.current)) setTab(next);
      }),
      api.onPermissionStateChanged((state) => {
        permissionSequence.current += 1;
        setPermission(state);
      }),
      api.onLoginStateChanged((state) => {
        accountSequence.current += 1;
        setAccountBusy(false);
        setAccountLoading(false);
        setLogin((state ?? { loggedIn: false }) as LoginState);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [api, adoptSettings]);

  // The test service page goes with test mode.
  useEffect(() => {
    if (loaded && tab === 'test-service' && settings.testModeEnabled !== true) setTab('general');
  }, [loaded, tab, settings.testModeEnabled]);

  // Tab visits: usage events and the reads each page needs fresh.
  useEffect(() => {
    if (!loaded) return;
    void trackPageView('settings', { ...ENTRY, tab });
    void trackTabView('settings', tab, ENTRY);
    if (tab === 'account' && !accountLoadedOnce.current) void readAccount();
    if (tab === 'permissions') void readPermissions();
    if (tab === 'general') void readDeviceList();
  }, [loaded, tab, readAccount, readPermissions, readDeviceList]);

  const clickTab = (next: SettingsTab, detail: number) => {
    recordInterfaceAction({ action: 'settings-tab-select', previousTab: tabRef.current, nextTab: next, trigger: detail === 0 ? 'keyboard' : 'pointer' });
    void trackAction('settings_tab_click', { ...ENTRY, tab: next });
    setTab(next);
  };

  const clickRun = useRef<ClickRun>({ count: 0, startedAt: 0 });
  const versionClicked = useCallback(() => {
    if (settingsRef.current.testModeEnabled === true) {
      setTab('test-service');
      return;
    }
    const step = unlockClick(clickRun.current, now());
    clickRun.current = step.run;
    if (!step.unlocked) return;
    save({ ...settingsRef.current, testModeEnabled: true }).then(
      () => {
        setTab('test-service');
        void trackAction('test_mode_unlock', { ...ENTRY, clickCount: 6 });
      },
      () => undefined,
    );
  }, [now, save]);

  if (!loaded) return null;

  const context: PageContext = { api, language, say, platform: currentPlatform(), settings, save };
  const visibleTabs = SETTINGS_TABS.filter((id) => tabAvailable(id, settings));
  const drag = (event: React.PointerEvent<HTMLElement>) => handleWindowDragPress(event, { maximizable: () => true });

  return (
    <div className="settingsWindow" data-tab={tab} lang={language === 'en' ? 'en' : 'zh-CN'}>
      <h1 className="visuallyHidden">OrvaneVelmora</h1>
      <aside className="settingsSidebar">
        <div className="settingsDragArea" onPointerDown={drag} />
        <nav aria-label={say('设置分类', 'Settings categories')}>
          {visibleTabs.map((id) => (
            <button
              key={id}
              type="button"
              className={`settingsTab${id === tab ? ' active' : ''}`}
              data-tab={id}
              aria-current={id === tab ? 'page' : undefined}
              onClick={(event) => clickTab(id, event.detail)}
            >
              <span className="settingsTabIcon" aria-hidden="true">
                {TAB_LABELS[id][2]}
              </span>
              {say(TAB_LABELS[id][0], TAB_LABELS[id][1])}
            </button>
          ))}
        </nav>
      </aside>
      <section className="settingsContent">
        <div className="settingsDragArea" onPointerDown={drag} />
        <div className="settingsSaveStatus" aria-live="polite">
          {saving ? (
            <span className="settingsSaving">
              <Spinner />
              {say('正在保存', 'Saving')}
            </span>
          ) : saveError !== '' ? (
            <span className="settingsSaveError" role="alert">
              <span className="settingsAlertIcon" aria-hidden="true">
                !
              </span>
              {saveError}
            </span>
          ) : null}
        </div>
        {tab === 'general' ? (
          <GeneralPage
            context={context}
            login={login}
            ports={ports}
            devices={{ devices, loading: devicesLoading, error: deviceError, reload: () => void readDeviceList() }}
          />
        ) : null}
        {tab === 'shortcuts' ? <ShortcutsPage context={context} /> : null}
        {tab === 'permissions' ? (
          <PermissionsPage
            context={context}
            permissions={{ state: permission, error: permissionError, requesting, request: requestPermission, openSettings: openPermissionSettings }}
          />
        ) : null}
        {tab === 'account' ? (
          <AccountPage
            context={context}
            account={{
              login,
              error: accountError,
              busy: accountBusy,
              loading: accountLoading,
              reload: () => void readAccount(),
              setBusy: setAccountBusy,
              adopt: (next) => {
                accountSequence.current += 1;
                setLogin(next);
              },
            }}
          />
        ) : null}
        {tab === 'test-service' ? <TestServicePage context={context} setSaving={setSaving} onDisabled={() => setTab('general')} /> : null}
        {tab === 'feedback' ? <FeedbackPage context={context} /> : null}
        {tab === 'about' ? <AboutPage context={context} onVersionClick={versionClicked} /> : null}
      </section>
    </div>
  );
}
