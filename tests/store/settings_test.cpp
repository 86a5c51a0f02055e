// The 28 user settings: defaults, the three readers and the writers.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "records/dictation_settings.h"
#include "tests/store/sample_values.h"

namespace {

using nlohmann::json;
using velmora::records::DictationSettings;
using velmora::records::default_settings;
using velmora::records::read_dictation_settings_json;

// The exact compact text the writer must produce, with keys in declaration order. A new, moved or
// changed default has to be entered here at the same position.
const char* const defaults_text =
    R"({"theme":"system","uiLanguage":"zh","polishHotkey":"RightAlt","translateHotkey":"RightAlt+RightShift",)"
    R"("askHotkey":"RightAlt+Space","polishHotkeys":["RightAlt"],"translateHotkeys":["RightAlt+RightShift"],)"
    R"("askHotkeys":["RightAlt+Space"],"asrLang":"zh","bookedWords":"","targetLanguage":"en","autoPaste":true,)"
    R"("smartPolish":true,"removeTrailingPeriod":false,"keepHistory":true,"historyRetentionDays":null,)"
    R"("showDictationResult":false,"showTranslationResult":true,"launchAtStartup":true,)"
    R"("hideMainWindowOnStartup":true,"microphoneDeviceId":"auto","interactionSounds":true,)"
    R"("muteOtherAudioDuringInput":true,"whisperMode":false,"showInDock":true,"testModeEnabled":false,)"
    R"("realtimeServerBaseUrl":"","realtimeWebsocketUrl":""})";

TEST(DictationSettings, DefaultsWriteAllKeysInOrder) {
  EXPECT_EQ(velmora::records::write_dictation_settings_json(default_settings()), defaults_text);
  EXPECT_EQ(read_dictation_settings_json(defaults_text).value(), default_settings());
  // No key is required: an empty object and an empty array both give the defaults.
  EXPECT_EQ(read_dictation_settings_json("{}").value(), default_settings());
  EXPECT_EQ(read_dictation_settings_json("[]").value(), default_settings());
}

TEST(DictationSettings, OneKeyChangesOnlyItsField) {
  DictationSettings expected = default_settings();
  expected.theme = "dark";
  // Keys match by exact case. "Theme" is skipped as unknown like "x"; if it counted as "theme",
  // the read would fail as a duplicate or end with "light".
  EXPECT_EQ(read_dictation_settings_json(R"({"theme":"dark","Theme":"light","x":{"y":null}})").value(), expected);
  // An array fills the fields by position, and a short one leaves the remaining fields at their
  // defaults.
  EXPECT_EQ(read_dictation_settings_json(R"(["dark"])").value(), expected);
}

// The value is either null, meaning no number of days, or an integer from 0 to 65535. A whole
// number written as 7.0 is still refused. The column is that of the value's last character: the
// key and colon end at column 24, so 65536 ends at 29 and -1 at 26.
TEST(DictationSettings, RetentionDays) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> days;
    const char* error;
  };
  for (const Case& c : {Case{"null", std::nullopt, nullptr}, Case{"7", 7, nullptr}, Case{"14", 14, nullptr},
                        Case{"65535", 65535, nullptr},
                        Case{"65536", {}, "invalid value: integer `65536`, expected u16 at line 1 column 29"},
                        Case{"-1", {}, "invalid value: integer `-1`, expected u16 at line 1 column 26"},
                        Case{"7.0", {}, "invalid type: floating point `7.0`, expected u16 at line 1 column 27"},
                        Case{"\"7\"", {}, "invalid type: string \"7\", expected u16 at line 1 column 27"}}) {
    SCOPED_TRACE(c.value);
    Result<DictationSettings> read =
        read_dictation_settings_json(std::string(R"({"historyRetentionDays":)") + c.value + "}");
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read.value().history_retention_days, c.days);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(DictationSettings, ShortcutListsAndWrongTypes) {
  Result<DictationSettings> empty = read_dictation_settings_json(R"({"polishHotkeys":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty.value().polish_hotkeys.empty());
  // The list and the single hotkey are separate fields, so emptying the list leaves the single one
  // at its default.
  EXPECT_EQ(empty.value().polish_hotkey, "RightAlt");
  EXPECT_EQ(read_dictation_settings_json(R"({"polishHotkeys":"RightAlt"})").error().message,
            "invalid type: string \"RightAlt\", expected a sequence at line 1 column 27");
  // One string, one boolean and one list stand for the fields that do not accept null, unlike
  // historyRetentionDays.
  for (const char* key : {"theme", "autoPaste", "polishHotkeys"}) {
    EXPECT_FALSE(read_dictation_settings_json(std::string("{\"") + key + "\":null}").has_value()) << key;
  }
  // Column 20 is the closing quote of the second key, so the repeat is reported before its value
  // is read.
  EXPECT_EQ(read_dictation_settings_json(R"({"theme":"a","theme":"b"})").error().message,
            "duplicate field `theme` at line 1 column 20");
  EXPECT_EQ(read_dictation_settings_json(R"("dark")").error().message,
            "invalid type: string \"dark\", expected struct DictationSettings at line 1 column 6");
}

TEST(DictationSettings, ArrayOfAllFieldsAndOneTooMany) {
  const DictationSettings full = samples::full_settings();
  // json sorts object keys, so the array is rebuilt in declaration order from the field numbers.
  json ordered = json::array();
  const json object = json::parse(velmora::records::write_dictation_settings_json(full));
  std::vector<std::pair<std::size_t, json>> by_number;
  for (const auto& [key, value] : object.items()) {
    // The field number, counted from 1, serves as the sort key that restores declaration order.
    by_number.emplace_back(velmora::records::dictation_settings_field(key), value);
  }
  std::sort(by_number.begin(), by_number.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, value] : by_number) ordered.push_back(value);
  // Guards the next check: a key missing from the writer's output would otherwise shift the later
  // values into the wrong fields.
  ASSERT_EQ(ordered.size(), 28u);
  EXPECT_EQ(read_dictation_settings_json(ordered.dump()).value(), full);
  ordered.push_back(true);
  // The first 51 characters end at "array". The position after them depends on the length of the
  // dumped text, so it is left out of the comparison.
  EXPECT_EQ(read_dictation_settings_json(ordered.dump()).error().message.substr(0, 51),
            "invalid length 29, expected fewer elements in array");
}

