#pragma once

// The user's 28 settings. Plain value: copying copies everything; equality is
// all 28 fields (texts by bytes, lists in order, the optional day count with
// its absence). Readers and writers follow the strict record rules of
// common/json/record.h: every key is optional and takes the default below;
// an array gives the fields in declaration order (at most 28).
//
// The readers check types and the 16-bit range only; values such as an
// unknown theme or a retention of 14 days pass and are judged by the store's
// change path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::json {
class ByteSink;
}

namespace velmora::records {

struct DictationSettings {
  std::string theme = "system";
  std::string ui_language = "zh";
  std::string polish_hotkey = "RightAlt";
  std::string translate_hotkey = "RightAlt+RightShift";
  std::string ask_hotkey = "RightAlt+Space";
  std::vector<std::string> polish_hotkeys{"RightAlt"};
  std::vector<std::string> translate_hotkeys{"RightAlt+RightShift"};
  std::vector<std::string> ask_hotkeys{"RightAlt+Space"};
  std::string asr_lang = "zh";
  std::string booked_words;
  std::string target_language = "en";
  bool auto_paste = true;
  bool smart_polish = true;
  bool remove_trailing_period = false;
  bool keep_history = true;
  std::optional<std::uint16_t> history_retention_days;  // absent: no age limit
  bool show_dictation_result = false;
  bool show_translation_result = true;
  bool launch_at_startup = true;
  bool hide_main_window_on_startup = true;
  std::string microphone_device_id = "auto";
  bool interaction_sounds = true;
  bool mute_other_audio_during_input = true;
  bool whisper_mode = false;
  bool show_in_dock = true;
  bool test_mode_enabled = false;
  std::string realtime_server_base_url;
  std::string realtime_websocket_url;

  friend bool operator==(const DictationSettings&, const DictationSettings&) = default;
};
VELMORA_JSON_DECLARE(DictationSettings)

DictationSettings default_settings();

// From JSON text (one value; object or array form).
Result<DictationSettings> read_dictation_settings_json(std::string_view text);
// From a parsed value that stays with its owner (the `settings` argument of
// set_settings); object and array alike.
Result<DictationSettings> deserialize_dictation_settings(const nlohmann::json& value);
// From a parsed value that is taken over (an older store document's member).
Result<DictationSettings> dictation_settings_from_map(nlohmann::json&& value);

// 1 to 28 for the key's field in declaration order, 0 for a key to skip.
std::size_t dictation_settings_field(std::string_view key);

// The compact text form: all 28 keys in declaration order,
// historyRetentionDays as null when absent.
std::string write_dictation_settings_json(const DictationSettings& settings);
Result<void> write_dictation_settings_json(const DictationSettings& settings, json::ByteSink& sink);
// The value form (same members and values as the text).
nlohmann::ordered_json dictation_settings_to_value(const DictationSettings& settings);
// Adds the value form to an object under construction.
void settings_to_value(nlohmann::ordered_json& object, std::string_view key, const DictationSettings& settings);

}  // namespace velmora::records
