#pragma once

// Changes of the user settings: the store step `update_settings` (caller
// holds the store lock), the retention change, and the `set_settings`
// sequence with its collaborators passed in, so that it runs the same with
// the real autostart, helper, theme and tray and with test fakes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/dictation_settings.h"
#include "store/local_store.h"
#include "records/login_state.h"

namespace velmora::store {

inline constexpr std::string_view invalid_retention_message = "历史记录保存期限无效";
inline constexpr std::string_view retention_login_changed_message = "保存期限设置失败，请重试";
inline constexpr std::string_view shortcuts_not_bound_message = "设置已保存，但快捷键未能生效，请重试";

Result<records::DictationSettings> update_settings(LocalStore& store, records::DictationSettings next);
Result<records::DictationSettings> update_history_retention(LocalStore& store, bool keep_history,
                                                   std::optional<std::uint16_t> history_retention_days,
                                                   const records::LoginState& expected_login);

struct SetSettingsSteps {
  // Runs `work` with the store lock held.
  std::function<void(const std::function<void(LocalStore&)>& work)> with_store;
  std::function<Result<void>(const records::DictationSettings& next)> validate_custom_endpoints;
  // The settings to store from here on (its normalised form of `next`).
  std::function<Result<records::DictationSettings>(const records::DictationSettings& next, const records::DictationSettings& previous)>
      register_mode_shortcuts;
  std::function<Result<void>(bool launch_at_startup)> sync_autostart_registration;
  std::function<void(const std::string& theme)> apply_theme_preference;
  // Nothing while the input helper's state is not registered.
  std::function<std::optional<Result<void>>()> sync_helper_bindings;
  std::function<void()> refresh_tray_status;
  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
  std::function<void(std::string_view message)> log_warning;
};

// The collaborators of the command, registered by the setup's store step;
// the command fills in the store lock and the event channel.
struct SettingsCommandNeighbours {
  static constexpr std::string_view kStateName = "velmora_lib::store::SettingsCommandNeighbours";
  SetSettingsSteps steps;
};

// The command body. The settings are saved before the autostart registration
// is changed: when the registration then fails, the previous settings are
// stored again and its error is returned. When only the input helper cannot
// be told, the saved settings still reach every window and the tray, and the
// command reports that the shortcuts were not bound.
Result<records::DictationSettings> set_settings(const SetSettingsSteps& steps, const records::DictationSettings& requested);

}  // namespace velmora::store
