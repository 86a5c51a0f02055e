// The key-file data protection: what it creates, what opens and what does not.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "platform/data_protection.h"
#include "platform/data_protection_fake.h"
#include "tests/support/exfat_folder.h"
#include "tests/support/refused_no_replace_rename.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora::platform::DataProtection;
using velmora::platform::make_key_file_data_protection;

// Points at a key file whose folders do not exist yet, so a test can see what the first use
// creates and what stays untouched.
class KeyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    key_file_ = root_ / "config" / "com.velmora" / "data-protection.key";
  }

  velmora::testing::TempDir root_{"dp"};
  fs::path key_file_;
};

// The mask keeps only the permission bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 0777;
}

TEST_F(KeyFolder, FirstProtectCreatesAPrivateKeyAndValuesOpenAgain) {
  auto protection = make_key_file_data_protection(key_file_);
  Result<std::string> sealed = protection->protect("session-token-\xE4\xB8\xAD");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  // The sealed value must not show the text; the ASCII part is enough to look for.
  EXPECT_EQ(sealed.value().find("session-token"), std::string::npos);
  EXPECT_EQ(mode_of(key_file_), 0600u);
  EXPECT_EQ(mode_of(key_file_.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_file_), 32u);
  // Two seals of one text differ (fresh nonce) and both open, also in a new instance.
  Result<std::string> again = protection->protect("session-token-\xE4\xB8\xAD");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again.value(), sealed.value());
  auto later = make_key_file_data_protection(key_file_);
  EXPECT_EQ(later->unprotect(sealed.value()).value(), "session-token-\xE4\xB8\xAD");
  EXPECT_EQ(later->unprotect(again.value()).value(), "session-token-\xE4\xB8\xAD");
  // An empty text is a valid value too and opens as an empty text, not as an error.
  EXPECT_EQ(later->unprotect(later->protect("").value()).value(), "");
}

TEST_F(KeyFolder, UnprotectNeverCreatesAKey) {
  auto protection = make_key_file_data_protection(key_file_);
  // The bytes were never sealed. The error must be about the missing key, and the lookup must not
  // make one: a new key could not open old values and would only hide that theirs is lost.
  Result<std::string> opened = protection->unprotect(std::string(40, '\x01'));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, ErrorCode::not_found);
  EXPECT_FALSE(fs::exists(key_file_));
}

TEST_F(KeyFolder, ForeignKeyDamageAndLostKeyAllFail) {
  auto mine = make_key_file_data_protection(key_file_);
  const std::string sealed = mine->protect("pc-value").value();

  auto other = make_key_file_data_protection(root_ / "other" / "data-protection.key");
  // Sealing something first gives the other folder its own key, so the next failure comes from the
  // wrong key and not from a missing file.
  ASSERT_TRUE(other->protect("x").has_value());
  EXPECT_FALSE(other->unprotect(sealed).has_value());

  // The first byte, one near the start and the last one. Flipping a single bit always changes the
  // byte, so each copy really differs from what was sealed.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, sealed.size() - 1}) {
    std::string damaged = sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    EXPECT_FALSE(mine->unprotect(damaged).has_value()) << at;
  }
  EXPECT_FALSE(mine->unprotect(sealed.substr(0, 20)).has_value());

  fs::remove(key_file_);
  // A new instance, so that nothing the earlier one may have read can stand in for the removed
  // file.
  EXPECT_FALSE(make_key_file_data_protection(key_file_)->unprotect(sealed).has_value());
}

TEST_F(KeyFolder, DamagedKeyFileIsRefused) {
  fs::create_directories(key_file_.parent_path());
  std::ofstream(key_file_, std::ios::binary) << "short";
  auto protection = make_key_file_data_protection(key_file_);
  Result<std::string> sealed = protection->protect("x");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().message.find("damaged"), std::string::npos) << sealed.error().message;
  EXPECT_EQ(fs::file_size(key_file_), 5u);  // never replaced behind the user's back
}

TEST_F(KeyFolder, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::unique_ptr<DataProtection>> instances;
  for (int i = 0; i < 8; ++i) instances.push_back(make_key_file_data_protection(key_file_));
  // Sized before the threads start, so each writes its own slot and nothing is moved under them.
  std::vector<std::string> sealed(instances.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    // A failed seal leaves an empty string, which does not open below and so fails the comparison.
    threads.emplace_back([&, i] { sealed[i] = instances[i]->protect("v" + std::to_string(i)).value_or(""); });
  }
  for (auto& thread : threads) thread.join();
  auto reader = make_key_file_data_protection(key_file_);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // One fresh reader must open all eight values. Had two threads each used a key of their own,
    // the values sealed under the lost one would fail here.
    EXPECT_EQ(reader->unprotect(sealed[i]).value_or("(failed)"), "v" + std::to_string(i));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary files left behind
}

