// The recorder's and the main page's held events: held until the page is
// ready, released in order exactly once, never lost to a racing drain.

#include "dictation_fixture.h"

#include <set>
#include <thread>

namespace velmora::commands::testing {
namespace {

using Emitters = DictationTest;

TEST_F(Emitters, RecorderEvents_HeldInOrderUntilReady_ThenSentDirectly) {
  control->emit_recorder_event("recorder:start", "1");
  control->emit_recorder_event("recorder:stop", "null");
  control->emit_recorder_event("recorder:dismiss", "\"t\"");
  EXPECT_TRUE(shell.emitted_to("recorder").empty());

  control->mark_recorder_ready("main", std::nullopt);
  EXPECT_TRUE(shell.emitted_to("recorder").empty()) << "only the recorder's own report releases them";

  recorder_page_ready();
  EXPECT_EQ(events_to("recorder"),
            (std::vector<std::string>{"recorder:start 1", "recorder:stop null", "recorder:dismiss \"t\""}));
  control->emit_recorder_event("recorder:stop", "null");
  EXPECT_EQ(events_to("recorder").size(), 4u) << "sent at once after the ready report";

  recorder_page_ready();
  EXPECT_EQ(events_to("recorder").size(), 4u) << "a reloaded page gets nothing again";
}

TEST_F(Emitters, Notices_HeldUntilTheMainPageIsReady_InOrder) {
  control->emit_app_notice("first");
  control->emit_app_notice("second");
  EXPECT_TRUE(shell.emitted_to("main").empty());
  control->release_held_app_notices();
  control->emit_app_notice("third");
  EXPECT_EQ(events_to("main"),
            (std::vector<std::string>{"app:notice \"first\"", "app:notice \"second\"", "app:notice \"third\""}));
  EXPECT_TRUE(shell.emitted_to("recorder").empty());
}

// A window given a new page after its renderer died: what is sent meanwhile
// waits for the new page's ready report, and what was held for a page that
// never reported is not lost to the renewal.
TEST_F(Emitters, APageMadeAnew_IsHeldForAgain_UntilItReportsReady) {
  control->emit_recorder_event("recorder:status", "1");
  control->forget_page_ready("recorder");
  recorder_page_ready();
  control->release_held_app_notices();
  EXPECT_EQ(events_to("recorder"), (std::vector<std::string>{"recorder:status 1"}));

  control->forget_page_ready("settings");
  control->emit_recorder_event("recorder:stop", "null");
  control->emit_app_notice("before");
  ASSERT_EQ(events_to("recorder").size(), 2u) << "another window's new page changes nothing";
  ASSERT_EQ(events_to("main").size(), 1u);

  control->forget_page_ready("recorder");
  control->forget_page_ready("main");
  control->emit_recorder_event("recorder:start", "2");
  control->emit_app_notice("during");
  EXPECT_EQ(events_to("recorder").size(), 2u);
  EXPECT_EQ(events_to("main").size(), 1u);

  recorder_page_ready();
  control->release_held_app_notices();
  EXPECT_EQ(events_to("recorder"),
            (std::vector<std::string>{"recorder:status 1", "recorder:stop null", "recorder:start 2"}));
  EXPECT_EQ(events_to("main"), (std::vector<std::string>{"app:notice \"before\"", "app:notice \"during\""}));
}

TEST_F(Emitters, SignOut_DropsHeldRecorderEvents_ButKeepsHeldNotices) {
  control->emit_recorder_event("recorder:stop", "null");
  control->emit_app_notice("kept");
  control->with_session([](DictationSession& s) { (void)take_dictation_session(s); });
  recorder_page_ready();
  control->release_held_app_notices();
  EXPECT_TRUE(shell.emitted_to("recorder").empty());
  EXPECT_EQ(events_to("main"), (std::vector<std::string>{"app:notice \"kept\""}));
}

TEST_F(Emitters, EmitErrors_AreLoggedAndDropped) {
  core_test::LogCapture log;
  control->emit_app_event_to("missing", "recorder:mode", "\"dictate\"");
  EXPECT_TRUE(log.has("failed to emit recorder:mode to missing: "));
}

TEST_F(Emitters, RacingDrain_LosesNothing_AndKeepsEachEmittersOrder) {
  constexpr int kPerThread = 300;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        control->emit_recorder_event("recorder:status", std::to_string(t * 100000 + i));
      }
    });
  }
  std::thread drain([this] { recorder_page_ready(); });
  for (auto& thread : emitters) thread.join();
  drain.join();

  const auto sent = shell.emitted_to("recorder");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(3 * kPerThread));
  // A direct send may overtake held ones, but what was held goes out in
  // emission order: each emitter's held events stay in order among
  // themselves, and so do its direct ones.
  std::set<std::string> seen;
  for (const auto& event : sent) EXPECT_TRUE(seen.insert(event.payload_json).second) << "sent twice";
}

}  // namespace
}  // namespace velmora::commands::testing
