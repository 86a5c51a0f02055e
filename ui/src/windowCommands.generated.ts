// The shell's window operations and event sends with their arguments, written by
// scripts/write-window-command-list.mjs from src/shell/dispatch.cpp when velmora is built:
// change the shell, not this file. `invoke` takes only these names and the program's commands,
// so a page calling an operation the shell no longer offers fails the type check.

export interface WindowCommandArgs {
  'plugin:event|listen': Record<string, never>;
  'plugin:event|unlisten': Record<string, never>;
  'plugin:window|minimize': Record<string, never>;
  'plugin:window|toggle_maximize': Record<string, never>;
  'plugin:window|internal_toggle_maximize': Record<string, never>;
  'plugin:window|close': Record<string, never>;
  'plugin:window|start_dragging': Record<string, never>;
  'plugin:window|set_ignore_cursor_events': { value: boolean };
  'plugin:window|is_maximized': Record<string, never>;
  'plugin:window|is_maximizable': Record<string, never>;
  'plugin:window|is_minimized': Record<string, never>;
  'plugin:window|is_minimizable': Record<string, never>;
  'plugin:window|is_fullscreen': Record<string, never>;
  'plugin:window|is_focused': Record<string, never>;
  'plugin:window|is_visible': Record<string, never>;
  'plugin:window|is_decorated': Record<string, never>;
  'plugin:window|is_resizable': Record<string, never>;
  'plugin:window|is_closable': Record<string, never>;
  'plugin:window|is_enabled': Record<string, never>;
  'plugin:window|is_always_on_top': Record<string, never>;
  'plugin:window|title': Record<string, never>;
  'plugin:window|theme': Record<string, never>;
  'plugin:window|scale_factor': Record<string, never>;
  'plugin:window|inner_position': Record<string, never>;
  'plugin:window|outer_position': Record<string, never>;
  'plugin:window|inner_size': Record<string, never>;
  'plugin:window|outer_size': Record<string, never>;
  'plugin:window|cursor_position': Record<string, never>;
  'plugin:window|available_monitors': Record<string, never>;
  'plugin:window|primary_monitor': Record<string, never>;
  'plugin:window|monitor_from_point': { x: number; y: number };
  'plugin:window|current_monitor': Record<string, never>;
  'plugin:window|get_all_windows': Record<string, never>;
  'plugin:app|name': Record<string, never>;
  'plugin:app|version': Record<string, never>;
  'plugin:app|identifier': Record<string, never>;
  'plugin:event|emit': { event: string; payload?: unknown };
  'plugin:event|emit_to': { target: string; event: string; payload?: unknown };
}

export type WindowCommandName = keyof WindowCommandArgs;

// One call: an operation's name with its arguments (a rest parameter of this type checks both).
export type WindowCommandCall = {
  [C in WindowCommandName]: [command: C, args?: WindowCommandArgs[C]];
}[WindowCommandName];
