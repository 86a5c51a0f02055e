/*
 * Checks how history rows are written, deleted and migrated from an older store, mostly by
 * counting rows with SQL conditions after the call. Saving is keyed by account and id, deletion
 * reports the audio files that no remaining row names, and migration replaces the whole table or
 * leaves it as it was. The migration tests pass in a reader function that files records through a
 * sink; the last one uses the store's real reader on a JSON file. Deletion and migration are
 * expected to be all or nothing, so the failure tests count the rows that were there before.
 */
#include <gtest/gtest.h>

#include "history_fixture.h"
#include "history_store/history_queries.h"

#include <fstream>

namespace velmora::history_store::testing {
namespace {

// Only the file name and the cleaned flag matter to these tests; the other fields are fixed
// filler.
records::HistoryAudio audio(std::string file_name, bool cleaned = false) {
  records::HistoryAudio value;
  value.file_name = std::move(file_name);
  value.format = "flac";
  value.duration_ms = 1000;
  value.byte_length = 10;
  value.pcm_byte_length = 20;
  value.pcm_sha256 = "00";
  value.created_at = "2024-01-01T00:00:00Z";
  value.cleaned = cleaned;
  return value;
}

using HistoryWrites = HistoryFixture;

TEST_F(HistoryWrites, SaveTwice_KeepsOneRowWithTheSecondValues_PerAccount) {
  auto first = make_item("r1", "2024-01-01T00:00:00Z", "first");
  auto second = make_item("r1", "2024-01-02T00:00:00Z", "second one", "x", "translate");
  // Zero must be stored as 0 on a normal save, not as NULL; migration treats it differently.
  second.duration_ms = 0;
  save("acc-a", first);
  save("acc-a", second);
  save("acc-b", first);
  EXPECT_EQ(count_rows(), 2);
  // sort_time is in microseconds since 1970: 2024-01-02 is 1704153600 s. The 9 characters are
  // "second one" without its space; the result text "x" is not counted.
  EXPECT_EQ(count_rows("account='acc-a' AND mode='translate' AND sort_time=1704153600000000 AND characters=9 AND "
                       "duration_ms=0"),
            1);
  auto read = read_history_item_json(database(), "acc-a", "r1");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read.value().has_value());
  EXPECT_EQ(*read.value(), second);
  // An unknown id is a successful read with an empty optional, not an error.
  EXPECT_FALSE(read_history_item_json(database(), "acc-a", "missing").value().has_value());
}

TEST_F(HistoryWrites, ColumnsFollowTheRecord) {
  auto unparsed = make_item("u", "not a time");
  auto cleaned = make_item("c", "2024-01-01T00:00:00Z");
  cleaned.audio = audio("c.flac", true);
  auto kept = make_item("k", "2024-01-01T00:00:00Z");
  kept.audio = audio("k.flac");
  kept.utterance_id = "utt";
  save("a", unparsed);
  save("a", cleaned);
  save("a", kept);
  // A time that cannot be parsed is stored as the smallest 64-bit integer, which the retention
  // test below relies on.
  EXPECT_EQ(count_rows("id='u' AND sort_time=-9223372036854775808 AND duration_ms IS NULL"), 1);
  // For cleaned audio the column is NULL while the item JSON still has the name. The reference
  // check therefore says no for c.flac, although the record mentions it.
  EXPECT_EQ(count_rows("id='c' AND audio_file IS NULL AND item LIKE '%c.flac%'"), 1);
  EXPECT_EQ(count_rows("id='k' AND audio_file='k.flac' AND utterance_id='utt'"), 1);
  EXPECT_TRUE(is_audio_file_referenced(database(), "k.flac").value());
  EXPECT_FALSE(is_audio_file_referenced(database(), "c.flac").value());
  EXPECT_TRUE(has_account_history(database(), "a").value());
  EXPECT_FALSE(has_account_history(database(), "b").value());
}

// Account a starts with four rows: 1 and 2 share one audio file, 3 names a file that account b's
// row also names, and old has a time that cannot be parsed. The expected counts below start from
// these four rows and b's single one.
class HistoryDeletion : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    auto one = make_item("1", "2024-01-01T00:00:00Z");
    one.audio = audio("shared.flac");
    one.utterance_id = "u1";
    auto two = make_item("2", "2024-01-02T00:00:00Z");
    two.audio = audio("shared.flac");
    two.utterance_id = "u2";
    auto three = make_item("3", "2024-01-03T00:00:00Z");
    three.audio = audio("other-account.flac");
    auto ancient = make_item("old", "unparsable");
    save("a", one);
    save("a", two);
    save("a", three);
    save("a", ancient);
    auto foreign = make_item("x", "2024-01-01T00:00:00Z");
    foreign.audio = audio("other-account.flac");
    save("b", foreign);
  }
};

