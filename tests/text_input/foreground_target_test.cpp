/*
 * Checks how the program in front is named and how the tracker decides which names to store. A
 * fake desktop answers the three questions a ForegroundSource asks and counts two of them. The
 * tracker tests use no real clock: the sleep callback moves the scene on to the next pass and ends
 * the loop by returning false.
 */
#include "text_input/foreground_target.h"

#include <gtest/gtest.h>

#include <deque>

namespace velmora::text_input {
namespace {

// The callbacks from source() hold `this`, so the desktop must outlive them, and a change to a
// field shows at the next call without a new source.
struct FakeDesktop {
  bool own_active = false;
  int window_queries = 0;
  int path_queries = 0;
  std::optional<platform::ForegroundWindow> front;
  bool query_fails = false;
  Result<std::string> path = std::string("C:\\Windows\\notepad.exe");

  ForegroundSource source() {
    ForegroundSource s;
    s.own_window_active = [this] { return own_active; };
    s.foreground_window = [this]() -> Result<std::optional<platform::ForegroundWindow>> {
      ++window_queries;
      if (query_fails) return make_error(ErrorCode::unavailable, "host gone");
      return front;
    };
    s.image_path = [this](std::uint32_t) {
      ++path_queries;
      return path;
    };
    return s;
  }
};

TEST(CaptureForegroundTarget, NamesTheProgramInFrontOrNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> setup;
    std::string expected;
  };
  // The name is what follows the last separator, either slash, and a path without one is used
  // whole. A failed query, a missing process id or bytes that are not UTF-8 give an empty string.
  const std::vector<Case> cases = {
      {"external program", [](FakeDesktop&) {}, "notepad.exe"},
      {"own window", [](FakeDesktop& d) { d.own_active = true; }, "com.velmora"},
      {"no window", [](FakeDesktop& d) { d.front = std::nullopt; }, ""},
      {"no process id", [](FakeDesktop& d) { d.front = platform::ForegroundWindow{5, 0}; }, ""},
      {"host unavailable", [](FakeDesktop& d) { d.query_fails = true; }, ""},
      {"process cannot be opened", [](FakeDesktop& d) { d.path = make_error(ErrorCode::io_failed, "system error 5"); }, ""},
      {"forward slashes", [](FakeDesktop& d) { d.path = std::string("Z:/opt/app/编辑器.exe"); }, "编辑器.exe"},
      {"no separator", [](FakeDesktop& d) { d.path = std::string("app.exe"); }, "app.exe"},
      {"not utf-8", [](FakeDesktop& d) { d.path = std::string("C:\\x\\\xff.exe"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    // The starting scene is a window with a process id, so each setup has to change just one
    // thing.
    desktop.front = platform::ForegroundWindow{100, 4242};
    c.setup(desktop);
    EXPECT_EQ(capture_foreground_target(desktop.source()), c.expected);
  }
}

TEST(TrackForegroundApplication, FollowsTheForegroundOutsideDictationsOnly) {
  FakeDesktop desktop;
  desktop.front = platform::ForegroundWindow{100, 4242};
  // One entry per pass: the recorder status, then what is in front.
  struct Pass {
    records::RecorderStatus status;
    bool own;
    const char* path;
  };
  using records::RecorderStatus;
  // Only the first and sixth passes store a name: the second has velmora's own window in front,
  // the third to fifth fall within a dictation, and the last path ends in a separator and so has
  // no file name.
  std::deque<Pass> passes = {
      {RecorderStatus::idle, false, "C:\\a.exe"},       {RecorderStatus::idle, true, "C:\\a.exe"},
      {RecorderStatus::connecting, false, "C:\\b.exe"}, {RecorderStatus::recording, false, "C:\\b.exe"},
      {RecorderStatus::processing, false, "C:\\b.exe"}, {RecorderStatus::ready, false, "C:\\c.exe"},
      {RecorderStatus::idle, false, "C:\\"}};
  std::vector<std::string> stored;
  Pass current{};
  TrackerNeighbours neighbours;
  neighbours.sleep_for = [&](std::chrono::milliseconds interval) {
    EXPECT_EQ(interval, std::chrono::milliseconds(2000));
    if (passes.empty()) return false;
    current = passes.front();
    passes.pop_front();
    desktop.own_active = current.own;
    desktop.path = std::string(current.path);
    return true;
  };
  neighbours.recorder_status = [&] { return current.status; };
  neighbours.store_last_external_application = [&](const std::string& name) { stored.push_back(name); };
  track_foreground_application(desktop.source(), neighbours);
  // notepad.exe, the desktop's path before the first sleep, must not be here: the tracker's
  // opening request is not stored.
  EXPECT_EQ(stored, (std::vector<std::string>{"a.exe", "c.exe"}));
}

// The host starts on its first request; the tracker makes that request before
// its first two-second sleep, even while velmora's own window is in front,
// and keeps nothing of the answer.
TEST(TrackForegroundApplication, AsksTheHostOnce_BeforeItsFirstPass) {
  FakeDesktop desktop;
  desktop.own_active = true;
  desktop.front = platform::ForegroundWindow{100, 4242};
  std::vector<std::pair<int, int>> before_sleep;
  std::vector<std::string> stored;
  TrackerNeighbours neighbours;
  // Returning false at once ends the tracker before its first pass, so the counts are those of the
  // opening request alone. A single {1, 1} means one window query, one path query and one sleep.
  neighbours.sleep_for = [&](std::chrono::milliseconds) {
    before_sleep.emplace_back(desktop.window_queries, desktop.path_queries);
    return false;
  };
  neighbours.recorder_status = [] { return records::RecorderStatus::idle; };
  neighbours.store_last_external_application = [&](const std::string& name) { stored.push_back(name); };
  track_foreground_application(desktop.source(), neighbours);
  EXPECT_EQ(before_sleep, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_TRUE(stored.empty());
}

}  // namespace
}  // namespace velmora::text_input
