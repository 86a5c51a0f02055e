#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::platform;
using FileRegistryTest = velmora::testing::TempDirTest;

TEST_F(FileRegistryTest, KeepsValuesInItsFileAcrossInstances) {
  {
    // The inner scope destroys the first registry and its key, so what is read below can only have
    // come from the file.
    FileRegistry registry(dir_ / "hive.json");
    auto key = registry.open_current_user_key(run_key_path);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key.value()->set_string("OrvaneVelmora", "\"/opt/v\" --autostart").has_value());
    ASSERT_TRUE(registry.put_value(run_key_path, "Counter", {RegistryValueType::dword, "", 7, ""}).has_value());
  }
  FileRegistry reopened(dir_ / "hive.json");
  // Key path and value name are given in another case than they were written in: both lookups
  // ignore case.
  auto key = reopened.open_current_user_key("software\\microsoft\\windows\\currentversion\\run");
  ASSERT_TRUE(key.has_value());
  auto text = key.value()->get_value("orvanevelmora");
  ASSERT_TRUE(text.has_value() && text.value());
  EXPECT_EQ(*text.value(), (RegistryValue{RegistryValueType::string, "\"/opt/v\" --autostart", 0, ""}));
  auto number = key.value()->get_value("Counter");
  ASSERT_TRUE(number.has_value() && number.value());
  EXPECT_FALSE(number.value()->is_text());
  EXPECT_EQ(number.value()->number, 7u);
  // An absent value is a successful read that holds nothing, whereas deleting one is an error.
  EXPECT_FALSE(key.value()->get_value("absent").value().has_value());
}

TEST_F(FileRegistryTest, DeletingAMissingValueFailsAsWindowsDoes) {
  FileRegistry registry(dir_ / "hive.json");
  auto key = registry.open_current_user_key(run_key_path).value().release();
  std::unique_ptr<RegistryKey> owned(key);
  EXPECT_EQ(owned->delete_value("nothing").error().message, "The system cannot find the file specified.");
  ASSERT_TRUE(owned->set_string("v", "x").has_value());
  // Written as "v" and deleted as "V": deletion ignores case too.
  EXPECT_TRUE(owned->delete_value("V").has_value());
  EXPECT_FALSE(registry.peek_value(run_key_path, "v").has_value());
}

// A fault hits one operation on one key: the run key still opens while its writes fail.
TEST_F(FileRegistryTest, InjectsFaultsPerOperationAndKey) {
  FileRegistry registry(dir_ / "hive.json");
  registry.inject_fault(FileRegistry::Operation::open, startup_approved_run_key_path, "Access is denied.");
  registry.inject_fault(FileRegistry::Operation::set, run_key_path, "disk full");
  EXPECT_EQ(registry.open_current_user_key(startup_approved_run_key_path).error().message, "Access is denied.");
  auto run = registry.open_current_user_key(run_key_path);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run.value()->set_string("v", "x").error().message, "disk full");
  registry.clear_faults();
  // A rewrite lets the write succeed but changes what is stored: "x" reads back as "tampered".
  registry.inject_rewrite(run_key_path, "tampered");
  ASSERT_TRUE(run.value()->set_string("v", "x").has_value());
  EXPECT_EQ(run.value()->get_value("v").value()->text, "tampered");
}

TEST_F(FileRegistryTest, ADamagedFileOpensNoKey) {
  // The text is valid JSON of the wrong shape, and the bad entry is "k", yet the run key does not
  // open either. The temporary stream closes at the end of the statement, before the registry is
  // built.
  std::ofstream(dir_ / "hive.json") << "{\"keys\": {\"k\": {\"values\": 3}}}";
  FileRegistry registry(dir_ / "hive.json");
  EXPECT_FALSE(registry.open_current_user_key(run_key_path).has_value());
}

}  // namespace
