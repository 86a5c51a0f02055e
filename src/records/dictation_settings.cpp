/*
 * Ties the settings struct to its JSON form through one table that pairs each key with a member.
 * The generic readers and writers of common/json work from that table, so the functions below are
 * thin calls that share the same keys, defaults and order. Text and parsed values come in through
 * the readers, and a failed read is returned in the Result. No state is kept between calls.
 */
#include "records/dictation_settings.h"

#include "common/json/record.h"
#include "common/json/value.h"

namespace velmora::json {

// Must stand before the functions below: their templates are instantiated with this
// specialization, and C++ requires it to be declared before that first use.
template <>
struct Record<records::DictationSettings> {
  using S = records::DictationSettings;
  static constexpr std::string_view name = "DictationSettings";
  // The order is part of the format, since the array form is read by position and
  // dictation_settings_field numbers the keys by it: theme is 1, uiLanguage 2,
  // historyRetentionDays 16. Moving an entry, or adding one anywhere but at the end, shifts the
  // meaning of arrays already written.
  static constexpr auto fields = std::make_tuple(
      defaulted("theme", &S::theme), defaulted("uiLanguage", &S::ui_language),
      defaulted("polishHotkey", &S::polish_hotkey), defaulted("translateHotkey", &S::translate_hotkey),
      defaulted("askHotkey", &S::ask_hotkey), defaulted("polishHotkeys", &S::polish_hotkeys),
      defaulted("translateHotkeys", &S::translate_hotkeys), defaulted("askHotkeys", &S::ask_hotkeys),
      defaulted("asrLang", &S::asr_lang), defaulted("bookedWords", &S::booked_words),
      defaulted("targetLanguage", &S::target_language), defaulted("autoPaste", &S::auto_paste),
      defaulted("smartPolish", &S::smart_polish), defaulted("removeTrailingPeriod", &S::remove_trailing_period),
      defaulted("keepHistory", &S::keep_history), absent_null("historyRetentionDays", &S::history_retention_days),
      defaulted("showDictationResult", &S::show_dictation_result),
      defaulted("showTranslationResult", &S::show_translation_result),
      defaulted("launchAtStartup", &S::launch_at_startup),
      defaulted("hideMainWindowOnStartup", &S::hide_main_window_on_startup),
      defaulted("microphoneDeviceId", &S::microphone_device_id),
      defaulted("interactionSounds", &S::interaction_sounds),
      defaulted("muteOtherAudioDuringInput", &S::mute_other_audio_during_input),
      defaulted("whisperMode", &S::whisper_mode), defaulted("showInDock", &S::show_in_dock),
      defaulted("testModeEnabled", &S::test_mode_enabled),
      defaulted("realtimeServerBaseUrl", &S::realtime_server_base_url),
      defaulted("realtimeWebsocketUrl", &S::realtime_websocket_url));
};

}  // namespace velmora::json

namespace velmora::records {

VELMORA_JSON_RECORD(DictationSettings)

DictationSettings default_settings() { return DictationSettings{}; }

Result<DictationSettings> read_dictation_settings_json(std::string_view text) {
  return json::from_text<DictationSettings>(text);
}

Result<DictationSettings> deserialize_dictation_settings(const nlohmann::json& value) {
  return json::from_value<DictationSettings>(value);
}

// The value is moved on to the reader, so the caller must not rely on its contents afterwards,
// whether or not the read succeeds.
Result<DictationSettings> dictation_settings_from_map(nlohmann::json&& value) {
  return json::from_value<DictationSettings>(std::move(value));
}

std::size_t dictation_settings_field(std::string_view key) { return json::field_number<DictationSettings>(key); }

std::string write_dictation_settings_json(const DictationSettings& settings) { return json::to_text(settings); }

Result<void> write_dictation_settings_json(const DictationSettings& settings, json::ByteSink& sink) {
  return json::write_text(settings, sink);
}

nlohmann::ordered_json dictation_settings_to_value(const DictationSettings& settings) {
  return json::to_value(settings);
}

// Indexing replaces a member already stored under this key and otherwise appends a new one, so the
// order of such calls sets the member order of the object.
void settings_to_value(nlohmann::ordered_json& object, std::string_view key, const DictationSettings& settings) {
  object[std::string(key)] = dictation_settings_to_value(settings);
}

}  // namespace velmora::records
