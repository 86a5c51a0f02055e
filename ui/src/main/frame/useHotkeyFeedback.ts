// The home page's shortcut feedback: the mode whose shortcut is held, shown for at least 160 ms,
// cleared when the document hides or the page is left.
import { useEffect, useRef, useState } from 'react';
import { traceInfo } from '../../diagnostics/trace.ts';
import type { VelmoraFacade } from '../../facade/facade.ts';
import type { MainPage } from './usePageRouting.ts';

const PRESSED_MIN_MS = 160;

export function useHotkeyFeedback(api: VelmoraFacade, page: MainPage): string | null {
  const [pressedMode, setPressedMode] = useState<string | null>(null);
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
        const remainingMs = Math.max(0, PRESSED_MIN_MS - (performance.now() - pressedAt.current));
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
  return pressedMode;
}
