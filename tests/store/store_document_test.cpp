// Reading the store document and the records inside it: the account data,
// the retention policy, the shortcut probe and the small records.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "platform/data_protection_fake.h"
#include "store/credential_form.h"
#include "records/history_item.h"
#include "store/store_data.h"

namespace {

using namespace velmora::store;
using namespace velmora::records;
using nlohmann::json;

// Binary mode keeps the line endings as they are in the file, which matters because tests compare
// line and column numbers. A file that cannot be opened gives an empty string, which then fails to
// parse as an empty document.
std::string fixture(const char* name) {
  std::ifstream file(std::string(STORE_FIXTURE_DIR) + "/" + name, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Turns the result into one string so that a test can compare success and failure alike: "(read)"
// stands for success, anything else is the error message.
std::string error_of(std::string_view text) {
  Result<StoreData> read = parse_store_document(text, nullptr);
  return read.has_value() ? "(read)" : read.error().message;
}

// The expected values mirror store_document.json, so the two must be changed together.
TEST(StoreDocument, FixtureReadsEveryMember) {
  Result<StoreData> read = parse_store_document(fixture("store_document.json"), nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const StoreData& data = read.value();
  EXPECT_EQ(data.acquisition->receipt_status, ReceiptStatus::filename);
  EXPECT_EQ(data.acquisition->install_started_at_ms, 1700000000000);
  EXPECT_EQ(data.install_channel, "vendor-x");
  EXPECT_EQ(data.sentry_daily_alive_days.at("production"), "2026-02-03");
  EXPECT_EQ(data.settings.theme, "dark");
  EXPECT_EQ(data.settings.booked_words, "\xE5\xBE\xAE\xE8\xAF\xAD\nvelmora");
  EXPECT_EQ(data.settings.history_retention_days, 7);
  EXPECT_EQ(data.login.pc, "plain-pc");
  EXPECT_EQ(data.account_session_token, "plain-token");
  // Stops the test here if the history has another size, because the next lines index its first
  // element.
  ASSERT_EQ(data.history.size(), 1u);
  EXPECT_EQ(data.history[0].audio->pcm_byte_length, 38400u);
  EXPECT_FALSE(data.history[0].audio->cleaned);
  // One profile has no retention policy and the other has one, so an absent policy must stay
  // absent and not turn into a default policy.
  EXPECT_FALSE(data.account_profiles.at("account-00000000000000000000000000000000").history_retention.has_value());
  EXPECT_EQ(data.account_profiles.at("guest").history_retention,
            (HistoryRetentionPolicy{false, std::uint16_t{14}}));
  EXPECT_EQ(data.launch_popup_displays.at("popup-1"), (LaunchPopupDisplayRecord{3, 1700000000123}));
  EXPECT_EQ(data.typing_hint_dismissed_date, (CalendarDate{2026, 2, 3}));
  EXPECT_EQ(data.typing_hint_last_shown_at_ms, -1);
  EXPECT_EQ(data.fn_usage_override, (FnUsageSnapshot{true, -5}));
  EXPECT_TRUE(data.legacy_autostart_cleanup_complete);
}

// The position counts from the start of the whole document, not from the nested record.
// Reformatting the fixture therefore changes the expected line and column.
TEST(StoreDocument, DuplicateDeepInsideNamesKeyAndPlace) {
  EXPECT_EQ(error_of(fixture("store_duplicate_deep.json")), "duplicate field `cleaned` at line 8 column 82");
}

TEST(StoreDocument, EmptyFormsReadAsTheEmptyStore) {
  EXPECT_EQ(parse_store_document("{}", nullptr).value(), StoreData{});
  EXPECT_EQ(parse_store_document("[]", nullptr).value(), StoreData{});
  StoreData only_device;
  only_device.device_id = "d";
  // "DeviceId" differs in case and counts as unknown. Unknown keys are skipped whatever they hold,
  // including nested values and null.
  EXPECT_EQ(parse_store_document(R"({"deviceId":"d","DeviceId":"x","other":{"a":[null]},"n":null})", nullptr).value(),
            only_device);
}

// The first list names the members for which null reads the same as a missing key. For the second
// list null is an error, even though leaving the key out is allowed.
TEST(StoreDocument, NullIsNoneOnlyWhereAMemberIsOptional) {
  for (const char* key : {"installChannel", "accountSessionToken", "acquisition", "fnUsageOverride",
                          "typingHintDismissedDate", "typingHintLastShownAtMs"}) {
    EXPECT_EQ(parse_store_document(std::string("{\"") + key + "\":null}", nullptr).value(), StoreData{}) << key;
  }
  for (const char* key : {"deviceId", "settings", "login", "history", "accountProfiles", "launchPopupDisplays",
                          "sentryDailyAliveDays", "recorderShortcutTipShown", "legacyInstallation",
                          "legacyAutostartCleanupComplete"}) {
    EXPECT_NE(error_of(std::string("{\"") + key + "\":null}"), "(read)") << key;
  }
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct Case {
  const char* name;
  const char* text;
  const char* message;  // nullptr: reads
};

class StoreDocumentCase : public ::testing::TestWithParam<Case> {};

// Comparing the full message also fixes its position, so a reader that stops earlier or later in
// the text fails the row.
TEST_P(StoreDocumentCase, ReadsOrNamesTheFault) {
  const Case& c = GetParam();
  EXPECT_EQ(error_of(c.text), c.message == nullptr ? "(read)" : c.message);
}

// The number rows sit on both sides of a limit: 9223372036854775807 reads and the next integer
// fails, as with 65535 and 65536. A wrong value is reported at its last character, a missing field
// at the closing brace of its record: in fn_empty the inner braces are columns 20 and 21, so the
// message says 21. The array rows do the same for length: sixteen elements read, and a seventeenth
// is one too many. Trailing whitespace is allowed, but a second value or a byte order mark is not.
INSTANTIATE_TEST_SUITE_P(
    Members, StoreDocumentCase,
    ::testing::Values(
        Case{"tip_number", R"({"recorderShortcutTipShown":1})",
             "invalid type: integer `1`, expected a boolean at line 1 column 29"},
        Case{"tip_string", R"({"recorderShortcutTipShown":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 34"},
        Case{"key_twice", R"({"deviceId":"a","deviceId":"b"})", "duplicate field `deviceId` at line 1 column 26"},
        Case{"profile_twice", R"({"accountProfiles":{"guest":{"bookedWords":"a"},"guest":{"bookedWords":"b"}}})",
             nullptr},
        Case{"date_february_30", R"({"typingHintDismissedDate":"2026-02-30"})",
             "input is out of range at line 1 column 39"},
        Case{"date_words", R"({"typingHintDismissedDate":"tomorrow"})",
             "input contains invalid characters at line 1 column 37"},
        Case{"date_short", R"({"typingHintDismissedDate":"2026-02"})", "premature end of input at line 1 column 36"},
        Case{"date_trailing", R"({"typingHintDismissedDate":"2026-02-03x"})", "trailing input at line 1 column 40"},
        Case{"date_leap_day", R"({"typingHintDismissedDate":"2024-02-29"})", nullptr},
        Case{"shown_fraction", R"({"typingHintLastShownAtMs":1.5})",
             "invalid type: floating point `1.5`, expected i64 at line 1 column 30"},
        Case{"shown_max", R"({"typingHintLastShownAtMs":9223372036854775807})", nullptr},
        Case{"shown_past_max", R"({"typingHintLastShownAtMs":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 46"},
        Case{"fn_empty", R"({"fnUsageOverride":{}})", "missing field `existed` at line 1 column 21"},
        Case{"fn_existed_only", R"({"fnUsageOverride":{"existed":false}})", nullptr},
        Case{"fn_value_past_i32", R"({"fnUsageOverride":{"existed":true,"value":2147483648}})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 53"},
        Case{"fn_array_short", R"({"fnUsageOverride":[true]})",
             "invalid length 1, expected struct FnUsageSnapshot with 2 elements at line 1 column 25"},
        Case{"popup_missing_field", R"({"launchPopupDisplays":{"t":{"count":1}}})",
             "missing field `lastDisplayedAtMs` at line 1 column 39"},
        Case{"acquisition_unknown_cohort", R"({"acquisition":{"receiptStatus":"filename","cohort":"old"}})",
             "unknown variant `old`, expected one of `new_install`, `existing_install` at line 1 column 57"},
        Case{"policy_days_max", R"({"accountProfiles":{"a":{"historyRetention":{"historyRetentionDays":65535}}}})",
             nullptr},
        Case{"policy_days_past", R"({"accountProfiles":{"a":{"historyRetention":{"historyRetentionDays":65536}}}})",
             "invalid value: integer `65536`, expected u16 at line 1 column 73"},
        Case{"policy_days_negative", R"({"accountProfiles":{"a":{"historyRetention":{"historyRetentionDays":-1}}}})",
             "invalid value: integer `-1`, expected u16 at line 1 column 70"},
        Case{"policy_days_fraction", R"({"accountProfiles":{"a":{"historyRetention":{"historyRetentionDays":7.0}}}})",
             "invalid type: floating point `7.0`, expected u16 at line 1 column 71"},
        Case{"booked_words_null", R"({"accountProfiles":{"a":{"bookedWords":null}}})",
             "invalid type: null, expected a string at line 1 column 43"},
        Case{"profile_not_record", R"({"accountProfiles":{"a":"x"}})",
             "invalid type: string \"x\", expected struct AccountLocalData at line 1 column 27"},
        Case{"history_item_bad", R"({"history":[{"id":"a"}]})", "missing field `createdAt` at line 1 column 22"},
        Case{"second_value", R"({} {})", "trailing characters at line 1 column 4"},
        Case{"trailing_space", "{}\n \t\r\n", nullptr},
        Case{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"empty_file", "", "EOF while parsing a value at line 1 column 0"},
        Case{"array_seventeen", R"([null,null,"",{},{},{"loggedIn":false},null,[],{},false,{},null,null,null,false,false,1])",
             "invalid length 17, expected fewer elements in array at line 1 column 88"},
        Case{"array_sixteen", R"([null,"c","d",{},["dark"],{"loggedIn":false},"t",[],{},true,{},"2026-01-01",5,[true,null],true,true])",
             nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Profile names are map keys, so a repeated name replaces the earlier entry, whereas a repeated
// field of a record such as deviceId is an error.
TEST(StoreDocument, LaterProfileWinsAndArrayFormFillsInOrder) {
  const StoreData data =
      parse_store_document(R"({"accountProfiles":{"guest":{"bookedWords":"a"},"guest":{"bookedWords":"b"}}})", nullptr)
          .value();
  EXPECT_EQ(data.account_profiles.at("guest").booked_words, "b");
  // The elements follow the order of the store's members, and nested records may be arrays too:
  // the fifth element, ["dark"], is the settings with the theme as its first field.
  const StoreData array =
      parse_store_document(R"([null,"c","d",{},["dark"],{"loggedIn":false},"t",[],{},true,{},"2026-01-01",5,[true,null],true,true])",
                           nullptr)
          .value();
  EXPECT_EQ(array.install_channel, "c");
  EXPECT_EQ(array.settings.theme, "dark");
  EXPECT_EQ(array.account_session_token, "t");
  // The null in [true,null] leaves the snapshot's value empty while the snapshot itself is
  // present.
  EXPECT_EQ(array.fn_usage_override, (FnUsageSnapshot{true, std::nullopt}));
}

// Members without a value, such as acquisition, installChannel and the typing hint fields, are
// left out, and so is the empty map of alive days. fnUsageOverride is the exception and is written
// as null.
TEST(StoreDocument, WriterLeavesOutOnlyWhatItMay) {
  // Declared before the credential form because the form is built on it, and so it is also
  // destroyed after the form.
  velmora::platform::FakeDataProtection protection;
  CredentialForm credentials(protection, nullptr);
  StoreData data;
  // "guest" is added first, yet the expected text has "account-x" before it, because the profiles
  // are written in key order.
  data.account_profiles["guest"] = AccountLocalData{};
  // The subscript creates a default profile and then only the policy is set. Once a policy exists
  // both of its keys are written, with null for the missing number of days.
  data.account_profiles["account-x"].history_retention = HistoryRetentionPolicy{true, std::nullopt};
  EXPECT_EQ(store_json_text(data, credentials).value(),
            R"({"deviceId":"","settings":)" + write_dictation_settings_json(default_settings()) +
                R"(,"login":{"loggedIn":false},"history":[],"accountProfiles":{"account-x":{"history":[],)"
                R"("bookedWords":"","historyRetention":{"keepHistory":true,"historyRetentionDays":null}},)"
                R"("guest":{"history":[],"bookedWords":""}},"recorderShortcutTipShown":false,)"
                R"("launchPopupDisplays":{},"fnUsageOverride":null,"legacyInstallation":false,)"
                R"("legacyAutostartCleanupComplete":false})");
}

// Stores written before a key of the attribution state existed must keep
// reading: every key has its default, in both forms.
TEST(StoreDocument, AcquisitionStateMissingKeysTakeTheirDefaults) {
  AcquisitionState defaults;
  // Covers an empty object, an empty array, an array with null for the two optional strings, and
  // an object that spells out the default receipt status.
  for (const char* text : {R"({"acquisition":{}})", R"({"acquisition":[]})", R"({"acquisition":[null,null]})",
                           R"({"acquisition":{"receiptStatus":"unattributed"}})"}) {
    SCOPED_TRACE(text);
    Result<StoreData> read = parse_store_document(text, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read.value().acquisition.has_value());
    EXPECT_EQ(*read.value().acquisition, defaults);
    // Named separately because the comparison above would pass with whatever cohort the type
    // defaults to. A stored state without the key must count as an existing install.
    EXPECT_EQ(read.value().acquisition->cohort, AcquisitionCohort::existing_install);
  }
  // Four of the twelve members are given, so the other eight must keep their defaults.
  const AcquisitionState four =
      parse_store_document(R"({"acquisition":[null,"o","filename","new_install"]})", nullptr).value().acquisition.value();
  EXPECT_EQ(four.receipt_status, ReceiptStatus::filename);
  EXPECT_EQ(four.cohort, AcquisitionCohort::new_install);
  EXPECT_EQ(four.ocpx_code, "o");
  EXPECT_FALSE(four.install_started_at_ms.has_value() || four.first_voice_at_ms.has_value() ||
               four.new_active_reported || four.first_voice_reported);
  // Times are signed and read without a range check, so -5 comes back unchanged.
  EXPECT_EQ(parse_store_document(R"({"acquisition":{"cohort":"new_install","firstUseAtMs":-5}})", nullptr)
                .value()
                .acquisition->first_use_at_ms,
            -5);
  // A missing receiptStatus takes its default, but null is refused because the member is an enum
  // and not optional.
  EXPECT_EQ(error_of(R"({"acquisition":{"receiptStatus":null}})"),
            "invalid type: null, expected enum ReceiptStatus at line 1 column 36");
  // Twelve elements fill the state, so the thirteenth is rejected when the array closes at column
  // 81.
  EXPECT_EQ(error_of(R"({"acquisition":[null,null,"filename","new_install",1,2,3,4,5,false,false,false,1]})"),
            "invalid length 13, expected fewer elements in array at line 1 column 81");
}

// The store allows 128 levels while a history record on its own stops at 127.
TEST(StoreDocument, NestingBeyond128LevelsFails) {
  // The outer object is level 1, so 128 brackets reach level 129. The error falls on the last
  // opening bracket: five characters come before the brackets, and 5 + 128 = 133.
  const std::string deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 133");
  // One bracket fewer makes 128 levels with the object, which is exactly the limit.
  const std::string fits = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(error_of(fits), "(read)");
  // The same depth of 128 fails here because the record reader stops one level earlier. Fourteen
  // characters come before the brackets, so the 127th is at column 141.
  const std::string record = "{\"id\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(velmora::records::read_history_item_json(record).error().message,
            "recursion limit exceeded at line 1 column 141");
}

TEST(AccountLocalData, EmptyFormsAndPolicies) {
  EXPECT_EQ(read_account_local_data_json("{}").value(), AccountLocalData{});
  EXPECT_EQ(read_account_local_data_json("[]").value(), AccountLocalData{});
  // An empty policy object is still a policy, one that keeps history with no number of days. That
  // differs from a profile without the key, where the optional stays empty.
  EXPECT_EQ(read_account_local_data_json(R"({"historyRetention":{}})").value().history_retention,
            (HistoryRetentionPolicy{true, std::nullopt}));
  EXPECT_EQ(read_account_local_data_json(R"({"historyRetention":{"keepHistory":false}})").value().history_retention,
            (HistoryRetentionPolicy{false, std::nullopt}));
  EXPECT_FALSE(read_account_local_data_json(R"({"audioStorageKey":null})").value().audio_storage_key.has_value());
  // Zero days is a value of its own and must not be read as "no number of days".
  EXPECT_EQ(read_history_retention_json("[false,0]").value(), (HistoryRetentionPolicy{false, std::uint16_t{0}}));
  EXPECT_EQ(read_history_retention_json("[true,14,1]").error().message,
            "invalid length 3, expected fewer elements in array at line 1 column 11");
  // The account record has five members, so the sixth element is one too many. Null is accepted
  // for the last three because they are optional.
  EXPECT_EQ(read_account_local_data_json(R"([[],"w",null,null,null,1])").error().message,
            "invalid length 6, expected fewer elements in array at line 1 column 25");
  // Profiles inside an already parsed map may take the object or the array form, just as they may
  // in text.
  Result<AccountProfiles> profiles =
      account_profiles_from_map(json{{"guest", json::object()}, {"account-a", json::array({json::array(), "w"})}});
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message;
  EXPECT_EQ(profiles.value().at("account-a").booked_words, "w");
  // The message has no line and column because the input is a parsed value and not text.
  EXPECT_EQ(account_profiles_from_map(json{{"guest", 1}}).error().message,
            "invalid type: integer `1`, expected struct AccountLocalData");
}

// The probe keeps the difference between a hotkey key that was absent and one that was stored
// empty, which the settings reader hides by filling in defaults.
TEST(SettingsProbe, RecordsOnlyWhatTheDocumentHeld) {
  struct ProbeCase {
    const char* settings;
    std::optional<StoredSettingsProbe> probe;  // nullopt: the read fails
  };
  StoredSettingsProbe nothing;
  StoredSettingsProbe empty_list;
  // The optional is set and holds an empty list, so this does not compare equal to the probe named
  // nothing.
  empty_list.polish_hotkeys = std::vector<std::string>{};
  StoredSettingsProbe spaced;
  spaced.polish_hotkey = " alt ";
  // Null counts as absent, and the spaces in " alt " are kept. A key given twice fails even when
  // both values are equal. The array form needs exactly six elements, so five and seven fail,
  // whereas the settings reader accepts a short array.
  for (const ProbeCase& c : {ProbeCase{R"({"theme":"dark"})", nothing},
                             ProbeCase{R"({"polishHotkey":null,"polishHotkeys":null})", nothing},
                             ProbeCase{R"({"polishHotkeys":[]})", empty_list},
                             ProbeCase{R"({"polishHotkey":" alt ","other":{"a":1},"n":[2]})", spaced},
                             ProbeCase{R"({"polishHotkeys":"RightAlt"})", std::nullopt},
                             ProbeCase{R"({"askHotkeys":["a",null]})", std::nullopt},
                             ProbeCase{R"({"polishHotkey":"a","polishHotkey":"a"})", std::nullopt},
                             ProbeCase{R"({"polishHotkey":1})", std::nullopt},
                             ProbeCase{"[null,null,null,null,null,null]", nothing},
                             ProbeCase{"[null,null,null,null,null]", std::nullopt},
                             ProbeCase{"[null,null,null,null,null,null,null]", std::nullopt},
                             ProbeCase{R"("RightAlt")", std::nullopt}}) {
    SCOPED_TRACE(c.settings);
    Result<StoredSettingsProbe> read = deserialize_stored_settings_probe(c.settings);
    // Compares success with the expectation in both directions and prints the reader's message
    // when a read fails unexpectedly. It must come before the value is used below.
    ASSERT_EQ(read.has_value(), c.probe.has_value()) << (read.has_value() ? "" : read.error().message);
    if (c.probe.has_value()) {
      EXPECT_EQ(read.value(), *c.probe);
    }
  }
}

TEST(SettingsProbe, StoreLoadsWhenOnlyTheProbeFails) {
  // The settings reader takes a short array; the probe wants all six values.
  const std::string text = R"({"settings":["dark"]})";
  EXPECT_EQ(parse_store_document(text, nullptr).value().settings.theme, "dark");
  // The same text loads as a store above, so a failed probe says nothing about whether the
  // document itself can be read.
  EXPECT_FALSE(parse_store_probe(text).has_value());
  // The probe looks only at the settings, so a number under deviceId does not make it fail.
  Result<StoreProbe> probe = parse_store_probe(R"({"settings":{"polishHotkeys":["RightAlt"]},"deviceId":5})");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe.value().settings->polish_hotkeys, std::vector<std::string>{"RightAlt"});
  EXPECT_FALSE(probe.value().settings->polish_hotkey.has_value());
  EXPECT_FALSE(parse_store_probe(R"({"settings":"x"})").has_value());
  // Null settings give a probe without settings, although the store reader refuses null for the
  // same key.
  EXPECT_FALSE(parse_store_probe(R"({"settings":null})").value().settings.has_value());
  EXPECT_FALSE(parse_store_probe(R"({"deviceId":"d"})").value().settings.has_value());
  // The reader for parsed values follows the same rule: null means no settings, and a string is an
  // error.
  EXPECT_FALSE(store_probe_from_value(json{{"settings", nullptr}}).value().settings.has_value());
  EXPECT_FALSE(store_probe_from_value(json{{"settings", "x"}}).has_value());
}

}  // namespace
