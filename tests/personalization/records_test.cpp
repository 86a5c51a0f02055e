/*
 * Checks how the outbox document, its jobs and their payloads are read from JSON, written back and
 * validated, and how account keys are made from a login. Small helpers build valid JSON text,
 * which the refusal cases then break in one place. The reader tests cover strictness and
 * tolerance, the writer test compares exact bytes and then reads them back, and the payload checks
 * run the outbox and sender rules side by side on the same values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hot_words/account_keys.h"
#include "hot_words/hot_word_error.h"
#include "personalization/correction_records.h"

namespace velmora::personalization {
namespace {

std::string payload_text(const std::string& id = "gen-1") {
  return R"({"generationId":")" + id + R"(","operationType":"POLISH","originalText":"a","editedText":"b","editFinishedAt":5})";
}

// The extra text goes right before the closing brace, so it must start with a comma. The outer
// generation id matches the one payload_text uses by default.
std::string job_text(const std::string& extra = "") {
  return R"({"id":"j1","accountKey":"account-k","generationId":"gen-1","payload":)" + payload_text() +
         R"(,"revision":1,"state":"PENDING","createdAtMs":10,"attemptCount":0,"nextAttemptAtMs":10,"updatedAtMs":10)" +
         extra + "}";
}

// The jobs come as text already joined by commas; an empty string gives a valid document with no
// jobs.
std::string file_text(const std::string& jobs) { return R"({"version":1,"jobs":[)" + jobs + "]}"; }

TEST(CorrectionOutboxFileReader, RefusesWhatIsNotExactlyTheDocument) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Numbers must be plain integers that fit their field: 1.0, 5e0 and -1 are refused, as are a
  // version of 256 and a status of 65536. The search for ":5}" finds only editFinishedAt, since
  // that is the last key of the payload. One bad job is enough to refuse the whole file.
  const std::vector<Case> refused = {
      {"no version", R"({"jobs":[]})"},
      {"no jobs", R"({"version":1})"},
      {"version twice", R"({"version":1,"version":1,"jobs":[]})"},
      {"byte-order mark", "\xEF\xBB\xBF" + file_text("")},
      {"trailing text", file_text("") + " x"},
      {"version 1.0", R"({"version":1.0,"jobs":[]})"},
      {"version as text", R"({"version":"1","jobs":[]})"},
      {"version 256", R"({"version":256,"jobs":[]})"},
      {"job without attemptCount", file_text(R"({"id":"j1","accountKey":"k","generationId":"g","payload":)" +
                                             payload_text("g") +
                                             R"(,"revision":1,"state":"PENDING","nextAttemptAtMs":1,"updatedAtMs":1})")},
      {"lower-case state", file_text(job_text().replace(job_text().find("PENDING"), 7, "pending"))},
      {"unknown state", file_text(job_text().replace(job_text().find("PENDING"), 7, "DONE"))},
      {"status 65536", file_text(job_text(R"(,"lastErrorStatus":65536)"))},
      {"attemptCount -1", file_text(job_text().replace(job_text().find(R"("attemptCount":0)"), 16, R"("attemptCount":-1)"))},
      {"editFinishedAt exponent", file_text(job_text().replace(job_text().find(":5}"), 3, ":5e0}"))},
      {"editFinishedAt as text", file_text(job_text().replace(job_text().find(":5}"), 3, ":\"5\"}"))},
      {"one good one bad job", file_text(job_text() + "," + R"({"id":"j2"})")},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_correction_outbox_file(c.text).has_value()) << c.name;
  }
}

TEST(CorrectionOutboxFileReader, ReadsDefaultsNullsUnknownKeysAndTheObjectFormOfTheState) {
  // Unknown keys are skipped in the document, the job and the payload, even with nested values.
  // The missing createdAtMs reads as 0, and null stands for an absent error field.
  const std::string job = R"({"id":"j1","accountKey":"account-k","generationId":"gen-1","x":{"deep":[1,null]},"payload":{"generationId":"gen-1","operationType":"POLISH","originalText":"a","editedText":"b","editFinishedAt":5,"extra":true},"revision":1,"state":{"TERMINAL":null},"attemptCount":0,"nextAttemptAtMs":0,"updatedAtMs":10,"lastErrorCode":null,"lastErrorStatus":null,"lastTraceId":null})";
  // Spaces and a line break after the document are accepted, unlike the trailing "x" in the
  // refused cases.
  auto read = parse_correction_outbox_file(R"({"version":2,"other":1,"jobs":[)" + job + "]}  \n");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The reader hands over version 2 as it is; refusing it is left to the loading of the outbox.
  EXPECT_EQ(read.value().version, 2);
  ASSERT_EQ(read.value().jobs.size(), 1u);
  const auto& j = read.value().jobs[0];
  EXPECT_EQ(j.created_at_ms, 0u);
  EXPECT_EQ(j.state, CorrectionJobState::terminal);
  EXPECT_FALSE(j.last_error_code.has_value());
  EXPECT_FALSE(j.last_error_status.has_value());
  EXPECT_FALSE(j.last_trace_id.has_value());
}

TEST(CorrectionOutboxFileWriter, WritesTheCompactFormWithOptionalKeysOnlyWhenHeld) {
  EXPECT_EQ(serialize_correction_outbox(CorrectionOutboxFile{}), R"({"version":1,"jobs":[]})");

  CorrectionJob job;
  job.id = "j1";
  job.account_key = "account-k";
  job.generation_id = "g";
  job.payload = {"g", "TRANSLATE", "引号\"\\\b\t\n\f\r\x01\x1f", "", 18446744073709551615u};
  job.revision = 2;
  job.state = CorrectionJobState::terminal;
  job.created_at_ms = 1;
  job.attempt_count = 4294967295u;
  job.next_attempt_at_ms = 0;
  job.updated_at_ms = 3;
  job.last_error_code = "E";
  // The status and trace id are not set yet, so their keys are left out instead of being written
  // as null.
  EXPECT_EQ(serialize_correction_job(job),
            R"({"id":"j1","accountKey":"account-k","generationId":"g","payload":{"generationId":"g","operationType":"TRANSLATE","originalText":"引号\"\\\b\t\n\f\r\u0001\u001f","editedText":"","editFinishedAt":18446744073709551615},"revision":2,"state":"TERMINAL","createdAtMs":1,"attemptCount":4294967295,"nextAttemptAtMs":0,"updatedAtMs":3,"lastErrorCode":"E"})");

  job.last_error_status = 503;
  job.last_trace_id = "t";
  CorrectionOutboxFile document{1, {job}};
  // With all three optional fields set, reading the written text must give back an equal document.
  auto again = parse_correction_outbox_file(serialize_correction_outbox(document));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), document);
}

TEST(GenerationCorrectionPayloadReader, ReadsTheArrayFormOfExactlyFiveValues) {
  // The array holds the same five values by position, in the order in which the object form lists
  // its keys.
  auto from_array = parse_correction_payload(R"(["g","POLISH","a","b",5])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array.value(), parse_correction_payload(payload_text("g")).value());
  EXPECT_FALSE(parse_correction_payload(R"(["g","POLISH","a","b"])").has_value());
  EXPECT_FALSE(parse_correction_payload(R"(["g","POLISH","a","b",5,6])").has_value());
  // A repeated key is refused even when all needed keys are there, so neither "g" nor "h" is
  // silently chosen.
  EXPECT_FALSE(parse_correction_payload(R"({"generationId":"g","generationId":"h","operationType":"POLISH","originalText":"a","editedText":"b","editFinishedAt":5})").has_value());
}

// Counts units, not bytes: a Chinese character takes three bytes in UTF-8, so 20000 of them make
// 60000 bytes.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CorrectionPayloadChecks, TheOutboxAndTheSenderDifferOnlyInTheIdRule) {
  struct Case {
    const char* name;
    GenerationCorrectionPayload payload;
    std::string outbox;  // empty: passes
    std::string sender;  // empty: passes
  };
  const std::string id_message = "纠错 generationId 无效。";
  const std::string sender_id = "词条标识无效，请刷新词典后重试。";
  const std::string op = "纠错操作类型无效。";
  const std::string limit = "纠错文本不能超过 20000 个字符。";
  // The outbox trims the id and allows 1 to 128 bytes, so " g " and "g.1" pass. The sender takes
  // the id untrimmed and refuses spaces and dots, yet accepts 129 letters, so neither rule
  // includes the other. The text limit counts characters and holds for each text alone: two texts
  // of 20000 characters pass together.
  const std::vector<Case> cases = {
      {"plain", {"gen_1-A", "POLISH", "", "", 0}, "", ""},
      {"20000 CJK characters", {"g", "TRANSLATE", repeat("字", 20000), repeat("字", 20000), 0}, "", ""},
      {"20001 in edited", {"g", "POLISH", "", repeat("a", 20001), 0}, limit, limit},
      {"20001 in original", {"g", "POLISH", repeat("字", 20001), "", 0}, limit, limit},
      {"spaces around the id", {" g ", "POLISH", "", "", 0}, "", sender_id},
      {"a dot in the id", {"g.1", "POLISH", "", "", 0}, "", sender_id},
      {"empty id", {"", "POLISH", "", "", 0}, id_message, sender_id},
      {"id of spaces", {"   ", "POLISH", "", "", 0}, id_message, sender_id},
      {"128 bytes after trimming", {" " + repeat("a", 128) + " ", "POLISH", "", "", 0}, "", sender_id},
      {"129 ASCII letters", {repeat("a", 129), "POLISH", "", "", 0}, id_message, ""},
      {"lower-case operation", {"g", "polish", "", "", 0}, op, op},
      {"leading space operation", {"g", " POLISH", "", "", 0}, op, op},
  };
  for (const auto& c : cases) {
    auto outbox = validate_correction_payload(c.payload);
    EXPECT_EQ(outbox.has_value() ? std::string() : outbox.error().message, c.outbox) << c.name;
    auto sender = validate_generation_correction(c.payload);
    // A null pointer means that the sender's check passed, which the table writes as an empty
    // message.
    const auto* error = hot_words::error_of(sender);
    EXPECT_EQ(error == nullptr ? std::string() : error->message, c.sender) << c.name;
    if (error != nullptr) {
      // Every refusal by the sender has this code, status 0 and no retry, because sending the same
      // payload again cannot help.
      EXPECT_EQ(error->code, "HOT_WORD_CONFIG_INVALID") << c.name;
      EXPECT_EQ(error->status, 0) << c.name;
      EXPECT_FALSE(error->retryable) << c.name;
    }
  }
}

TEST(CorrectionAccountKeys, HashTheKindAndTheTrimmedIdentity) {
  records::LoginState login;
  login.logged_in = true;
  // A blank user id counts as missing, so the key is made from the account, trimmed to "alice".
  login.user_id = "  ";
  login.account = " alice ";
  login.pc = "pc-1";
  auto key = hot_words::correction_account_key(login);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "account-f40bdb63735270a2026461a79d3dce62");  // MD5 of "principal:alice"
  auto keys = hot_words::login_account_keys(login);
  // The account and the pc value give one key each; the blank user id adds none.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains(*key));
  records::LoginState same_name_other_kind = login;
  same_name_other_kind.account.reset();
  same_name_other_kind.pc.reset();
  // The same text under another kind must give another key, because the kind is hashed together
  // with the value.
  same_name_other_kind.pci = "alice";
  EXPECT_NE(hot_words::correction_account_key(same_name_other_kind), key);

  // The identities are still filled in, but a login that is not active gives no key at all.
  login.logged_in = false;
  EXPECT_FALSE(hot_words::correction_account_key(login).has_value());
  EXPECT_TRUE(hot_words::login_account_keys(login).empty());
}

}  // namespace
}  // namespace velmora::personalization
