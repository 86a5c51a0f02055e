// Window drag areas: a primary press on one moves the window, a double press toggles maximise.

import { isShellPresent } from '../bridge.ts';
import { currentWindow, type CurrentWindow } from './window.ts';

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [role="menuitem"], [data-no-window-drag]';

export interface DragPress {
  button: number;
  detail: number;
  target: EventTarget | null;
  preventDefault(): void;
}

export function startsWindowDrag(press: DragPress, shellPresent: boolean): boolean {
  if (press.button !== 0 || !shellPresent) return false;
  const target = press.target as Element | null;
  return !(target instanceof Element && target.closest(INTERACTIVE) !== null);
}

export function handleWindowDragPress(
  press: DragPress,
  options: { maximizable: () => boolean; window?: CurrentWindow; shellPresent?: boolean } = { maximizable: () => true },
): void {
  const win = options.window ?? currentWindow;
  if (!startsWindowDrag(press, options.shellPresent ?? isShellPresent())) return;
  press.preventDefault();
  if (press.detail === 2) {
    if (options.maximizable()) {
      win.toggleMaximize().catch((error: unknown) => console.warn('[window-drag] toggleMaximize failed', error));
    }
    return;
  }
  win.startDragging().catch((error: unknown) => console.warn('[window-drag] startDragging failed', error));
}
