// The account-scoped history gate on the in-file list: saving twice, the
// retry request, the purge boundary, and the query scope across a new login.

#include <gtest/gtest.h>

#include "store/store_accounts.h"
#include "store/store_history.h"
#include "tests/support/store_test_support.h"

namespace velmora::store {
namespace {

// These tests run the history functions on a store whose records sit in memory and are saved to a
// settings file in a temporary folder. A test builds its own InFileStore, feeds it records from
// item(), and reads back the result, the error message or the list the store now holds. Nobody is
// logged in at the start, so records belong to the "guest" profile. Only the query scope test
// attaches a database and stores a login. The folder and credentials are declared before the store
// because the store points at both and must be destroyed first.
struct InFileStore {
  testing::TempDir folder{"history"};
  testing::Credentials credentials;
  LocalStore store;
  InFileStore() {
    store.path = folder / "velmora-settings-v2.json";
    store.secrets = &credentials.form;
    store.seams = testing::test_seams();
  }
};

// The zero duration and the spaced source are there for the first test, which checks how saving
// normalizes them. The utterance id is derived from the record id, so "old" carries "u-old", the
// value the purge test expects back.
records::HistoryItem item(const std::string& id, const std::string& created_at) {
  records::HistoryItem value;
  value.id = id;
  value.created_at = created_at;
  value.mode = "polish";
  value.source = "a b";
  value.duration_ms = 0;
  value.utterance_id = "u-" + id;
  return value;
}

TEST(StoreHistory, SameDictationTwiceIsWrittenOnceAndCounted) {
  InFileStore f;
  auto first = store_dictation_history(f.store, item("1", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first.value().size(), 1u);
  EXPECT_EQ(first.value()[0].character_count, 2u);  // white space is no character
  // A duration of 0 ms is stored as absent, not as zero.
  EXPECT_FALSE(first.value()[0].duration_ms.has_value());
  // With the file removed, a second write would show up as a new file. The repeated save must
  // succeed and still leave the path empty.
  std::filesystem::remove(f.store.path);
  ASSERT_TRUE(store_dictation_history(f.store, item("1", "2024-01-01T00:00:00Z")).has_value());
  EXPECT_FALSE(std::filesystem::exists(f.store.path));
  EXPECT_EQ(f.store.data.account_profiles.at("guest").history.size(), 1u);
}

TEST(StoreHistory, RetryRequestIsStableAndOnlyForFailedRecords) {
  InFileStore f;
  records::HistoryItem failed = item("f", "2024-01-01T00:00:00Z");
  failed.error = "failed";
  ASSERT_TRUE(save_history_item(f.store, failed, true).has_value());
  ASSERT_TRUE(save_history_item(f.store, item("ok", "2024-01-02T00:00:00Z"), true).has_value());
  const auto id = assign_history_retry_request(f.store, "f");
  ASSERT_TRUE(id.has_value());
  // Asking again for the same failed record returns the id already assigned, so a repeated request
  // keeps its identity.
  EXPECT_EQ(assign_history_retry_request(f.store, "f").value(), id.value());
  EXPECT_EQ(assign_history_retry_request(f.store, "ok").error().message, history_item_finished_message);
  EXPECT_EQ(assign_history_retry_request(f.store, "none").error().message, history_item_missing_message);
  // Clearing with an id that is not the current one succeeds but changes nothing, so a late answer
  // to an older request cannot drop the newer one.
  ASSERT_TRUE(clear_history_retry_request(f.store, "f", "outdated").has_value());
  EXPECT_EQ(find_history_item(f.store, "f").value()->retry_request_id, id.value());
}

TEST(StoreHistory, RelinkOnlyARetryableFailureOfTheSameUtterance) {
  InFileStore f;
  const std::string utterance = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  records::HistoryItem failed = item("f", "2024-01-01T00:00:00Z");
  failed.error = "failed";
  failed.utterance_id = utterance;
  // This copy shares the utterance with "f" and differs only in its id and the retryable flag, so
  // its refusal below can only come from that flag.
  records::HistoryItem final_failure = failed;
  final_failure.id = "final";
  final_failure.failure_retryable = false;
  ASSERT_TRUE(save_history_item(f.store, failed, true).has_value());
  ASSERT_TRUE(save_history_item(f.store, final_failure, true).has_value());
  EXPECT_EQ(relink_history_recording(f.store, "f", utterance, "not-a-uuid").error().message,
            recording_identity_invalid_message);
  EXPECT_EQ(relink_history_recording(f.store, "final", utterance, session).error().message, relink_refused_message);
  ASSERT_TRUE(relink_history_recording(f.store, "f", utterance, session).has_value());
  // The first relink already changed the record, so the identical call is now refused.
  EXPECT_EQ(relink_history_recording(f.store, "f", utterance, session).error().message, relink_refused_message);

  auto retried = apply_history_retry_result(f.store, "f", "x y z", "X y z", "generation");
  ASSERT_TRUE(retried.has_value());
  EXPECT_FALSE(retried.value().item.error.has_value());
  EXPECT_EQ(retried.value().item.character_count, 3u);
  // The applied result removed the error, which makes the record finished, and a second result for
  // it is turned away.
  EXPECT_EQ(apply_history_retry_result(f.store, "f", "a", "b", "g").error().message, history_item_finished_message);
}

TEST(StoreHistory, PurgeCutsAtExactlySevenDaysAndOnlyForTheSameAccount) {
  InFileStore f;
  // This is 2023-11-14T22:13:20Z, so a limit of 7 days puts the cut at 2023-11-07T22:13:20Z. A
  // record made at that very second stays.
  const std::int64_t now_ms = 1'700'000'000'000;
  ASSERT_TRUE(save_history_item(f.store, item("old", "2023-11-07T22:13:19Z"), true).has_value());    // 7 days + 1 s
  ASSERT_TRUE(save_history_item(f.store, item("edge", "2023-11-07T22:13:20Z"), true).has_value());   // exactly 7 days
  ASSERT_TRUE(save_history_item(f.store, item("bad", "yesterday"), true).has_value());
  EXPECT_FALSE(purge_expired_history(f.store, now_ms, std::nullopt).value().has_value());  // no limit set
  f.store.data.settings.history_retention_days = 7;
  // The expected account is not the one in use, so the purge reports nothing and removes nothing,
  // even with a limit set.
  EXPECT_FALSE(purge_expired_history(f.store, now_ms, std::string("account-" + std::string(32, '0'))).value());
  auto purged = purge_expired_history(f.store, now_ms, std::nullopt);
  ASSERT_TRUE(purged.has_value() && purged.value().has_value());
  EXPECT_EQ(purged.value()->utterance_ids, std::vector<std::string>{"u-old"});
  // "edge" and "bad" remain: a creation time that cannot be read as a date never counts as
  // expired.
  EXPECT_EQ(f.store.data.history.size(), 2u);
}

TEST(StoreHistory, QueryScopeFailsAfterAnotherLoginEvenWithTheSameKey) {
  InFileStore f;
  EXPECT_EQ(history_query_scope(f.store, records::LoginState{}).error().message, history_query_unavailable_message);
  f.store.history = testing::fake_database_opener()(f.store.path.parent_path() / "db", true).value();
  records::LoginState signed_in;
  signed_in.logged_in = true;
  signed_in.user_id = "u";
  signed_in.logged_in_at = "t1";
  ASSERT_TRUE(store_login_state(f.store, signed_in, false).has_value());
  // A database is attached now, so the failure comes from the caller's login state, which differs
  // from the stored one.
  EXPECT_EQ(history_query_scope(f.store, records::LoginState{}).error().message, account_session_changed_code);
  auto scope = history_query_scope(f.store, signed_in);
  ASSERT_TRUE(scope.has_value());
  EXPECT_TRUE(history_query_scope_still_holds(f.store, scope.value()));
  records::LoginState again = signed_in;
  // The user id stays the same and so does the account key. Only the login time differs, and that
  // alone must end the scope.
  again.logged_in_at = "t2";
  ASSERT_TRUE(store_login_state(f.store, again, false).has_value());
  EXPECT_FALSE(history_query_scope_still_holds(f.store, scope.value()));
}

}  // namespace
}  // namespace velmora::store
