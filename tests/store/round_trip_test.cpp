// Every record and enumeration of the payload and store forms: what the
// writer writes, the reader gives back, from text and from a parsed value,
// with every member set and with only the required ones.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/json/value.h"
#include "platform/data_protection_fake.h"
#include "store/credential_form.h"
#include "tests/store/sample_values.h"

namespace {

using namespace velmora;

// Pairs a name with a check that writes a value, reads it back in two ways and compares. A
// template builds the pairs, one function lists them and a single test runs them all, so covering
// a new type takes one more entry in that list. The values are copied into the checks, which
// therefore still work after the list has been returned. Credentials get a test of their own,
// since protecting them needs a CredentialForm, which the general path does not take.
struct RoundTrip {
  std::string name;
  std::function<void()> check;
};

template <class T>
RoundTrip round_trip(std::string name, T value) {
  // The value is captured by copy because the check runs long after this function has returned.
  // The lambda returns nothing, as the ASSERT macros require, and a failed ASSERT leaves only this
  // check, so the remaining entries still run.
  return {std::move(name), [value] {
            const std::string text = json::to_text(value);
            Result<T> from_text = json::from_text<T>(text);
            ASSERT_TRUE(from_text.has_value()) << from_text.error().message << "\n" << text;
            EXPECT_EQ(from_text.value(), value) << text;
            // A plain nlohmann::json keeps its keys sorted by name, so this reader meets the
            // members in another order than the text reader did and must not depend on it.
            Result<T> from_value = json::from_value<T>(nlohmann::json::parse(text));
            ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
            EXPECT_EQ(from_value.value(), value);
            // Both writers must agree byte for byte, including member order. A value that sorted
            // its keys would fail here for a type whose members are not in alphabetical order.
            // Since dump() adds no spaces and leaves non-ASCII characters as they are, the text
            // writer has to do the same.
            EXPECT_EQ(json::to_value(value).dump(), text);
          }};
}

// The list is kept by hand: a type that is not entered here is not tested, and nothing reports the
// gap.
std::vector<RoundTrip> every_type() {
  using namespace velmora::records;
  using namespace velmora::store;
  // Full cases catch a member that one side forgets, since its value would be lost on the way.
  // Minimal and empty cases check that the reader accepts what the writer produces when optional
  // members are absent.
  std::vector<RoundTrip> all = {
      round_trip("HistoryItem_full", samples::full_history_item("a")),
      round_trip("HistoryItem_minimal", samples::minimal_history_item("a")),
      round_trip("ProcessInput_full", samples::full_process_input()),
      round_trip("ProcessInput_minimal", ProcessInput{}),
      round_trip("ProcessResponse", samples::full_process_response()),
      round_trip("AskExchange", AskExchange{samples::full_process_input(), samples::full_process_response()}),
      round_trip("AskAnswer", AskAnswer{"t", "a", "c"}),
      round_trip("RecorderFailurePresentation", samples::full_presentation()),
      round_trip("DictationFailedPayload_full",
                 DictationFailedPayload{AssistantMode::translate, "t", "m", samples::full_presentation(), "tr"}),
      round_trip("DictationFailedPayload_minimal", DictationFailedPayload{}),
      round_trip("GenerationRetryRequest_full", GenerationRetryRequest{"POLISH", "s", "en", "0f8fad5bd9cb469fa16570867728950e"}),
      round_trip("GenerationRetryRequest_minimal", GenerationRetryRequest{"TRANSLATE", {}, {}, {}}),
      round_trip("PasteRecoveredPayload", PasteRecoveredPayload{"tr", "g", "结果", true, true}),
      round_trip("TargetApp", TargetApp{"Notes", "com.example.notes"}),
      round_trip("HotkeyTrigger",
                 HotkeyTrigger{AssistantMode::ask, true, "tr", RecorderStartSource::other, 5, TargetApp{"a", {}}}),
      round_trip("RealtimeCompletionInput_full", samples::full_completion()),
      round_trip("RealtimeCompletionInput_minimal", RealtimeCompletionInput{}),
      round_trip("RealtimeFailureInput_full", samples::full_failure()),
      round_trip("RealtimeFailureInput_minimal", RealtimeFailureInput{}),
      round_trip("PermissionState",
                 PermissionState{{PermissionKind::microphone, PermissionStatus::restricted, true,
                                  PermissionIssue::device_error},
                                 {PermissionKind::accessibility, PermissionStatus::granted, false, std::nullopt}}),
      round_trip("PermissionRequiredPayload", PermissionRequiredPayload{PermissionKind::accessibility, "why"}),
      round_trip("LoginResultPayload_full", LoginResultPayload{"m", "a", "pci", "pc", "tp"}),
      round_trip("LoginResultPayload_minimal", LoginResultPayload{"m", {}, {}, {}, {}}),
      round_trip("LoginEventPayload", LoginEventPayload{"k", json::RawJson{R"([1,{"a":null}])"}}),
      round_trip("DictationSettings_full", samples::full_settings()),
      round_trip("DictationSettings_defaults", default_settings()),
      round_trip("LoginState_full", samples::full_login()),
      round_trip("LoginState_signed_out", LoginState{}),
      round_trip("HistoryAudio", samples::full_audio()),
      round_trip("AcquisitionState_full", samples::full_acquisition()),
      round_trip("AcquisitionState_minimal", AcquisitionState{}),
      round_trip("CalendarDate", CalendarDate{999, 12, 31}),
      round_trip("HistoryRetentionPolicy", HistoryRetentionPolicy{true, std::nullopt}),
      round_trip("AccountLocalData_full", samples::full_account_data()),
      round_trip("AccountLocalData_empty", AccountLocalData{}),
      round_trip("StoredSettingsProbe_full", samples::full_probe()),
      round_trip("StoredSettingsProbe_empty", StoredSettingsProbe{}),
      round_trip("StoreProbe", StoreProbe{samples::full_probe()}),
      round_trip("FnUsageSnapshot", FnUsageSnapshot{false, std::nullopt}),
      round_trip("LaunchPopupDisplayRecord", LaunchPopupDisplayRecord{1, 2}),
      round_trip("StoreData_full", samples::full_store()),
      round_trip("StoreData_empty", StoreData{}),
  };
  // C++ offers no way here to walk an enumeration, so the enumerators are spelled out, and a new
  // one has to be added by hand. The wire name in the label tells which one failed.
  for (auto mode : {AssistantMode::dictate, AssistantMode::translate, AssistantMode::ask}) {
    all.push_back(round_trip("AssistantMode_" + std::string(wire_name(mode)), mode));
  }
  for (auto status : {RecorderStatus::idle, RecorderStatus::connecting, RecorderStatus::recording,
                      RecorderStatus::processing, RecorderStatus::ready}) {
    all.push_back(round_trip("RecorderStatus_" + std::string(wire_name(status)), status));
  }
  for (auto status : {PermissionStatus::granted, PermissionStatus::not_determined, PermissionStatus::denied,
                      PermissionStatus::restricted, PermissionStatus::unavailable}) {
    all.push_back(round_trip("PermissionStatus_" + std::string(wire_name(status)), status));
  }
  for (auto issue : {PermissionIssue::no_input_device, PermissionIssue::no_sound, PermissionIssue::device_error}) {
    all.push_back(round_trip("PermissionIssue_" + std::string(wire_name(issue)), issue));
  }
  // These three enumerations get one value each. RecorderStartSource::other also passes through
  // the HotkeyTrigger entry above.
  all.push_back(round_trip("RecorderStartSource_hotkey", RecorderStartSource::hotkey));
  all.push_back(round_trip("ReceiptStatus_invalid_receipt", ReceiptStatus::invalid_receipt));
  all.push_back(round_trip("AcquisitionCohort_existing_install", AcquisitionCohort::existing_install));
  return all;
}

TEST(RoundTrip, EveryTypeReadsBackWhatItWrites) {
  for (const RoundTrip& entry : every_type()) {
    // All entries share one test, so without the trace a failure would not say which type it
    // belongs to.
    SCOPED_TRACE(entry.name);
    entry.check();
  }
}

TEST(RoundTrip, StoreWithProtectedCredentials) {
  platform::FakeDataProtection protection;
  std::vector<std::string> warnings;
  store::CredentialForm credentials(protection, [&](std::string_view w) { warnings.emplace_back(w); });
  const store::StoreData data = samples::full_store();
  Result<std::string> text = store::store_json_text(data, credentials);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // These strings must match the ones in the full sample. If the sample changed and this list did
  // not, the search would find nothing and pass without testing anything.
  for (const char* secret : {"session-token", "pci-secret", "pc-secret", "tp-secret"}) {
    EXPECT_EQ(text.value().find(secret), std::string::npos) << secret;
  }
  // One call for each of the four secrets: none is skipped, none is protected twice, and no
  // ordinary member is sent through protection.
  EXPECT_EQ(protection.protect_calls(), 4);
  Result<store::StoreData> back = store::parse_store_document(text.value(), &credentials);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back.value(), data);
  // A value stored in plain form would also read back equal, so the comparison above is not
  // enough. The zero shows that all of them were stored protected.
  EXPECT_EQ(credentials.plain_values_read(), 0u);
  // The callback was in place for both the write and the read, so this covers the two directions
  // together.
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
