/*
 * Builds the access list that says which built-in shell operations each window label may call. A
 * table of operation names is granted to all seven labels from window_labels, then narrower grants
 * add the title bar operations for two windows and pointer pass-through for two others. Operations
 * are matched to windows by plain names, so the spelling here has to agree with the names the
 * pages call. make_app_context stores the result in the AppContext, from where dispatch_settings
 * passes it on together with the application's identity.
 */
#include "context/context.h"

namespace velmora::context {
namespace {

// The shell's default read and event set plus the window drag, granted to
// every window: what a page needs to know about its window and the screen,
// and nothing that changes another window, the application or the system.
constexpr const char* kEveryWindow[] = {
    // application information
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // events
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // images
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|create_default",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    // paths
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resource handles
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webviews
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // windows, reading
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_always_on_top",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|activity_name",
    "plugin:window|scene_identifier",
    // windows, acting
    "plugin:window|internal_toggle_maximize",
    "plugin:window|start_dragging",
};

}  // namespace

// Only adds grants, so what a window receives is the sum of the grants that name it. For example,
// main gets the common table and the three title bar operations, recorder gets the table and
// pointer pass-through, and ask-result gets the table alone.
shell::Capability window_capability() {
  shell::Capability capability;
  // Takes the labels from window_labels instead of a second list. An operation added to the table
  // therefore reaches all seven windows at once; one meant for a single window belongs in a grant
  // of its own below.
  for (const char* operation : kEveryWindow) capability.grant(operation, window_labels());
  // The two windows that draw their own title bar.
  for (const char* operation : {"plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize"}) {
    // The common table holds internal_toggle_maximize but none of these three names, so the other
    // five windows receive no grant for them here.
    capability.grant(operation, {"main", "settings"});
  }
  // Pointer pass-through: two separate grants of one window each.
  capability.grant("plugin:window|set_ignore_cursor_events", {"recorder"});
  // Names the same operation as the grant before it, with another label. Both have to stay:
  // dropping either one takes the pass-through from its window.
  capability.grant("plugin:window|set_ignore_cursor_events", {"island-notice"});
  return capability;
}

}  // namespace velmora::context
