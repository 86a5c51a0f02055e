// The JSON forms of the payloads that cross the command and event boundary.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/arguments.h"
#include "common/json/record.h"
#include "common/json/value.h"
#include "records/history_item.h"
#include "records/payloads.h"

namespace {

using namespace velmora::records;
using nlohmann::json;
using velmora::json::from_text;
using velmora::json::to_text;

// Reads the text as a T and hands back the error message, or "(read)" when the read succeeds. The
// marker lets one string comparison cover both outcomes: a text that wrongly reads shows up as
// "(read)" against the expected message, and a check that asserts no particular wording can
// compare with EXPECT_NE.
template <class T>
std::string error_of(std::string_view text) {
  Result<T> read = from_text<T>(text);
  return read.has_value() ? "(read)" : read.error().message;
}

TEST(HistoryItemForm, FiveKeysReadWithDefaultsAndWriteSeven) {
  // The keys come in a different order from the one written back, so the exact string below also
  // pins that output order belongs to the record and not to its input. characterCount and
  // audioSaveFailed are absent here yet written with their defaults, which turns five keys into
  // seven; absent optionals such as traceId are left out.
  Result<HistoryItem> item =
      read_history_item_json(R"({"result":"r","source":"s","mode":"m","createdAt":"c","id":"i"})");
  ASSERT_TRUE(item.has_value()) << item.error().message;
  EXPECT_EQ(item.value().character_count, 0u);
  EXPECT_FALSE(item.value().audio_save_failed);
  EXPECT_FALSE(item.value().trace_id.has_value());
  EXPECT_FALSE(item.value().audio.has_value());
  EXPECT_EQ(write_history_item_json(item.value()),
            R"({"id":"i","createdAt":"c","mode":"m","source":"s","result":"r","characterCount":0,"audioSaveFailed":false})");
}

TEST(HistoryItemForm, MemberFaults) {
  // Left without its closing brace so that each case can append one more member. It is 62
  // characters long, which the expected columns build on.
  const std::string base = R"({"id":"i","createdAt":"c","mode":"m","source":"s","result":"r")";
  // Columns count from 1 and point at the last character read. After the 62 characters of base,
  // `,"durationMs":` ends at 76, so `-5` ends at 78 and the longer `1.5` in the next case at 79.
  // Neither is clamped or rounded into the unsigned field.
  EXPECT_EQ(error_of<HistoryItem>(base + R"(,"durationMs":-5})"),
            "invalid value: integer `-5`, expected u64 at line 1 column 78");
  EXPECT_EQ(error_of<HistoryItem>(base + R"(,"durationMs":1.5})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 79");
  // A missing member is noticed once the object closes, so the column is that of the closing
  // brace, the 50th character. In the audio case below it is the inner brace at 87, not the outer
  // one at 88, because the nested record fails first.
  EXPECT_EQ(error_of<HistoryItem>(R"({"id":"i","createdAt":"c","mode":"m","source":"s"})"),
            "missing field `result` at line 1 column 50");
  // The audio record's own rules fail the item.
  EXPECT_EQ(error_of<HistoryItem>(base + R"(,"audio":{"fileName":"a"}})"), "missing field `format` at line 1 column 87");
  // Unknown keys are skipped whatever their values hold, nested arrays and objects included, and
  // null in an optional member reads as absent. Writing then drops the key instead of writing null
  // back.
  Result<HistoryItem> read = from_text<HistoryItem>(base + R"(,"failureRetryable":null,"x":{"y":[1]},"z":[{}]})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read.value().failure_retryable.has_value());
  EXPECT_EQ(to_text(read.value()).find("failureRetryable"), std::string::npos);
}

TEST(HistoryItemForm, ArrayFormHasTwentyToTwentyTwoElements) {
  // Builds an array of count elements, for counts of 17 and up: the literal already holds
  // positions 0 to 16, and the loop adds the rest. Position 21, the last one the record has, gets
  // true so that a full array can be told from one that relies on the audio_save_failed default.
  auto array_of = [](int count) {
    std::string text = R"(["i",null,null,null,null,null,null,null,null,null,null,"c","m","s","r",3,null)";
    for (int i = 17; i < count; ++i) text += i == 21 ? ",true" : ",null";
    return text + "]";
  };
  // Position 19 is the last one that must be present. With 19 elements, 0 to 18 are filled and 19
  // is lacking, so here the reported number happens to equal the length; the next test separates
  // the two.
  EXPECT_EQ(error_of<HistoryItem>(array_of(19)),
            "invalid length 19, expected struct HistoryItem with 22 elements at line 1 column 88");
  // Positions 20 and 21 are lacking and take their defaults, hence audio_save_failed is false. The
  // 3 at position 15 lands in character_count.
  Result<HistoryItem> twenty = from_text<HistoryItem>(array_of(20));
  ASSERT_TRUE(twenty.has_value()) << twenty.error().message;
  EXPECT_EQ(twenty.value().character_count, 3u);
  EXPECT_FALSE(twenty.value().audio_save_failed);
  EXPECT_TRUE(from_text<HistoryItem>(array_of(22)).value().audio_save_failed);
  // One element too many is refused with the full count, 23, and a different ending from the one
  // for a short array.
  EXPECT_EQ(error_of<HistoryItem>(array_of(23)),
            "invalid length 23, expected fewer elements in array at line 1 column 108");
}

TEST(HistoryItemForm, AShortArrayIsRefusedAtTheFirstPositionItLacks_NotAtItsLength) {
  // Twenty elements, the shortest array that reads. Each case takes a prefix of them, so a case
  // length must not go past 20.
  const std::vector<std::string> elements = {R"("i")", "null", "null", "null", "null", "null", "null", "null",
                                             "null", "null", "null", R"("c")", R"("m")", R"("s")", R"("r")", "3",
                                             "null", "null", "null", "null"};
  // length is how many elements are given; position is the number the message must carry.
  struct Case {
    std::size_t length;
    std::size_t position;
  };
  // Some positions may be lacking without an error, and the reader moves past them to the first
  // that may not. With one element, 1 to 10 are passed over and 11, the creation time, is
  // reported; with fifteen, 15 and 16 are passed over and 17 is reported.
  for (const Case& entry : {Case{0, 0}, Case{1, 11}, Case{3, 11}, Case{11, 11}, Case{12, 12}, Case{14, 14},
                            Case{15, 17}, Case{17, 17}, Case{18, 18}}) {
    SCOPED_TRACE(entry.length);
    std::string text = "[";
    for (std::size_t i = 0; i < entry.length; ++i) text += (i == 0 ? "" : ",") + elements[i];
    const std::string expected =
        "invalid length " + std::to_string(entry.position) + ", expected struct HistoryItem with 22 elements";
    // rfind with start 0 matches at the beginning only, so this is a prefix check that leaves out
    // the line and column. The comma after the number in the expected text keeps 1 from matching
    // 11.
    EXPECT_EQ(error_of<HistoryItem>(text + "]").rfind(expected, 0), 0u) << error_of<HistoryItem>(text + "]");
  }
}

TEST(PayloadForms, NullAndOmittedMembersAreWrittenAsDeclared) {
  ProcessInput input;
  input.mode = AssistantMode::translate;
  input.transcript = "t";
  // Parsed back so that members can be checked by key, whatever their order in the text.
  const json written = json::parse(to_text(input));
  // ProcessInput writes its empty optionals as null, while DictationFailedPayload below leaves
  // them out. at() throws on a missing key, so these lines also prove that the keys are there.
  EXPECT_TRUE(written.at("selectedText").is_null());
  EXPECT_TRUE(written.at("traceId").is_null());
  EXPECT_EQ(written.at("mode"), "translate");
  // Adding or removing a written setting changes this count, so the test has to be updated along
  // with the settings record.
  EXPECT_EQ(written.at("settings").size(), 28u);

  // Filled by position: reordering the struct's members would change what these values mean. The
  // two empty optionals must not appear in the text.
  DictationFailedPayload failed{AssistantMode::ask, "t", "m", std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(failed), R"({"mode":"ask","transcript":"t","message":"m"})");

  HotkeyTrigger trigger{AssistantMode::dictate, true, "tr", RecorderStartSource::other, 17, std::nullopt};
  EXPECT_EQ(velmora::json::to_value(trigger).dump(),
            R"({"mode":"dictate","onboardingActive":true,"traceId":"tr","source":"other","triggeredAtUnixMs":17})");
  // Once set, scene appears as a nested object, and the app's own empty optional is left out of it
  // in turn.
  trigger.scene = TargetApp{"Notes", std::nullopt};
  EXPECT_EQ(velmora::json::to_value(trigger).at("scene").dump(), R"({"appName":"Notes"})");
}

TEST(PayloadForms, RealtimeInputsDefaultsAndRequiredMembers) {
  Result<RealtimeFailureInput> failure =
      from_text<RealtimeFailureInput>(R"({"mode":"dictate","code":"C","message":"M","retryable":false})");
  ASSERT_TRUE(failure.has_value()) << failure.error().message;
  EXPECT_EQ(failure.value().transcript, "");
  EXPECT_EQ(failure.value().retry_after_ms, 0u);
  // A default stands in for an absent key only. An explicit null transcript is a type error,
  // reported at the end of the null, column 35, even though leaving the key out reads as an empty
  // string.
  EXPECT_EQ(error_of<RealtimeFailureInput>(R"({"mode":"dictate","transcript":null,"code":"C","message":"M","retryable":false})"),
            "invalid type: null, expected a string at line 1 column 35");
  EXPECT_EQ(error_of<RealtimeFailureInput>(R"({"mode":"dictate","code":"C","message":"M"})"),
            "missing field `retryable` at line 1 column 43");

  // The members without either brace, so that cases can add more before closing. billedChars is
  // left out because it is the one required member still lacking.
  const std::string completion =
      R"("mode":"ask","transcript":"t","result":"r","utteranceId":"u","sessionId":"s","generationId":"g")";
  Result<RealtimeCompletionInput> read = from_text<RealtimeCompletionInput>("{" + completion + R"(,"billedChars":4})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().duration_ms, 0u);
  EXPECT_EQ(read.value().billed_chars, 4u);
  // As with the transcript above, durationMs may be absent but not null. The exact message is not
  // fixed here, just that the read fails.
  EXPECT_NE(error_of<RealtimeCompletionInput>("{" + completion + R"(,"billedChars":4,"durationMs":null})"), "(read)");
  EXPECT_EQ(error_of<RealtimeCompletionInput>("{" + completion + "}"), "missing field `billedChars` at line 1 column 97");

  // Positions 0 to 11, the shortest array that reads: the last element, 9, sits at a required
  // position, so dropping it gives "invalid length 11". The four positions after it have defaults.
  const std::string twelve = R"([false,null,null,"dictate","t","r",5,null,"u","s","g",9)";
  Result<RealtimeCompletionInput> array = from_text<RealtimeCompletionInput>(twelve + "]");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array.value().duration_ms, 5u);
  EXPECT_FALSE(array.value().audio_duration_ms.has_value());
  EXPECT_FALSE(array.value().skip_history);
  EXPECT_EQ(error_of<RealtimeCompletionInput>(R"([false,null,null,"dictate","t","r",5,null,"u","s","g"])"),
            "invalid length 11, expected struct RealtimeCompletionInput with 16 elements at line 1 column 54");
  // Five more elements make 17, one past the record's 16.
  EXPECT_EQ(error_of<RealtimeCompletionInput>(twelve + R"(,null,false,false,null,1])"),
            "invalid length 17, expected fewer elements in array at line 1 column 80");
}

TEST(PayloadForms, RealtimeInputsKeepTheLastOfAKeyGivenTwice_AndNameTheFirstPositionTheirArrayLacks) {
  const std::string completion =
      R"({"mode":"ask","transcript":"t","result":"r","utteranceId":"u","sessionId":"s","generationId":"g",)"
      R"("billedChars":4,"result":"again"})";
  // The result key comes twice, first "r" and then "again", and the later value replaces the
  // earlier without an error.
  Result<RealtimeCompletionInput> read = from_text<RealtimeCompletionInput>(completion);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read.value().result, "again");
  Result<RealtimeFailureInput> failure =
      from_text<RealtimeFailureInput>(R"({"mode":"dictate","code":"C","message":"M","retryable":false,"code":"D"})");
  ASSERT_TRUE(failure.has_value()) << failure.error().message;
  EXPECT_EQ(failure.value().code, "D");
  // A record inside keeps its own rule.
  EXPECT_EQ(error_of<RealtimeCompletionInput>(R"({"expectedLogin":{"loggedIn":true,"loggedIn":true}})"),
            "duplicate field `loggedIn` at line 1 column 44");

  // Positions 0 to 2 have defaults, so an empty array is refused at 3, the mode. In the next case
  // six elements fill 0 to 5, the defaults cover 6 and 7, and 8, the utterance id, is reported.
  EXPECT_EQ(error_of<RealtimeCompletionInput>("[]"),
            "invalid length 3, expected struct RealtimeCompletionInput with 16 elements at line 1 column 2");
  EXPECT_EQ(error_of<RealtimeCompletionInput>("[false,null,null,\"ask\",\"t\",\"r\"]"),
            "invalid length 8, expected struct RealtimeCompletionInput with 16 elements at line 1 column 31");
  EXPECT_EQ(error_of<RealtimeFailureInput>("[]"),
            "invalid length 1, expected struct RealtimeFailureInput with 15 elements at line 1 column 2");
}

TEST(PayloadForms, EnumerationNames) {
  // Variant names match by exact case. The same enumeration also reads from an object whose single
  // key is the name and whose value is null.
  EXPECT_EQ(error_of<AssistantMode>(R"("Dictate")"),
            "unknown variant `Dictate`, expected one of `dictate`, `translate`, `ask` at line 1 column 9");
  EXPECT_EQ(from_text<AssistantMode>(R"({"dictate":null})").value(), AssistantMode::dictate);
  EXPECT_EQ(error_of<PermissionKind>(R"("camera")"),
            "unknown variant `camera`, expected one of `microphone`, `accessibility` at line 1 column 8");
  EXPECT_EQ(to_text(PermissionStatus::not_determined), R"("not-determined")");
  EXPECT_EQ(to_text(PermissionIssue::no_input_device), R"("no-input-device")");
  EXPECT_EQ(recorder_status_to_value(RecorderStatus::processing).dump(), R"("processing")");
  EXPECT_EQ(to_text(AssistantMode::ask), R"("ask")");
  json object = json::object();
  nlohmann::ordered_json built = nlohmann::ordered_json::object();
  // Adds the mode to an object under construction, under the key it is given and with the name
  // that the enumeration's own text form uses.
  serialize_mode_field(built, "mode", AssistantMode::translate);
  EXPECT_EQ(built.dump(), R"({"mode":"translate"})");
}

TEST(PayloadForms, AssistantModeReadsOnlyItsNameOrTheSingleKeyMap) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // The column shows how far reading got. A sequence or a map of the wrong size is reported at its
  // opening character, column 1, whereas a map with one key is read on to its value, so
  // `{"ask":1}` fails at column 8.
  const Case cases[] = {
      {R"("ask")", ""},
      {R"({"translate":null})", ""},
      {"0", "invalid type: integer `0`, expected string or map at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected string or map at line 1 column 4"},
      {"null", "invalid type: null, expected string or map at line 1 column 4"},
      {R"(["ask"])", "invalid type: sequence, expected string or map at line 1 column 1"},
      {R"("ASK")", "unknown variant `ASK`, expected one of `dictate`, `translate`, `ask` at line 1 column 5"},
      {R"("ask ")", "unknown variant `ask `, expected one of `dictate`, `translate`, `ask` at line 1 column 6"},
      {R"("")", "unknown variant ``, expected one of `dictate`, `translate`, `ask` at line 1 column 2"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 1"},
      {R"({"ask":null,"dictate":null})", "invalid value: map, expected map with a single key at line 1 column 1"},
      {R"({"ask":1})", "invalid type: integer `1`, expected unit variant at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(from_text<AssistantMode>(c.text).has_value());
    } else {
      EXPECT_EQ(error_of<AssistantMode>(c.text), c.error);
    }
  }
  // The same rule inside the dictation inputs.
  EXPECT_EQ(error_of<RealtimeFailureInput>(R"({"mode":2,"code":"C","message":"M","retryable":false})"),
            "invalid type: integer `2`, expected string or map at line 1 column 9");
}

// The request is built from a failed item: mode "translate" becomes type TRANSLATE and "ask"
// becomes POLISH. The generation id is checked for being a UUID but passed on unchanged, so its
// upper case survives.
TEST(PayloadForms, GenerationRetryRequest_KeepsRetryOfOnlyForAUuidAsStored) {
  HistoryItem failed;
  failed.mode = "translate";
  failed.target_language = "en";
  failed.generation_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(to_text(generation_retry_request(failed)),
            R"({"type":"TRANSLATE","selectedText":null,"targetLanguage":"en",)"
            R"("retryOf":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  struct Case {
    const char* id;
    bool uuid;
  };
  // Accepted are 32 bare hex digits, the braced form and the urn form, besides the hyphenated one
  // above. Refused are a last group one digit short, a character that is not hex, and an unclosed
  // brace. The seventh id has the right length, 36, and four hyphens, but one is in the wrong
  // place, so counting alone would not do.
  const Case cases[] = {
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
      {"gen-1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    failed.mode = "ask";
    failed.generation_id = c.id;
    const auto request = generation_retry_request(failed);
    EXPECT_EQ(request.type, "POLISH");
    EXPECT_EQ(request.retry_of.has_value(), c.uuid);
    // Without a usable id the key is left out altogether, not written as null.
    if (!c.uuid) {
      EXPECT_EQ(to_text(request).find("retryOf"), std::string::npos);
    }
  }
}

TEST(PayloadForms, PermissionIssueNullReadsAsNone) {
  Result<AppPermission> permission =
      from_text<AppPermission>(R"({"kind":"microphone","status":"denied","required":true,"issue":null})");
  ASSERT_TRUE(permission.has_value()) << permission.error().message;
  EXPECT_FALSE(permission.value().issue.has_value());
  EXPECT_EQ(to_text(permission.value()), R"({"kind":"microphone","status":"denied","required":true})");
  // The issue may be absent, but the required flag at position 2 may not, so two elements are
  // refused there.
  EXPECT_EQ(error_of<AppPermission>(R"(["microphone","denied"])"),
            "invalid length 2, expected struct AppPermission with 4 elements at line 1 column 23");
}

TEST(PayloadForms, LoginEventKeepsAnyPayload) {
  Result<LoginEventPayload> event = from_text<LoginEventPayload>(R"({"key":"k","payload":{"b":[1,2.5,"x"],"a":null}})");
  ASSERT_TRUE(event.has_value()) << event.error().message;
  // The payload is held as JSON text, so its members keep the order they came in, "b" before "a",
  // and the null inside it survives. A payload that is itself null, checked last, reads as no
  // payload at all.
  EXPECT_EQ(event.value().payload->text, R"({"b":[1,2.5,"x"],"a":null})");
  EXPECT_EQ(to_text(event.value()), R"({"key":"k","payload":{"b":[1,2.5,"x"],"a":null}})");
  EXPECT_FALSE(from_text<LoginEventPayload>(R"({"key":"k","payload":null})").value().payload.has_value());
}

// The records of the command arguments, read as the command table reads them.
template <class T>
Result<T> argument(std::string_view arguments, std::string_view command, std::string_view key) {
  // The command and the key go into parse as well as the text, since error messages name both. A
  // failure to parse is passed on as it is; otherwise the one argument is read as T.
  auto object = velmora::json::ArgumentObject::parse(arguments, command, key);
  if (!object.has_value()) return object.error();
  return object.value().read<T>(key);
}

TEST(ArgumentReaders, RejectBeforeTheBodyRuns) {
  using velmora::records::LoginState;
  // A missing key and a null value give different messages. Unlike errors from reading whole
  // texts, these carry the command and argument names in front and no line or column.
  EXPECT_EQ(argument<LoginState>("{}", "list_history_page", "expectedLogin").error().message,
            "invalid args `expectedLogin` for command `list_history_page`: missing required key expectedLogin");
  EXPECT_EQ(argument<LoginState>(R"({"expectedLogin":null})", "list_history_page", "expectedLogin").error().message,
            "invalid args `expectedLogin` for command `list_history_page`: invalid type: null, expected struct "
            "LoginState");
  Result<LoginState> login =
      argument<LoginState>(R"({"expectedLogin":{"loggedIn":true,"userId":"u"}})", "get_history_item", "expectedLogin");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login.value().user_id, "u");
  EXPECT_EQ(argument<AssistantMode>(R"({"mode":{"ask":null}})", "set_active_mode", "mode").value(), AssistantMode::ask);
  EXPECT_EQ(argument<PermissionKind>(R"({"kind":"x"})", "request_permission", "kind").error().message,
            "invalid args `kind` for command `request_permission`: unknown variant `x`, expected one of "
            "`microphone`, `accessibility`");
  // The array form works for arguments too: the single element fills theme, the first position,
  // and the remaining settings take defaults.
  Result<velmora::records::DictationSettings> settings =
      argument<velmora::records::DictationSettings>(R"({"settings":["dark"]})", "set_settings", "settings");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings.value().theme, "dark");
  EXPECT_EQ(argument<velmora::records::DictationSettings>(R"({"settings":{"theme":5}})", "set_settings", "settings")
                .error()
                .message,
            "invalid args `settings` for command `set_settings`: invalid type: integer `5`, expected a string in "
            "field `theme` of struct DictationSettings");
  // Null does not stand for default settings, although an almost empty array was accepted above.
  EXPECT_FALSE(
      argument<velmora::records::DictationSettings>(R"({"settings":null})", "set_settings", "settings").has_value());
  EXPECT_FALSE(argument<RealtimeCompletionInput>(R"({"input":{"mode":"dictate"}})", "complete_realtime_dictation",
                                                 "input")
                   .has_value());
}

// Items from here differ in their id alone, so a comparison that fails must come from the id, the
// order or a field the test changed itself.
HistoryItem item(std::string id) {
  HistoryItem value;
  value.id = std::move(id);
  value.created_at = "2026-01-01T00:00:00+00:00";
  value.mode = "dictate";
  value.source = "hotkey";
  value.result = "text";
  return value;
}

TEST(HistoryItemsEq, FollowsListOrderAndEveryField) {
  const std::vector<HistoryItem> ab = {item("a"), item("b")};
  EXPECT_TRUE(history_items_eq(ab, {item("a"), item("b")}));
  // The same two items in reverse: the comparison goes position by position and does not treat the
  // lists as sets.
  EXPECT_FALSE(history_items_eq(ab, {item("b"), item("a")}));
  HistoryItem with_audio = item("a");
  with_audio.audio = velmora::records::HistoryAudio{"f.flac", "flac", 1, 2, 3, "00", "t", false};
  EXPECT_FALSE(history_items_eq({item("a")}, {with_audio}));
  // Differs from with_audio in one flag of the nested audio record, so comparing whether audio is
  // present would not be enough.
  HistoryItem cleaned = with_audio;
  cleaned.audio->cleaned = true;
  EXPECT_FALSE(history_items_eq({with_audio}, {cleaned}));
}

}  // namespace
