// The local recording commands as the page calls them: argument forms, the
// answers' JSON and the rejections, over a real store.

#include <gtest/gtest.h>

#include "common/base64.h"
#include "history_command_fixture.h"
#include "recording_files.h"
#include "recordings/recording_store.h"

namespace velmora::recordings {
namespace {

using history_commands_test::HistoryCommandApp;
using recordings_test::uuid;

// Each test gets its own app, but registrations are kept by free functions outside it, so the
// fixture removes what a test began. Ids must come from uuid(1) to uuid(9) for TearDown to reach
// them.
class RecordingCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int n = 1; n <= 9; ++n) forget_local_recording_registration(store_file(), uuid(n));
  }
  std::filesystem::path store_file() { return app.store_file(); }
  HistoryCommandApp app;
};

// The upper-case id equals uuid(1) apart from its case, so answers that show the lower-case form
// prove the id was normalised. The begin input leaves out the fourth array element, which is
// optional.
TEST_F(RecordingCommands, ARecordingGoesFromBeginToDiscardWithTheIdInAnyCase) {
  const std::string upper = "0000000A-0000-4000-8000-000000000001";
  auto begun = app.call("begin_local_recording", R"({"input":[")" + upper + R"(","trace","POLISH"]})");
  ASSERT_TRUE(begun->ok) << begun->json;
  EXPECT_EQ(begun->json, R"({"utteranceId":")" + uuid(1) + R"(","capturedPcmBytes":0,"durationMs":0,"state":"RECORDING"})");

  // A signed-in account later does not move the recording.
  app.sign_in("u1");
  // 64 bytes make 2 ms, since 32 bytes count as one millisecond. The recording began as guest, and
  // the append must still find it there after the sign-in.
  auto appended = app.call("append_local_recording",
                           R"({"utteranceId":")" + upper + R"(","pcmBase64":")" + base64::encode(std::string(64, 'a')) + "\"}");
  ASSERT_TRUE(appended->ok) << appended->json;
  EXPECT_EQ(appended->json, R"({"utteranceId":")" + uuid(1) + R"(","capturedPcmBytes":64,"durationMs":2,"state":"RECORDING"})");

  auto updated = app.call("update_local_recording",
                          R"({"input":{"utteranceId":")" + upper + R"(","sessionId":null,"endSent":true,"state":"WAITING_RESULT"}})");
  ASSERT_TRUE(updated->ok) << updated->json;
  EXPECT_EQ(updated->json, R"({"utteranceId":")" + uuid(1) + R"(","capturedPcmBytes":64,"durationMs":2,"state":"WAITING_RESULT"})");

  // The update moved the state out of RECORDING, so audio is refused even though AAA= is valid
  // base64 for two bytes. The rejection is itself a JSON string, hence the escaped quotes.
  auto refused = app.call("append_local_recording", R"({"utteranceId":")" + upper + R"(","pcmBase64":"AAA="})");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, "\"当前录音任务不接受新的音频\"");

  auto discarded = app.call("discard_local_recording", R"({"utteranceId":")" + upper + "\"}");
  ASSERT_TRUE(discarded->ok) << discarded->json;
  EXPECT_EQ(discarded->json, "null");
  // The recording began as guest, so its metadata is looked for there and not in a folder for u1.
  EXPECT_FALSE(std::filesystem::exists(store_file().parent_path() / "audio" / "recovery" / "guest" / (uuid(1) + ".json")));
}

// The rows cover a null where a boolean is needed, five or two array elements where three or four
// fit, a negative sequence, a repeated member, an overlong array and a missing member.
TEST_F(RecordingCommands, RefuseMalformedArgumentsBeforeAnyFileIsTouched) {
  struct Case {
    const char* command;
    std::string args;
    std::string reason;  // part of the rejection
  } cases[] = {
      {"begin_local_recording", R"({"input":{"utteranceId":")" + uuid(2) + R"(","traceId":"t","operation":"POLISH","skipHistory":null}})",
       "invalid args `input` for command `begin_local_recording`"},
      {"begin_local_recording", R"({"input":[")" + uuid(2) + R"(","t","POLISH",false,1]})", "expected fewer elements"},
      {"begin_local_recording", R"({"input":[")" + uuid(2) + R"(","t"]})", "struct BeginLocalRecordingInput"},
      {"update_local_recording", R"({"input":{"utteranceId":")" + uuid(2) + R"(","lastAcceptedAudioSequence":-1}})",
       "invalid args `input` for command `update_local_recording`"},
      {"update_local_recording", R"({"input":{"utteranceId":")" + uuid(2) + R"(","state":"A","state":"B"}})", "duplicate field `state`"},
      {"update_local_recording", R"({"input":[")" + uuid(2) + R"(",null,null,null,null,null,null,null]})", "expected fewer elements"},
      {"append_local_recording", R"({"utteranceId":")" + uuid(2) + R"("})", "pcmBase64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto refused = app.call(c.command, c.args);
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->json.find(c.reason), std::string::npos) << refused->json;
  }
  // Working out a recording's paths creates its account folder, so a missing audio folder shows
  // that the refusal came before that step. One check covers all rows because they share the
  // store.
  EXPECT_FALSE(std::filesystem::exists(store_file().parent_path() / "audio"));
}

TEST_F(RecordingCommands, ASkippedHistoryInTheArrayFormIsRemembered) {
  auto begun = app.call("begin_local_recording", R"({"input":[")" + uuid(3) + R"(","t","TRANSLATE",true]})");
  ASSERT_TRUE(begun->ok) << begun->json;
  // Without an entry the lookup would answer {x, true, false}, so guest with the last flag set can
  // only come from what begin stored.
  EXPECT_EQ(lookup_local_recording_registration(store_file(), uuid(3), "x"), (LocalRecordingRegistration{"guest", false, true}));
}

}  // namespace
}  // namespace velmora::recordings
