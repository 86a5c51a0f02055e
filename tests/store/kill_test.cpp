// A child saves the store in a loop and is killed at random moments; after
// every kill the file reads as one of the two documents and a load succeeds.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "store/store_load.h"
#include "tests/support/store_test_support.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}
int kill_count() { return env_int("STORE_KILLS", 200); }
int max_delay_us() { return env_int("STORE_KILL_MAX_DELAY_US", 20000); }

StoreData document(int which) {
  StoreData data;
  data.device_id = which == 0 ? "device-old" : "device-new";
  data.install_channel = "direct";
  // Large enough that a write takes several buffers.
  data.settings.booked_words = std::string(64 * 1024, which == 0 ? 'o' : 'n');
  return data;
}

// Tells the parent through `ready_fd` when the loop begins ('r', so that the
// random delay measures from the first save and not from the fork) and after
// each completed save ('s'). The first save writes document `first`.
[[noreturn]] void save_forever(const fs::path& path, int ready_fd, int first) {
  testing::Credentials credentials;
  LocalStore store;
  store.path = path;
  store.secrets = &credentials.form;
  store.seams = testing::test_seams();
  store.seams.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  store.seams.new_uuid = new_uuid_v4;
  store.seams.log_warning = [](std::string_view) {};
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) _exit(4);
  ::fcntl(ready_fd, F_SETFL, O_NONBLOCK);  // a full pipe must not stop the saving
  for (int i = first;; ++i) {
    store.data = document(i % 2);
    if (!save_store(store).has_value()) _exit(3);
    const char saved = 's';
    [[maybe_unused]] const auto ignored = ::write(ready_fd, &saved, 1);
  }
}

TEST(StoreSaveUnderKill, FileIsAlwaysOldOrNew) {
  const testing::TempDir folder("kill");
  const fs::path path = folder / "com.velmora" / "velmora-settings-v2.json";
  fs::create_directories(path.parent_path());
  testing::Credentials credentials;
  const std::string old_text = store_json_text(document(0), credentials.form).value();
  const std::string new_text = store_json_text(document(1), credentials.form).value();
  testing::write_text(path, old_text);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, max_delay_us());
  int killed_mid_save = 0;
  int replaced = 0;
  for (int kill = 0; kill < kill_count(); ++kill) {
    // Every other round waits for one completed save first, so that kills
    // also land after replacements on a slow or busy disk.
    const int on_disk = kill % 2;
    testing::write_text(path, on_disk == 0 ? old_text : new_text);
    const std::string before = testing::read_text(path);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(path, ready[1], 1 - on_disk);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    if (kill % 2 == 1) {
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ASSERT_EQ(byte, 's');
    }
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;

    const std::string text = testing::read_text(path);
    ASSERT_TRUE(text == old_text || text == new_text) << "torn document after kill " << kill;
    if (text != before) ++replaced;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
      if (is_temporary_store_name(entry.path().filename().string())) ++killed_mid_save;

    LoadStoreOptions options;
    options.credentials = &credentials.form;
    options.seams = testing::test_seams();
    options.app_data = path.parent_path();
    auto loaded = load_store(std::move(options));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // The load removed what the killed save left behind.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
      ASSERT_FALSE(is_temporary_store_name(entry.path().filename().string()));
  }
  // The test means something only when kills landed inside saves and
  // between them.
  EXPECT_GT(killed_mid_save, 0);
  EXPECT_GT(replaced, 0);
  std::printf("kills inside a save: %d, kills after a replacement: %d\n", killed_mid_save, replaced);
}

}  // namespace
}  // namespace velmora::store
