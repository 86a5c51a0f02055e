// What each role renders. The role pages themselves (home, history, the settings pages, the
// recorder overlay, ...) come with their own components; here each role gets its frame: the
// theme and language it follows and the hooks the style sheet needs.

import { useEffect, useState } from 'react';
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

export const PRODUCT_NAME = 'OrvaneVelmora';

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

function Frame({ role, children }: { role: WindowRole; children?: React.ReactNode }) {
  return (
    <main className="shell appShell app" data-role={role}>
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
  const settings = useSettings();
  useEffect(() => setAppStyleHooks(role, windowsPage), [role, windowsPage]);
  useTheme(settings.theme);
  useEffect(() => setUiLanguage(settings.uiLanguage), [settings.uiLanguage]);
  return <Frame role={role} />;
}

export function SettingsWindow() {
  const settings = useSettings();
  useTheme(settings.theme);
  return <Frame role="settings" />;
}

export function IslandNoticeWindow() {
  const settings = useSettings();
  useTheme(settings.theme);
  return <Frame role="island-notice" />;
}

export function HotWordToastWindow() {
  return <Frame role="hot-word-toast" />;
}

// Starts with the system theme inside the shell (or the preview's theme) and takes the
// settings' theme at start and whenever the picker opens.
export function LanguagePickerWindow({ themePreview }: { themePreview?: EffectiveTheme }) {
  const [theme, setTheme] = useState<string>('system');
  useEffect(() => {
    let alive = true;
    const api = appApi();
    const read = () =>
      api.getSettings().then(
        (loaded) => alive && isShellPresent() && setTheme(normalizeSettings(loaded).theme),
        () => undefined,
      );
    void read();
    const stop = api.onLanguagePickerOpen(() => void read());
    return () => {
      alive = false;
      stop();
    };
  }, []);
  useTheme(theme, isShellPresent() ? undefined : themePreview);
  return <Frame role="language-picker" />;
}

export function RoleContent({ role, windowsPage, search }: { role: WindowRole; windowsPage: boolean; search: string }) {
  switch (role) {
    case 'settings':
      return <SettingsWindow />;
    case 'island-notice':
      return <IslandNoticeWindow />;
    case 'hot-word-toast':
      return <HotWordToastWindow />;
    case 'language-picker': {
      const preview = new URLSearchParams(search).get('themePreview');
      return <LanguagePickerWindow themePreview={preview === 'light' || preview === 'dark' ? preview : undefined} />;
    }
    default:
      return <App role={role} windowsPage={windowsPage} />;
  }
}
