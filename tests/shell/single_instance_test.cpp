/*
 * Checks that of several instances sharing a folder and a name, one becomes primary and the others
 * hand their arguments and working folder to it. Both sides run inside the test process, which
 * works because each claim goes through files on disk: a lock that decides who is primary and a
 * socket that carries the start. The usual order is claim, then set a handler, and starts arriving
 * in between are kept for it. Other tests cover what stands in the way: a leftover socket file, a
 * folder with the wrong access, an instance that does not answer and one that is quitting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/single_instance.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::shell;

// Holds what the primary instance's handler receives. The mutex guards `starts`, as the handler
// may run on another thread than the test.
class SingleInstanceTest : public ::testing::Test {
 protected:

  // The instance keeps a handler that points to this fixture, so it must not outlive the test
  // body.
  void collect(SingleInstance& instance) {
    instance.set_handler([this](const SecondStart& start) {
      std::lock_guard lock(mutex);
      starts.push_back(start);
      arrived.notify_all();
    });
  }

  // Returns at once if enough starts are already there, so a start that arrives before the wait is
  // not missed. After 5 seconds it returns false; callers assert on it before they read starts[0].
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return starts.size() >= count; });
  }

  // Short: a test below binds the socket's address itself.
  velmora::testing::TempDir folder = velmora::testing::TempDir::for_sockets("si");
  // Must stay below `folder`: members are initialised in the order they are declared.
  std::filesystem::path directory = folder.path();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondStart> starts;
};

TEST_F(SingleInstanceTest, HandsASecondStartToTheFirst_WithArgumentsAndFolder) {
  SingleInstance first(directory, "com.velmora");
  ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
  collect(first);

  SingleInstance second(directory, "com.velmora");
  ASSERT_EQ(second.claim({"--autostart", "x y"}, "/home/u").value(), InstanceRole::handed_over);
  ASSERT_TRUE(wait_for(1));
  // "x y" holds a blank to show that arguments travel as separate items and are not split or
  // joined on the way.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--autostart", "x y"}));
  EXPECT_EQ(starts[0].cwd, "/home/u");
}

TEST_F(SingleInstanceTest, KeepsStartsThatArriveBeforeTheHandlerIsSet) {
  SingleInstance first(directory, "com.velmora");
  ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
  SingleInstance second(directory, "com.velmora");
  // No handler is set yet, and still the second start is told it was handed over. The first must
  // therefore hold on to it until collect installs one.
  ASSERT_EQ(second.claim({"early"}, "/").value(), InstanceRole::handed_over);
  collect(first);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"early"});
}

TEST_F(SingleInstanceTest, LetsANewInstanceClaim_AfterTheFirstReleased) {
  {
    SingleInstance first(directory, "com.velmora");
    ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
    // `first` is still alive when the next instance claims, so release itself has to give up the
    // claim, not just the destructor.
    first.release();
    SingleInstance restarted(directory, "com.velmora");
    EXPECT_EQ(restarted.claim({}, "/").value(), InstanceRole::primary);
  }
  // A socket file left behind by a crashed run does not block the next one.
  { std::ofstream stale(directory / "com.velmora" / "com.velmora.sock"); }
  // Both earlier instances are gone, so the leftover file is all that could stand in the way. It
  // is a plain file that nobody listens on, and its presence must not be taken for a running
  // instance.
  SingleInstance after_crash(directory, "com.velmora");
  EXPECT_EQ(after_crash.claim({}, "/").value(), InstanceRole::primary);
}

// A runtime folder deep enough that the socket's path is longer than a Unix
// socket address holds (108 bytes): a long $TMPDIR or $XDG_RUNTIME_DIR.
TEST_F(SingleInstanceTest, HandsOverAndRestarts_WhereTheSocketPathIsLongerThanAnAddressHolds) {
  const velmora::testing::TempDir deep_root("si-deep");
  // The 100 letters plus "/com.velmora/com.velmora.sock", 29 more, already make 129 characters
  // without the root, well over the 108.
  const auto deep = deep_root / std::string(100, 'd');
  // Guards the premise: with a shorter path the test would pass without trying the long case.
  ASSERT_GT((deep / "com.velmora" / "com.velmora.sock").native().size(), sizeof(sockaddr_un::sun_path));
  {
    SingleInstance first(deep, "com.velmora");
    auto claimed = first.claim({}, "/");
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
    ASSERT_EQ(claimed.value(), InstanceRole::primary);
    collect(first);
    SingleInstance second(deep, "com.velmora");
    auto handed = second.claim({"--autostart"}, "/home/u");
    ASSERT_TRUE(handed.has_value()) << handed.error().message;
    EXPECT_EQ(handed.value(), InstanceRole::handed_over);
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(starts[0].args, std::vector<std::string>{"--autostart"});
    first.set_handler(nullptr);
  }
  // Both instances above ended by going out of scope, without a call to release, and that must
  // free the claim too.
  SingleInstance restarted(deep, "com.velmora");
  auto claimed = restarted.claim({}, "/");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
  EXPECT_EQ(claimed.value(), InstanceRole::primary);
}

// Uses lstat, so a link would be reported itself and not what it points to. The mask drops the
// file type but keeps the sticky bit: a folder with 041777 gives 01777, where a mask of 0777 would
// lose it.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A shared runtime folder (think XDG_RUNTIME_DIR=/tmp) keeps its mode; the
// lock lives in a private folder of its own.
TEST_F(SingleInstanceTest, MakesAPrivateFolderAndLeavesTheSharedOneAlone) {
  std::filesystem::create_directories(directory);
  // Set with chmod because the mode of a newly created folder is cut down by the process's umask.
  ASSERT_EQ(::chmod(directory.c_str(), 01777), 0);
  SingleInstance first(directory, "com.velmora");
  ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
  EXPECT_EQ(mode_of(directory), 01777u);
  EXPECT_EQ(first.folder(), directory / "com.velmora");
  EXPECT_EQ(mode_of(directory / "com.velmora"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(directory / "com.velmora" / "com.velmora.sock"));
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanEnter_WithoutChangingIt) {
  std::filesystem::create_directories(directory / "com.velmora");
  ASSERT_EQ(::chmod((directory / "com.velmora").c_str(), 0755), 0);
  SingleInstance first(directory, "com.velmora");
  auto claimed = first.claim({}, "/");
  ASSERT_FALSE(claimed.has_value());
  // The refusal has to name its reason, since the user must mend the folder by hand: the claim
  // leaves the 0755 as it is.
  EXPECT_NE(claimed.error().message.find("is not a private folder of this user"), std::string::npos);
  EXPECT_EQ(mode_of(directory / "com.velmora"), 0755u);

  // remove throws on a folder that is not empty, so this line also fails the test if the refused
  // claim left a file inside.
  std::filesystem::remove(directory / "com.velmora");
  std::filesystem::create_directory_symlink(directory, directory / "com.velmora");
  EXPECT_FALSE(SingleInstance(directory, "com.velmora").claim({}, "/").has_value());
}

// A frozen first instance: it holds the lock and its socket takes the
// connection into the backlog, but nobody ever reads or answers.
TEST_F(SingleInstanceTest, GivesUpOnAFrozenFirstInstanceAtTheDeadline) {
  std::filesystem::create_directories(directory / "com.velmora");
  // The folder must pass the check for a private one, or the claim would fail for that reason and
  // never reach the frozen instance.
  ASSERT_EQ(::chmod((directory / "com.velmora").c_str(), 0700), 0);
  const auto lock = directory / "com.velmora" / "com.velmora.lock";
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  // A flock belongs to the opened file, not to the process, so the instance below is locked out
  // even though it runs in this same process.
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int frozen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (directory / "com.velmora" / "com.velmora.sock").string();
  // The extra byte copies the closing zero. The path has to fit into sun_path, which is why the
  // fixture asks for a short folder.
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(frozen, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // From here the kernel completes connections by itself, up to the backlog, so the second
  // instance connects and sends but waits in vain for an answer.
  ASSERT_EQ(::listen(frozen, 8), 0);

  SingleInstance second(directory, "com.velmora");
  second.set_hand_over_deadline(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto claimed = second.claim({"x"}, "/");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().code, ErrorCode::unavailable);
  // The 300 ms deadline is reported as 1 s: the message speaks in whole seconds and must not say
  // 0.
  EXPECT_NE(claimed.error().message.find("did not answer within 1 s"), std::string::npos) << claimed.error().message;
  // Far above the 300 ms, so a busy machine does not fail the test while a wait without end would.
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::close(frozen);
  ::close(lock_fd);
}

// A first instance that is quitting takes no second start: it would be
// lost with the first. The second waits for the first to go, and says so
// plainly when the first stays past the wait.
TEST_F(SingleInstanceTest, SecondStartWhileQuitting_SaysWhyWhenFirstStays) {
  SingleInstance first(directory, "com.velmora");
  ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
  collect(first);
  // The first keeps its claim while it quits, so the second cannot become primary yet.
  first.begin_quitting();

  SingleInstance second(directory, "com.velmora");
  second.set_quit_wait(std::chrono::milliseconds(300));
  auto claimed = second.claim({"x"}, "/");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().code, ErrorCode::unavailable);
  EXPECT_NE(claimed.error().message.find("still quitting and did not end within 1 s"), std::string::npos)
      << claimed.error().message;
  std::lock_guard lock(mutex);
  // Refusing the second is not enough: the first must not have taken its start either.
  EXPECT_TRUE(starts.empty());
}

TEST_F(SingleInstanceTest, SecondStartWhileQuitting_ComesUpOnceFirstGone) {
  // Held by pointer so that the test can end this instance at a moment of its choosing, while
  // `second` is still claiming.
  auto first = std::make_unique<SingleInstance>(directory, "com.velmora");
  ASSERT_EQ(first->claim({}, "/").value(), InstanceRole::primary);
  collect(*first);
  first->begin_quitting();

  SingleInstance second(directory, "com.velmora");
  // The claim blocks until the first is gone, so it needs a thread of its own. Whether it begins
  // before or after the reset below is left open; either way it must end as primary.
  auto claimed = std::async(std::launch::async, [&] { return second.claim({"x"}, "/"); });
  first.reset();  // the first process ends
  auto role = claimed.get();
  ASSERT_TRUE(role.has_value()) << role.error().message;
  EXPECT_EQ(role.value(), InstanceRole::primary);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(starts.empty());
  }
  // It is the program now: a later start is handed to it.
  collect(second);
  SingleInstance third(directory, "com.velmora");
  EXPECT_EQ(third.claim({"later"}, "/").value(), InstanceRole::handed_over);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"later"});
}

}  // namespace
