/*
 * Checks how the application state starts up: whether the command line marks an autostart launch,
 * which session status the stored login data yields, and what a freshly built state object holds.
 * The first two tests walk tables of inputs through free functions. The third hands a fake store
 * to new_app_state and reads it back through the state, so the session rule from the second test
 * shows up there again. The last test pins the texts that stand for the status values.
 */
#include <gtest/gtest.h>

#include "tests/support/core_test_support.h"
#include "state/app_state.h"
#include "state/launch.h"

namespace {

using velmora::core_test::FakeStore;
using velmora::state::LoginSessionStatus;

TEST(LaunchedByAutostart, AcceptsOnlyTheExactSwitch_AnywhereInTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"program path only", {"/opt/velmora"}, false},
      {"the switch after the program", {"/opt/velmora", "--autostart"}, true},
      {"the switch among others", {"/opt/velmora", "--x", "--autostart", "y"}, true},
      {"the program path itself", {"--autostart"}, true},
      {"other letter case", {"/opt/velmora", "--Autostart"}, false},
      {"with a value", {"/opt/velmora", "--autostart=1"}, false},
      {"one dash", {"/opt/velmora", "-autostart"}, false},
      {"trailing blank", {"/opt/velmora", "--autostart "}, false},
  };
  for (const auto& entry : cases) {
    // The row name goes into the failure output; without it a mismatch inside the loop would not
    // tell which row failed.
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(velmora::state::launched_by_autostart(entry.args), entry.expected);
  }
}

TEST(InitialSessionStatus, RestoresWhenAnIdentityOrATokenIsThere_ElseSignedOut) {
  struct Case {
    const char* name;
    bool logged_in;
    std::optional<std::string> pc;
    std::optional<std::string> pci;
    std::optional<std::string> token;
    LoginSessionStatus expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", false, {}, {}, {}, LoginSessionStatus::signed_out},
      {"signed in", true, {}, {}, {}, LoginSessionStatus::restoring},
      {"a pc", false, "pc-1", {}, {}, LoginSessionStatus::restoring},
      {"a pci", false, {}, "pci-1", {}, LoginSessionStatus::restoring},
      {"blank pc, token with text between blanks", false, "   ", {}, "  tok en  ", LoginSessionStatus::restoring},
      {"token of spaces only", false, {}, {}, "   ", LoginSessionStatus::signed_out},
      {"ideographic and no-break spaces are blank", false, "\u3000\u00a0\t", {}, "\u2003", LoginSessionStatus::signed_out},
      {"empty texts", false, "", "", "", LoginSessionStatus::signed_out},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    velmora::state::StoredLoginFacts login;
    login.logged_in = entry.logged_in;
    login.pc = entry.pc;
    login.pci = entry.pci;
    // The token goes in beside the login facts, not inside them, and one non-blank text among the
    // three is enough: a pc of three spaces counts as absent, yet the token "  tok en  " still
    // gives restoring.
    EXPECT_EQ(velmora::state::initial_session_status(login, entry.token), entry.expected);
  }
}

TEST(NewAppState, BuildsBothClientsWithTheirLimits_AndKeepsTheStoreBehindItsLock) {
  auto store = std::make_unique<FakeStore>();
  store->session_token = "token";
  store->channel = "store-channel";
  // Ownership moves into the state on the next line, so the plain pointer is taken first. It
  // serves below to compare addresses, which shows that with_store passes this very object.
  FakeStore* raw = store.get();
  auto state = velmora::state::new_app_state(std::move(store));

  EXPECT_EQ(state->general_http().total_timeout(), std::chrono::seconds(90));
  EXPECT_EQ(state->account_http().total_timeout(), std::chrono::seconds(5));
  EXPECT_EQ(state->session_status(), LoginSessionStatus::restoring);
  EXPECT_FALSE(state->session_status_settled());
  EXPECT_FALSE(state->shared_async_lock()->held());
  EXPECT_FALSE(state->second_async_lock().held());
  EXPECT_EQ(state->with_store([](const velmora::state::StoreAccess& access) { return access.install_channel(); }),
            "store-channel");
  state->with_store([raw](velmora::state::StoreAccess& access) { EXPECT_EQ(&access, raw); });
}

TEST(LoginSessionStatus, IsSentByItsWireName) {
  EXPECT_EQ(velmora::state::login_session_status_name(LoginSessionStatus::restoring), "restoring");
  EXPECT_EQ(velmora::state::login_session_status_name(LoginSessionStatus::verified), "verified");
  EXPECT_EQ(velmora::state::login_session_status_name(LoginSessionStatus::pending), "pending");
  // The wire name differs from the enumerator here: signed_out is sent in camel case.
  EXPECT_EQ(velmora::state::login_session_status_name(LoginSessionStatus::signed_out), "signedOut");
}

}  // namespace
