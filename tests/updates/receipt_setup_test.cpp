// The setup's own store step: at the first start the receipt beside the
// running program (this test program) ends up in the saved store.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tests/support/core_test_support.h"
#include "app/services.h"
#include "store/local_store.h"
#include "updates/installer_receipt.h"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;

// The receipt is written beside this program for the test's length only
// (the program has a folder of its own, so no other test sees it).
struct ReceiptBesideProgram {
  explicit ReceiptBesideProgram(const std::string& installer_name) {
    std::ofstream(file, std::ios::binary) << installer_name;
  }
  ~ReceiptBesideProgram() {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  const fs::path file = running_program_folder().value_or(fs::path()) / installer_receipt_file_name;
};

TEST(ReceiptAtSetup, StoreStepOfANewInstallationSavesTheReceiptBesideTheProgram) {
  ASSERT_TRUE(running_program_folder().has_value());
  const ReceiptBesideProgram receipt("velmora-windows-dl-a1b2-ocpx-YWJj.exe");
  core_test::CoreApp core;
  app::Services services = app::default_services(core.app);
  auto opened = services.open_store(core.app);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;

  // The step opens the store in the roaming folder that app_data stands in.
  std::ifstream in(core.app.paths().app_data.parent_path() / store::app_identifier / store::store_file_name);
  const auto document = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  ASSERT_TRUE(document.is_object());
  const nlohmann::json acquisition = document.value("acquisition", nlohmann::json());
  ASSERT_TRUE(acquisition.is_object()) << document.dump();
  EXPECT_EQ(acquisition.value("downloadId", ""), "a1b2");
  EXPECT_EQ(acquisition.value("ocpxCode", ""), "abc");
  EXPECT_EQ(acquisition.value("receiptStatus", ""), "filename");
  EXPECT_EQ(acquisition.value("cohort", ""), "new_install");
}

}  // namespace
}  // namespace velmora::updates
