#include "shell/headless_shell.h"

#include <utility>

namespace velmora::shell {

namespace {
Error no_window(const std::string& label) { return make_error(ErrorCode::not_found, "no window labelled " + label); }
}  // namespace

HeadlessShell::HeadlessShell(AppIdentity identity, std::optional<Capability> capability)
    : dispatch_{std::move(identity), std::move(capability)} {
  Monitor screen;
  screen.name = "headless-0";
  screen.size = {1920, 1080};
  screen.work_area_size = {1920, 1040};
  screen.primary = true;
  monitors_.push_back(screen);
}

Result<void> HeadlessShell::injected_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return {};
  Error error = make_error(ErrorCode::io_failed, found->second);
  failures_.erase(found);
  return error;
}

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
    window.visible = description.visible;
    window.fullscreen = description.fullscreen;
    window.maximized = description.maximized;
    window.size = {static_cast<std::int32_t>(description.size.width), static_cast<std::int32_t>(description.size.height)};
    if (description.centered) {
      window.position = {(1920 - window.size.width) / 2, (1080 - window.size.height) / 2};
    }
    windows_.emplace(description.label, window);
  }
  // The page loads asynchronously, as in a real webview.
  const std::string label = description.label;
  const std::string url = "velmora://localhost/" + description.url;
  post([this, label, url] {
    deliver_page_load({label, PageLoadStage::started, url});
    deliver_page_load({label, PageLoadStage::finished, url});
  });
  return {};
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
  return change_window("show", label, [](HeadlessWindow& window) { window.visible = true; });
}

Result<void> HeadlessShell::hide(const std::string& label) {
  return change_window("hide", label, [](HeadlessWindow& window) {
    window.visible = false;
    window.focused = false;
  });
}

Result<void> HeadlessShell::set_focus(const std::string& label) {
  return change_window("set_focus", label, [](HeadlessWindow& window) { window.focused = true; });
}

Result<void> HeadlessShell::unminimize(const std::string& label) {
  return change_window("unminimize", label, [](HeadlessWindow& window) { window.minimized = false; });
}

Result<void> HeadlessShell::close(const std::string& label) {
  if (auto failed = injected_failure("close"); !failed.has_value()) return failed;
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return no_window(label);
  }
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
      if (!window.has_value()) return;
      window.value()->fullscreen = fullscreen;
      const auto& wanted = window.value()->description.size;
      size = fullscreen ? PhysicalSize{1920, 1080}
                        : PhysicalSize{static_cast<std::int32_t>(wanted.width), static_cast<std::int32_t>(wanted.height)};
    }
    deliver_window_event({WindowEventKind::resized, label, size, nullptr});
  });
  return {};
}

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
  state.inner_position = window.position;
  state.outer_position = window.position;
  state.inner_size = window.size;
  state.outer_size = window.size;
  return state;
}

Result<void> HeadlessShell::minimize(const std::string& label) {
  return change_window("minimize", label, [](HeadlessWindow& window) {
    window.minimized = true;
    window.focused = false;
  });
}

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
  if (!toggled.has_value() || !changed) return toggled;
  // As a window system does: the new size arrives later, as an event.
  post([this, label] {
    auto window = this->window(label);
    if (window) deliver_window_event({WindowEventKind::resized, label, window->size, nullptr});
  });
  return {};
}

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

void HeadlessShell::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

Result<void> HeadlessShell::emit_to(const std::string& label, const std::string& event,
                                    const std::string& payload_json) {
  if (auto failed = injected_failure("emit_to"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  if (windows_.count(label) == 0) return no_window(label);
  emitted_.push_back({label, event, payload_json});
  return {};
}

void HeadlessShell::emit_all(const std::string& event, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  for (const auto& [label, window] : windows_) emitted_.push_back({label, event, payload_json});
}

ChannelSender HeadlessShell::channel(const std::string& label, std::uint64_t channel_id) {
  return ChannelSender([this, label, channel_id](std::uint64_t index, const std::string& payload) -> Result<void> {
    std::lock_guard lock(mutex_);
    if (windows_.count(label) == 0) return no_window(label);
    channel_messages_.push_back({label, channel_id, index, payload});
    return {};
  });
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

Result<void> HeadlessShell::set_tray(const TrayDescription& tray) {
  if (auto failed = injected_failure("set_tray"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  tray_ = tray;
  return {};
}

Result<std::optional<std::string>> HeadlessShell::next_dialog_answer(const char* operation,
                                                                     const FileDialogOptions& options) {
  if (auto failed = injected_failure(operation); !failed.has_value()) return failed.error();
  std::lock_guard lock(mutex_);
  dialog_titles_.push_back(options.title);
  dialog_options_.push_back(options);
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
  ++clipboard_reads_;
  return clipboard_;
}

Result<void> HeadlessShell::write_clipboard_text(const std::string& text) {
  if (auto failed = injected_failure("write_clipboard_text"); !failed.has_value()) return failed;
  std::lock_guard lock(mutex_);
  ++clipboard_writes_;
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

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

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
    task();
    ++ran;
  }
}

int HeadlessShell::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      if (stopped_) return exit_code_.value_or(0);
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void HeadlessShell::stop(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    stopped_ = true;
  }
  wake_.notify_all();
}

void HeadlessShell::exit(int code) {
  ExitRequest request;
  request.code = code;
  if (exit_handler_) exit_handler_(request);
  if (!request.prevented) stop(code);
}

void HeadlessShell::restart(std::vector<std::string> args) {
  {
    std::lock_guard lock(mutex_);
    restart_args_ = std::move(args);
  }
  stop(0);
}

std::shared_ptr<CallRecord> HeadlessShell::invoke(const std::string& label, const std::string& command,
                                                  const std::string& args_json, PageOrigin origin) {
  auto record = std::make_shared<CallRecord>();
  // The record is filled under the shell's lock: replies may settle on any thread.
  Reply reply(command, [this, record](bool ok, const std::string& json) {
    std::lock_guard lock(mutex_);
    ++record->settle_count;
    record->settled = true;
    record->ok = ok;
    record->json = json;
  });
  Invocation invocation{command, args_json, label, std::move(reply)};
  dispatch_invocation(*this, dispatch_, invoke_handler_, invocation, origin);
  return record;
}

void HeadlessShell::request_close(const std::string& label) {
  if (!has_window(label)) return;
  CloseRequest request;
  deliver_window_event({WindowEventKind::close_requested, label, {}, &request});
  if (!request.prevented()) (void)close(label);
}

void HeadlessShell::pick_tray_item(const std::string& item_id) {
  if (tray_handler_) tray_handler_(item_id);
}

void HeadlessShell::fail_next(const std::string& operation, const std::string& message) {
  std::lock_guard lock(mutex_);
  failures_[operation] = message;
}

void HeadlessShell::answer_next_dialog(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(path));
}

void HeadlessShell::deliver_window_event(WindowEvent event) {
  if (auto notification = page_notification(event)) {
    std::lock_guard lock(mutex_);
    if (windows_.count(event.label) != 0) {
      page_notifications_.push_back({event.label, notification->first, notification->second});
    }
  }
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

std::optional<int> HeadlessShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::optional<std::vector<std::string>> HeadlessShell::restart_args() {
  std::lock_guard lock(mutex_);
  return restart_args_;
}

}  // namespace velmora::shell