TEST_F(HistoryDeletion, ListedIds_DeleteEachOnce_AndReportFilesNoRowNames) {
  // The repeated "1" must not be deleted or reported twice, and "none" matches no row and is
  // skipped. The empty last argument means no time bound.
  auto deleted = delete_history_rows(database(), "a", std::vector<std::string>{"1", "1", "2", "3", "none"}, {});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  ASSERT_TRUE(deleted.value().has_value());
  // Two deleted rows named shared.flac: reported twice; the other file is
  // still named by account b's row.
  EXPECT_EQ(deleted.value()->audio_files, (std::vector<std::string>{"shared.flac", "shared.flac"}));
  // Record 3 is deleted too but has no utterance id, so it adds nothing here. Only old is left in
  // account a.
  EXPECT_EQ(deleted.value()->utterance_ids, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(count_rows("account='a'"), 1);
  EXPECT_EQ(count_rows("account='b'"), 1);
}

TEST_F(HistoryDeletion, NothingDeleted_ReturnsNone) {
  // An empty list means no ids and deletes nothing, whereas nullopt means no id filter and clears
  // the account. Mixing up the two would wipe an account when nothing is selected.
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"none"}}) {
    auto deleted = delete_history_rows(database(), "a", ids, {});
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(deleted.value().has_value());
  }
  auto other = delete_history_rows(database(), "nobody", std::nullopt, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other.value().has_value());
}

TEST_F(HistoryDeletion, ClearAccount_LeavesOtherAccountsAlone) {
  // With neither ids nor a bound, old goes too, despite its unparsed time. other-account.flac is
  // not reported because account b still uses it.
  auto deleted = delete_history_rows(database(), "a", std::nullopt, {});
  ASSERT_TRUE(deleted.has_value() && deleted.value().has_value());
  EXPECT_EQ(deleted.value()->audio_files, (std::vector<std::string>{"shared.flac", "shared.flac"}));
  EXPECT_EQ(count_rows("account='a'"), 0);
  EXPECT_EQ(count_rows("account='b'"), 1);
}

TEST_F(HistoryDeletion, Retention_BoundIsExclusive_AndUnparsedTimesSurvive) {
  // The bound equals the time of record 2 exactly, so only record 1 is older; 2, 3 and old remain.
  const std::int64_t second_time = history_sort_time_us("2024-01-02T00:00:00Z");
  auto deleted = delete_history_rows(database(), "a", std::nullopt, second_time);
  ASSERT_TRUE(deleted.has_value() && deleted.value().has_value());
  EXPECT_EQ(deleted.value()->utterance_ids, (std::vector<std::string>{"u1"}));
  // shared.flac is still named by record 2.
  EXPECT_TRUE(deleted.value()->audio_files.empty());
  EXPECT_EQ(count_rows("account='a'"), 3);
  // The smallest integer is below this bound as well, so old survives only because unparsed times
  // are left out of retention. Records 2 and 3 go.
  auto all_old = delete_history_rows(database(), "a", std::nullopt, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(all_old.has_value());
  EXPECT_EQ(count_rows("account='a'"), 1);
  EXPECT_EQ(count_rows("id='old'"), 1);
}

TEST_F(HistoryDeletion, FailureMidway_DeletesNothing) {
  // A row whose audio_file is not text makes collecting the refs fail after
  // earlier ids were already deleted inside the transaction.
  database();
  raw_sql("INSERT INTO history VALUES ('a','bad',5,'dictate',0,NULL,NULL,x'00','{}')");
  auto deleted = delete_history_rows(database(), "a", std::vector<std::string>{"1", "bad"}, {});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().message.starts_with(history_error_prefix)) << deleted.error().message;
  // The four fixture rows plus bad: record 1 is back after the rollback.
  EXPECT_EQ(count_rows("account='a'"), 5);
}

class LegacyMigration : public HistoryFixture {};

TEST_F(LegacyMigration, NoOlderFile_EmptiesTable_AndReturnsFreshStore) {
  save("a", make_item("1", "2024-01-01T00:00:00Z"));
  // An empty reader stands for having no older file. The table is still emptied, and the returned
  // store has default settings and no login.
  auto migrated = migrate_legacy_history(database(), {});
  ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  EXPECT_EQ(count_rows(), 0);
  EXPECT_EQ(migrated.value().data.settings, records::default_settings());
  EXPECT_FALSE(migrated.value().data.login.logged_in);
}

