#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "shell/single_instance.h"

namespace {

using namespace velmora::shell;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory = std::filesystem::temp_directory_path() /
                ("velmora-si-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory);
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  void collect(SingleInstance& instance) {
    instance.set_handler([this](const SecondStart& start) {
      std::lock_guard lock(mutex);
      starts.push_back(start);
      arrived.notify_all();
    });
  }

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return starts.size() >= count; });
  }

  std::filesystem::path directory;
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
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--autostart", "x y"}));
  EXPECT_EQ(starts[0].cwd, "/home/u");
}

TEST_F(SingleInstanceTest, KeepsStartsThatArriveBeforeTheHandlerIsSet) {
  SingleInstance first(directory, "com.velmora");
  ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
  SingleInstance second(directory, "com.velmora");
  ASSERT_EQ(second.claim({"early"}, "/").value(), InstanceRole::handed_over);
  collect(first);
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"early"});
}

TEST_F(SingleInstanceTest, LetsANewInstanceClaim_AfterTheFirstReleased) {
  {
    SingleInstance first(directory, "com.velmora");
    ASSERT_EQ(first.claim({}, "/").value(), InstanceRole::primary);
    first.release();
    SingleInstance restarted(directory, "com.velmora");
    EXPECT_EQ(restarted.claim({}, "/").value(), InstanceRole::primary);
  }
  // A socket file left behind by a crashed run does not block the next one.
  std::filesystem::create_directories(directory);
  { std::ofstream stale(directory / "com.velmora.sock"); }
  SingleInstance after_crash(directory, "com.velmora");
  EXPECT_EQ(after_crash.claim({}, "/").value(), InstanceRole::primary);
}

}  // namespace
