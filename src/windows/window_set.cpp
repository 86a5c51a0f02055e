/*
 * Describes the program's windows, creates the auxiliary ones and carries out the operations that
 * span several windows. Main and settings take their descriptions from the application context;
 * the others come from a table row plus settings chosen by kind. Creation walks a fixed label
 * list, asks for each description and hands it to the shell. Work belonging to other modules is
 * reached through the registered WindowNeighbours, whose unset functions are skipped.
 */
#include "windows/window_set.h"

#include "context/context.h"
#include "core/log.h"
#include "startup/startup.h"
#include "window_lifecycle/window_lifecycle.h"
#include "windows/main_window.h"

namespace velmora::windows {
namespace {

constexpr std::string_view kTarget = "velmora_lib::windows";


// One table row. The text members are views that own nothing, so rows must be built from string
// literals or other storage that lives as long as the table.
struct WindowRow {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  shell::LogicalSize size;
  std::optional<shell::LogicalSize> min_size;
};

enum class Kind { overlay, ask_result, language_picker };

// The configured windows (main, settings) are the application context's.
constexpr std::array<WindowRow, 5> kRows = {{
    {"island-notice", "index.html?islandNotice=1", "OrvaneVelmora提示", {380, 140}, std::nullopt},
    {"recorder", "index.html?overlay=1", "OrvaneVelmora录音", {377, 246}, std::nullopt},
    {"hot-word-toast", "index.html?hotWordToast=1", "OrvaneVelmora热词", {377, 246}, std::nullopt},
    {"ask-result", "index.html?askResult=1", "OrvaneVelmora回答", {860, 520}, shell::LogicalSize{640, 420}},
    {"language-picker", "index.html?languagePicker=1", "选择翻译语种", {450, 490}, std::nullopt},
}};

// A label not named here falls to overlay, so a new row in the table becomes a click-without-focus
// overlay unless its kind is added.
Kind kind_of(std::string_view label) {
  if (label == kAskResultLabel) return Kind::ask_result;
  if (label == kLanguagePickerLabel) return Kind::language_picker;
  return Kind::overlay;
}

// Sets what the kinds share first, then what differs. Every window described here starts hidden
// and is shown later by its own code.
void apply_settings(shell::WindowDescription& window, Kind kind) {
  window.visible = false;
  window.decorations = false;
  window.fullscreen = false;
  window.maximized = false;
  window.closable = true;
  window.focus_on_show = true;
  window.content_protected = false;
  switch (kind) {
    case Kind::overlay:
      window.resizable = window.minimizable = window.maximizable = false;
      window.transparent = true;
      window.background = shell::Rgba{0, 0, 0, 0};
      window.always_on_top = true;
      window.skip_taskbar = true;
      window.shadow = false;
      // Keeps the keyboard with the program the user is typing in while an overlay lies on top of
      // it.
      window.focusable = false;
      window.visible_on_all_workspaces = true;
      window.accept_first_mouse = true;
      window.initialization_scripts = {kTransparentBackgroundScript};
      break;
    case Kind::ask_result:
    case Kind::language_picker:
      // The two kinds share this branch and differ in two flags: ask-result can be resized but
      // does not accept the first mouse click, and the language picker is the reverse.
      window.resizable = kind == Kind::ask_result;
      window.minimizable = window.maximizable = false;
      window.transparent = true;
      window.always_on_top = true;
      window.skip_taskbar = true;
      window.shadow = true;
      window.focusable = true;
      window.accept_first_mouse = kind == Kind::language_picker;
      break;
  }
}

// The island notice is missing here on purpose of the sign-out path, which takes it away through
// its neighbour function instead of hiding the window by label.
constexpr std::array<std::string_view, 5> kHiddenAtSignOut = {"settings", "recorder", "hot-word-toast", "ask-result",
                                                              "language-picker"};

}  // namespace

// The style element is recognised by its id, so a repeated insert adds nothing. If the script runs
// before the document has a head or root element, the first insert does nothing and one more try
// waits for the next readystatechange. The !important lets the rule win over ordinary declarations
// in the page's style sheet.
const char kTransparentBackgroundScript[] = R"JS((function () {
  var id = 'recorder-transparent-bootstrap';
  function insert() {
    if (document.getElementById(id)) return;
    var parent = document.head || document.documentElement;
    if (!parent) return;
    var style = document.createElement('style');
    style.id = id;
    style.textContent = 'html,body,#root{background:transparent!important}';
    parent.appendChild(style);
  }
  insert();
  if (!document.getElementById(id)) {
    document.addEventListener('readystatechange', insert, { once: true });
  }
})();)JS";

