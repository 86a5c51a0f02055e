// The page's own window, through the shell's built-in operations (windowCommands.generated.ts
// lists them). Every operation acts on the calling window; which of them a window may use is the
// shell's access list.

import { invoke, listen, type UnlistenFn } from '../bridge.ts';
import type { EventName } from '../events.ts';

export interface PhysicalPosition {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface MonitorInfo {
  name: string;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
  scaleFactor: number;
}

// The shell tells each page of its own window's size and focus changes.
export const RESIZED_EVENT = 'velmora://resize' satisfies EventName;
export const FOCUS_CHANGED_EVENT = 'velmora://focus-changed' satisfies EventName;

export const currentWindow = {
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  close: () => invoke<null>('plugin:window|close'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  isMaximizable: () => invoke<boolean>('plugin:window|is_maximizable'),
  isDecorated: () => invoke<boolean>('plugin:window|is_decorated'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  outerPosition: () => invoke<PhysicalPosition>('plugin:window|outer_position'),
  innerSize: () => invoke<PhysicalSize>('plugin:window|inner_size'),
  scaleFactor: () => invoke<number>('plugin:window|scale_factor'),
  setIgnoreCursorEvents: (value: boolean) => invoke<null>('plugin:window|set_ignore_cursor_events', { value }),
  cursorPosition: () => invoke<PhysicalPosition>('plugin:window|cursor_position'),
  availableMonitors: () => invoke<MonitorInfo[]>('plugin:window|available_monitors'),
  currentMonitor: () => invoke<MonitorInfo | null>('plugin:window|current_monitor'),
  onResized: (handler: (size: PhysicalSize) => void): Promise<UnlistenFn> =>
    listen<PhysicalSize>(RESIZED_EVENT, (event) => handler(event.payload)),
  onFocusChanged: (handler: (focused: boolean) => void): Promise<UnlistenFn> =>
    listen<boolean>(FOCUS_CHANGED_EVENT, (event) => handler(event.payload === true)),
};

export type CurrentWindow = typeof currentWindow;
