// The minimise, maximise and close buttons that the main and settings windows draw in place of
// the system title bar on Windows. The bar itself is a window drag area.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { windowLabel } from '../bridge.ts';
import { traceInfo } from '../diagnostics/trace.ts';
import { ClosePressTracker, type CloseSource } from './closePressTracker.ts';
import { handleWindowDragPress } from './windowDrag.ts';
import { currentWindow } from './window.ts';

const MAXIMIZED_CLASS = 'windowsMainWindowMaximized';
const SUPPRESS_HOVER_CLASS = 'windowsWindowControlsSuppressHover';
const OVER_BACKDROP_CLASS = 'windowsWindowControlsOverBackdrop';

function logFailure(what: string) {
  return (error: unknown) => console.warn(`[window-controls] ${what} failed`, error);
}

export async function closeWindow(source: CloseSource): Promise<void> {
  const label = windowLabel();
  traceInfo('window-controls', 'close-request', { source, label, documentFocused: document.hasFocus() });
  const started = performance.now();
  let completed = false;
  try {
    await currentWindow.close();
    completed = true;
  } catch (error) {
    logFailure('close')(error);
  }
  traceInfo('window-controls', 'close-request-completed', {
    source,
    label,
    completed,
    elapsedMs: Math.round(performance.now() - started),
  });
}

export function WindowControls({ enabled }: { enabled: boolean }) {
  const [maximized, setMaximized] = useState(false);
  const [maximizable, setMaximizable] = useState(true);
  const [suppressHover, setSuppressHover] = useState(false);
  const [overBackdrop, setOverBackdrop] = useState(false);
  const toolbar = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const tracker = useRef<ClosePressTracker | null>(null);
  tracker.current ??= new ClosePressTracker(typeof document !== 'undefined' && document.hasFocus(), (source) => {
    void closeWindow(source);
  });

  useEffect(() => {
    if (!enabled) return undefined;
    let alive = true;
    const readState = () => {
      currentWindow.isMaximized().then((value) => alive && setMaximized(value), logFailure('isMaximized'));
      currentWindow.isMaximizable().then((value) => alive && setMaximizable(value), logFailure('isMaximizable'));
    };
    readState();

    // A control focused before the bar appeared keeps no focus ring, unless it is being pressed.
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && toolbar.current?.contains(focused) && !tracker.current?.pointerActive) {
      focused.blur();
    }

    const suppress = () => setSuppressHover(true);
    const onFocus = () => {
      suppress();
      tracker.current?.focusChanged(true);
    };
    const onBlur = () => {
      suppress();
      tracker.current?.focusChanged(false);
    };
    const onNativeFocus = (focusedNow: boolean) => {
      suppress();
      // A native loss of focus counts only when the document has lost it too.
      if (!focusedNow && document.hasFocus()) return;
      tracker.current?.focusChanged(focusedNow);
    };
    const onPointerDown = (event: PointerEvent) => {
      if (!event.isPrimary || event.button !== 0) return;
      tracker.current?.pointerDown(closeButton.current?.contains(event.target as Node) ?? false);
    };
    const onPointerUp = (event: PointerEvent) => {
      if (!event.isPrimary || event.button !== 0) return;
      tracker.current?.pointerUp(closeButton.current?.contains(event.target as Node) ?? false);
    };
    const onPointerCancel = () => tracker.current?.pointerCancel();

    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    document.addEventListener('visibilitychange', suppress);
    window.addEventListener('pointerdown', onPointerDown, true);
    window.addEventListener('pointerup', onPointerUp, true);
    window.addEventListener('pointercancel', onPointerCancel, true);
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (alive ? stops.push(stop) : stop());
    currentWindow.onResized(readState).then(keep, logFailure('watching size'));
    currentWindow.onFocusChanged(onNativeFocus).then(keep, logFailure('watching focus'));
    return () => {
      alive = false;
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('visibilitychange', suppress);
      window.removeEventListener('pointerdown', onPointerDown, true);
      window.removeEventListener('pointerup', onPointerUp, true);
      window.removeEventListener('pointercancel', onPointerCancel, true);
      for (const stop of stops) stop();
    };
  }, [enabled]);

  // The bar stands above every dialog's backdrop, whose dimming its glyphs have to be drawn
  // against; the dialogs come and go anywhere in the page, so the bar watches for them.
  useEffect(() => {
    if (!enabled) return undefined;
    const look = () => setOverBackdrop(document.querySelector('.dialogBackdrop') !== null);
    const observer = new MutationObserver(look);
    observer.observe(document.body, { childList: true, subtree: true });
    look();
    return () => observer.disconnect();
  }, [enabled]);

  useEffect(() => {
    if (!enabled) return undefined;
    document.documentElement.classList.toggle(MAXIMIZED_CLASS, maximized);
    return () => document.documentElement.classList.remove(MAXIMIZED_CLASS);
  }, [enabled, maximized]);

  if (!enabled) return null;

  const endSuppression = () => setSuppressHover(false);
  const onBarPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    endSuppression();
    handleWindowDragPress(event, { maximizable: () => maximizable });
  };
  const noFocus = (event: { preventDefault(): void }) => event.preventDefault();

  // The bar is the window's banner, so that no content of the page stands outside a landmark;
  // the banner draws no box of its own.
  return (
    <header className="windowControlsBanner">
      <div
        ref={toolbar}
        role="toolbar"
        aria-label="窗口控件"
        className={`windowsWindowControls${suppressHover ? ` ${SUPPRESS_HOVER_CLASS}` : ''}${overBackdrop ? ` ${OVER_BACKDROP_CLASS}` : ''}`}
        onPointerMove={endSuppression}
        onPointerEnter={endSuppression}
        onPointerDown={onBarPointerDown}
      >
        <button
          type="button"
          className="windowsWindowControl windowsWindowControlMinimize"
          aria-label="最小化"
          title="最小化"
          tabIndex={-1}
          onMouseDown={noFocus}
          onClick={() => void currentWindow.minimize().catch(logFailure('minimize'))}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M0 5.5h10" stroke="currentColor" />
          </svg>
        </button>
        {maximizable && (
          <button
            type="button"
            className="windowsWindowControl windowsWindowControlMaximize"
            aria-label={maximized ? '还原窗口' : '最大化'}
            title={maximized ? '还原窗口' : '最大化'}
            tabIndex={-1}
            onMouseDown={noFocus}
            onClick={() => void currentWindow.toggleMaximize().catch(logFailure('toggleMaximize'))}
          >
            <svg viewBox="0 0 10 10" aria-hidden="true">
              {maximized ? (
                <path d="M2.5 2.5V.5h7v7h-2M.5 2.5h7v7h-7z" fill="none" stroke="currentColor" />
              ) : (
                <path d="M.5.5h9v9h-9z" fill="none" stroke="currentColor" />
              )}
            </svg>
          </button>
        )}
        <button
          ref={closeButton}
          type="button"
          className="windowsWindowControl windowsWindowControlClose"
          aria-label="关闭"
          title="关闭"
          tabIndex={-1}
          onMouseDown={noFocus}
          onClick={(event) => tracker.current?.click(event.detail)}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M.5.5l9 9M9.5.5l-9 9" stroke="currentColor" />
          </svg>
        </button>
      </div>
    </header>
  );
}
