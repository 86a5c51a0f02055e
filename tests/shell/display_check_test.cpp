// Whether velmora can open windows at all, decided before Qt starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <map>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "shell/display_check.h"

namespace {

using velmora::shell::missing_display;
using velmora::shell::software_rendering_settings;
using velmora::shell::XDirectRendering;

struct DisplayCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* message;  // substring; null: a display is there
};

class DisplayCheck : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayCheck, NamesTheMissingDisplay) {
  const DisplayCase& c = GetParam();
  auto lookup = [&c](const char* name) -> std::optional<std::string> {
    auto found = c.environment.find(name);
    if (found == c.environment.end()) return std::nullopt;
    return found->second;
  };
  const auto missing = missing_display(lookup);
  if (c.message == nullptr) {
    EXPECT_FALSE(missing.has_value()) << *missing;
  } else {
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find(c.message), std::string::npos) << *missing;
    EXPECT_NE(missing->find("scripts/run"), std::string::npos) << *missing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayCheck,
    ::testing::Values(DisplayCase{"nothing", {}, "DISPLAY is not set"},
                      DisplayCase{"empty_display", {{"DISPLAY", ""}}, "DISPLAY is not set"},
                      DisplayCase{"dead_local_display", {{"DISPLAY", ":987654"}}, "the display :987654 does not answer"},
                      DisplayCase{"dead_screen", {{"DISPLAY", ":987654.0"}}, "the display :987654.0 does not answer"},
                      DisplayCase{"remote_display", {{"DISPLAY", "host:0"}}, nullptr},
                      DisplayCase{"wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, nullptr},
                      DisplayCase{"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, nullptr},
                      DisplayCase{"xcb_without_display", {{"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY is not set"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(SoftwareRendering, OnlyAnXDisplayWithoutDirectRenderingGetsIt_AndNeverOverAUsersChoice) {
  const Settings software{{"QT_XCB_GL_INTEGRATION", "none"}, {"QT_QUICK_BACKEND", "software"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    XDirectRendering probed;
    Settings expected;
  };
  const Case cases[] = {
      {"Xvfb", {{"DISPLAY", ":5"}}, XDirectRendering::absent, software},
      {"xcb named", {{"DISPLAY", ":5"}, {"QT_QPA_PLATFORM", "xcb"}}, XDirectRendering::absent, software},
      {"a GPU", {{"DISPLAY", ":0"}}, XDirectRendering::offered, {}},
      {"no answer", {{"DISPLAY", ":0"}}, XDirectRendering::unknown, {}},
      {"Wayland", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, XDirectRendering::absent, {}},
      {"Xwayland asked for", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "xcb"}},
       XDirectRendering::absent, software},
      {"offscreen", {{"DISPLAY", ":5"}, {"QT_QPA_PLATFORM", "offscreen"}}, XDirectRendering::absent, {}},
      {"the user's GL integration", {{"DISPLAY", ":5"}, {"QT_XCB_GL_INTEGRATION", "xcb_egl"}},
       XDirectRendering::absent, {}},
      {"the user's Quick backend", {{"DISPLAY", ":5"}, {"QT_QUICK_BACKEND", "rhi"}}, XDirectRendering::absent, {}},
      {"no display", {}, XDirectRendering::absent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    const auto lookup = [&c](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    const auto probe = [&](const std::string& display) {
      probed.push_back(display);
      return c.probed;
    };
    EXPECT_EQ(software_rendering_settings(lookup, probe), c.expected);
    EXPECT_LE(probed.size(), 1u);
  }
}

namespace {

// A fresh Xvfb on a display of its own; its number, or empty. The number is
// chosen here: an Xvfb that picks its own walks up from 0 and removes the
// socket file of a server it passes on its way, and the end-to-end suites'
// servers run beside this test. A number is tried only when neither its
// socket file nor its abstract socket exists; a server that finds it taken
// all the same (another program's came first) ends, and the next is tried.
bool display_in_use(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  if (::access(path.c_str(), F_OK) == 0) return true;
  std::ifstream sockets("/proc/net/unix");
  std::string line;
  while (std::getline(sockets, line)) {
    if (line.size() > path.size() && line.compare(line.size() - path.size() - 1, std::string::npos, "@" + path) == 0) {
      return true;
    }
  }
  return false;
}

struct FreshXvfb {
  FreshXvfb() {
    const int first = 1000 + static_cast<int>(::getpid() % 300) * 3;
    for (int candidate = first, tried = 0; candidate < first + 200 && tried < 20 && number.empty(); ++candidate) {
      if (display_in_use(candidate)) continue;
      ++tried;
      start(candidate);
    }
  }
  void start(int candidate) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const std::string display = ":" + std::to_string(candidate);
      const std::string fd = std::to_string(ready[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "320x240x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    std::string reported;
    while (pid > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') reported += c;
    ::close(ready[0]);
    if (!reported.empty()) {
      number = reported;
    } else if (pid > 0) {
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~FreshXvfb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string display() const { return ":" + number; }
  pid_t pid = -1;
  std::string number;
};

}  // namespace

// An X server resets when its last client leaves, and forgets every atom a
// client made: whether one made before the probe outlives it tells whether the
// probe's leaving reset the server (during a reset, connections are refused,
// which is how Qt failed to start on a fresh Xvfb).
TEST(SoftwareRendering, WhileAHoldIsOpen_TheProbesLeavingNeverResetsTheServer) {
  FreshXvfb server;
  ASSERT_FALSE(server.number.empty()) << "Xvfb did not start";
  const auto atom = [&](bool only_if_exists) {
    xcb_connection_t* connection = xcb_connect(server.display().c_str(), nullptr);
    xcb_atom_t found = XCB_ATOM_NONE;
    if (xcb_connection_has_error(connection) == 0) {
      const char name[] = "VELMORA_START_MARK";
      auto* reply = xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, only_if_exists ? 1 : 0, sizeof name - 1, name), nullptr);
      if (reply != nullptr) found = reply->atom;
      std::free(reply);
    }
    xcb_disconnect(connection);
    return found;
  };
  velmora::shell::XConnectionHold hold(server.display());
  ASSERT_TRUE(hold.held());
  ASSERT_NE(atom(false), XCB_ATOM_NONE);
  EXPECT_EQ(velmora::shell::probe_x_direct_rendering(server.display()), XDirectRendering::absent);
  EXPECT_NE(atom(true), XCB_ATOM_NONE) << "the server reset while the hold was open";
  EXPECT_FALSE(velmora::shell::XConnectionHold(":987654").held());
  EXPECT_FALSE(velmora::shell::XConnectionHold("").held());
}

// The real probe against a real Xvfb, which has no direct rendering, and
// against a display that is not there.
TEST(SoftwareRendering, XvfbHasNoDirectRendering_AndAMissingServerIsUnknown) {
  {
    FreshXvfb server;
    ASSERT_FALSE(server.number.empty()) << "Xvfb did not start";
    EXPECT_EQ(velmora::shell::probe_x_direct_rendering(server.display()), XDirectRendering::absent);
  }
  EXPECT_EQ(velmora::shell::probe_x_direct_rendering(":987654"), XDirectRendering::unknown);
}

}  // namespace