// exFAT (most USB sticks) has no hard links and no no-replace rename: the key
// is still created once, whole, readable by its owner only, and agreed on.
void first_use_creates_one_key_that_every_instance_opens(const fs::path& root) {
  const fs::path key_file = root / "com.velmora" / "data-protection.key";
  std::vector<std::unique_ptr<DataProtection>> instances;
  for (int i = 0; i < 4; ++i) instances.push_back(make_key_file_data_protection(key_file));
  std::vector<std::string> sealed(instances.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    threads.emplace_back([&, i] {
      auto result = instances[i]->protect("v" + std::to_string(i));
      // The error text takes the place of the sealed value, so the comparison below prints the
      // reason for a failure.
      sealed[i] = result.has_value() ? result.value() : "(failed) " + result.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fs::file_size(key_file), 32u);
  auto reader = make_key_file_data_protection(key_file);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(reader->unprotect(sealed[i]).value_or("(failed) " + sealed[i]), "v" + std::to_string(i));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Everywhere with the no-replace rename refused, as exFAT's kernel driver
// refuses it; and on a real exFAT mount too where one can be made (root,
// exfatprogs, FUSE), which adds the missing hard links.
TEST(KeyFileWithoutNoReplaceRename, FirstUseCreatesOneOwnerOnlyKey_ThatEveryInstanceOpens_AndOnExfatWhereItMounts) {
  velmora::testing::TempDir root_folder("key");
  const fs::path root = root_folder.path();
  {
    // The refusal lasts only for this block and ends before the run on exFAT.
    velmora::test_support::RefusedNoReplaceRename refused;
    first_use_creates_one_key_that_every_instance_opens(root);
    // At least one refusal proves that the rename was tried and turned down, so the test did not
    // pass by the ordinary way.
    EXPECT_GE(refused.refusals(), 1);
  }
  // Exactly read and write for the owner. This is checked in the temporary folder alone, as exFAT
  // stores no Unix permissions.
  const auto permissions = fs::status(root / "com.velmora" / "data-protection.key").permissions();
  EXPECT_EQ(permissions & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  velmora::test_support::ExfatFolder exfat;
  if (exfat.available()) {
    SCOPED_TRACE("on exFAT");
    first_use_creates_one_key_that_every_instance_opens(exfat.path());
  } else {
    // Without a mount the first half still counts, so the reason is noted as a property and the
    // test is not skipped.
    RecordProperty("exfat", exfat.skip_reason());
  }
}

// A scheduler that stops the first instance between the exclusive create of
// the key file and the write of its bytes: the others start then, meet the
// empty file, and must still wait for the whole key and agree on it. The
// pause lasts until they have all finished or 300 ms have passed (an instance
// that waits as it should keeps it to the 300 ms).
class SlowCopyAfterTheCreate {
 public:
  // The hook goes in before the shared state below is set, so no instance may be creating a key
  // while this object is built. The state is static, so only one such object may exist at a time.
  explicit SlowCopyAfterTheCreate(std::function<void()> start_the_others)
      : previous_(velmora::atomic_file::exchange_after_exclusive_create(&pause)) {
    std::lock_guard lock(mutex_);
    start_the_others_ = std::move(start_the_others);
    others_done_ = false;
    pauses_ = 0;
  }
  // Puts back the hook that was there before, so later tests create files without a pause.
  ~SlowCopyAfterTheCreate() { velmora::atomic_file::exchange_after_exclusive_create(previous_); }
  SlowCopyAfterTheCreate(const SlowCopyAfterTheCreate&) = delete;
  SlowCopyAfterTheCreate& operator=(const SlowCopyAfterTheCreate&) = delete;

  // Called by the last of the other threads to end the pause early. The flag is set under the
  // lock, so the waiting thread cannot miss it between its check and its sleep.
  static void others_done() {
    {
      std::lock_guard lock(mutex_);
      others_done_ = true;
    }
    changed_.notify_all();
  }
  int pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  static void pause(const char*) {
    std::function<void()> start;
    {
      std::lock_guard lock(mutex_);
      // Every exclusive create is counted, but only the first one pauses. A later one returns at
      // once, and the test then sees a count above 1.
      if (pauses_++ != 0) return;
      // Taken out under the lock but called without it, because the threads it starts may need the
      // same mutex in others_done or in this hook.
      start = std::move(start_the_others_);
    }
    start();
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping, so it does not matter if the others finish before
    // the wait begins.
    changed_.wait_for(lock, std::chrono::milliseconds(300), [] { return others_done_; });
  }

  // Static because the hook is a plain function that gets no pointer to this object.
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::function<void()> start_the_others_;
  static inline bool others_done_ = false;
  static inline int pauses_ = 0;
  velmora::atomic_file::AfterExclusiveCreate previous_;
};

void a_slow_first_creation_is_waited_for_by_every_instance(const fs::path& root) {
  const fs::path key_file = root / "com.velmora" / "data-protection.key";
  constexpr std::size_t count = 4;
  std::vector<std::unique_ptr<DataProtection>> instances;
  for (std::size_t i = 0; i < count; ++i) instances.push_back(make_key_file_data_protection(key_file));
  std::vector<std::string> sealed(count);
  auto protect = [&](std::size_t i) {
    auto result = instances[i]->protect("v" + std::to_string(i));
    sealed[i] = result.has_value() ? result.value() : "(failed) " + result.error().message;
  };
  std::vector<std::thread> others;
  std::atomic<std::size_t> finished{0};
  {
    velmora::test_support::RefusedNoReplaceRename refused;
    // Runs on the first thread, inside its pause. The others therefore start when the key file
    // already exists but is still empty.
    SlowCopyAfterTheCreate slow([&] {
      for (std::size_t i = 1; i < count; ++i) {
        others.emplace_back([&, i] {
          protect(i);
          // Of four instances three start late; the one that brings the count to 3 ends the pause.
          // An instance that waits for the whole key cannot finish before that, so the pause runs
          // to its 300 ms.
          if (++finished == count - 1) SlowCopyAfterTheCreate::others_done();
        });
      }
    });
    std::thread first(protect, 0);
    // The first thread fills the list of the others, so it must be joined before the list is
    // walked.
    first.join();
    for (auto& thread : others) thread.join();
    // One exclusive create in all: none of the others gave up on the empty file and made a key
    // file of its own.
    EXPECT_EQ(slow.pauses(), 1);
  }
  // Were the hook never reached, no other thread would have started, and the checks below would
  // say nothing about waiting.
  ASSERT_EQ(others.size(), count - 1);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  auto reader = make_key_file_data_protection(key_file);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(reader->unprotect(sealed[i]).value_or("(failed) " + sealed[i]), "v" + std::to_string(i));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(KeyFileWithoutNoReplaceRename, ASlowFirstCreationIsWaitedFor_WholeAndAgreedOn_AlsoOnExfatWhereItMounts) {
  velmora::testing::TempDir root_folder("key");
  a_slow_first_creation_is_waited_for_by_every_instance(root_folder.path());
  velmora::test_support::ExfatFolder exfat;
  if (exfat.available()) {
    SCOPED_TRACE("on exFAT");
    a_slow_first_creation_is_waited_for_by_every_instance(exfat.path());
  } else {
    RecordProperty("exfat", exfat.skip_reason());
  }
}

TEST(DefaultKeyFile, FollowsTheXdgRule) {
  using velmora::platform::default_data_protection_key_file;
  auto environment = [](std::map<std::string, std::string> values) {
    // The map is copied into the returned function, since the parameter is gone by the time the
    // lookup is called.
    return [values](const char* name) -> std::optional<std::string> {
      const auto found = values.find(name);
      return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
  };
  EXPECT_EQ(default_data_protection_key_file(environment({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}})).value(),
            fs::path("/x/cfg/com.velmora/data-protection.key"));
  // A relative XDG_CONFIG_HOME is ignored and the path falls back to .config under HOME, just as
  // when the variable is not set.
  EXPECT_EQ(default_data_protection_key_file(environment({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})).value(),
            fs::path("/h/.config/com.velmora/data-protection.key"));
  EXPECT_EQ(default_data_protection_key_file(environment({{"HOME", "/h"}})).value(),
            fs::path("/h/.config/com.velmora/data-protection.key"));
  // With neither variable there is no place to derive, and the result is an error, not a path
  // relative to the working folder.
  EXPECT_FALSE(default_data_protection_key_file(environment({})).has_value());
}

TEST(FakeDataProtection, OpensOnlyUnderTheSameKeyName) {
  velmora::platform::FakeDataProtection fake("alice");
  const std::string sealed = fake.protect("secret").value();
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  EXPECT_EQ(fake.unprotect(sealed).value(), "secret");
  // Changing the name stands for another account's key: the value sealed under alice no longer
  // opens.
  fake.set_key_name("bob");
  EXPECT_FALSE(fake.unprotect(sealed).has_value());
  // Makes the next seal fail on demand, so that callers can be tested against a protection that
  // does not work.
  fake.fail_protect(true);
  EXPECT_FALSE(fake.protect("x").has_value());
}

}  // namespace
