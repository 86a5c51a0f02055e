// The language picker window: opened by the host next to a trigger of another window, it
// answers with the chosen code for that window and closes on Escape or when it loses focus.

import { useEffect, useRef, useState } from 'react';
import { isShellPresent } from '../bridge.ts';
import { traceWarn } from '../diagnostics/trace.ts';
import type { VelmoraFacade } from '../facade/facade.ts';
import { normalizeSettings, type Settings } from '../records/defaults.ts';
import { PRODUCT_NAME } from '../shell/product.ts';
import { LanguagePickerPanel, useTargetLanguageOptions } from './LanguagePicker.tsx';

interface Opening {
  targetLanguage: string;
  sourceWindow: string;
  surface: string;
}

function readOpening(value: unknown): Opening | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.sourceWindow !== 'string' || record.sourceWindow === '') return null;
  return {
    targetLanguage: typeof record.targetLanguage === 'string' ? record.targetLanguage : '',
    sourceWindow: record.sourceWindow,
    surface: typeof record.surface === 'string' ? record.surface : '',
  };
}

export function LanguagePickerWindow({ api, onTheme }: { api: VelmoraFacade; onTheme(theme: string): void }) {
  const shell = isShellPresent();
  const [settings, setSettings] = useState<Settings>(() => normalizeSettings({}));
  const [language, setLanguage] = useState('en');
  const [renderKey, setRenderKey] = useState(0);
  const opening = useRef<Opening | null>(null);
  const search = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    let alive = true;
    const read = (initial: boolean) =>
      api.getSettings().then(
        (loaded) => {
          if (!alive || !shell) return;
          const next = normalizeSettings(loaded);
          setSettings(next);
          onTheme(next.theme);
          if (initial) setLanguage(next.targetLanguage);
        },
        () => undefined,
      );
    void read(true);
    const stop = api.onLanguagePickerOpen((payload) => {
      const next = readOpening(payload);
      setRenderKey((key) => key + 1);
      opening.current = next;
      if (next !== null && next.targetLanguage !== '') setLanguage(next.targetLanguage);
      void read(false);
      setTimeout(() => search.current?.focus(), 0);
    });
    return () => {
      alive = false;
      stop();
    };
  }, [api, shell, onTheme]);

  useEffect(() => {
    const close = () => {
      setRenderKey((key) => key + 1);
      void api.closeLanguagePicker().catch((error: unknown) => traceWarn('language-picker', '[language-picker] failed to close picker', { errorMessage: String(error) }));
    };
    // Caught before any other handler, so the panel's own keys never see the Escape.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      close();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', close);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', close);
    };
  }, [api]);

  const options = useTargetLanguageOptions(api, language, settings);
  const choose = (code: string) => {
    const current = opening.current;
    if (current === null || !shell) return;
    setLanguage(code);
    setRenderKey((key) => key + 1);
    void api
      .selectTargetLanguage(code, current.sourceWindow)
      .catch((error: unknown) => traceWarn('language-picker', '[language-picker] failed to select language', { errorMessage: String(error) }));
  };

  return (
    <main className="shell languagePickerShell" data-role="language-picker">
      <h1 className="visuallyHidden">{PRODUCT_NAME}</h1>
      <LanguagePickerPanel key={renderKey} options={options} value={language} onChoose={choose} searchRef={search} />
    </main>
  );
}
