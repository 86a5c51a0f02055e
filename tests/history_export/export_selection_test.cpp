// The export's selection: the same checks, limits and order whether the
// records come from the history database (a real SQLite file, through the
// store) or from the store's in-file list; the snapshot's login counter and
// the session check; the one-export slot.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <tuple>
#include <vector>

#include "history_command_fixture.h"
#include "history_export/export_selection.h"
#include "state/app_state.h"
#include "store/store_history.h"

namespace velmora::history_export {
namespace {

using history_commands_test::HistoryCommandApp;
using history_commands_test::HistoryStorage;

// Folds success and failure into one string, so a table can hold either outcome and one comparison
// checks the exact message.
std::string error_of(const Result<std::vector<HistoryExportEntry>>& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message;
}

std::vector<std::string> ids_of(const std::vector<HistoryExportEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

// The text is built from the ID, so a test can tell whose text came back. The date is passed on as
// given and need not be a valid one.
records::HistoryItem record(const std::string& id, const std::string& created_at, const std::string& mode = "dictate") {
  auto item = HistoryCommandApp::item(id, created_at, "text of " + id);
  item.mode = mode;
  return item;
}

// Each TEST_P here runs once per HistoryStorage value, against an app already signed in as u1.
// login_ keeps that login, which select() passes on as the expected one.
class ExportSelection : public ::testing::TestWithParam<HistoryStorage> {
 protected:
  ExportSelection() : app_(GetParam()) { login_ = app_.sign_in("u1"); }

  Result<std::vector<HistoryExportEntry>> select(const std::vector<std::string>& ids) {
    return select_as(ids, login_);
  }
  Result<std::vector<HistoryExportEntry>> select_as(const std::vector<std::string>& ids,
                                                    const records::LoginState& expected) {
    // The store is handed to the callback, so the outcome is carried out through this variable.
    // The empty list is just a starting value and is overwritten by the call.
    Result<std::vector<HistoryExportEntry>> result = std::vector<HistoryExportEntry>{};
    app_.with_store([&](store::LocalStore& local) { result = resolve_history_selection(local, ids, expected); });
    return result;
  }

  HistoryCommandApp app_;
  records::LoginState login_;
};

TEST_P(ExportSelection, SelectionBounds_AreCheckedBeforeAnyRecord) {
  app_.add_item(record("h1", "2024-01-01T00:00:00Z"));
  // 256 bytes is the longest ID accepted; the table pairs it with one of 257 bytes that is
  // refused.
  const std::string longest(256, 'x');
  app_.add_item(record(longest, "2024-01-01T00:00:01Z"));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string expected;  // "<ok>" or the error
  };
  // The size limit counts the IDs as given, before duplicates are dropped: 10,001 copies of h1 are
  // refused although they name a single record, and 10,000 copies pass. The bad IDs stand second,
  // after a valid one, so checking just the first ID would not be enough.
  const Case cases[] = {
      {"empty", {}, "invalid selection size or ID"},
      {"10001 ids", std::vector<std::string>(10'001, "h1"), "invalid selection size or ID"},
      {"10000 ids with duplicates", std::vector<std::string>(10'000, "h1"), "<ok>"},
      {"256-byte id", {longest}, "<ok>"},
      {"empty id among valid ones", {"h1", ""}, "invalid selection size or ID"},
      {"257-byte id among valid ones", {"h1", std::string(257, 'x')}, "invalid selection size or ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(select(c.ids)), c.expected);
  }
}

TEST_P(ExportSelection, TakesEachRecordOnce_InChronologicalOrder) {
  // Offsets differ: 2024-01-02T00:00:00+08:00 is 16:00 UTC on 1 January.
  app_.add_item(record("b-utc", "2024-01-01T17:00:00Z"));
  app_.add_item(record("a-plus8", "2024-01-02T00:00:00+08:00"));
  // A date that cannot be parsed is no error: such records follow the dated ones. Of the two,
  // y-undated comes out first although z-undated was both added and requested before it.
  app_.add_item(record("z-undated", "yesterday"));
  app_.add_item(record("y-undated", "not a date"));
  app_.add_item(record("c-space", "2024-01-01 16:30:00Z", "quick"));
  // These two differ by one nanosecond and are added in the wrong order, so cutting the fraction
  // to milliseconds or microseconds would lose the order expected below.
  app_.add_item(record("d-nanos-2", "2024-01-01T18:00:00.000000002Z", "rewrite"));
  app_.add_item(record("e-nanos-1", "2024-01-01T18:00:00.000000001Z", "translate"));
  // b-utc is requested three times and must come back once. The request order matches neither the
  // insertion order nor the expected result.
  auto selected = select({"z-undated", "b-utc", "y-undated", "a-plus8", "b-utc", "c-space", "b-utc", "d-nanos-2",
                          "e-nanos-1"});
  ASSERT_TRUE(selected.has_value()) << selected.error().message;
  // In UTC on 1 January: a-plus8 at 16:00, c-space at 16:30 (a space instead of T is still read as
  // a date), b-utc at 17:00, then the two records just after 18:00, then the undated ones.
  EXPECT_EQ(ids_of(selected.value()), (std::vector<std::string>{"a-plus8", "c-space", "b-utc", "e-nanos-1",
                                                                "d-nanos-2", "y-undated", "z-undated"}));
  const HistoryExportEntry& first = selected.value().front();
  // The offset is used for sorting only; the entry keeps the date text as it was stored.
  EXPECT_EQ(first.created_at, "2024-01-02T00:00:00+08:00");
  EXPECT_EQ(first.source, "text of a-plus8");
  EXPECT_EQ(first.mode, "dictate");
}

TEST_P(ExportSelection, CopiesTheFieldsTheDocumentReads) {
  // A record that failed can still be exported, and its error, failure code and audio flag travel
  // with it.
  auto failed = record("f1", "2024-01-01T00:00:00Z", "translate");
  failed.error = "网络连接失败";
  failed.failure_code = "NETWORK";
  failed.audio_save_failed = true;
  app_.add_item(failed);
  auto selected = select({"f1"});
  ASSERT_TRUE(selected.has_value()) << selected.error().message;
  ASSERT_EQ(selected.value().size(), 1u);
  const HistoryExportEntry& entry = selected.value()[0];
  EXPECT_EQ(std::tie(entry.id, entry.created_at, entry.mode, entry.source, entry.result),
            std::make_tuple("f1", "2024-01-01T00:00:00Z", "translate", "text of f1", "text of f1"));
  EXPECT_EQ(entry.error, "网络连接失败");
  EXPECT_EQ(entry.failure_code, "NETWORK");
  EXPECT_TRUE(entry.audio_save_failed);
}

TEST_P(ExportSelection, RefusesStaleForeignAndUnsupportedRecords) {
  app_.add_item(record("mine", "2024-01-01T00:00:00Z"));
  app_.add_item(record("asked", "2024-01-01T00:00:01Z", "ask"));
  // One missing ID refuses the whole selection; the record that does exist is not returned on its
  // own.
  EXPECT_EQ(error_of(select({"mine", "gone"})), "selected records no longer exist in the current account");
  EXPECT_EQ(error_of(select({"mine", "asked"})), "unsupported history mode");
  // Another account's record is not found, so the selection is stale.
  const auto other = app_.sign_in("u2", "2026-02-02T00:00:00Z");
  app_.add_item(record("theirs", "2024-01-01T00:00:02Z"));
  EXPECT_EQ(error_of(select_as({"theirs"}, other)), "<ok>");
  // "mine" is still stored, but under u1. It gives the same message as an ID that does not exist,
  // so the caller cannot tell the two apart.
  EXPECT_EQ(error_of(select_as({"theirs", "mine"}, other)), "selected records no longer exist in the current account");
}

TEST_P(ExportSelection, AStaleLogin_IsRefusedBeforeTheSelectionIsLookedAt) {
  app_.add_item(record("mine", "2024-01-01T00:00:00Z"));
  // Differs from the current login in logged_in_at alone, so being the same account is not enough.
  // The empty selection passed with it would also fail the bounds, so the message shows which
  // check comes first.
  records::LoginState stale = login_;
  stale.logged_in_at = "2020-01-01T00:00:00Z";
  EXPECT_EQ(error_of(select_as({}, stale)), "ACCOUNT_SESSION_CHANGED");
  // With the current login the bounds come next.
  EXPECT_EQ(error_of(select_as({}, login_)), "invalid selection size or ID");
}

// The last argument names the two runs; gtest accepts only letters, digits and underscores in such
// names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Storage, ExportSelection, ::testing::Values(HistoryStorage::database, HistoryStorage::in_file),
                         [](const auto& info) { return info.param == HistoryStorage::database ? "Database" : "InFile"; });

// The limits, on the list collector (both collectors share the counting).
TEST(ExportSelectionLimits, BytesAndBreaks_AreInclusiveBounds_CountedValueByValue) {
  const std::string created_at = "2024-01-01T00:00:00Z";  // 20 bytes, counted too
  // Clears the result, leaving source and created_at as the counted text. The ID and the mode do
  // not count towards the totals.
  auto sized = [&](const std::string& id, std::string source) {
    records::HistoryItem item = record(id, created_at);
    item.source = std::move(source);
    item.result.clear();
    return item;
  };
  // The limit is 20,971,520 bytes, so 20,971,500 are left for the source once the 20 bytes of the
  // date are taken off.
  const std::size_t bytes_left = export_max_text_bytes - created_at.size();
  EXPECT_EQ(error_of(collect_export_records_from_list({sized("a", std::string(bytes_left, 'a'))}, {"a"})), "<ok>");
  // One byte more crosses the bound at createdAt, after source and result.
  EXPECT_EQ(error_of(collect_export_records_from_list({sized("a", std::string(bytes_left + 1, 'a'))}, {"a"})),
            "selection exceeds resource limit: bytes=20971521 breaks=0");
  EXPECT_EQ(error_of(collect_export_records_from_list({sized("a", std::string(export_max_breaks, '\n'))}, {"a"})),
            "<ok>");
  // Counting stops at the value that crosses a bound: the source alone brings 100,001 breaks, so
  // the 20 bytes of the date are not yet in the reported total. A lone CR is a break of its own.
  EXPECT_EQ(error_of(collect_export_records_from_list({sized("a", std::string(export_max_breaks + 1, '\r'))}, {"a"})),
            "selection exceeds resource limit: bytes=100001 breaks=100001");

  // "a CR LF b TAB c" is 6 bytes and 3 breaks; targetLanguage, error and
  // failureCode count as well. The totals run across records.
  records::HistoryItem first = sized("first", "a\r\nb\tc");
  first.target_language = "en";
  first.error = "e\n";
  first.failure_code = "X";
  // CR, LF and TAB count one each, so CR LF makes two breaks, not one. The fourth is the newline
  // in the error.
  const std::uint64_t first_breaks = 3 + 1;
  // 6 for the source, 20 for the date, 2 for "en", 2 for "e" and its newline, 1 for "X": 31 bytes.
  const std::uint64_t first_bytes = 6 + created_at.size() + 2 + 2 + 1;
  // 100,000 - 4 + 1 = 99,997 tabs, which bring the running total to 100,001 breaks inside this
  // source. The second date is therefore not counted, and the message reports 31 + 99,997 =
  // 100,028 bytes.
  records::HistoryItem second = sized("second", std::string(export_max_breaks - first_breaks + 1, '\t'));
  // The expected byte total holds only if "first" is counted before "second", the reverse of the
  // order in which they are requested.
  EXPECT_EQ(error_of(collect_export_records_from_list({first, second}, {"second", "first"})),
            "selection exceeds resource limit: bytes=" +
                std::to_string(first_bytes + export_max_breaks - first_breaks + 1) + " breaks=100001");
}

TEST(ExportSelectionLimits, AListHoldingOneIdTwice_IsADuplicate) {
  const auto one = record("same", "2024-01-01T00:00:00Z");
  // A repeated ID is an error when it is one of those requested. In the second call the repeated
  // one is not requested, so the missing record is reported instead.
  EXPECT_EQ(error_of(collect_export_records_from_list({one, record("other", "x"), one}, {"same"})),
            "duplicate stored ID");
  EXPECT_EQ(error_of(collect_export_records_from_list({one, one}, {"other"})),
            "selected records no longer exist in the current account");
}

TEST(ExportSelectionDatabase, AReadErrorOfTheDatabase_PassesThroughUnchanged) {
  HistoryCommandApp app;
  const auto login = app.sign_in("u1");
  app.add_item(record("good", "2024-01-01T00:00:00Z"));
  app.add_item(record("broken", "2024-01-01T00:00:01Z"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((app.app_data() / "velmora-history.sqlite3").c_str(), &raw), SQLITE_OK);
  // The row keeps its ID, so the selection still finds it, but its item is now JSON cut off after
  // the first key and cannot be parsed.
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE history SET item = '{\"id\":' WHERE id = 'broken'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  Result<std::vector<HistoryExportEntry>> selected = std::vector<HistoryExportEntry>{};
  // The intact record is requested too: one unreadable row fails the whole selection rather than
  // being left out.
  app.with_store([&](store::LocalStore& local) { selected = resolve_history_selection(local, {"good", "broken"}, login); });
  ASSERT_FALSE(selected.has_value());
  // The message keeps the database's own prefix and is not turned into one of the selection
  // errors.
  EXPECT_TRUE(selected.error().message.starts_with("本地历史数据库操作失败：")) << selected.error().message;
}

TEST(ExportSnapshot, CarriesTheLoginCounter_WhichTheSessionCheckCompares) {
  HistoryCommandApp app;
  const auto login = app.sign_in("u1");
  app.add_item(record("h1", "2024-01-01T00:00:00Z"));
  auto& app_state = app.core.app.state<state::AppState>();
  auto snapshot = take_history_export_snapshot(app_state, {"h1"}, login);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_EQ(ids_of(snapshot.value().entries), std::vector<std::string>{"h1"});
  // The counter comes with the entries, and the later session checks compare against this value,
  // so it has to be kept together with the snapshot.
  const std::uint64_t noted = snapshot.value().login_generation;
  app.with_store([&](store::LocalStore& local) {
    EXPECT_EQ(noted, local.login_generation);
    EXPECT_TRUE(check_export_session(local, login, noted).has_value());
  });

  // The check inside the lock runs `then` only while the session holds.
  int ran = 0;
  // Bound to this login and counter and called again after the new sign-in below, so it must read
  // the app state at each call and not when it is made.
  ExportSessionCheck checked = export_session_check(app_state, login, noted);
  ASSERT_TRUE(checked([&] { ++ran; return Result<void>(); }).has_value());
  EXPECT_EQ(ran, 1);

  // Signing out and back in to the same account moves the counter.
  app.sign_out();
  const auto again = app.sign_in("u1");
  // Both logins compare equal, so comparing login states alone would accept the old export. The
  // counter is what tells the two sessions apart.
  EXPECT_EQ(again, login);
  auto refused = checked([&] { ++ran; return Result<void>(); });
  ASSERT_FALSE(refused.has_value());
  // The check names its stage in front of the code; the snapshot below returns the bare code.
  EXPECT_EQ(refused.error().message, "stage=session ACCOUNT_SESSION_CHANGED");
  // Still 1: on refusal the callback is not run at all, so work placed in it cannot happen under a
  // changed session.
  EXPECT_EQ(ran, 1);
  app.with_store([&](store::LocalStore& local) {
    EXPECT_FALSE(check_export_session(local, login, noted).has_value());
    // The same login passes with the store's current counter, so the refusal above came from the
    // counter alone.
    EXPECT_TRUE(check_export_session(local, login, local.login_generation).has_value());
  });
  app.sign_in("u2", "2026-02-02T00:00:00Z");
  auto stale = take_history_export_snapshot(app_state, {"h1"}, login);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message, "ACCOUNT_SESSION_CHANGED");
}

TEST(HistoryExportSlotTest, OneHolderAtATime_ReleasedByTheLastOwner) {
  // The slot is shared by the whole process, so it has to be free here and must be free again when
  // the test ends, or later exports would be refused.
  ASSERT_FALSE(HistoryExportSlot::in_progress());
  auto first = HistoryExportSlot::try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(HistoryExportSlot::in_progress());
  EXPECT_FALSE(HistoryExportSlot::try_acquire().has_value());
  {
    // The hold moves to the new object. Destroying the old one must not free the slot, which stays
    // taken until this block ends.
    HistoryExportSlot moved = std::move(*first);
    first.reset();  // a moved-from holder releases nothing
    EXPECT_TRUE(HistoryExportSlot::in_progress());
  }
  EXPECT_FALSE(HistoryExportSlot::in_progress());
  auto again = HistoryExportSlot::try_acquire();
  ASSERT_TRUE(again.has_value());
  // The optional still contains its holder here, so the slot is freed by the call itself and not
  // by a destructor.
  again->release();
  EXPECT_FALSE(HistoryExportSlot::in_progress());
}

}  // namespace
}  // namespace velmora::history_export
