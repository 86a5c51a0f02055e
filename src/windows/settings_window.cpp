/*
 * Opens the settings window on a chosen tab and carries the outcome back to the task that asked.
 * The requested tab name is first reduced to a known one, then the whole opening is posted to the
 * main thread as one piece of work. A promise inside that work delivers the result to the future
 * the asking task blocks on. Callers that do not wait go the same way from a spawned task, which
 * turns a failure into a log line and a notice.
 */
#include "windows/settings_window.h"

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "windows/main_window.h"
#include "windows/window_set.h"

namespace velmora::windows {
namespace {

constexpr std::string_view kTarget = "velmora_lib::windows";

std::string flag(bool value) { return value ? "true" : "false"; }

// A state query before or after the opening that cannot be answered counts
// as false; the opening goes on.
bool state_or_false(const Result<shell::WindowState>& state, bool shell::WindowState::*field, std::string_view name) {
  // The member pointer picks the flag to read, so one helper serves visible, minimized and
  // focused, and name is needed for the log text alone.
  if (state.has_value()) return state.value().*field;
  core::log_warn(kTarget, "[window][settings] state=" + std::string(name) + " unavailable error=" + state.error().message);
  return false;
}

}  // namespace

// The comparison is case-sensitive and trims nothing: "about" stays "about", while "About" or a
// missing tab gives "general".
std::string settings_tab_name(const std::optional<std::string>& tab) {
  static constexpr std::array<std::string_view, 7> kTabs = {"general", "shortcuts", "permissions", "account",
                                                            "feedback", "about",     "test-service"};
  if (tab) {
    for (std::string_view known : kTabs) {
      if (*tab == known) return std::string(known);
    }
  }
  return "general";
}

Result<void> show_settings_window(state::App& app, const std::string& tab) {
  auto& shell = app.shell();
  if (!shell.has_window(kSettingsLabel)) return make_error(ErrorCode::not_found, "设置窗口尚未创建。");
  // Taken before show, which would change the very flags the later decisions rest on. If this
  // query fails, both flags become false: the restore step is skipped and the opening counts as a
  // fresh one.
  const auto before = shell.window_state(kSettingsLabel);
  const bool visible_before = state_or_false(before, &shell::WindowState::visible, "visible");
  const bool minimized_before = state_or_false(before, &shell::WindowState::minimized, "minimized");
  if (auto shown = shell.show(kSettingsLabel); !shown.has_value()) return shown;
  if (minimized_before) {
    if (auto restored = shell.unminimize(kSettingsLabel); !restored.has_value()) return restored;
  }
  if (auto focused = shell.set_focus(kSettingsLabel); !focused.has_value()) return focused;
  // A successful show call is not taken as proof; the shell is asked again, and a window still not
  // visible makes the opening fail.
  auto visible_after = shell.is_visible(kSettingsLabel);
  if (!visible_after.has_value()) {
    return make_error(visible_after.error().code, "无法确认设置窗口显示状态：" + visible_after.error().message);
  }
  if (!visible_after.value()) return make_error(ErrorCode::io_failed, "设置窗口未能显示。");
  // The focus state goes into the log line only; a window that did not get the focus still counts
  // as opened.
  const bool focused_after = state_or_false(shell.window_state(kSettingsLabel), &shell::WindowState::focused, "focused");
  // A window the user already had open keeps the tab it shows.
  const bool activate = visible_before || minimized_before;
  // Sent for a window that was neither visible nor minimized before. The tab goes out as JSON
  // text, so about travels with its quotes. The result is dropped because the window is already up
  // by now.
  if (!activate) (void)shell.emit_to(kSettingsLabel, kSelectTabEvent, nlohmann::json(tab).dump());
  core::log_info(kTarget, std::string("[window][settings] action=") + (activate ? "activate" : "show") +
                             " visible_before=" + flag(visible_before) + " minimized_before=" + flag(minimized_before) +
                             " visible_after=true focused_after=" + flag(focused_after) + " tab=" + tab);
  return {};
}

Result<void> schedule_settings_window_show(state::App& app, const std::string& tab, std::promise<Result<void>> reply) {
  // The promise travels inside the work: work the main thread drops unrun
  // destroys it, and the waiting task learns so instead of waiting for ever.
  auto shared = std::make_shared<std::promise<Result<void>>>(std::move(reply));
  // A promise can be moved but not copied, so the work holds it through a shared pointer. The
  // application is captured by reference and must outlive the posted work, while the tab is
  // copied.
  auto posted = app.shell().run_on_main([&app, tab, shared] { shared->set_value(show_settings_window(app, tab)); });
  if (!posted.has_value()) {
    return make_error(posted.error().code, "无法调度设置窗口显示：" + posted.error().message);
  }
  return {};
}

Result<void> run_settings_window_task(state::App& app, const std::optional<std::string>& tab) {
  std::promise<Result<void>> reply;
  std::future<Result<void>> answer = reply.get_future();
  // If posting failed, nobody will fulfil the promise, so this returns the error without touching
  // the future.
  if (auto scheduled = schedule_settings_window_show(app, settings_tab_name(tab), std::move(reply));
      !scheduled.has_value()) {
    return scheduled;
  }
  try {
    // Blocks until the work has run. When the work is destroyed unrun, the promise goes with it
    // and get throws future_error, which becomes an ordinary error here.
    return answer.get();
  } catch (const std::future_error&) {
    return make_error(ErrorCode::io_failed, "设置窗口显示任务意外中断。");
  }
}

void settings_window_activation_task(state::App& app, const std::optional<std::string>& tab) {
  // The blocking wait happens inside the spawned task, so the caller returns at once. The tab is
  // copied because the caller's string may be gone when the task runs.
  app.runtime().spawn([&app, tab] {
    auto opened = run_settings_window_task(app, tab);
    if (opened.has_value()) return;
    core::log_warn(kTarget, "[window][settings] async activation failed: " + opened.error().message);
    emit_app_notice(app, "无法打开设置窗口：" + opened.error().message);
  });
}

Result<void> hide_settings_window(state::App& app, const std::string& calling_label) {
  if (calling_label != kSettingsLabel) return make_error(ErrorCode::invalid_argument, "只有设置窗口可以隐藏自身。");
  hide_window(app, kSettingsLabel);
  return {};
}

}  // namespace velmora::windows
