// velmora's client of its Win32 host, against stand-ins that answer late or
// never: a request ends at its deadline and ends the host with it, and a
// request that is stopped ends at once while the host goes on, its owed
// answer dropped by the next request.

#include "platform/win32_host.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace velmora::platform {
namespace {

using std::chrono::milliseconds;

// A host stand-in in the test's folder: counts its starts in "starts", says
// which line it read last in "asked", and answers "ok<TAB><the line>" once
// "go" is there. With "silent" there, it never answers.
class Win32HostTest : public velmora::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    program_ = dir_ / "host.sh";
    std::ofstream(program_) << "#!/bin/sh\n"
                               "dir=$(dirname \"$0\")\n"
                               "echo started >> \"$dir/starts\"\n"
                               "while IFS= read -r line; do\n"
                               "  printf '%s\\n' \"$line\" > \"$dir/asked\"\n"
                               "  while [ ! -e \"$dir/go\" ] || [ -e \"$dir/silent\" ]; do sleep 0.01; done\n"
                               "  printf 'ok\\t%s\\n' \"$line\"\n"
                               "done\n";
    ::chmod(program_.c_str(), 0755);
  }

  void mark(const char* name) { std::ofstream(dir_ / name) << "1"; }
  void unmark(const char* name) { std::filesystem::remove(dir_ / name); }
  int starts() {
    std::ifstream in(dir_ / "starts");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  std::string asked() {
    std::ifstream in(dir_ / "asked");
    std::string line;
    std::getline(in, line);
    return line;
  }

  DirectStarter starter_;
  std::filesystem::path program_;
};

TEST_F(Win32HostTest, AHostThatNeverAnswersIsEndedAtTheDeadlineAndTheNextRequestStartsAnother) {
  // A start is given time; an answer of a running host is not.
  Win32Host host(starter_, program_, {std::chrono::seconds(20), milliseconds(300)});
  mark("go");
  ASSERT_TRUE(host.request("first").has_value());
  mark("silent");
  auto late = host.request("second");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().message.find("did not answer within 300 ms"), std::string::npos) << late.error().message;

  unmark("silent");
  auto again = host.request("third");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again.value(), "third");
  EXPECT_EQ(starts(), 2);
}

TEST_F(Win32HostTest, AStoppedRequestEndsAtOnceAndItsAnswerIsDroppedLater) {
  // Deadlines far beyond the test's waits: only the stop can end the request.
  Win32Host host(starter_, program_, {std::chrono::minutes(5), std::chrono::minutes(5)});
  std::stop_source stop;
  auto cut = std::async(std::launch::async, [&] { return host.request("image_path\t1", stop.get_token()); });
  ASSERT_TRUE(test_support::wait_until([&] { return asked() == "image_path\t1"; }));
  stop.request_stop();
  ASSERT_EQ(cut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the request";
  EXPECT_FALSE(cut.get().has_value());

  // The host is the same one, and the next request gets its own answer.
  mark("go");
  auto next = host.request("image_path\t2");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next.value(), "image_path\t2");
  EXPECT_EQ(starts(), 1);

  // A request whose stop came before it never reaches the host.
  EXPECT_FALSE(host.request("image_path\t3", stop.get_token()).has_value());
  EXPECT_EQ(asked(), "image_path\t2");
}

}  // namespace
}  // namespace velmora::platform