TEST_F(LegacyMigration, Records_AreRecounted_DuplicatesChecked_AndRunTwiceGivesTheSameTable) {
  auto reader = [](const store::LegacyHistorySink& sink) -> Result<store::MigratedStore> {
    auto item = make_item("1", "2024-01-01T00:00:00Z", "ten chars!!!!!!");
    // The wrong count of 3 must not survive: "ten chars!!!!!!" has 14 characters without its
    // space. The zero duration has to end up as NULL.
    item.character_count = 3;
    item.duration_ms = 0;
    // Filing the same record twice is accepted and gives one row, as long as the two copies are
    // equal. The item is copied for each call because the next round needs it again.
    for (int copy = 0; copy < 2; ++copy) {
      if (auto filed = sink("legacy:a", records::HistoryItem(item)); !filed.has_value()) return filed.error();
    }
    if (auto filed = sink("legacy:a", make_item("2", "2024-01-02T00:00:00Z")); !filed.has_value()) {
      return filed.error();
    }
    return store::MigratedStore{};
  };
  // The second run starts from a table that already has both rows; it replaces them, so the count
  // stays at 2.
  for (int run = 0; run < 2; ++run) {
    auto migrated = migrate_legacy_history(database(), reader);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
    EXPECT_EQ(count_rows(), 2);
    EXPECT_EQ(count_rows("id='1' AND characters=14 AND duration_ms IS NULL"), 1);
  }
}

TEST_F(LegacyMigration, DifferingDuplicateOrReaderError_RollsBackToThePreviousTable) {
  save("keep", make_item("k", "2024-01-01T00:00:00Z"));
  auto differing = [](const store::LegacyHistorySink& sink) -> Result<store::MigratedStore> {
    auto item = make_item("1", "2024-01-01T00:00:00Z");
    if (auto filed = sink("legacy:a", records::HistoryItem(item)); !filed.has_value()) return filed.error();
    // One differing flag under the same account and id is enough to make the migration fail, since
    // neither copy can be preferred.
    item.audio_save_failed = true;
    if (auto filed = sink("legacy:a", std::move(item)); !filed.has_value()) return filed.error();
    return store::MigratedStore{};
  };
  auto migrated = migrate_legacy_history(database(), differing);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().message, legacy_duplicate_text);
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(count_rows("account='keep'"), 1);

  // This reader fails after one record has already been filed, so the rollback has real work to
  // undo.
  auto broken = [](const store::LegacyHistorySink& sink) -> Result<store::MigratedStore> {
    if (auto filed = sink("legacy:a", make_item("1", "2024-01-01T00:00:00Z")); !filed.has_value()) {
      return filed.error();
    }
    return make_error(ErrorCode::invalid_argument, "旧数据迁移失败，原文件已保留：missing field `id`");
  };
  migrated = migrate_legacy_history(database(), broken);
  ASSERT_FALSE(migrated.has_value());
  // The reader's own message must come through unchanged, with no prefix added.
  EXPECT_EQ(migrated.error().message, "旧数据迁移失败，原文件已保留：missing field `id`");
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(count_rows("account='keep'"), 1);
}

}  // namespace
}  // namespace velmora::history_store::testing

namespace velmora::history_store::testing {
namespace {

// The older store file read by the store's own streaming reader, filed
// through this module's sink, end to end.
TEST_F(LegacyMigration, OlderStoreFile_BadRecordRollsBack_GoodFileMovesEveryRecord) {
  save("keep", make_item("k", "2024-01-01T00:00:00Z"));
  const auto older = folder_ / "velmora-settings-v2.json";
  auto run = [&](const std::string& history) {
    // The temporary stream truncates the file and is closed at the end of this statement, so the
    // reader below sees the complete text on each run.
    std::ofstream(older) << R"({"accountProfiles":{"acc":{"history":)" << history << "}}}";
    return migrate_legacy_history(database(), [&](const store::LegacyHistorySink& sink) {
      return store::migrate_store_history(
          older, sink, [](const records::LoginState&) { return std::string("guest"); }, nullptr);
    });
  };
  // There is no character count here, so the 2 expected at the end has to come from counting "ab".
  const std::string good = R"({"id":"1","createdAt":"2024-01-01T00:00:00Z","mode":"dictate","source":"ab","result":"x"})";
  // The second record has no createdAt. The valid one before it must not stay in the table, and
  // the error has to name the missing field.
  auto failed = run("[" + good + R"(,{"id":"2","mode":"dictate","source":"","result":""}])");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("createdAt"), std::string::npos) << failed.error().message;
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(count_rows("account='keep'"), 1);
  // The older file is kept after a failure, so the migration can be tried again.
  EXPECT_TRUE(std::filesystem::exists(older));

  auto moved = run("[" + good + "," + good + "]");
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(count_rows(), 1);
  // The profile key acc becomes the account legacy:acc, and the two equal copies give one row. The
  // earlier keep row is gone because a successful run replaces the table.
  EXPECT_EQ(count_rows("account='legacy:acc' AND id='1' AND characters=2"), 1);
}

}  // namespace
}  // namespace velmora::history_store::testing
