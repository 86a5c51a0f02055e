/*
 * Checks the removal of an older product's autostart registration from a file-backed registry. The
 * run value's command decides: its program path is cut out, and only a match on the legacy
 * program's file name leads to deletion, first of the run value and then of its approval entry.
 * Injected faults show which failures are passed over and which are reported.
 */
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/file_registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::autostart;
using namespace velmora::platform;

RegistryValue text(std::string data) { return {RegistryValueType::string, std::move(data), 0, ""}; }

class LegacyAutostart : public velmora::testing::TempDirTest {
 protected:
  // The base set-up comes first because the registry's path is built from `dir_`.
  void SetUp() override {
    TempDirTest::SetUp();
    registry_ = std::make_unique<FileRegistry>(dir_ / "hive.json");
  }
  // Writes through the registry rather than an opened key, so it works even while an open fault is
  // set on the run key.
  void arrange(const RegistryValue& run, bool with_approved = true) {
    ASSERT_TRUE(registry_->put_value(run_key_path, "lumetra-nimbra", run).has_value());
    if (with_approved) {
      // The explicit length keeps all four bytes; without it the string would end at the first
      // zero, after one byte.
      ASSERT_TRUE(registry_
                      ->put_value(startup_approved_run_key_path, "lumetra-nimbra",
                                  {RegistryValueType::binary, "", 0, std::string("\x02\0\0\0", 4)})
                      .has_value());
    }
  }
  bool has_run() { return registry_->peek_value(run_key_path, "lumetra-nimbra").has_value(); }
  bool has_approved() { return registry_->peek_value(startup_approved_run_key_path, "lumetra-nimbra").has_value(); }

  std::unique_ptr<FileRegistry> registry_;
};

// Matching ignores case, the extension and the kind of slash. An unquoted path stops at the first
// space, so "C:\Program Files\Old\lumetra-nimbra.exe" yields "C:\Program", which does not match,
// while the quoted form does.
TEST_F(LegacyAutostart, RemovesOnlyTheLegacyProductsRegistration) {
  struct Case {
    const char* name;
    RegistryValue run;
    bool removed;
  };
  const Case cases[] = {
      {"unquoted path of LUMETRA-NIMBRA.EXE with arguments", text("  C:\\Old\\LUMETRA-NIMBRA.EXE --hidden"), true},
      {"unquoted path ends at the first space", text("C:\\Program Files\\Old\\lumetra-nimbra.exe"), false},
      {"quoted path with spaces", text("\"C:\\Program Files\\Old\\lumetra-nimbra.exe\" --autostart"), true},
      {"forward slashes, no extension", text("C:/Old/lumetra-nimbra"), true},
      {"expandable text", {RegistryValueType::expand_string, "%LOCALAPPDATA%\\lumetra-nimbra.exe", 0, ""}, true},
      {"another program", text("\"C:\\Old\\velmora.exe\" --autostart"), false},
      {"no closing quote", text("\"C:\\Old\\lumetra-nimbra.exe --autostart"), false},
      {"a number", {RegistryValueType::dword, "", 1, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file that the previous one left.
    std::filesystem::remove(dir_ / "hive.json");
    arrange(c.run);
    ASSERT_TRUE(remove_legacy_autostart(*registry_).has_value());
    EXPECT_EQ(has_run(), !c.removed);
    EXPECT_EQ(has_approved(), !c.removed);
  }
}

// A run key that cannot be opened or read counts as nothing to do: the call succeeds and the value
// stays.
TEST_F(LegacyAutostart, SucceedsWithoutChangeWhenThereIsNothingToDo) {
  EXPECT_TRUE(remove_legacy_autostart(*registry_).has_value());
  registry_->inject_fault(FileRegistry::Operation::open, run_key_path, "Access is denied.");
  arrange(text("lumetra-nimbra.exe"));
  EXPECT_TRUE(remove_legacy_autostart(*registry_).has_value());
  EXPECT_TRUE(has_run());
  registry_->clear_faults();
  registry_->inject_fault(FileRegistry::Operation::get, run_key_path, "cannot read");
  EXPECT_TRUE(remove_legacy_autostart(*registry_).has_value());
  EXPECT_TRUE(has_run());
}

// The run value goes first, and a failure there ends the work, so the two entries stay together.
TEST_F(LegacyAutostart, AFailedDeletionLeavesTheApprovalEntry) {
  arrange(text("lumetra-nimbra.exe"));
  registry_->inject_fault(FileRegistry::Operation::remove, run_key_path, "Access is denied.");
  EXPECT_EQ(remove_legacy_autostart(*registry_).error().message, "删除旧版开机自启动项失败：Access is denied.");
  EXPECT_TRUE(has_run());
  EXPECT_TRUE(has_approved());
}

TEST_F(LegacyAutostart, TheApprovalEntryIsOptionalButItsDeletionMustWork) {
  arrange(text("lumetra-nimbra.exe"), false);
  EXPECT_TRUE(remove_legacy_autostart(*registry_).has_value());
  EXPECT_FALSE(has_run());

  // An approval key that cannot be opened is passed over and its entry remains, but a failed
  // deletion inside an opened key is an error. By then the run value is already gone.
  arrange(text("lumetra-nimbra.exe"));
  registry_->inject_fault(FileRegistry::Operation::open, startup_approved_run_key_path, "Access is denied.");
  EXPECT_TRUE(remove_legacy_autostart(*registry_).has_value());
  EXPECT_FALSE(has_run());
  EXPECT_TRUE(has_approved());

  registry_->clear_faults();
  arrange(text("lumetra-nimbra.exe"));
  registry_->inject_fault(FileRegistry::Operation::remove, startup_approved_run_key_path, "locked");
  EXPECT_EQ(remove_legacy_autostart(*registry_).error().message, "删除旧版开机自启动批准项失败：locked");
  EXPECT_FALSE(has_run());
}

TEST(CommandProgramPath, TakesTheQuotedOrFirstWord) {
  EXPECT_EQ(command_program_path("  \"C:\\a b\\x.exe\" -y"), "C:\\a b\\x.exe");
  EXPECT_EQ(command_program_path("C:\\x.exe\t-y"), "C:\\x.exe");
  EXPECT_EQ(command_program_path("C:\\x.exe"), "C:\\x.exe");
  // The second byte, A0, is a no-break space in Latin-1, so a byte-by-byte test for white space
  // could cut the path here.
  EXPECT_EQ(command_program_path("C:\\\xC3\xA0x.exe -y"), "C:\\\xC3\xA0x.exe");  // U+00E0 is no white space
  // An opening quote without its partner gives no path at all, not the rest of the line.
  EXPECT_EQ(command_program_path("\"C:\\x.exe"), std::nullopt);
}

}  // namespace
