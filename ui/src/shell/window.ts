// The page's own window, through the shell's built-in operations. Every operation acts on the
// calling window; which of them a window may use is the shell's access list.

import { invoke, listen, type UnlistenFn } from '../bridge.ts';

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
export const RESIZED_EVENT = 'velmora://resize';
export const FOCUS_CHANGED_EVENT = 'velmora://focus-changed';

const op = <T>(name: string, args?: Record<string, unknown>) => invoke<T>(`plugin:window|${name}`, args);

export const currentWindow = {
  minimize: () => op<null>('minimize'),
  toggleMaximize: () => op<null>('toggle_maximize'),
  close: () => op<null>('close'),
  isMaximized: () => op<boolean>('is_maximized'),
  isMaximizable: () => op<boolean>('is_maximizable'),
  isDecorated: () => op<boolean>('is_decorated'),
  startDragging: () => op<null>('start_dragging'),
  outerPosition: () => op<PhysicalPosition>('outer_position'),
  innerSize: () => op<PhysicalSize>('inner_size'),
  scaleFactor: () => op<number>('scale_factor'),
  setIgnoreCursorEvents: (value: boolean) => op<null>('set_ignore_cursor_events', { value }),
  cursorPosition: () => op<PhysicalPosition>('cursor_position'),
  availableMonitors: () => op<MonitorInfo[]>('available_monitors'),
  currentMonitor: () => op<MonitorInfo | null>('current_monitor'),
  onResized: (handler: (size: PhysicalSize) => void): Promise<UnlistenFn> =>
    listen<PhysicalSize>(RESIZED_EVENT, (event) => handler(event.payload)),
  onFocusChanged: (handler: (focused: boolean) => void): Promise<UnlistenFn> =>
    listen<boolean>(FOCUS_CHANGED_EVENT, (event) => handler(event.payload === true)),
};

export type CurrentWindow = typeof currentWindow;
