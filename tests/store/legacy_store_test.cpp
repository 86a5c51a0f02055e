// Streaming an older store file: what each pass files and keeps, and the
// two-pass migration around it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json/byte_source.h"
#include "store/legacy_store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::store;
using namespace velmora::records;
using nlohmann::json;
using velmora::records::HistoryItem;

// Streams older store files through read_legacy_store and migrate_store_history and records which
// history items reach the sink, under which key and in what order. Without a storage key, a pass
// files the histories inside account profiles and returns the rest of the document. With a key, it
// files only the top-level history and returns an empty object. Migration runs the first kind of
// pass and adds the second when the file has no profiles. The sink appends to a list shared by the
// whole fixture, so a test that reads twice clears it or counts on the sum.
struct Filed {
  std::string storage_key;
  std::string id;
  friend bool operator==(const Filed&, const Filed&) = default;
};

// GoogleTest builds a new fixture for every TEST_F, so the folder, the filed list and the refused
// id start afresh in each test.
class LegacyStore : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the content is in the file before
  // the path is returned. Each call overwrites the same file, and the returned reference is valid
  // only as long as the fixture.
  const fs::path& write(const std::string& content) {
    path_ = folder_ / "legacy-store.json";
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return path_;
  }

  // The refusal is tested before the item is recorded, so a refused id never shows up in the list.
  // The sink captures the fixture and must not outlive it.
  LegacyHistorySink recording_sink() {
    return [this](const std::string& key, HistoryItem&& item) -> Result<void> {
      if (item.id == refuse_id_) return make_error(ErrorCode::invalid_argument, "record differs");
      filed_.push_back({key, item.id});
      return {};
    };
  }

  // The optional key selects the pass: nullopt collects the document, and a key files the
  // top-level history under that key.
  Result<json> read(const std::string& content, std::optional<std::string> storage_key) {
    velmora::json::StringByteSource source(content);
    return read_legacy_store(source, recording_sink(), storage_key);
  }

  velmora::testing::TempDir folder_{"legacy"};
  fs::path path_;
  std::vector<Filed> filed_;
  // No record in these tests has this id, so the sink accepts everything until a test sets
  // another.
  std::string refuse_id_ = "(none)";
};

// The id is pasted in without escaping, so it must not need any. The fixed text around it also
// matters: a position expected in an error message below depends on its length.
std::string record(const std::string& id) {
  return R"({"id":")" + id + R"(","createdAt":"c","mode":"m","source":"s","result":"r"})";
}

TEST_F(LegacyStore, DocumentWithoutHistoryComesThroughUnchanged) {
  const std::string text = R"({"deviceId":"d","settings":{"theme":"dark"},"n":null,"x":[1,{"y":2.5}]})";
  Result<json> collected = read(text, std::nullopt);
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  EXPECT_EQ(collected.value(), json::parse(text));
  // The same text gives an empty object here because a pass with a key returns none of the other
  // members; those come from the collecting pass.
  EXPECT_EQ(read(text, "legacy:guest").value(), json::object());
  EXPECT_TRUE(filed_.empty());
}

