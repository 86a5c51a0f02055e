/*
 * Brings the Run value in line with the setting, removes the legacy product's value, and decides
 * whether the main window may appear. Switching on enables the facility, overwrites the value with
 * this program's exact command and reads it back; switching off goes through the facility alone.
 * StartupVisibility joins two signals that may come in either order, the end of setup and the
 * window's wish to be shown: in an autostart launch that is not to stay hidden, whichever comes
 * second answers true.
 */
#include "autostart/autostart.h"

#include "common/text.h"

namespace velmora::autostart {
namespace {

constexpr std::string_view legacy_value_name = "lumetra-nimbra";

// Every failure gets the code io_failed; of the inner error only the message survives.
Error autostart_error(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

// facility, registry and executable_path are used without a check and must be set; mark_phase may
// be empty.
Result<void> switch_on(const AutostartContext& context) {
  if (auto enabled = context.facility->enable(); !enabled.has_value()) {
    return autostart_error("启用开机自启动失败：" + enabled.error().message);
  }
  auto executable = context.executable_path();
  if (!executable.has_value()) return autostart_error(executable.error().message);
  const std::string command = autostart_command(executable.value());

  auto key = context.registry->open_current_user_key(platform::run_key_path);
  if (!key.has_value()) return autostart_error("读取开机自启动项失败：" + key.error().message);
  // Written on every call, so a value someone changed is put right.
  if (auto written = key.value()->set_string(context.value_name, command); !written.has_value()) {
    return autostart_error("更新开机自启动命令失败：" + written.error().message);
  }
  // The result has three layers, tested in this order because each gives access to the next: the
  // read worked, the value exists, it is text. Only an exact match with the command reaches
  // mark_phase.
  auto read_back = key.value()->get_value(context.value_name);
  if (!read_back.has_value()) return autostart_error("校验开机自启动命令失败：" + read_back.error().message);
  if (!read_back.value()) return autostart_error("校验开机自启动命令失败：the value is missing");
  if (!read_back.value()->is_text()) return autostart_error("校验开机自启动命令失败：the value is not text");
  if (read_back.value()->text != command) return autostart_error("开机自启动命令校验失败。");
  if (context.mark_phase) context.mark_phase("autostart-registration-verified", "");
  return {};
}

Result<void> switch_off(const AutostartContext& context) {
  auto enabled = context.facility->is_enabled();
  if (!enabled.has_value()) return autostart_error("读取开机自启动状态失败：" + enabled.error().message);
  // Already off counts as success, and disable is not called.
  if (!enabled.value()) return {};
  if (auto disabled = context.facility->disable(); !disabled.has_value()) {
    return autostart_error("关闭开机自启动失败：" + disabled.error().message);
  }
  return {};
}

// Compares the file name alone, ignoring ASCII case: C:\Apps\Lumetra-Nimbra.EXE matches,
// C:\lumetra-nimbra\other.exe does not.
bool is_legacy_program(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  const std::string name = text::ascii_lower(separator == std::string_view::npos ? path : path.substr(separator + 1));
  return name == "lumetra-nimbra" || name == "lumetra-nimbra.exe";
}

}  // namespace

std::string autostart_command(const std::filesystem::path& executable) {
  return "\"" + executable.string() + "\" --autostart";
}

Result<void> sync_autostart_registration(const AutostartContext& context, bool wanted_on) {
  return wanted_on ? switch_on(context) : switch_off(context);
}

// "C:\My Apps\a.exe" --autostart in quotes gives C:\My Apps\a.exe, but the same path unquoted ends
// at the first white space and gives C:\My. A blank command gives an empty string, not nothing.
std::optional<std::string> command_program_path(std::string_view command) {
  command = text::trim_white_space(command);
  if (!command.empty() && command.front() == '"') {
    const std::size_t closing = command.find('"', 1);
    if (closing == std::string_view::npos) return std::nullopt;
    return std::string(command.substr(1, closing - 1));
  }
  return std::string(command.substr(0, text::find_white_space(command)));
}

Result<void> remove_legacy_autostart(platform::Registry& registry) {
  auto run = registry.open_current_user_key(platform::run_key_path);
  if (!run.has_value()) return {};
  auto value = run.value()->get_value(legacy_value_name);
  // A value that is missing, unreadable or not text is left alone and counts as success, as does
  // one that starts another program. Errors come only from deletions that fail.
  if (!value.has_value() || !value.value() || !value.value()->is_text()) return {};
  const std::optional<std::string> program = command_program_path(value.value()->text);
  if (!program || !is_legacy_program(*program)) return {};

  if (auto deleted = run.value()->delete_value(legacy_value_name); !deleted.has_value()) {
    return autostart_error("删除旧版开机自启动项失败：" + deleted.error().message);
  }
  // Only once the Run value is known to be the legacy product's and is gone.
  auto approved = registry.open_current_user_key(platform::startup_approved_run_key_path);
  if (!approved.has_value()) return {};
  auto entry = approved.value()->get_value(legacy_value_name);
  if (entry.has_value() && entry.value()) {
    if (auto deleted = approved.value()->delete_value(legacy_value_name); !deleted.has_value()) {
      return autostart_error("删除旧版开机自启动批准项失败：" + deleted.error().message);
    }
  }
  return {};
}

// A normal launch is decided from the start and may show its window at once; an autostart launch
// stays hidden until resolve is called.
StartupVisibility::StartupVisibility(bool launched_by_autostart) {
  flags_.launched_by_autostart = launched_by_autostart;
  flags_.hide_main_window = launched_by_autostart;
  flags_.decision_made = !launched_by_autostart;
}

bool StartupVisibility::resolve(bool hide_main_window_on_startup) {
  std::lock_guard lock(mutex_);
  flags_.hide_main_window = flags_.launched_by_autostart && hide_main_window_on_startup;
  flags_.decision_made = true;
  // True only if a request came earlier and request_show had to refuse it. For a normal launch
  // this is false, since request_show has already said yes.
  return flags_.launched_by_autostart && !hide_main_window_on_startup && flags_.show_requested;
}

bool StartupVisibility::request_show() {
  std::lock_guard lock(mutex_);
  flags_.show_requested = true;
  // Before the decision the request is only remembered, and resolve answers for it later.
  return flags_.decision_made && !flags_.hide_main_window;
}

StartupVisibility::Flags StartupVisibility::flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

bool resolve_startup_visibility(StartupVisibility& visibility, bool hide_main_window_on_startup) {
  return visibility.resolve(hide_main_window_on_startup);
}

}  // namespace velmora::autostart
