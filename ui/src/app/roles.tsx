// What each role renders. The role pages themselves (home, history, the settings pages, the
// recorder overlay, ...) come with their own components; here each role gets its frame: the
// theme and language it follows and the hooks the style sheet needs.
//
// Every window loads the same page, so each role's page is imported dynamically, here and only
// here: a window fetches and runs its own role's code and nothing of the others', and the
// hidden windows' pages, loading beside the main one at start, stay small. A page module is
// never imported statically from this file (that would put it, and all it imports, in every
// window's first script); add a role's page as one more lazy import below.

import { Suspense, createElement, lazy, useEffect, useState, type ComponentType } from 'react';
import { currentPlatform } from '../platform/platform.ts';
import { appApi } from './install.ts';
import { setUiLanguage } from '../i18n/uiText.ts';
import { isShellPresent } from '../bridge.ts';
import type { WindowRole } from '../role.ts';
import { normalizeSettings, INTERFACE_DEFAULT_SETTINGS, type Settings } from '../records/defaults.ts';
import { applyTheme, type EffectiveTheme } from '../shell/theme.ts';
import { setAppStyleHooks } from '../shell/styleHooks.ts';

import { PRODUCT_NAME } from '../shell/product.ts';

export { PRODUCT_NAME };

// A role's page, imported on first need. Rendered before its code has arrived it suspends
// as React's lazy does; once `preload` has resolved it renders in the same pass. That is why
// the page's start preloads it: a boundary that has shown its fallback reveals the page no
// sooner than React's fallback throttle (a 300 ms timer), and the engine holds a hidden
// window's timers to one wake-up a second, so the hidden recorder reported ready up to a
// second after its code had run.
function rolePage<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<void> | null = null;
  const preload = () =>
    (loading ??= load().then((component) => {
      loaded = component;
    }));
  const Suspending = lazy(() => preload().then(() => ({ default: loaded as ComponentType<P> })));
  const Page = (props: P) => (loaded !== null ? createElement(loaded, props) : createElement(Suspending, props));
  return Object.assign(Page, { preload });
}

const MainWindow = rolePage(() => import('../main/MainWindow.tsx').then((module) => module.MainWindow));
const RecorderApp = rolePage(() => import('../recorder/RecorderApp.tsx').then((module) => module.RecorderApp));
const AskResultWindow = rolePage(() => import('../askResult/AskResultWindow.tsx').then((module) => module.AskResultWindow));
const IslandNoticeWindow = rolePage(() =>
  import('../island/IslandNoticeWindow.tsx').then((module) => module.IslandNoticeWindow),
);
const SettingsWindow = rolePage(() => import('../settings/SettingsWindow.tsx').then((module) => module.SettingsWindow));
// The toast's page and the window events it listens to travel together.
const HotWordToastWindow = rolePage(() =>
  Promise.all([import('../hotwords/HotWordToastWindow.tsx'), import('../hotwords/windowEvents.ts')]).then(
    ([page, events]) =>
      ({ api }: { api: ReturnType<typeof appApi> }) => <page.HotWordToastWindow api={api} events={events.pageWindowEvents} />,
  ),
);
const LanguagePickerWindow = rolePage(() =>
  import('../languages/LanguagePickerWindow.tsx').then((module) => module.LanguagePickerWindow),
);

const PAGE_OF: Record<WindowRole, { preload: () => Promise<void> }> = {
  main: MainWindow,
  settings: SettingsWindow,
  recorder: RecorderApp,
  'island-notice': IslandNoticeWindow,
  'hot-word-toast': HotWordToastWindow,
  'ask-result': AskResultWindow,
  'language-picker': LanguagePickerWindow,
};

// Fetches and runs the role's page code; settles (a failed import included: the page then
// suspends and fails as it renders, where the error boundary takes it) once it is in.
export function preloadRolePage(role: WindowRole): Promise<void> {
  return PAGE_OF[role].preload().catch(() => undefined);
}

