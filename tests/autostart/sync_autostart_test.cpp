/*
 * Runs sync_autostart_registration against a fake facility, which records its calls and can be
 * told to fail, and a file-backed registry that takes injected faults. The fixture holds both, and
 * context() wires them to the code under test together with a switchable executable path and a
 * phase log. The tests for switching on follow the written command to its verification, then break
 * one step at a time. Those for switching off check which facility calls are made and that an
 * already-off state leaves the registry file as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "autostart/autostart.h"
#include "tests/support/fake_autostart_facility.h"
#include "platform/file_registry.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::autostart;
using namespace velmora::platform;
using velmora::autostart::testing::FakeFacility;

class SyncAutostart : public velmora::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    registry_ = std::make_unique<FileRegistry>(dir_ / "hive.json");
  }

  // The context points into the fixture, so it must not outlive the test. Its callbacks read
  // exe_error_ when they run, not when the context is built.
  AutostartContext context() {
    AutostartContext context;
    context.facility = &facility_;
    context.registry = registry_.get();
    context.executable_path = [this]() -> Result<std::filesystem::path> {
      if (exe_error_) return make_error(ErrorCode::io_failed, "cannot read /proc/self/exe: gone");
      return std::filesystem::path("/opt/Orvane Velmora/velmora");
    };
    context.value_name = "OrvaneVelmora";
    // Phase and detail are joined with a bar, so an empty detail still leaves one at the end.
    context.mark_phase = [this](std::string_view phase, std::string_view detail) {
      phases_.push_back(std::string(phase) + "|" + std::string(detail));
    };
    return context;
  }

  std::optional<RegistryValue> run_value() { return registry_->peek_value(run_key_path, "OrvaneVelmora"); }

  // A missing file reads as an empty string.
  std::string hive_text() {
    std::ifstream in(dir_ / "hive.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Public: the case table arranges them.
 public:
  FakeFacility facility_;
  std::unique_ptr<FileRegistry> registry_;
  bool exe_error_ = false;
  std::vector<std::string> phases_;
};

TEST_F(SyncAutostart, OnWritesTheQuotedCommandAndVerifiesIt) {
  ASSERT_TRUE(sync_autostart_registration(context(), true).has_value());
  EXPECT_EQ(facility_.calls, std::vector<std::string>{"enable"});
  ASSERT_TRUE(run_value().has_value());
  EXPECT_EQ(run_value()->type, RegistryValueType::string);
  // The path has a space, so it is quoted as one word while the argument stays outside the quotes.
  EXPECT_EQ(run_value()->text, "\"/opt/Orvane Velmora/velmora\" --autostart");
  EXPECT_EQ(phases_, std::vector<std::string>{"autostart-registration-verified|"});

  // Already right: written and verified again.
  ASSERT_TRUE(sync_autostart_registration(context(), true).has_value());
  // phases_ was not cleared, so the second run brings the count to two.
  EXPECT_EQ(phases_.size(), 2u);
}

TEST_F(SyncAutostart, OnReportsEachFailingStep) {
  struct Case {
    const char* name;
    // Takes the fixture by reference: protected members could not be reached that way from a test
    // body's derived class.
    std::function<void(SyncAutostart&)> arrange;
    const char* message;
  };
  // Cases follow the order of the steps. Messages with a prefix end in the injected text; the last
  // has none, because each call succeeds and only the value differs.
  const Case cases[] = {
      {"facility", [](SyncAutostart& t) { t.facility_.fail = "enable"; }, "启用开机自启动失败：facility broke"},
      {"executable path", [](SyncAutostart& t) { t.exe_error_ = true; }, "cannot read /proc/self/exe: gone"},
      {"open", [](SyncAutostart& t) { t.registry_->inject_fault(FileRegistry::Operation::open, run_key_path, "Access is denied."); },
       "读取开机自启动项失败：Access is denied."},
      {"write", [](SyncAutostart& t) { t.registry_->inject_fault(FileRegistry::Operation::set, run_key_path, "no space"); },
       "更新开机自启动命令失败：no space"},
      {"read back", [](SyncAutostart& t) { t.registry_->inject_fault(FileRegistry::Operation::get, run_key_path, "bad read"); },
       "校验开机自启动命令失败：bad read"},
      {"reads back different", [](SyncAutostart& t) { t.registry_->inject_rewrite(run_key_path, "\"/elsewhere\" --autostart"); },
       "开机自启动命令校验失败。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so leftovers are cleared before arranging. A facility still
    // failing on "enable" would end the "open" case with the first case's message.
    registry_->clear_faults();
    facility_.fail.clear();
    exe_error_ = false;
    phases_.clear();
    c.arrange(*this);
    auto synced = sync_autostart_registration(context(), true);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error().message, c.message);
    EXPECT_TRUE(phases_.empty());
  }
}

TEST_F(SyncAutostart, OffTouchesNothingWhenAlreadyOff) {
  // A value is planted so that a stray delete or rewrite would show in the file text.
  ASSERT_TRUE(registry_->put_value(run_key_path, "OrvaneVelmora", {RegistryValueType::string, "x", 0, ""}).has_value());
  const std::string before = hive_text();
  ASSERT_TRUE(sync_autostart_registration(context(), false).has_value());
  EXPECT_EQ(facility_.calls, std::vector<std::string>{"is_enabled"});
  EXPECT_EQ(hive_text(), before);
}

TEST_F(SyncAutostart, OffSwitchesTheFacilityOffAndReportsItsFailures) {
  facility_.enabled = true;
  ASSERT_TRUE(sync_autostart_registration(context(), false).has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(facility_.calls, (std::vector<std::string>{"is_enabled", "disable"}));
  EXPECT_FALSE(facility_.enabled);

  facility_.fail = "is_enabled";
  EXPECT_EQ(sync_autostart_registration(context(), false).error().message, "读取开机自启动状态失败：facility broke");
  // The first half left the facility off; without this the call would stop after is_enabled and
  // never reach the failing disable.
  facility_.enabled = true;
  facility_.fail = "disable";
  EXPECT_EQ(sync_autostart_registration(context(), false).error().message, "关闭开机自启动失败：facility broke");
}

}  // namespace
