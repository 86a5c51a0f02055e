/*
 * Plays a desktop shell in memory: windows, web views, tray, dialogs, clipboard and monitors are
 * plain records that calls change and tests read back. An operation that can fail first passes
 * through injected_failure(), which counts the call and may end it, and then works on the records
 * under mutex_. What a real window system would answer later is posted to a task queue, which
 * run() or run_pending() works off. Handlers are called with mutex_ released, so they can call
 * back into the shell. They are stored without the lock, so install them before other threads use
 * the shell.
 */
#include "shell/headless_shell.h"

#include <utility>

namespace velmora::shell {

namespace {
Error no_window(const std::string& label) { return make_error(ErrorCode::not_found, "no window labelled " + label); }
}  // namespace

// Starts with one primary screen whose work area is 40 pixels shorter than the screen.
// create_window(), set_fullscreen() and toggle_maximize() use these same sizes as constants, so
// set_monitors() does not affect them.
HeadlessShell::HeadlessShell(AppIdentity identity, std::optional<Capability> capability)
    : dispatch_{std::move(identity), std::move(capability)} {
  Monitor screen;
  screen.name = "headless-0";
  screen.size = {1920, 1080};
  screen.work_area_size = {1920, 1040};
  screen.primary = true;
  monitors_.push_back(screen);
}

// Locks and unlocks mutex_ by itself, so callers run it before taking the lock for their own work.
// The call is counted even when it is about to fail.
Result<void> HeadlessShell::injected_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  ++calls_[operation];
  auto found = failures_.find(operation);
  if (found == failures_.end()) return {};
  Error error = make_error(ErrorCode::io_failed, found->second);
  // Removed once used: the next call of the same operation succeeds unless fail_next() is called
  // again.
  failures_.erase(found);
  return error;
}

// Takes no lock: the caller holds mutex_ and uses the pointer only while it does, because close()
// may erase the window afterwards.
Result<HeadlessWindow*> HeadlessShell::find(const std::string& label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return no_window(label);
  return &found->second;
}

Result<void> HeadlessShell::create_window(const WindowDescription& description) {
  if (auto failed = injected_failure("create_window"); !failed.has_value()) return failed;
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(description.label) != 0) {
      return make_error(ErrorCode::invalid_argument, "a window labelled " + description.label + " already exists");
    }
    HeadlessWindow window;
    window.description = description;
    // The shell's current theme wins over the one in the description, so a window opened after
    // set_theme() matches those already open.
    window.description.theme = theme_;
    // Handles count upwards, so a closed window's handle does not come back for a new one.
    window.handle = ++next_handle_;
    window.visible = description.visible;
    window.fullscreen = description.fullscreen;
    window.maximized = description.maximized;
    // The logical size is taken one to one, without a monitor's scale, and fractions are cut off:
    // 800.7 becomes 800.
    window.size = {static_cast<std::int32_t>(description.size.width), static_cast<std::int32_t>(description.size.height)};
    if (description.centered) {
      // Centred on the whole screen, not the work area: an 800x600 window lands at (560, 240).
      window.position = {(1920 - window.size.width) / 2, (1080 - window.size.height) / 2};
    }
    windows_.emplace(description.label, window);
  }
  // The page loads asynchronously, as in a real webview.
  const std::string label = description.label;
  const std::string url = "velmora://localhost/" + description.url;
  // Queued after the lock is released, since post() takes it too. Both stages run in one task, so
  // no other queued task comes between them. The label and address are copied because the
  // description belongs to the caller and may be gone by then.
  post([this, label, url] {
    deliver_page_load({label, PageLoadStage::started, url});
    deliver_page_load({label, PageLoadStage::finished, url});
  });
  return {};
}

namespace {
Error no_webview(const std::string& label) { return make_error(ErrorCode::not_found, "no web view labelled " + label); }
}  // namespace

