// The login generation guard: commits refused once the generation moved,
// epochs that begin whatever the store does, and checks that never see half
// a commit.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "account/generation_scope.h"
#include "account/session_guard.h"
#include "account/login_transitions.h"
#include "tests/account/account_fixture.h"

namespace velmora::account {
namespace {

using testing::AccountWorld;

records::LoginState signed_in(const std::string& user) {
  records::LoginState login;
  login.logged_in = true;
  login.user_id = user;
  login.logged_in_at = "2026-01-02T03:04:05+00:00";
  return login;
}

url::ParsedUrl address(const std::string& text) { return url::parse_url(text).value(); }

void fill_mirror(SessionGuard& guard) {
  ASSERT_TRUE(guard.record_native_cookies(guard.current_generation(), address("https://acc.example.test/"),
                                          {"sid=1; Path=/"}).has_value());
  ASSERT_EQ(guard.native_cookie_store().records().size(), 1u);
}

class Guard : public ::testing::Test, public AccountWorld {};

TEST_F(Guard, StaleWorkGetsTheExactTextAndWritesNothing) {
  const std::uint64_t captured = guard().current_generation();
  ASSERT_TRUE(guard().commit_login_state(app_state(), captured, signed_in("u1")).has_value());
  EXPECT_EQ(guard().session_changed_error(captured), std::string("[session_changed] 登录会话已切换，请重试。"));

  // A second commit with the same expectation: refused, the store untouched.
  auto second = guard().commit_login_state(app_state(), captured, signed_in("u2"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "[session_changed] 登录会话已切换，请重试。");
  EXPECT_EQ(local->data.login.user_id, "u1");
  EXPECT_EQ(guard().current_generation(), captured + 1);
  for (auto refused : {guard().update_login_state_in_generation(app_state(), captured, signed_in("u3")),
                       guard().sign_out_in_generation(app_state(), captured)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kSessionChangedText);
  }
  EXPECT_FALSE(guard().store_session_token_in_generation(app_state(), captured, "t").has_value());
  EXPECT_EQ(local->data.login.user_id, "u1");
  EXPECT_FALSE(local->data.account_session_token.has_value());
}

TEST_F(Guard, AFailedSaveKeepsTheOldLogin_TheGenerationStaysAdvanced_TheMirrorEmpty) {
  ASSERT_TRUE(guard().commit_login_state(app_state(), guard().current_generation(), signed_in("old")).has_value());
  fill_mirror(guard());
  const std::uint64_t before = guard().current_generation();
  std::filesystem::remove_all(local->path.parent_path());

  auto committed = guard().commit_login_state(app_state(), before, signed_in("new"));
  ASSERT_FALSE(committed.has_value());
  EXPECT_NE(committed.error().message, kSessionChangedText);
  EXPECT_EQ(local->data.login.user_id, "old");
  EXPECT_EQ(guard().current_generation(), before + 1);
  EXPECT_TRUE(guard().native_cookie_store().records().empty());
}

TEST_F(Guard, EqualLoginWithoutToken_WritesNothingButStillStartsAnEpoch) {
  ASSERT_TRUE(guard().commit_login_state(app_state(), guard().current_generation(), signed_in("u")).has_value());
  fill_mirror(guard());
  // Without its folder any write would fail: success proves nothing was written.
  std::filesystem::remove_all(local->path.parent_path());
  const std::uint64_t before = guard().current_generation();
  auto again = guard().commit_login_state(app_state(), before, signed_in("u"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again.value().generation, before + 1);
  EXPECT_TRUE(guard().native_cookie_store().records().empty());
  auto signed_out_twice = guard().commit_signed_out_state(app_state(), guard().current_generation());
  EXPECT_FALSE(signed_out_twice.has_value());  // signing out does write
}

TEST_F(Guard, StoredTokenDecidesWhetherAnEqualLoginIsRewritten) {
  const auto login = signed_in("u");
  ASSERT_TRUE(guard().commit_login_state_with_token(app_state(), guard().current_generation(), login, "  tok  ")
                  .has_value());
  EXPECT_EQ(local->data.account_session_token, "tok");

  // The read-locked refinement keeps the token and writes nothing for an equal login.
  auto refined = guard().update_login_state_in_generation(app_state(), guard().current_generation(), login);
  ASSERT_TRUE(refined.has_value());
  EXPECT_EQ(local->data.account_session_token, "tok");

  // A new epoch for the same login clears the token.
  ASSERT_TRUE(guard().commit_login_state(app_state(), guard().current_generation(), login).has_value());
  EXPECT_FALSE(local->data.account_session_token.has_value());

  ASSERT_TRUE(guard().store_session_token_in_generation(app_state(), guard().current_generation(), "t2").has_value());
  ASSERT_TRUE(guard().store_session_token_in_generation(app_state(), guard().current_generation(), "   ").has_value());
  EXPECT_FALSE(local->data.account_session_token.has_value());
}

TEST_F(Guard, SignedOutWhileSignedOut_StillAdvances) {
  const std::uint64_t before = guard().current_generation();
  auto out = guard().commit_signed_out_state(app_state(), before);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out.value().login, records::LoginState{});
  EXPECT_EQ(out.value().generation, before + 1);
  EXPECT_EQ(guard().advance_login_generation(), before + 2);
}

TEST_F(Guard, UnderThreads_NoCheckSeesHalfACommit) {
  // Each commit stores the user id of the generation it opens. A reader
  // that finds the generation unchanged around its copy of the login must
  // hold that generation's login.
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> confirmed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::uint64_t generation = guard().current_generation();
        const records::LoginState login = get_login_state(app_state());
        if (guard().session_changed_error(generation).has_value()) continue;
        const std::string want = generation == 0 ? "" : "u" + std::to_string(generation);
        if (login.user_id.value_or("") != want) ++mismatches;
        ++confirmed;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < 40; ++n) {
        const std::uint64_t expected = guard().current_generation();
        (void)guard().commit_login_state(app_state(), expected, signed_in("u" + std::to_string(expected + 1)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(confirmed.load(), 0);
}

// What runs in the generation (a file written for the signed-in account)
// ends before a sign-out can commit, and nothing runs once one has.
TEST_F(Guard, WorkInTheGeneration_HoldsASwitchBack_AndIsRefusedAfterIt) {
  const std::uint64_t captured = guard().current_generation();
  std::atomic<bool> committed{false};
  std::thread sign_out;
  bool seen_during_work = true;
  auto ran = guard().run_in_generation(captured, [&]() -> Result<void> {
    sign_out = std::thread([&] {
      (void)guard().commit_signed_out_state(app_state(), captured);
      committed = true;
    });
    // Given time to go through, a commit that did not wait would be seen.
    seen_during_work = core_test::wait_until([&] { return committed.load(); }, std::chrono::milliseconds(200));
    return {};
  });
  sign_out.join();
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(seen_during_work) << "the switch committed while the work ran";
  EXPECT_EQ(guard().current_generation(), captured + 1);

  bool ran_after = false;
  auto refused = guard().run_in_generation(captured, [&]() -> Result<void> {
    ran_after = true;
    return {};
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kSessionChangedText);
  EXPECT_FALSE(ran_after);
}

}  // namespace
}  // namespace velmora::account
