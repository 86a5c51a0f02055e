// What each role renders. The role pages themselves (home, history, the settings pages, the
// recorder overlay, ...) come with their own components; here each role gets its frame: the
// theme and language it follows and the hooks the style sheet needs.

import { useCallback, useEffect, useState } from 'react';
import { AskResultWindow } from '../askResult/AskResultWindow.tsx';
import { traceInfo, traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { IslandNoticeWindow } from '../island/IslandNoticeWindow.tsx';
import { LanguagePickerWindow } from '../languages/LanguagePickerWindow.tsx';
import { currentPlatform } from '../platform/platform.ts';
import { mapHostNotice, SHORTCUT_SETTINGS_FAILED, type HostNotice } from '../recorder/hostNotices.ts';
import { RecorderApp } from '../recorder/RecorderApp.tsx';
import { useRecording } from '../recorder/useRecording.ts';
import { appApi } from '../facade/install.ts';
import { pageText, setUiLanguage, uiLanguage } from '../i18n/uiText.ts';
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

const NOTICE_MS = 3000;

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
  const settings = useSettings();
  useEffect(() => setAppStyleHooks(role, windowsPage), [role, windowsPage]);
  useTheme(settings.theme);
  useEffect(() => setUiLanguage(settings.uiLanguage), [settings.uiLanguage]);
  const api = appApi();
  if (role === 'recorder') return <RecorderApp api={api} platform={currentPlatform()} language={settings.uiLanguage} />;
  if (role === 'ask-result') return <AskResultWindow api={api} language={settings.uiLanguage} />;
  return <MainApp api={api} />;
}

// The main window mirrors the dictation's mode and status (its pages render them) and shows
// the notices of the host and of the recording.
function MainApp({ api }: { api: VelmoraFacade }) {
  const [notice, setNotice] = useState<{ id: number; text: string; action?: HostNotice['action'] } | null>(null);
  const show = useCallback((text: string, action?: HostNotice['action']) => setNotice((held) => ({ id: (held?.id ?? 0) + 1, text, action })), []);
  const { state } = useRecording(api, 'main', (next) => show(next.text));
  useEffect(
    () =>
      api.onNotice((text) => {
        if (typeof text !== 'string') return;
        const mapped = mapHostNotice(text, uiLanguage());
        if (mapped.pasteFallback) traceInfo('notice', 'paste-delivery-fallback', { message: mapped.text });
        show(mapped.text, mapped.action);
      }),
    [api, show],
  );
  useEffect(() => {
    if (notice === null) return undefined;
    const timer = setTimeout(() => setNotice((held) => (held?.id === notice.id ? null : held)), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  const openShortcuts = () =>
    void api.openSettingsWindow('shortcuts').catch((error: unknown) => {
      traceWarn('notice', '[hotkey] failed to open shortcut settings from notice', { errorMessage: String(error) });
      show(pageText(SHORTCUT_SETTINGS_FAILED));
    });
  return (
    <Frame role="main" recording={{ mode: state.mode, status: state.status }}>
      {notice === null ? null : (
        <div className="toast warning" role="status" data-notice-id={notice.id}>
          <span>{notice.text}</span>
          {notice.action ? (
            <button type="button" className="toastAction" onClick={openShortcuts}>
              {notice.action.label}
            </button>
          ) : null}
        </div>
      )}
    </Frame>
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

export function HotWordToastWindow() {
  return <Frame role="hot-word-toast" />;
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
      return <HotWordToastWindow />;
    case 'language-picker': {
      const preview = new URLSearchParams(search).get('themePreview');
      return <LanguagePickerRole themePreview={preview === 'light' || preview === 'dark' ? preview : undefined} />;
    }
    default:
      return <App role={role} windowsPage={windowsPage} />;
  }
}