// The settings as the program holds them, followed through "settings:changed".
function useSettings(): Settings {
  const [settings, setSettings] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  useEffect(() => {
    let alive = true;
    const api = appApi();
    api.getSettings().then(
      (loaded) => alive && setSettings(normalizeSettings(loaded)),
      () => undefined,
    );
    const stop = api.onSettingsChanged((next) => alive && setSettings(normalizeSettings(next)));
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return settings;
}

function useTheme(theme: string, override?: EffectiveTheme): void {
  useEffect(() => applyTheme(theme, override), [theme, override]);
}

// The App: the main window, the recorder overlay and the ask-result window.
export function App({ role, windowsPage }: { role: WindowRole; windowsPage: boolean }) {
  useEffect(() => setAppStyleHooks(role, windowsPage), [role, windowsPage]);
  return role === 'main' ? <MainRole /> : <WindowRole role={role} />;
}

function WindowRole({ role }: { role: WindowRole }) {
  const settings = useSettings();
  useTheme(settings.theme);
  useEffect(() => setUiLanguage(settings.uiLanguage), [settings.uiLanguage]);
  const api = appApi();
  if (role === 'recorder') return <RecorderApp api={api} platform={currentPlatform()} language={settings.uiLanguage} />;
  return <AskResultWindow api={api} language={settings.uiLanguage} />;
}

// The main window holds its settings itself (its writes show before the host answers), so the
// theme and language follow what it reports.
function MainRole() {
  const [settings, setSettings] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  useTheme(settings.theme);
  useEffect(() => setUiLanguage(settings.uiLanguage), [settings.uiLanguage]);
  return (
    <main className="shell appShell app mainWindow" data-role="main">
      <MainWindow api={appApi()} search={location.search} onSettings={setSettings} />
    </main>
  );
}

// Like the main window, the settings window holds its settings itself and reports them, so its
// own writes restyle it before the host answers.
function SettingsRole({ search }: { search: string }) {
  const [settings, setSettings] = useState<Settings>(() => normalizeSettings(INTERFACE_DEFAULT_SETTINGS));
  useTheme(settings.theme);
  useEffect(() => setUiLanguage(settings.uiLanguage), [settings.uiLanguage]);
  return (
    <main className="shell appShell app settingsShell" data-role="settings">
      <SettingsWindow api={appApi()} search={search} onSettings={setSettings} />
    </main>
  );
}

function IslandNoticeRole({ search }: { search: string }) {
  const settings = useSettings();
  const query = new URLSearchParams(search).get('noticeTheme');
  const preview = !isShellPresent() && (query === 'light' || query === 'dark') ? query : undefined;
  useTheme(isShellPresent() ? settings.theme : 'system', preview);
  return <IslandNoticeWindow api={appApi()} search={search} />;
}

function HotWordToastRole() {
  const settings = useSettings();
  useTheme(settings.theme);
  return <HotWordToastWindow api={appApi()} />;
}

// Starts with the system theme inside the shell (or the preview's theme) and takes the
// settings' theme at start and whenever the picker opens.
function LanguagePickerRole({ themePreview }: { themePreview?: EffectiveTheme }) {
  const [theme, setTheme] = useState<string>('system');
  useTheme(theme, isShellPresent() ? undefined : themePreview);
  return <LanguagePickerWindow api={appApi()} onTheme={setTheme} />;
}

// Until the role's page has loaded nothing of the role shows (not even its frame), so a window
// never shows, nor a test finds, a role without its page.
export function RoleContent(props: { role: WindowRole; windowsPage: boolean; search: string }) {
  return (
    <Suspense fallback={null}>
      <RoleBody {...props} />
    </Suspense>
  );
}

function RoleBody({ role, windowsPage, search }: { role: WindowRole; windowsPage: boolean; search: string }) {
  switch (role) {
    case 'settings':
      return <SettingsRole search={search} />;
    case 'island-notice':
      return <IslandNoticeRole search={search} />;
    case 'hot-word-toast':
      return <HotWordToastRole />;
    case 'language-picker': {
      const preview = new URLSearchParams(search).get('themePreview');
      return <LanguagePickerRole themePreview={preview === 'light' || preview === 'dark' ? preview : undefined} />;
    }
    default:
      return <App role={role} windowsPage={windowsPage} />;
  }
}
