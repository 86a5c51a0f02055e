/*
 * Builds filled-in settings, login, history, store and payload records for tests. The larger
 * records are put together from the smaller ones: full_store draws on the acquisition, settings,
 * login, account and history builders, and the process and realtime payloads reuse the settings,
 * login or history samples. A value changed in a small builder therefore changes the records above
 * it too. The functions share no state and return a new value on each call, so a test may alter
 * its copy.
 */
#include "tests/store/sample_values.h"

namespace samples {

using namespace velmora;

// Each value differs from default_settings(), so a key lost on the way comes back as its default
// and breaks the comparison. For example, auto_paste is false because its default is true.
records::DictationSettings full_settings() {
  records::DictationSettings s;
  s.theme = "dark";
  s.ui_language = "en";
  s.polish_hotkey = "Control+Alt+P";
  s.translate_hotkey = "Control+Alt+T";
  s.ask_hotkey = "Control+Alt+J";
  s.polish_hotkeys = {"Control+Alt+P", "MouseX1"};
  // The default list holds RightAlt+RightShift, so an empty list has to be written out to survive
  // a round trip.
  s.translate_hotkeys = {};
  s.ask_hotkeys = {"Control+Alt+J", "Shift+Space", "RightAlt"};
  s.asr_lang = "en";
  // The newline and the quotes need JSON escapes, and the bytes between them are two three-byte
  // UTF-8 characters.
  s.booked_words = "velmora\n\xE5\xBE\xAE\xE8\xAF\xAD \"quoted\"";
  s.target_language = "ja";
  s.auto_paste = false;
  s.smart_polish = false;
  s.remove_trailing_period = true;
  s.keep_history = false;
  s.history_retention_days = 30;
  s.show_dictation_result = true;
  s.show_translation_result = false;
  s.launch_at_startup = false;
  s.hide_main_window_on_startup = false;
  s.microphone_device_id = "usb-mic-1";
  s.interaction_sounds = false;
  s.mute_other_audio_during_input = false;
  s.whisper_mode = true;
  s.show_in_dock = false;
  s.test_mode_enabled = true;
  s.realtime_server_base_url = "https://127.0.0.1:9000";
  s.realtime_websocket_url = "wss://127.0.0.1:9001/ws";
  return s;
}

records::LoginState full_login() {
  return {true, "password", "user@example.test", "u-1", "Nick \xE5\xB0\x8F", "https://127.0.0.1/a.png",
          "pci-secret", "pc-secret", "tp-secret", "2026-02-03T04:05:06+00:00"};
}

// The third value is 2^64 - 1, which a detour through a signed 64-bit integer or a double would
// not preserve.
records::HistoryAudio full_audio() {
  return {"0123.flac", "flac", 18446744073709551615ull, 1234, 5678, "ab12", "2026-02-03T04:05:06.123+00:00", true};
}

records::HistoryItem minimal_history_item(const std::string& id) {
  records::HistoryItem item;
  item.id = id;
  item.created_at = "2026-02-03T04:05:06+00:00";
  item.mode = "dictate";
  item.source = "hotkey";
  item.result = "hello";
  return item;
}

// Starts from the minimal item and fills the members that one leaves at their defaults. The
// character count is 2^32 - 1, the largest unsigned 32-bit value.
records::HistoryItem full_history_item(const std::string& id) {
  records::HistoryItem item = minimal_history_item(id);
  item.trace_id = "trace";
  item.session_id = "session";
  item.utterance_id = "utterance";
  item.generation_id = "generation";
  item.failure_scope = "scope";
  item.failure_code = "CODE";
  item.failure_retryable = false;
  item.polish_remove_trailing_period = true;
  item.retry_request_id = "retry";
  item.application_id = "app";
  item.character_count = 4294967295u;
  item.duration_ms = 0;
  item.target_language = "en";
  item.selected_text = "sel\ttext";
  item.error = "err";
  item.audio = full_audio();
  item.audio_save_failed = true;
  return item;
}

store::AcquisitionState full_acquisition() {
  store::AcquisitionState a;
  a.download_id = "dl";
  a.ocpx_code = "ocpx-1";
  a.receipt_status = store::ReceiptStatus::filename;
  a.cohort = store::AcquisitionCohort::new_install;
  a.install_started_at_ms = -1;
  a.first_ready_at_ms = 2;
  a.first_use_at_ms = 3;
  a.first_login_at_ms = 4;
  a.first_voice_at_ms = 9223372036854775807ll;
  a.new_active_reported = true;
  a.first_login_reported = true;
  a.first_voice_reported = true;
  return a;
}

store::AccountLocalData full_account_data() {
  return {{full_history_item("p1"), minimal_history_item("p2")},
          "words",
          "account-0123456789abcdef0123456789abcdef",
          "legacy:guest",
          store::HistoryRetentionPolicy{false, 7}};
}

// Mixes filled, empty and space-padded strings with empty and filled lists, since a probe must
// keep "present but empty" apart from "absent".
store::StoredSettingsProbe full_probe() {
  return {"Alt", "", " alt ", std::vector<std::string>{}, std::vector<std::string>{"a", "b"},
          std::vector<std::string>{"Alt+Space"}};
}

store::StoreData full_store() {
  store::StoreData d;
  d.acquisition = full_acquisition();
  d.install_channel = "vendor-x";
  d.device_id = "device-1";
  d.sentry_daily_alive_days = {{"production", "2026-02-03"}, {"beta", "2026-01-01"}};
  d.settings = full_settings();
  d.login = full_login();
  d.account_session_token = "session-token";
  d.history = {full_history_item("h1"), minimal_history_item("h2")};
  d.account_profiles = {{"guest", store::AccountLocalData{}}, {"account-x", full_account_data()}};
  d.recorder_shortcut_tip_shown = true;
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // long long literal before the minus sign is applied. The lowest 32-bit value below is built the
  // same way.
  d.launch_popup_displays = {{"token", {18446744073709551615ull, -9223372036854775807ll - 1}}};
  d.typing_hint_dismissed_date = store::CalendarDate{2024, 2, 29};
  d.typing_hint_last_shown_at_ms = -1;
  d.fn_usage_override = store::FnUsageSnapshot{true, -2147483647 - 1};
  d.legacy_installation = true;
  d.legacy_autostart_cleanup_complete = true;
  return d;
}

records::ProcessInput full_process_input() {
  return {records::AssistantMode::ask, "transcript", "selected", full_settings(), true, "trace"};
}

records::ProcessResponse full_process_response() {
  return {"result", "explanation", full_history_item("r1"), "generation", 42, true, true};
}

records::RecorderFailurePresentation full_presentation() { return {"error", "message", 3000, true, "retry"}; }

records::RealtimeCompletionInput full_completion() {
  return {true,  full_login(), "en", records::AssistantMode::translate, "t", "r", 10, "sel", "u", "s", "g", 99, 1000,
          true,  true,         "trace"};
}

records::RealtimeFailureInput full_failure() {
  return {full_login(), records::AssistantMode::ask, "t", "sel", "u", "s", "g", "scope", "CODE", "message", true, 500,
          true,         "trace", full_presentation()};
}

}  // namespace samples