TEST_F(LegacyStore, CollectModeFilesProfilesAndKeepsTheRest) {
  std::ifstream fixture(std::string(STORE_FIXTURE_DIR) + "/legacy_store.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  Result<json> collected = read(text, std::nullopt);
  ASSERT_TRUE(collected.has_value()) << collected.error().message;
  // The top-level record "top-1" is missing from this list: the collecting pass drops that history
  // without filing it.
  EXPECT_EQ(filed_, (std::vector<Filed>{{"legacy:guest", "g-1"}, {"legacy:guest", "g-2"}}));
  const json& document = collected.value();
  EXPECT_FALSE(document.contains("history"));
  EXPECT_FALSE(document.contains("historyStorageKey"));
  EXPECT_EQ(document.at("deviceId"), "legacy-device");
  const json& guest = document.at("accountProfiles").at("guest");
  EXPECT_FALSE(guest.contains("history"));
  // The key is "legacy:" followed by the profile's name, and it stands in the profile where the
  // records used to be.
  EXPECT_EQ(guest.at("historyStorageKey"), "legacy:guest");
  EXPECT_EQ(guest.at("bookedWords"), "guest words");
  EXPECT_EQ(guest.at("extra"), json::parse(R"({"kept":[1,2]})"));
  EXPECT_EQ(document.at("accountProfiles").at("account-u9"), json::parse(R"({"historyStorageKey":"legacy:account-u9"})"));

  filed_.clear();
  EXPECT_EQ(read(text, "legacy:account-x").value(), json::object());
  // The second kind of pass picks up exactly what the first one left, and leaves the profile
  // records alone.
  EXPECT_EQ(filed_, (std::vector<Filed>{{"legacy:account-x", "top-1"}}));
}

TEST_F(LegacyStore, WrongKindsFailTheirPass) {
  // The collecting pass skips the top-level history without checking its kind, so null passes here
  // and fails only in the pass that files it.
  EXPECT_TRUE(read(R"({"history":null})", std::nullopt).has_value());
  // A scalar is reported at its last character: null fills columns 12 to 15, giving 15. An array
  // or object is reported at its opening bracket, as in the profile case below, where "[" is
  // column 29.
  EXPECT_EQ(read(R"({"history":null})", "legacy:guest").error().message,
            "invalid type: null, expected a history records array at line 1 column 15");
  EXPECT_EQ(read(R"({"history":5})", "legacy:guest").error().message,
            "invalid type: integer `5`, expected a history records array at line 1 column 12");
  EXPECT_EQ(read(R"({"accountProfiles":null})", std::nullopt).error().message,
            "invalid type: null, expected an account profiles object at line 1 column 23");
  EXPECT_EQ(read(R"({"accountProfiles":{}})", std::nullopt).value().at("accountProfiles"), json::object());
  EXPECT_EQ(read(R"({"accountProfiles":{"guest":[]}})", std::nullopt).error().message,
            "invalid type: sequence, expected an account profile object at line 1 column 29");
  EXPECT_EQ(read(R"([])", std::nullopt).error().message,
            "invalid type: sequence, expected a local store object at line 1 column 1");
  EXPECT_EQ(read(R"({"deviceId":"d"} x)", std::nullopt).error().message, "trailing characters at line 1 column 18");
}

TEST_F(LegacyStore, FirstBadRecordOrRefusedInsertStopsThePass) {
  const std::string text = R"({"history":[)" + record("a") + R"(,{"id":"b"},)" + record("c") + "]}";
  Result<json> result = read(text, "legacy:guest");
  ASSERT_FALSE(result.has_value());
  // The opening text takes 12 characters, record "a" 63 and the comma one, so the second record
  // starts at column 77. Its closing brace, where the missing field is noticed, is column 86.
  EXPECT_EQ(result.error().message, "missing field `createdAt` at line 1 column 86");
  // Record "a" was filed before the error and stays filed. A failed pass undoes nothing, so a
  // caller must be ready for part of the history to be there already.
  EXPECT_EQ(filed_, (std::vector<Filed>{{"legacy:guest", "a"}}));

  filed_.clear();
  refuse_id_ = "b";
  const std::string refused = R"({"history":[)" + record("a") + "," + record("b") + "," + record("c") + "]}";
  // The sink's own message comes back word for word, with no line or column added.
  EXPECT_EQ(read(refused, "legacy:guest").error().message, "record differs");
  EXPECT_EQ(filed_.size(), 1u);
}

TEST_F(LegacyStore, MembersMetTwiceAreHandledTwice) {
  const std::string text = R"({"deviceId":"a","history":[)" + record("x") + R"(],"deviceId":"b","history":[)" +
                           record("x") + "]}";
  EXPECT_EQ(read(text, std::nullopt).value().at("deviceId"), "b");
  EXPECT_EQ(read(text, "legacy:guest").value(), json::object());
  // Both items come from the second read, one from each history array. A repeated member is not an
  // error here: the later deviceId wins, while repeated histories add up.
  EXPECT_EQ(filed_.size(), 2u);
}

// The user id is read without a check, so a signed-in login in these files must carry one. For
// user "u" the result is "account-u", which migration turns into the storage key
// "legacy:account-u".
std::string account_key(const LoginState& login) { return login.logged_in ? "account-" + *login.user_id : "guest"; }

TEST_F(LegacyStore, MigrationWithProfilesRunsOnePass) {
  const fs::path& path = write(R"({"settings":{"polishHotkey":"Alt","theme":"dark"},"history":[)" + record("top") +
                               R"(],"accountProfiles":{"guest":{"history":[)" + record("g") + "]}}}");
  Result<MigratedStore> migrated = migrate_store_history(path, recording_sink(), account_key, nullptr);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  EXPECT_EQ(filed_, (std::vector<Filed>{{"legacy:guest", "g"}}));  // the top-level history is not filed
  EXPECT_EQ(migrated.value().data.settings.theme, "dark");
  EXPECT_EQ(migrated.value().data.account_profiles.at("guest").history_storage_key, "legacy:guest");
  ASSERT_TRUE(migrated.value().probe.has_value());
  EXPECT_EQ(migrated.value().probe->settings->polish_hotkey, "Alt");
  // Migration only reads the old file; it is still in place afterwards.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(LegacyStore, MigrationWithoutProfilesFilesTheTopLevelHistory) {
  const fs::path& path = write(R"({"settings":{"bookedWords":"w"},"login":{"loggedIn":true,"userId":"u"},)"
                               R"("history":[)" + record("t1") + "," + record("t2") + "]}");
  Result<MigratedStore> migrated = migrate_store_history(path, recording_sink(), account_key, nullptr);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  EXPECT_EQ(filed_, (std::vector<Filed>{{"legacy:account-u", "t1"}, {"legacy:account-u", "t2"}}));
  // With no profiles in the file, migration makes one for the current login, taking the booked
  // words from the settings. Comparing the whole map also shows that no second profile appears.
  AccountLocalData expected;
  expected.booked_words = "w";
  expected.history_storage_key = "legacy:account-u";
  EXPECT_EQ(migrated.value().data.account_profiles, (AccountProfiles{{"account-u", expected}}));
  EXPECT_TRUE(migrated.value().data.history.empty());  // the records went to the sink
}

TEST_F(LegacyStore, MigrationErrorsSayWhichPassFailed) {
  const std::string prefix(legacy_migration_failed_prefix);
  // Only the collecting pass puts the prefix before its message.
  EXPECT_EQ(migrate_store_history(write(R"({"accountProfiles":5})"), recording_sink(), account_key, nullptr)
                .error()
                .message,
            prefix + "invalid type: integer `5`, expected an account profiles object at line 1 column 20");
  // The collecting pass keeps deviceId as plain JSON and accepts the number. The failure comes
  // later, when the document is turned into a StoreData, so the message has neither prefix nor
  // position.
  EXPECT_EQ(migrate_store_history(write(R"({"deviceId":1})"), recording_sink(), account_key, nullptr).error().message,
            "invalid type: integer `1`, expected a string");
  // The collecting pass skips this history, so the wrong kind is met only in the second pass,
  // whose message has a position but no prefix.
  EXPECT_EQ(migrate_store_history(write(R"({"history":{}})"), recording_sink(), account_key, nullptr).error().message,
            "invalid type: map, expected a history records array at line 1 column 12");
  Result<MigratedStore> missing =
      migrate_store_history("/nonexistent/velmora/old.json", recording_sink(), account_key, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

TEST_F(LegacyStore, LargeStoreReachesTheSinkRecordByRecord) {
  constexpr int records = 20000;
  std::string text = R"({"deviceId":"d","accountProfiles":{"guest":{"history":[)";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"r)" + std::to_string(i) + R"(","createdAt":"2025-01-01T00:00:00Z","mode":"dictate",)"
            R"("source":"hotkey","result":")" + std::string(200, 'x') + R"(","characterCount":200})";
  }
  text += "]}}}";
  const fs::path& path = write(text);
  Result<std::unique_ptr<velmora::json::FileByteSource>> source = velmora::json::FileByteSource::open(path);
  ASSERT_TRUE(source.has_value());
  // The sink below needs the source itself, to ask how far the file has been read at the moment a
  // record arrives.
  velmora::json::FileByteSource& file = *source.value();
  int count = 0;
  std::uint64_t consumed_at_first = 0;
  auto counting = [&](const std::string& key, HistoryItem&& item) -> Result<void> {
    EXPECT_EQ(key, "legacy:guest");
    // Ids were numbered in file order, so comparing with the running count catches a lost,
    // repeated or reordered record.
    EXPECT_EQ(item.id, "r" + std::to_string(count));
    if (count == 0) consumed_at_first = file.consumed();
    ++count;
    return {};
  };
  ASSERT_TRUE(read_legacy_store(file, counting, std::nullopt).has_value());
  EXPECT_EQ(count, records);
  // Each record is a little over 300 bytes, so 20000 of them come to more than 6,000,000. The
  // check keeps the test from shrinking to a size where streaming proves nothing.
  EXPECT_GT(text.size(), 5'000'000u);
  // The first record was handed over while only the first window had been read.
  EXPECT_LE(consumed_at_first, velmora::json::FileByteSource::buffer_bytes);
}

}  // namespace