shell::WindowDescription window_description(std::string_view label) {
  if (label == kMainLabel || label == kSettingsLabel) {
    for (const auto& configured : context::make_app_context().windows) {
      if (configured.window.label != label) continue;
      shell::WindowDescription window = configured.window;
      window.decorations = false;  // as the start-up sequence creates them
      return window;
    }
  }
  // Reached by table labels, and also by main or settings if the context does not list them. A
  // label without a row comes back as a default description rather than an error.
  shell::WindowDescription window;
  for (const auto& row : kRows) {
    if (row.label != label) continue;
    window.label = std::string(row.label);
    window.url = std::string(row.url);
    window.title = std::string(row.title);
    window.size = row.size;
    window.min_size = row.min_size;
    apply_settings(window, kind_of(label));
    // A shortcut pressed at start waits for the recorder's page alone.
    window.page_loads_early = label == kRecorderLabel;
  }
  return window;
}

// Each label needs a matching row in kRows, since creation looks the description up by this text
// and a missing row would give a default one.
const std::array<std::string_view, 5>& auxiliary_window_labels() {
  static constexpr std::array<std::string_view, 5> kLabels = {"island-notice", "recorder", "hot-word-toast",
                                                              "ask-result", "language-picker"};
  return kLabels;
}

const WindowNeighbours& window_neighbours(const state::App& app) {
  // Static, so that the returned reference stays valid when nothing is registered.
  static const WindowNeighbours kNone;
  const auto* registered = app.try_state<WindowNeighbours>();
  return registered != nullptr ? *registered : kNone;
}

Result<void> create_auxiliary_windows(state::App& app) {
  for (std::string_view label : auxiliary_window_labels()) {
    if (auto built = app.shell().create_window(window_description(label)); !built.has_value()) return built.error();
    // The hook needs the existing window, so it runs after creation. It also runs before the ready
    // mark: if it fails, the picker's window stays but "language-picker-ready" is not recorded.
    if (label == kLanguagePickerLabel) {
      const auto& hook = window_neighbours(app).install_language_picker_focus_hook;
      if (hook) {
        if (auto installed = hook(); !installed.has_value()) return installed.error();
      }
    }
    startup::mark_startup_phase(std::string(label) + "-ready", "");
  }
  return {};
}

void apply_window_icons(state::App& app) {
  const WindowNeighbours& neighbours = window_neighbours(app);
  for (const std::string& label : app.shell().window_labels()) {
    auto handle = app.shell().native_handle(label);
    // step carries the first failure to the single log call below, and a failure moves on to the
    // next window instead of ending the walk. The handle serves here only to find out whether the
    // window has one.
    Result<void> step = handle.has_value() ? Result<void>() : Result<void>(handle.error());
    // Both sizes are required; with one of them empty, neither is set.
    if (step.has_value() && (neighbours.big_icon_png.empty() || neighbours.small_icon_png.empty())) {
      step = make_error(ErrorCode::not_found, "the application icon has no image of that size");
    }
    if (step.has_value()) step = app.shell().set_icon(label, {neighbours.big_icon_png, neighbours.small_icon_png});
    if (!step.has_value()) {
      core::log_warn(kTarget, "[window][icon] label=" + label + " packagedIconApplied=false error=" + step.error().message);
    }
  }
}

shell::Theme theme_for_preference(std::string_view preference) {
  if (preference == "light") return shell::Theme::light;
  if (preference == "dark") return shell::Theme::dark;
  return shell::Theme::follow_system;
}

void apply_theme_preference(state::App& app, const std::string& preference) {
  app.shell().set_theme(theme_for_preference(preference));
  // Logs the text as given, not the theme chosen: an unknown preference such as "blue" appears as
  // blue although the theme follows the system.
  core::log_info(kTarget, "[window][theme] preference=" + preference + " scope=app");
}

// The main window's readiness is told first, where it is registered; the ready report is then
// forgotten for whichever label was passed, main included.
void page_renewed(state::App& app, const std::string& label) {
  if (label == kMainLabel) {
    if (auto* readiness = app.try_state<MainPageReadiness>()) readiness->page_renewed();
  }
  if (const auto& forget = window_neighbours(app).forget_page_ready) forget(label);
}

void hide_window(state::App& app, const std::string& label) {
  // With the close state registered, hiding is left entirely to the window lifecycle code. Without
  // it the shell hides the window directly, and a failure reaches the log but not the caller.
  if (auto* close_state = app.try_state<window_lifecycle::ManagedWindowCloseState>()) {
    window_lifecycle::hide_managed_window(app.shell(), *close_state, label);
    return;
  }
  if (auto hidden = app.shell().hide(label); !hidden.has_value()) {
    core::log_warn(kTarget, "failed to hide " + label + " window: " + hidden.error().message);
  }
}

void hide_auxiliary_windows(state::App& app) {
  if (const auto& clear = window_neighbours(app).clear_island_notice) clear();
  for (std::string_view label : kHiddenAtSignOut) {
    // Windows may not have been created yet, so a label without a window is skipped instead of
    // being asked to hide.
    if (app.shell().has_window(std::string(label))) hide_window(app, std::string(label));
  }
}

}  // namespace velmora::windows
