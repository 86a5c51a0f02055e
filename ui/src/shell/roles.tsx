// What each role renders. The role pages themselves (home, history, the settings pages, the
// recorder overlay, ...) come with their own components; here each role gets its frame: the
// theme and language it follows and the hooks the style sheet needs.

import { useEffect, useState } from 'react';
import { AskResultWindow } from '../askResult/AskResultWindow.tsx';
import { IslandNoticeWindow } from '../island/IslandNoticeWindow.tsx';
import { LanguagePickerWindow } from '../languages/LanguagePickerWindow.tsx';
import { currentPlatform } from '../platform/platform.ts';
import { RecorderApp } from '../recorder/RecorderApp.tsx';
import { HotWordToastWindow } from '../hotwords/HotWordToastWindow.tsx';
import { pageWindowEvents } from '../hotwords/windowEvents.ts';
import { MainWindow } from '../main/MainWindow.tsx';
import { appApi } from '../facade/install.ts';
import { setUiLanguage } from '../i18n/uiText.ts';
import { isShellPresent } from '../bridge.ts';
import type { WindowRole } from '../role.ts';
import { normalizeSettings, INTERFACE_DEFAULT_SETTINGS, type Settings } from '../settings/defaults.ts';
import { applyTheme, type EffectiveTheme } from './theme.ts';
import { setAppStyleHooks } from './styleHooks.ts';
import { handleWindowDragPress } from './windowDrag.ts';
import appIcon from '../assets/orvane-velmora-icon.png';
import wordmark from '../assets/orvane-velmora-wordmark.png';

import { PRODUCT_NAME } from './product.ts';

export { PRODUCT_NAME };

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

function Frame({
  role,
  children,
  recording,
}: {
  role: WindowRole;
  children?: React.ReactNode;
  recording?: { mode: string; status: string };
}) {
  return (
    <main className="shell appShell app" data-role={role} data-recording-mode={recording?.mode} data-recording-status={recording?.status}>
      <div
        className="windowDragStrip"
        aria-hidden="true"
        onPointerDown={(event) => handleWindowDragPress(event, { maximizable: () => role === 'main' || role === 'settings' })}
      />
      <div className="roleFrame">
        <img className="roleBrandIcon" src={appIcon} alt="" width={30} height={30} />
        <h1 className="app-title">{PRODUCT_NAME}</h1>
        <img className="roleWordmark" src={wordmark} alt="" height={20} />
        <p className="app-role">{role}</p>
        {children}
      </div>
    </main>
  );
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

export function SettingsWindow() {
  const settings = useSettings();
  useTheme(settings.theme);
  return <Frame role="settings" />;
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
  return <HotWordToastWindow api={appApi()} events={pageWindowEvents} />;
}

// Starts with the system theme inside the shell (or the preview's theme) and takes the
// settings' theme at start and whenever the picker opens.
function LanguagePickerRole({ themePreview }: { themePreview?: EffectiveTheme }) {
  const [theme, setTheme] = useState<string>('system');
  useTheme(theme, isShellPresent() ? undefined : themePreview);
  return <LanguagePickerWindow api={appApi()} onTheme={setTheme} />;
}

export function RoleContent({ role, windowsPage, search }: { role: WindowRole; windowsPage: boolean; search: string }) {
  switch (role) {
    case 'settings':
      return <SettingsWindow />;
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