// Web views and windows share one set of labels here, so a view can't take the label of an open
// window. The host must already be open; closing it removes its views.
Result<void> HeadlessShell::add_child_webview(const std::string& host_label, const ChildWebViewDescription& description) {
  if (auto failed = injected_failure("add_child_webview"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (windows_.count(host_label) == 0) return no_window(host_label);
  if (webviews_.count(description.label) != 0 || windows_.count(description.label) != 0) {
    return make_error(ErrorCode::invalid_argument, "a web view labelled " + description.label + " already exists");
  }
  webviews_[description.label] = HeadlessWebView{host_label, description, false, false, description.position,
                                                 description.size};
  return {};
}

bool HeadlessShell::has_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  return webviews_.count(label) != 0;
}

// Runs the change while mutex_ is held, so it may only touch the view it is given and must not
// call shell methods that lock. The operation's name is the key for both fail_next() and calls().
Result<void> HeadlessShell::change_webview(const char* operation, const std::string& label,
                                           const std::function<void(HeadlessWebView&)>& change) {
  if (auto failed = injected_failure(operation); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  auto found = webviews_.find(label);
  if (found == webviews_.end()) return no_webview(label);
  change(found->second);
  return {};
}

Result<void> HeadlessShell::show_webview(const std::string& label) {
  return change_webview("show_webview", label, [](HeadlessWebView& view) { view.visible = true; });
}
Result<void> HeadlessShell::focus_webview(const std::string& label) {
  return change_webview("focus_webview", label, [](HeadlessWebView& view) { view.focused = true; });
}
Result<void> HeadlessShell::set_webview_position(const std::string& label, PhysicalPosition position) {
  return change_webview("set_webview_position", label, [position](HeadlessWebView& view) { view.position = position; });
}
Result<void> HeadlessShell::set_webview_size(const std::string& label, PhysicalSize size) {
  return change_webview("set_webview_size", label, [size](HeadlessWebView& view) { view.size = size; });
}
// Erasing nothing means the label was unknown, which is reported as not_found. No event is
// delivered for a closed view.
Result<void> HeadlessShell::close_webview(const std::string& label) {
  if (auto failed = injected_failure("close_webview"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (webviews_.erase(label) == 0) return no_webview(label);
  return {};
}

// The opener itself is discarded and only the installation is counted; open_url() records
// addresses without it.
void HeadlessShell::install_opener(Opener) {
  std::lock_guard lock(mutex_);
  ++openers_installed_;
}

Result<void> HeadlessShell::open_url(const std::string& url) {
  if (auto failed = injected_failure("open_url"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

// Asks the view's navigation handler as a real page load would. A view without a handler allows
// every address, and an unknown label gives invalid.
NavigationVerdict HeadlessShell::navigate_webview(const std::string& label, const std::string& url) {
  std::function<NavigationVerdict(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = webviews_.find(label);
    if (found == webviews_.end()) return NavigationVerdict::invalid;
    // Copied so that it can run after the lock is released and stays alive even if it closes its
    // own view.
    handler = found->second.description.on_navigation;
  }
  const NavigationVerdict verdict = handler ? handler(url) : NavigationVerdict::allow;
  if (verdict == NavigationVerdict::allow) {
    std::lock_guard lock(mutex_);
    // Looked up again because the handler may have closed the view. The address changes only when
    // the verdict is allow.
    if (auto found = webviews_.find(label); found != webviews_.end()) found->second.description.url = url;
  }
  return verdict;
}

// Only passes the address to the view's handler; no window is opened here. Without the view or a
// handler nothing happens.
void HeadlessShell::request_new_window(const std::string& label, const std::string& url) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = webviews_.find(label);
    if (found == webviews_.end()) return;
    handler = found->second.description.on_new_window;
  }
  if (handler) handler(url);
}

void HeadlessShell::deliver_webview_load(const std::string& label, PageLoadStage stage, const std::string& url) {
  std::function<void(PageLoadStage, const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = webviews_.find(label);
    if (found == webviews_.end()) return;
    handler = found->second.description.on_page_load;
  }
  if (handler) handler(stage, url);
}

// Returns a copy, so a test can look at it without the lock; it does not follow later changes.
std::optional<HeadlessWebView> HeadlessShell::webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto found = webviews_.find(label);
  if (found == webviews_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> HeadlessShell::opened_urls() {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

int HeadlessShell::openers_installed() {
  std::lock_guard lock(mutex_);
  return openers_installed_;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

bool HeadlessShell::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}

// Shared path of the window setters: count or fail, lock, look up, change. The change runs under
// mutex_, so it may use windows_, monitors_, foreground_ and scale_at() directly but must not call
// methods that lock. Each setter passes its own name, which keeps set_size and set_physical_size
// apart in calls() and fail_next().
Result<void> HeadlessShell::change_window(const char* operation, const std::string& label,
                                          const std::function<void(HeadlessWindow&)>& change) {
  if (auto failed = injected_failure(operation); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  change(*window.value());
  return {};
}

Result<void> HeadlessShell::show(const std::string& label) {
  return change_window("show", label, [this](HeadlessWindow& window) {
    window.visible = true;
    // A window that is not focusable, or not meant to take focus when shown, becomes visible
    // without touching the foreground.
    if (window.description.focus_on_show && window.description.focusable) {
      window.focused = true;
      foreground_ = window.handle;
    }
  });
}

Result<void> HeadlessShell::hide(const std::string& label) {
  return change_window("hide", label, [this](HeadlessWindow& window) {
    window.visible = false;
    window.focused = false;
    // Zero stands for none of the shell's windows. It is set only if this window was in front, so
    // hiding a background window leaves the foreground alone.
    if (foreground_ == window.handle) foreground_ = 0;
  });
}

Result<void> HeadlessShell::set_focus(const std::string& label) {
  return change_window("set_focus", label, [this](HeadlessWindow& window) {
    // Clears every window first, the target included, so the flag must be set after this loop.
    for (auto& [other_label, other] : windows_) other.focused = false;
    window.focused = true;
    foreground_ = window.handle;
  });
}

Result<void> HeadlessShell::unminimize(const std::string& label) {
  return change_window("unminimize", label, [](HeadlessWindow& window) { window.minimized = false; });
}

// Closes without asking; request_close() is the way that lets a handler object.
Result<void> HeadlessShell::close(const std::string& label) {
  if (auto failed = injected_failure("close"); !failed.has_value()) return failed;
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return no_window(label);
    // The child views go under the same lock as their host, so no caller can find a view whose
    // window is gone.
    std::erase_if(webviews_, [&label](const auto& entry) { return entry.second.host_label == label; });
  }
  // Delivered after the erase and outside the lock: a handler that asks has_window() gets false.
  deliver_window_event({WindowEventKind::destroyed, label, {}, nullptr});
  return {};
}

Result<bool> HeadlessShell::is_visible(const std::string& label) {
  if (auto failed = injected_failure("is_visible"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  return window.value()->visible;
}

Result<bool> HeadlessShell::is_fullscreen(const std::string& label) {
  if (auto failed = injected_failure("is_fullscreen"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  return window.value()->fullscreen;
}

// Checks the label at once but changes nothing yet: is_fullscreen() keeps its old answer until the
// queued task has run.
Result<void> HeadlessShell::set_fullscreen(const std::string& label, bool fullscreen) {
  if (auto failed = injected_failure("set_fullscreen"); !failed.has_value()) return failed;
  {
    std::lock_guard lock(mutex_);
    if (!find(label).has_value()) return no_window(label);
  }
  // The window system answers later with a size change, never inside the call.
  post([this, label, fullscreen] {
    PhysicalSize size;
    {
      std::lock_guard lock(mutex_);
      auto window = find(label);
      // The window may have been closed between the call and this task; then there is no event
      // either.
      if (!window.has_value()) return;
      HeadlessWindow& changed = *window.value();
      const auto& wanted = changed.description.size;
      if (fullscreen && !changed.fullscreen) {
        // A window maximized by set_maximized() already has its normal bounds here. Overwriting
        // them would save the maximized size as the one to return to.
        if (!changed.normal_bounds) changed.normal_bounds = std::pair{changed.position, changed.size};
        changed.position = {0, 0};
        changed.size = {1920, 1080};
      } else if (!fullscreen && changed.fullscreen) {
        // A window created in fullscreen has no saved bounds. It stays at its position and takes
        // the size from its description.
        const auto normal = changed.normal_bounds.value_or(std::pair{
            changed.position,
            PhysicalSize{static_cast<std::int32_t>(wanted.width), static_cast<std::int32_t>(wanted.height)}});
        changed.position = normal.first;
        changed.size = normal.second;
        // While the window is still maximized the bounds are kept, because set_maximized(false)
        // needs them and clears them itself.
        if (!changed.maximized) changed.normal_bounds.reset();
      }
      changed.fullscreen = fullscreen;
      // Asking for the state the window already has changes no bounds but still delivers a resized
      // event.
      size = fullscreen ? PhysicalSize{1920, 1080} : changed.size;
    }
    deliver_window_event({WindowEventKind::resized, label, size, nullptr});
  });
  return {};
}

// Gathers the state from two places: what changes by use is in the window, while title, theme and
// permissions are read from its description, which setters such as set_resizable() update.
Result<WindowState> HeadlessShell::window_state(const std::string& label) {
  if (auto failed = injected_failure("window_state"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto found = find(label);
  if (!found.has_value()) return found.error();
  const HeadlessWindow& window = *found.value();
  const WindowDescription& description = window.description;
  WindowState state;
  state.title = description.title;
  state.visible = window.visible;
  state.focused = window.focused;
  state.minimized = window.minimized;
  state.maximized = window.maximized;
  state.fullscreen = window.fullscreen;
  state.decorated = description.decorations;
  state.resizable = description.resizable;
  state.maximizable = description.maximizable;
  state.minimizable = description.minimizable;
  state.closable = description.closable;
  state.always_on_top = description.always_on_top;
  state.ignores_cursor_events = window.ignores_cursor_events;
  state.theme = description.theme;
  state.scale_factor = scale_at(window.position);
  // No frame is simulated, so inner and outer position and size are equal.
  state.inner_position = window.position;
  state.outer_position = window.position;
  state.inner_size = window.size;
  state.outer_size = window.size;
  return state;
}

// Visibility is a separate flag and stays as it is; only the focus is given up.
Result<void> HeadlessShell::minimize(const std::string& label) {
  return change_window("minimize", label, [](HeadlessWindow& window) {
    window.minimized = true;
    window.focused = false;
  });
}

// Flips the flag and the size at once and reports the size later. Going back takes the size from
// the description, not the saved bounds, and the position is not touched.
Result<void> HeadlessShell::toggle_maximize(const std::string& label) {
  bool changed = false;
  auto toggled = change_window("toggle_maximize", label, [&changed](HeadlessWindow& window) {
    if (!window.description.maximizable) return;
    changed = true;
    window.maximized = !window.maximized;
    const auto& wanted = window.description.size;
    window.size = window.maximized ? PhysicalSize{1920, 1040}
                                   : PhysicalSize{static_cast<std::int32_t>(wanted.width),
                                                  static_cast<std::int32_t>(wanted.height)};
  });
  // A window that can't be maximized counts as a success without a change, so no event is posted
  // for it.
  if (!toggled.has_value() || !changed) return toggled;
  // As a window system does: the new size arrives later, as an event.
  post([this, label] {
    // The size is read when the task runs: toggling an 800x600 window twice before the queue runs
    // delivers two events, both with 800x600. The "this->" is needed because the local variable
    // hides the method of the same name.
    auto window = this->window(label);
    if (window) deliver_window_event({WindowEventKind::resized, label, window->size, nullptr});
  });
  return {};
}

// Succeeds even when a handler prevents the close; check has_window() to learn whether the window
// is gone.
Result<void> HeadlessShell::close_as_user(const std::string& label) {
  if (auto failed = injected_failure("close_as_user"); !failed.has_value()) return failed;
  if (!has_window(label)) return no_window(label);
  request_close(label);
  return {};
}

Result<void> HeadlessShell::start_dragging(const std::string& label) {
  return change_window("start_dragging", label, [](HeadlessWindow& window) { ++window.drags_started; });
}

Result<void> HeadlessShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return change_window("set_ignore_cursor_events", label,
                       [ignore](HeadlessWindow& window) { window.ignores_cursor_events = ignore; });
}

Result<PhysicalPosition> HeadlessShell::cursor_position() {
  if (auto failed = injected_failure("cursor_position"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  return cursor_;
}

Result<std::vector<Monitor>> HeadlessShell::monitors() {
  if (auto failed = injected_failure("monitors"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  return monitors_;
}

// Takes no lock, so the caller holds mutex_. The left and top edges belong to a monitor, the right
// and bottom ones do not: on a 1920 wide screen at 0, x = 1919 is inside and x = 1920 is the
// neighbour's. A point on no monitor gets 1.0.
double HeadlessShell::scale_at(PhysicalPosition position) const {
  for (const auto& monitor : monitors_) {
    if (position.x >= monitor.position.x && position.y >= monitor.position.y &&
        position.x < monitor.position.x + monitor.size.width && position.y < monitor.position.y + monitor.size.height) {
      return monitor.scale_factor;
    }
  }
  return 1.0;
}

Result<void> HeadlessShell::set_maximized(const std::string& label, bool maximized) {
  return change_window("set_maximized", label, [this, maximized](HeadlessWindow& window) {
    // A repeated call must stop here, or the maximized bounds would be saved as the normal ones.
    // Restoring is allowed even if the window may no longer be maximized.
    if (maximized == window.maximized || (maximized && !window.description.maximizable)) return;
    window.maximized = maximized;
    if (maximized) {
      // Saved before the next lines overwrite position and size.
      window.normal_bounds = std::pair{window.position, window.size};
      // Uses the first monitor of the list; with an empty list the size falls back to the
      // constructor's work area.
      const Monitor* primary = monitors_.empty() ? nullptr : &monitors_.front();
      window.position = primary ? primary->work_area_position : PhysicalPosition{};
      window.size = primary ? primary->work_area_size : PhysicalSize{1920, 1040};
    } else if (window.normal_bounds) {
      window.position = window.normal_bounds->first;
      window.size = window.normal_bounds->second;
      window.normal_bounds.reset();
    }
  });
}

// Picks the monitor that holds the window's top left corner, otherwise the first primary one. With
// neither, the window stays where it is.
Result<void> HeadlessShell::center(const std::string& label) {
  return change_window("center", label, [this](HeadlessWindow& window) {
    const Monitor* on = nullptr;
    for (const auto& monitor : monitors_) {
      if (monitor.primary && on == nullptr) on = &monitor;
      if (window.position.x >= monitor.position.x && window.position.x < monitor.position.x + monitor.size.width &&
          window.position.y >= monitor.position.y && window.position.y < monitor.position.y + monitor.size.height) {
        on = &monitor;
        break;
      }
    }
    if (on == nullptr) return;
    // Centred in the work area: with 1920x1040 at (0, 0), an 800x600 window goes to (560, 220). A
    // window larger than the area gets a negative offset, so 2000 wide starts at -40.
    window.position = {on->work_area_position.x + (on->work_area_size.width - window.size.width) / 2,
                       on->work_area_position.y + (on->work_area_size.height - window.size.height) / 2};
  });
}

Result<void> HeadlessShell::set_size(const std::string& label, LogicalSize size) {
  return change_window("set_size", label, [this, size](HeadlessWindow& window) {
    // The scale comes from the monitor under the window's current position, so move the window
    // first if it is to change monitors: 800x600 at a scale of 1.5 becomes 1200x900.
    const double scale = scale_at(window.position);
    window.size = {static_cast<std::int32_t>(size.width * scale), static_cast<std::int32_t>(size.height * scale)};
  });
}

Result<void> HeadlessShell::set_physical_size(const std::string& label, PhysicalSize size) {
  return change_window("set_physical_size", label, [size](HeadlessWindow& window) { window.size = size; });
}

// Only stored in the description; set_size() and set_physical_size() do not clamp to it.
Result<void> HeadlessShell::set_min_size(const std::string& label, std::optional<LogicalSize> size) {
  return change_window("set_min_size", label,
                       [size](HeadlessWindow& window) { window.description.min_size = size; });
}

Result<void> HeadlessShell::set_position(const std::string& label, PhysicalPosition position) {
  return change_window("set_position", label, [position](HeadlessWindow& window) { window.position = position; });
}

Result<void> HeadlessShell::set_resizable(const std::string& label, bool resizable) {
  return change_window("set_resizable", label,
                       [resizable](HeadlessWindow& window) { window.description.resizable = resizable; });
}

Result<void> HeadlessShell::set_maximizable(const std::string& label, bool maximizable) {
  return change_window("set_maximizable", label,
                       [maximizable](HeadlessWindow& window) { window.description.maximizable = maximizable; });
}

// Counts its own call because it has no result to carry an injected failure, so
// fail_next("set_theme") has no effect on it.
void HeadlessShell::set_theme(Theme theme) {
  std::lock_guard lock(mutex_);
  ++calls_["set_theme"];
  theme_ = theme;
  for (auto& [label, window] : windows_) window.description.theme = theme;
}

Theme HeadlessShell::theme() {
  std::lock_guard lock(mutex_);
  return theme_;
}

Result<void> HeadlessShell::set_icon(const std::string& label, const std::vector<std::vector<std::uint8_t>>& pngs) {
  return change_window("set_icon", label, [&pngs](HeadlessWindow& window) { window.icon_pngs = pngs; });
}

Result<void> HeadlessShell::set_native_frame(const std::string& label, PhysicalFrame frame) {
  return change_window("set_native_frame", label, [frame](HeadlessWindow& window) {
    window.position = {frame.x, frame.y};
    // A size set with keep_window_size() beats the requested one, while the position is still
    // applied: with 400x300 kept, a 500x500 frame at (10, 20) gives 400x300 at (10, 20), and
    // native_frame() reports that.
    window.size = window.kept_size.value_or(PhysicalSize{frame.width, frame.height});
  });
}

Result<PhysicalFrame> HeadlessShell::native_frame(const std::string& label) {
  if (auto failed = injected_failure("native_frame"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  const HeadlessWindow& found = *window.value();
  return PhysicalFrame{found.position.x, found.position.y, found.size.width, found.size.height};
}

// Showing a window this way does not focus it, unlike show(); hiding it does take the focus away.
Result<void> HeadlessShell::set_native_topmost_visible(const std::string& label, bool visible) {
  return change_window("set_native_topmost_visible", label, [visible](HeadlessWindow& window) {
    window.visible = visible;
    if (!visible) window.focused = false;
  });
}

Result<std::uint64_t> HeadlessShell::native_handle(const std::string& label) {
  if (auto failed = injected_failure("native_handle"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  return window.value()->handle;
}

std::uint64_t HeadlessShell::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

// A handle that belongs to none of the shell's windows takes the focus from all of them, as when
// another program comes to the front.
void HeadlessShell::set_foreground_window(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  foreground_ = handle;
  for (auto& [label, window] : windows_) window.focused = window.handle == handle;
}

Result<std::uint32_t> HeadlessShell::window_dpi(const std::string& label) {
  if (auto failed = injected_failure("window_dpi"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  auto window = find(label);
  if (!window.has_value()) return window.error();
  // 96 is the DPI at a scale of 1.0, and adding 0.5 rounds to the nearest integer: 1.25 gives 120,
  // and 1.1 gives 105.6, hence 106.
  return static_cast<std::uint32_t>(96 * scale_at(window.value()->position) + 0.5);
}

// Leaves the current size alone until the next set_native_frame(). An empty size ends the
// override, and an unknown label is ignored.
void HeadlessShell::keep_window_size(const std::string& label, std::optional<PhysicalSize> size) {
  std::lock_guard lock(mutex_);
  if (auto window = find(label); window.has_value()) window.value()->kept_size = size;
}

// Affects run_on_main() only; post() queues tasks in every mode.
void HeadlessShell::set_main_queue(MainQueueMode mode) {
  std::lock_guard lock(mutex_);
  main_queue_ = mode;
}

// Includes calls that ended in an injected failure. An operation that was not called gives 0 and
// no entry is added for it.
int HeadlessShell::calls(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(operation);
  return found == calls_.end() ? 0 : found->second;
}

void HeadlessShell::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// The event is recorded rather than sent to a page; emitted() and emitted_to() read the record.
Result<void> HeadlessShell::emit_to(const std::string& label, const std::string& event,
                                    const std::string& payload_json) {
  if (auto failed = injected_failure("emit_to"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (windows_.count(label) == 0) return no_window(label);
  emitted_.push_back({label, event, payload_json});
  return {};
}

// Records one entry for each open window, so with no windows nothing is recorded.
void HeadlessShell::emit_all(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  for (const auto& [label, window] : windows_) emitted_.push_back({label, event, payload_json});
}

// The window is checked at each send, not when the channel is made: a sender kept after its window
// closed gets not_found. It holds a pointer to the shell, which must outlive it.
ChannelSender HeadlessShell::channel(const std::string& label, std::uint64_t channel_id) {
  return ChannelSender([this, label, channel_id](std::uint64_t index, const std::string& payload) -> Result<void> {
    std::lock_guard lock(mutex_);
    if (windows_.count(label) == 0) return no_window(label);
    channel_messages_.push_back({label, channel_id, index, payload});
    return {};
  });
}

// No page loads are held back here, so only the call is counted.
void HeadlessShell::release_held_page_loads() {
  std::lock_guard lock(mutex_);
  ++calls_["release_held_page_loads"];
}

void HeadlessShell::on_invoke(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
void HeadlessShell::on_window_event(std::function<void(const WindowEvent&)> handler) {
  window_handler_ = std::move(handler);
}
void HeadlessShell::on_page_load(std::function<void(const PageLoadEvent&)> handler) {
  page_load_handler_ = std::move(handler);
}
void HeadlessShell::on_exit_requested(std::function<void(ExitRequest&)> handler) { exit_handler_ = std::move(handler); }
void HeadlessShell::on_tray_menu(std::function<void(const std::string&)> handler) { tray_handler_ = std::move(handler); }

// Replaces the whole tray. It has to come before set_tray_menu() and set_tray_tooltip(), which
// fail with not_found while there is no tray.
Result<void> HeadlessShell::set_tray(const TrayDescription& tray) {
  if (auto failed = injected_failure("set_tray"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  tray_ = tray;
  return {};
}

void HeadlessShell::on_tray_icon(std::function<void(const TrayIconEvent&)> handler) {
  tray_icon_handler_ = std::move(handler);
}

bool HeadlessShell::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_.has_value();
}

Result<void> HeadlessShell::set_tray_menu(const std::vector<TrayMenuItem>& menu) {
  if (auto failed = injected_failure("set_tray_menu"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (!tray_) return make_error(ErrorCode::not_found, "no tray icon");
  tray_->menu = menu;
  return {};
}

Result<void> HeadlessShell::set_tray_tooltip(const std::string& tooltip) {
  if (auto failed = injected_failure("set_tray_tooltip"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (!tray_) return make_error(ErrorCode::not_found, "no tray icon");
  tray_->tooltip = tooltip;
  return {};
}

// Both dialogs take their answers from one queue, first in, first out, so a test queues them in
// the order the dialogs open. A dialog that fails by injection uses up no answer and leaves no
// record of its options.
Result<std::optional<std::string>> HeadlessShell::next_dialog_answer(const char* operation,
                                                                     const FileDialogOptions& options) {
  if (auto failed = injected_failure(operation); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(options.title);
  dialog_options_.push_back(options);
  // With no answer queued the dialog ends without a path, which is a success and not an error.
  if (dialog_answers_.empty()) return std::optional<std::string>();
  auto answer = dialog_answers_.front();
  dialog_answers_.pop_front();
  return answer;
}

Result<std::optional<std::string>> HeadlessShell::save_file_dialog(const FileDialogOptions& options) {
  return next_dialog_answer("save_file_dialog", options);
}

Result<std::optional<std::string>> HeadlessShell::open_file_dialog(const FileDialogOptions& options) {
  return next_dialog_answer("open_file_dialog", options);
}

Result<std::string> HeadlessShell::read_clipboard_text() {
  if (auto failed = injected_failure("read_clipboard_text"); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  // Counts successful reads only; calls("read_clipboard_text") includes the failed ones.
  ++clipboard_reads_;
  return clipboard_;
}

Result<void> HeadlessShell::write_clipboard_text(const std::string& text) {
  if (auto failed = injected_failure("write_clipboard_text"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  ++clipboard_writes_;
  // With a replacement set, the clipboard holds that text after every write, as if another program
  // had overwritten it: with "other" set, writing "abc" leaves "other". It lasts until an empty
  // replacement is given.
  clipboard_ = clipboard_replacement_.value_or(text);
  return {};
}

void HeadlessShell::replace_clipboard_after_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_replacement_ = std::move(text);
}

int HeadlessShell::clipboard_writes() {
  std::lock_guard lock(mutex_);
  return clipboard_writes_;
}

int HeadlessShell::clipboard_reads() {
  std::lock_guard lock(mutex_);
  return clipboard_reads_;
}

// Can be called from any thread; the task waits until run() or run_pending() reaches it.
void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

// Runs the task at once if the caller is already inside a queued task, and otherwise queues it.
// Running it at once lets such a caller wait for the result without blocking the very loop that
// would produce it.
Result<void> HeadlessShell::run_on_main(std::function<void()> task) {
  MainQueueMode mode;
  bool here;
  {
    std::lock_guard lock(mutex_);
    mode = main_queue_;
    // The depth matters as well as the thread: loop_thread_ keeps its last value after a task
    // ends, so alone it would mistake a thread that is no longer running a task for the loop.
    here = loop_depth_ > 0 && loop_thread_ == std::this_thread::get_id();
  }
  if (mode == MainQueueMode::refuse) return make_error(ErrorCode::unavailable, "the main thread refused the task");
  if (mode == MainQueueMode::drop) {
    // Destroys the task and what it captured right away, yet the caller is told it succeeded.
    task = nullptr;
    return {};
  }
  if (here) {
    // Called after the lock is released, so the task can use the shell.
    task();
    return {};
  }
  post(std::move(task));
  return {};
}

void HeadlessShell::run_task(std::function<void()>& task) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    // A count and not a flag, because a task may call run_pending() itself. When the inner task
    // ends the depth drops from 2 to 1, and the outer one still counts as running in the loop.
    ++loop_depth_;
  }
  task();
  std::lock_guard lock(mutex_);
  --loop_depth_;
}

// Works until the queue is empty and returns how many tasks ran. Tasks queued by these tasks are
// run and counted too, so one that always queues another would keep it from returning.
int HeadlessShell::run_pending() {
  int ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released here, since the task may post more work.
    run_task(task);
    ++ran;
  }
}

// Blocks until stop() is called, running tasks as they arrive.
int HeadlessShell::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      // Checked before a task is taken, so whatever is still queued at the stop stays unrun.
      if (stopped_) return exit_code_.value_or(0);
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_task(task);
  }
}

void HeadlessShell::stop(int code) {
  {
    std::lock_guard lock(mutex_);
    // The code is set under the same lock as the flag, so run() can't see the stop without its
    // code. A later stop() replaces the code.
    exit_code_ = code;
    stopped_ = true;
  }
  wake_.notify_all();
}

// Gives the exit handler a chance to prevent the exit, on the calling thread. Without a handler
// the loop stops.
void HeadlessShell::exit(int code) {
  ExitRequest request;
  request.code = code;
  if (exit_handler_) exit_handler_(request);
  if (!request.prevented) stop(code);
}

// Skips the exit handler. The arguments are stored before the stop, so they are there when run()
// returns; no new process is started.
void HeadlessShell::restart(std::vector<std::string> args) {
  {
    std::lock_guard lock(mutex_);
    restart_args_ = std::move(args);
  }
  stop(0);
}

// Sends a command the way a page would and returns before it is necessarily answered. The reply
// shares ownership of the record, so an answer that comes late still has a place to go.
std::shared_ptr<CallRecord> HeadlessShell::invoke(const std::string& label, const std::string& command,
                                                  const std::string& args_json, PageOrigin origin) {
  auto record = std::make_shared<CallRecord>();
  // The record is filled under the shell's lock: replies may settle on any thread.
  Reply reply(command, [this, record](bool ok, const std::string& json) {
    std::lock_guard lock(mutex_);
    // Counts every settlement so that a test can notice a second one, which also overwrites the
    // earlier result.
    ++record->settle_count;
    record->settled = true;
    record->ok = ok;
    record->json = json;
  });
  Invocation invocation{command, args_json, label, std::move(reply), std::nullopt};
  dispatch_invocation(*this, dispatch_, invoke_handler_, invocation, origin);
  return record;
}

// Copies the record under the lock that replies write it with, so read a record through this while
// replies may still arrive.
CallRecord HeadlessShell::outcome(const CallRecord& record) {
  std::lock_guard lock(mutex_);
  return record;
}

void HeadlessShell::request_close(const std::string& label) {
  if (!has_window(label)) return;
  CloseRequest request;
  // The request lives on this stack frame and the event only points to it, so a handler must
  // decide before it returns and must not keep the pointer.
  deliver_window_event({WindowEventKind::close_requested, label, {}, &request});
  if (!request.prevented()) (void)close(label);
}

void HeadlessShell::pick_tray_item(const std::string& item_id) {
  if (tray_handler_) tray_handler_(item_id);
}

Result<void> HeadlessShell::hide_on_deactivation(const std::string& label, std::function<void()> hidden_now,
                                                 std::function<void()> sync_later) {
  if (auto failed = injected_failure("hide_on_deactivation"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (windows_.count(label) == 0) return no_window(label);
  // A second registration for the same label replaces the first.
  deactivation_hides_[label] = {std::move(hidden_now), std::move(sync_later)};
  return {};
}

// Takes the focus from the window in any case, but hides it only if it is visible and
// hide_on_deactivation() was called for it.
void HeadlessShell::deactivate(const std::string& label) {
  DeactivationHide hook;
  {
    std::lock_guard lock(mutex_);
    auto window = windows_.find(label);
    if (window == windows_.end()) return;
    window->second.focused = false;
    auto found = deactivation_hides_.find(label);
    if (found == deactivation_hides_.end() || !window->second.visible) return;
    window->second.visible = false;
    hook = found->second;
  }
  // Runs at once, after the window is marked hidden and with the lock released.
  if (hook.hidden_now) hook.hidden_now();
  post([this, label, later = hook.sync_later] {
    auto state = window_state(label);
    // The window may have been shown again or closed before this task runs; then the later step is
    // skipped. The lookup is an ordinary window_state() call, so it is counted and an injected
    // failure for that name skips the step as well.
    if (state.has_value() && !state.value().visible && later) later();
  });
}

void HeadlessShell::click_tray_icon(const TrayIconEvent& event) {
  if (tray_icon_handler_) tray_icon_handler_(event);
}

// One failure is kept for each operation, so a second call before it is used replaces the message.
// The failing call returns it as io_failed.
void HeadlessShell::fail_next(const std::string& operation, const std::string& message) {
  std::lock_guard lock(mutex_);
  failures_[operation] = message;
}

// An empty path makes the dialog end without a choice, which lets a test place a cancelled dialog
// between answered ones.
void HeadlessShell::answer_next_dialog(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(path));
}

void HeadlessShell::deliver_window_event(WindowEvent event) {
  if (auto notification = page_notification(event)) {
    std::lock_guard lock(mutex_);
    // Only an open window's page is notified. The destroyed event comes after the window is
    // erased, so it reaches the handler but leaves no notification.
    if (windows_.count(event.label) != 0) {
      page_notifications_.push_back({event.label, notification->first, notification->second});
    }
  }
  // Called whether or not a notification was recorded, and after the lock's scope has ended.
  if (window_handler_) window_handler_(event);
}

void HeadlessShell::deliver_page_load(const PageLoadEvent& event) {
  if (page_load_handler_) page_load_handler_(event);
}

std::optional<HeadlessWindow> HeadlessShell::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<EmittedEvent> HeadlessShell::emitted() {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<EmittedEvent> HeadlessShell::emitted_to(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> events;
  for (const auto& event : emitted_) {
    if (event.label == label) events.push_back(event);
  }
  return events;
}

std::vector<ChannelMessage> HeadlessShell::channel_messages() {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

std::vector<EmittedEvent> HeadlessShell::page_notifications() {
  std::lock_guard lock(mutex_);
  return page_notifications_;
}

std::vector<std::string> HeadlessShell::dialog_titles() {
  std::lock_guard lock(mutex_);
  return dialog_titles_;
}

std::vector<FileDialogOptions> HeadlessShell::dialog_options() {
  std::lock_guard lock(mutex_);
  return dialog_options_;
}

std::optional<TrayDescription> HeadlessShell::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

// Empty until the loop is told to stop, which tells a shell still running from one that ended with
// 0.
std::optional<int> HeadlessShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Set only by restart(), which also stops with 0, so this is what tells a restart from a plain
// exit.
std::optional<std::vector<std::string>> HeadlessShell::restart_args() {
  std::lock_guard lock(mutex_);
  return restart_args_;
}

}  // namespace velmora::shell
