// The receipt at store opening: a new installation's first load reads the
// receipt beside the program and saves what it gave; a later load of the
// same store never reads it again.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/data_protection.h"
#include "platform/known_folders.h"
#include "store/local_store.h"
#include "store/store_opening.h"
#include "updates/installer_receipt_apply.h"
#include "tests/support/temp_dir.h"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;

class ReceiptAtStoreOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = root_ / "program";
    fs::create_directories(program_);
    // The data protection's key file goes under the test's own folder.
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void place_receipt(const std::string& installer_name) const {
    std::ofstream(program_ / installer_receipt_file_name, std::ios::binary) << installer_name;
  }

  Result<std::unique_ptr<state::StoreAccess>> open() {
    store::StoreOpening opening;
    auto protection = platform::make_user_data_protection(platform::process_environment());
    if (!protection.has_value()) return protection.error();
    opening.data_protection = std::move(protection).value();
    opening.app_data = root_ / "data" / store::app_identifier;
    opening.count_visible_characters = [](std::string_view text) { return static_cast<std::uint32_t>(text.size()); };
    opening.history_time_us = [](std::string_view) -> std::optional<std::int64_t> { return std::nullopt; };
    opening.apply_installer_receipt = installer_receipt_step([this]() -> std::optional<fs::path> {
      ++folder_asked_;
      return program_;
    });
    return store::open_store_access(opening);
  }

  // The `acquisition` member of the saved store file.
  nlohmann::json saved_acquisition() const {
    std::ifstream in(root_ / "data" / store::app_identifier / store::store_file_name, std::ios::binary);
    const auto document = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!document.is_object() || !document.contains("acquisition")) return nullptr;
    return document["acquisition"];
  }

  velmora::testing::TempDir root_{"receipt-load"};
  fs::path program_;  // stands for the folder of the running program
  int folder_asked_ = 0;
};

TEST_F(ReceiptAtStoreOpening, NewInstallationSavesTheReceiptAndLaterLoadsNeverReadIt) {
  place_receipt("velmora-windows-dl-a1b2-ocpx-YWJj (2).exe");

  auto first = open();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  first.value().reset();  // as the next start finds it: only the file
  EXPECT_EQ(folder_asked_, 1);
  const nlohmann::json acquisition = saved_acquisition();
  ASSERT_TRUE(acquisition.is_object()) << acquisition.dump();
  EXPECT_EQ(acquisition.value("downloadId", ""), "a1b2");
  EXPECT_EQ(acquisition.value("ocpxCode", ""), "abc");
  EXPECT_EQ(acquisition.value("receiptStatus", ""), "filename");
  EXPECT_EQ(acquisition.value("cohort", ""), "new_install");
  EXPECT_TRUE(acquisition.contains("installStartedAtMs"));

  // Another installer name now: the existing store neither asks nor changes.
  place_receipt("velmora-windows-dl-zz99-ocpx-eHl6.exe");
  auto second = open();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(folder_asked_, 1);
  EXPECT_EQ(saved_acquisition(), acquisition);
}

TEST_F(ReceiptAtStoreOpening, NewInstallationRecordsAMissingOrBrokenReceipt) {
  struct Case {
    const char* label;
    std::optional<std::string> file;
    const char* status;
  };
  const Case cases[] = {
      {"no_file", std::nullopt, "unattributed"},
      {"broken", std::string("velmora-windows-dl-a1b2.exe\n"), "invalid_receipt"},
      {"id_only", std::string("velmora-windows-dl-a1b2-7.exe"), "filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ / "data");
    fs::remove(program_ / installer_receipt_file_name);
    if (c.file.has_value()) place_receipt(*c.file);
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    const nlohmann::json acquisition = saved_acquisition();
    ASSERT_TRUE(acquisition.is_object());
    EXPECT_EQ(acquisition.value("receiptStatus", ""), c.status);
    EXPECT_EQ(acquisition.contains("downloadId"), std::string(c.status) == "filename");
    EXPECT_FALSE(acquisition.contains("ocpxCode"));
  }
}

}  // namespace
}  // namespace velmora::updates
