// The stored login state and the history audio record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/history_audio.h"
#include "records/login_state.h"

namespace {

using namespace velmora::records;

// Reads LoginState and HistoryAudio from JSON text and pins the exact error message, the column
// and the text written back. Both records can also be read from an array, where position replaces
// the member name, so the order of their members is part of the format. The error tables compare
// full messages, which makes any change of wording or position show up here.
TEST(LoginState, SignedOutReadsAndWritesBackTheSameText) {
  Result<LoginState> read = deserialize_login_state(R"({"loggedIn":false})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read.value(), LoginState{});
  EXPECT_EQ(write_login_state_json(read.value()), R"({"loggedIn":false})");
}

TEST(LoginState, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  for (const Case& c : {
           // Columns count from 1 and point to where the reader noticed the problem. A missing
           // member is known only at the closing brace, while a duplicate is reported at the end
           // of the repeated name, before its value is read. The array form of this record needs
           // all ten places, with null for an absent value.
           Case{"{}", "missing field `loggedIn` at line 1 column 2"},
           Case{R"({"loggedIn":null})", "invalid type: null, expected a boolean at line 1 column 16"},
           Case{R"({"loggedIn":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
           Case{R"({"loggedIn":true,"loggedInAt":1700000000})",
                "invalid type: integer `1700000000`, expected a string at line 1 column 40"},
           Case{R"({"loggedIn":true,"account":"a","account":"a"})", "duplicate field `account` at line 1 column 40"},
           Case{R"({"loggedIn":true,"extra":{"a":[1]}})", nullptr},
           Case{"[true,null,null,null,null,null,null,null,null]",
                "invalid length 9, expected struct LoginState with 10 elements at line 1 column 46"},
           Case{"[true,null,null,null,null,null,null,null,null,null]", nullptr},
       }) {
    SCOPED_TRACE(c.text);
    Result<LoginState> read = deserialize_login_state(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  const LoginState with_null = deserialize_login_state(R"({"loggedIn":true,"method":null,"loggedInAt":"x"})").value();
  EXPECT_FALSE(with_null.method.has_value());
  // An explicit null reads as absent and absent members are not written, so the null for method
  // does not come back.
  EXPECT_EQ(write_login_state_json(with_null), R"({"loggedIn":true,"loggedInAt":"x"})");
  // Members are numbered from 1, which leaves 0 to mean an unknown name. Case matters, so "TP" is
  // unknown.
  EXPECT_EQ(login_state_field("tp"), 9u);
  EXPECT_EQ(login_state_field("TP"), 0u);
}

TEST(HistoryAudio, ReadingRules) {
  // The head has no closing brace and lacks durationMs, so each case can append its own ending.
  const std::string head =
      R"({"fileName":"a.flac","format":"flac","byteLength":1,"pcmByteLength":2,"pcmSha256":"","createdAt":"c")";
  Result<HistoryAudio> read = deserialize_history_audio(head + R"(,"durationMs":18446744073709551615})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read.value().cleaned);
  // This is the largest unsigned 64-bit value. Passing through a double would round it up and the
  // comparison would fail.
  EXPECT_EQ(read.value().duration_ms, 18446744073709551615ull);
  // The writer uses its own member order, so durationMs moves up from the end, and cleaned is
  // written although the input had none.
  EXPECT_EQ(write_history_audio_json(read.value()),
            R"({"fileName":"a.flac","format":"flac","durationMs":18446744073709551615,"byteLength":1,)"
            R"("pcmByteLength":2,"pcmSha256":"","createdAt":"c","cleaned":false})");
  // The spelling counts, not only the value: 1e3 is a whole number and is still refused. The last
  // entry is one more than the largest value that fits.
  for (const char* bad : {"-1", "1.5", "1e3", "\"12\"", "null", "18446744073709551616"}) {
    EXPECT_FALSE(deserialize_history_audio(head + ",\"durationMs\":" + bad + "}").has_value()) << bad;
  }
  EXPECT_EQ(deserialize_history_audio(
                R"({"fileName":"a","format":"f","durationMs":0,"byteLength":1,"pcmByteLength":2,"pcmSha256":null,"createdAt":"c"})")
                .error()
                .message,
            "invalid type: null, expected a string at line 1 column 93");
  // Only the last element, cleaned, may be left out of the array form: seven elements read, six
  // are too few and nine too many.
  EXPECT_FALSE(deserialize_history_audio(R"(["a","f",0,1,2,"s","c"])").value().cleaned);
  EXPECT_EQ(deserialize_history_audio(R"(["a","f",0,1,2,"s"])").error().message,
            "invalid length 6, expected struct HistoryAudio with 8 elements at line 1 column 19");
  EXPECT_EQ(deserialize_history_audio(R"(["a","f",0,1,2,"s","c",true,1])").error().message,
            "invalid length 9, expected fewer elements in array at line 1 column 30");
  EXPECT_EQ(history_audio_to_value(read.value()).at("durationMs").get<std::uint64_t>(), 18446744073709551615ull);
}

}  // namespace
