/*
 * Exercises writing a file through a temporary that reaches its destination on commit, with the
 * destination keeping its old bytes until then. write_file does the whole sequence in one call,
 * while tests that must act between the steps hold a PendingFile and call write and commit
 * themselves. A pending file owns its temporary until it is committed, discarded or destroyed, so
 * many tests end by listing the folder to show that nothing was left behind.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/private_files.h"
#include "tests/support/exfat_folder.h"
#include "tests/support/refused_no_replace_rename.h"
#include "tests/support/temp_dir.h"

namespace velmora::atomic_file {
namespace {

namespace fs = std::filesystem;

constexpr Options kReplace{Durability::durable, Commit::replace, Access::usual};
constexpr Options kCreateOnly{Durability::durable, Commit::create_only, Access::usual};

// A missing file reads as "" too, so a check for empty content needs the folder listing beside it.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes to the path directly, as another program would; the stream closes at the end of the
// statement, so the bytes are there for the next line.
void write_plain(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Sorted because a directory is listed in no fixed order. Dot files are included, so a temporary
// left behind shows up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The same cases on the usual file system of the tests, and where the
// no-replace rename is refused, as the kernel's exFAT, FAT and many network
// mounts refuse it. That second form runs on a real exFAT mount (no hard
// links either) where one can be made — it needs root and FUSE, and the FUSE
// driver takes the no-replace flag itself, hence the refusal on top — and on
// the tests' own file system elsewhere, so it never skips.
enum class Where { usual, rename_refused };

class AtomicFileTest : public ::testing::TestWithParam<Where> {
 protected:
  static void SetUpTestSuite() { exfat_ = std::make_unique<test_support::ExfatFolder>(); }
  static void TearDownTestSuite() { exfat_.reset(); }

  void SetUp() override {
    fs::path root = fs::temp_directory_path();
    if (GetParam() == Where::rename_refused) {
      refused_.emplace();
      if (exfat_->available()) {
        root = exfat_->path();
      } else {
        // Without the mount the test goes on in the usual temporary folder, and the reason is kept
        // in the test results.
        RecordProperty("exfat", exfat_->skip_reason());
      }
    }
    folder_ = root / ("velmora-atomic-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  // The error code keeps a failed removal from throwing, and the empty check covers a SetUp that
  // stopped before the folder was named.
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  static std::unique_ptr<test_support::ExfatFolder> exfat_;
  std::optional<test_support::RefusedNoReplaceRename> refused_;
  fs::path folder_;
};

std::unique_ptr<test_support::ExfatFolder> AtomicFileTest::exfat_;

TEST_P(AtomicFileTest, WriteFile_CreatesThenReplaces_LeavingOnlyTheDestination) {
  const fs::path target = folder_ / "settings.json";
  ASSERT_TRUE(write_file(target, "first", kReplace).has_value());
  EXPECT_EQ(read_all(target), "first");
  ASSERT_TRUE(write_file(target, "second, longer", kReplace).has_value());
  EXPECT_EQ(read_all(target), "second, longer");
  // An empty write replaces the old content as well. read_all would also give "" for a missing
  // file, so the listing below is what proves that the file is still there.
  ASSERT_TRUE(write_file(target, "", {Durability::move_only, Commit::replace, Access::usual}).has_value());
  EXPECT_EQ(read_all(target), "");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"settings.json"});
}

TEST_P(AtomicFileTest, CreateOnly_CreatesANewFile_AndNeverReplacesOne) {
  const fs::path fresh = folder_ / "export.docx";
  auto created = write_file(fresh, "document", kCreateOnly);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(read_all(fresh), "document");

  // Something appears at the destination while the bytes are written.
  const fs::path contested = folder_ / "contested.docx";
  // The temporary is made while the destination is still free, so the conflict can be found no
  // earlier than the commit.
  auto pending = PendingFile::create(contested, kCreateOnly);
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  ASSERT_TRUE(pending.value().write("ours").has_value());
  write_plain(contested, "theirs");
  auto refused = pending.value().commit();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().system_error, EEXIST);
  EXPECT_EQ(read_all(contested), "theirs");
  pending.value().discard();
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"contested.docx", "export.docx"}));
  // Two commits, one refusal each. The first still created export.docx, so a refused rename is
  // followed by another way to create without replacing.
  if (refused_) {
    EXPECT_EQ(refused_->refusals(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AtomicFileTest,
                         ::testing::Values(Where::usual, Where::rename_refused),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           switch (info.param) {
                             case Where::usual: return "Usual";
                             case Where::rename_refused: return "NoReplaceRenameRefused";
                           }
                           return "";
                         });

class AtomicFileLocal : public ::testing::Test {
 protected:
  velmora::testing::TempDir temp_{"atomic"};
  // Declared after temp_, since members are initialised in the order of declaration and this one
  // reads temp_.
  fs::path folder_ = temp_.path();
};

TEST_F(AtomicFileLocal, AnUncommittedFile_LeavesNothing_AndTheDestinationUntouched) {
  const fs::path target = folder_ / "store.json";
  write_plain(target, "old");
  {
    // The end of this block drops the pending file without a commit, which removes the temporary.
    auto pending = PendingFile::create(target, kReplace);
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(pending.value().write("half").has_value());
    // A temporary beside the target is on the same file system, which a rename needs.
    EXPECT_EQ(pending.value().temporary_path().parent_path(), folder_);
    EXPECT_TRUE(fs::exists(pending.value().temporary_path()));
  }
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"store.json"});
}

TEST_F(AtomicFileLocal, AFailedMove_KeepsTheFileForAnotherTry) {
  const fs::path target = folder_ / "store.json";
  auto pending = PendingFile::create(target, kReplace);
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending.value().write("new").has_value());
  // A move passed to commit is used in place of the usual one, so the failure can be made at will;
  // its system error comes back unchanged.
  auto busy = [](const fs::path&, const fs::path&) -> Result<void> {
    Error error = make_error(ErrorCode::io_failed, "busy");
    error.system_error = EBUSY;
    return error;
  };
  auto failed = pending.value().commit(busy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().system_error, EBUSY);
  EXPECT_TRUE(fs::exists(pending.value().temporary_path()));
  // The bytes are still in the temporary, so the second commit needs no new write.
  ASSERT_TRUE(pending.value().commit().has_value());
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"store.json"});
}

TEST_F(AtomicFileLocal, ARandomNameIsThePrefixAndSixLettersOrDigits_WithoutExtension) {
  const fs::path target = folder_ / "export.docx";
  auto pending = PendingFile::create(target, kReplace, RandomName{".velmora-history-"});
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  const std::string name = pending.value().temporary_path().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.velmora-history-[A-Za-z0-9]{6})"))) << name;
  EXPECT_EQ(pending.value().temporary_path().parent_path(), folder_);
  ASSERT_TRUE(pending.value().write("doc").has_value());
  ASSERT_TRUE(pending.value().commit().has_value());
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"export.docx"});
}

TEST_F(AtomicFileLocal, ANamedTemporaryThatExists_IsNeverOpened) {
  const fs::path target = folder_ / "store.json";
  const fs::path temporary = folder_ / ".store.json.fixed.tmp";
  write_plain(temporary, "someone's file");
  // Given a full path, create uses that very name, and a file already there makes it fail before
  // any bytes are written.
  auto pending = PendingFile::create(target, kReplace, temporary);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().system_error, EEXIST);
  EXPECT_EQ(read_all(temporary), "someone's file");
}

TEST_F(AtomicFileLocal, OwnerOnly_WhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the modes found are those the code itself asks
  // for.
  const mode_t before = ::umask(0);
  const fs::path secret = folder_ / "key";
  const fs::path usual = folder_ / "entry.desktop";
  // Both results are gathered first, so the umask is put back before an assertion can leave the
  // test.
  const bool written = write_file(secret, "k", {Durability::durable, Commit::create_only, Access::owner_only})
                           .has_value() &&
                       write_file(usual, "e", kReplace).has_value();
  ::umask(before);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(fs::status(usual).permissions() & fs::perms::others_read, fs::perms::none);
}

// In a process of its own (the umask belongs to the whole process): the
// program's start restricts its umask; files and folders it makes are then
// private, and a usual file (an export) takes the user's own umask. Exits 0
// when every mode is right.
[[noreturn]] void make_files_under_the_programs_umask(const fs::path& folder) {
  ::umask(022);
  restrict_process_umask();
  restrict_process_umask();  // a second call keeps the user's umask
  // Gives -1 when the path cannot be looked up, which matches no expected mode.
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
  };
  const bool written =
      write_file(folder / "export.docx", "d", kReplace).has_value() &&
      write_file(folder / "key", "k", {Durability::durable, Commit::replace, Access::owner_only}).has_value();
  std::ofstream(folder / "plain.log") << "x";
  std::error_code ignored;
  fs::create_directories(folder / "audio" / "recovery", ignored);
  const int modes[] = {mode(folder / "export.docx"), mode(folder / "key"), mode(folder / "plain.log"),
                       mode(folder / "audio"), mode(folder / "audio" / "recovery")};
  // In the order of modes. The export is 0666 less the user's 022, so 0644; the key is 0600 by its
  // access option; plain.log is 0666 less 077, so 0600; the folders are 0777 less 077, so 0700.
  const int expected[] = {0644, 0600, 0600, 0700, 0700};
  const bool right =
      written && std::equal(std::begin(modes), std::end(modes), std::begin(expected)) && user_file_mode() == 0644;
  if (!right) {
    for (const int m : modes) std::fprintf(stderr, "%o ", static_cast<unsigned>(m));
  }
  // Leaves without running destructors or exit handlers, which would clean up what the parent
  // process still uses. stderr is unbuffered, so the modes printed above are not lost.
  std::_Exit(right ? 0 : 1);
}

TEST_F(AtomicFileLocal, UnderTheProgramsUmask_OwnFilesArePrivate_AndAUsualFileTakesTheUsersUmask) {
  EXPECT_EXIT(make_files_under_the_programs_umask(folder_), ::testing::ExitedWithCode(0), "");
}

// write_file does not make missing parent folders.
TEST_F(AtomicFileLocal, AMissingFolder_IsTheSystemsError) {
  auto failed = write_file(folder_ / "absent" / "file", "x", kReplace);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().system_error, ENOENT);
  EXPECT_EQ(failed.error().code, ErrorCode::io_failed);
}

}  // namespace
}  // namespace velmora::atomic_file