// Reading text, deserializing a parsed value and reading from a map must give the same record,
// including the skipping of unknown keys.
TEST(DictationSettings, ParsedValueReadersAgreeWithText) {
  const std::string text = R"({"theme":"dark","askHotkeys":["A","B"],"historyRetentionDays":30,"unknown":[1]})";
  const DictationSettings from_text = read_dictation_settings_json(text).value();
  EXPECT_EQ(velmora::records::deserialize_dictation_settings(json::parse(text)).value(), from_text);
  EXPECT_EQ(velmora::records::dictation_settings_from_map(json::parse(text)).value(), from_text);
  // A parsed value no longer knows its place in the text, so this message has no line and column.
  EXPECT_EQ(velmora::records::deserialize_dictation_settings(json{{"historyRetentionDays", 7.0}}).error().message,
            "invalid type: floating point `7.0`, expected u16");
  EXPECT_EQ(velmora::records::dictation_settings_field("theme"), 1u);
  EXPECT_EQ(velmora::records::dictation_settings_field("realtimeWebsocketUrl"), 28u);
  // Zero means that no field has this name, which is why the numbering starts at 1.
  EXPECT_EQ(velmora::records::dictation_settings_field("Theme"), 0u);
  // ordered_json keeps the order of insertion, so its dump can match the writer's text. Plain json
  // would sort the keys and the comparison would fail.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  velmora::records::settings_to_value(object, "settings", from_text);
  EXPECT_EQ(object.at("settings").dump(), velmora::records::write_dictation_settings_json(from_text));
}

}  // namespace
