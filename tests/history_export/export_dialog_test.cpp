// The export dialog's options, the reading of its answer, and where it
// starts (the user's Downloads folder).

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "history_export/downloads_folder.h"
#include "history_export/export_dialog.h"
#include "tests/support/temp_dir.h"

namespace velmora::history_export {
namespace {

// tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2026, 03:04:05. Each part after
// the year is a different single digit, so a swapped or unpadded field shows up in the stamp
// 20260102-030405.
std::tm sample_time() {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 2;
  time.tm_hour = 3;
  time.tm_min = 4;
  time.tm_sec = 5;
  return time;
}

TEST(ExportDialog, TitleNameAndFilter_FollowTheLanguage) {
  // Without a downloads folder the default path is the bare file name; the English case below
  // passes one and gets the name joined to it.
  auto zh = export_dialog_options(ExportLanguage::zh, sample_time(), std::nullopt);
  EXPECT_EQ(zh.title, "导出历史记录");
  EXPECT_EQ(zh.default_path, "Velmora历史记录-20260102-030405.docx");
  ASSERT_EQ(zh.filters.size(), 1u);
  EXPECT_EQ(zh.filters[0].name, "Word (.docx)");
  EXPECT_EQ(zh.filters[0].extensions, std::vector<std::string>{"docx"});
  auto en = export_dialog_options(ExportLanguage::en, sample_time(), std::filesystem::path("/home/u/Downloads"));
  EXPECT_EQ(en.title, "Export history");
  EXPECT_EQ(en.default_path, "/home/u/Downloads/Velmora-history-20260102-030405.docx");
}

TEST(ExportDialog, Answer_IsALocalPathOrALocalFileUrl) {
  struct Case {
    std::string answer;
    std::string expected;  // the path, or "error"
  };
  // The URL cases need percent escapes decoded as UTF-8 bytes (%E5%8E%86 becomes 历). The host may
  // be empty or localhost; another host, another scheme or a decoded NUL byte is an error.
  const Case cases[] = {
      {"/tmp/a b/x.docx", "/tmp/a b/x.docx"},
      {"relative.docx", "relative.docx"},  // the writer refuses it as it is
      {"file:///tmp/a%20b/%E5%8E%86%E5%8F%B2.docx", "/tmp/a b/历史.docx"},
      {"file://localhost/tmp/x.docx", "/tmp/x.docx"},
      {"file://server/share/x.docx", "error"},
      {"https://example.invalid/x.docx", "error"},
      {"file:///tmp/%00.docx", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto path = export_path_from_dialog(c.answer);
    if (c.expected == "error") {
      EXPECT_FALSE(path.has_value());
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().message;
      EXPECT_EQ(path.value().string(), c.expected);
    }
  }
}

class DownloadsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / ".config");
    environment_["HOME"] = home_.string();
  }
  std::optional<std::filesystem::path> lookup() {
    // Reads the map instead of the process environment, so the machine's own settings cannot alter
    // the result. A name missing from the map counts as unset.
    return user_downloads_folder([this](const std::string& name) -> std::optional<std::string> {
      auto found = environment_.find(name);
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    });
  }
  velmora::testing::TempDir temp_{"downloads"};
  // Must stay below temp_: members are initialised in declaration order and this one reads temp_.
  std::filesystem::path home_ = temp_.path();
  std::map<std::string, std::string> environment_;
};

TEST_F(DownloadsFolder, UserDirsFirst_ThenTheHomeDownloads_OnlyWhenTheFolderExists) {
  EXPECT_EQ(lookup(), std::nullopt);
  std::filesystem::create_directories(home_ / "Downloads");
  EXPECT_EQ(lookup(), home_ / "Downloads");
  std::filesystem::create_directories(home_ / "Herunterladen");
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the next lookup.
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                          "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n";
  EXPECT_EQ(lookup(), home_ / "Herunterladen");
  // A variable naming a folder that does not exist is passed over and the file's entry still
  // answers. Once it names an existing folder, it wins over the file.
  environment_["XDG_DOWNLOAD_DIR"] = (home_ / "missing").string();
  EXPECT_EQ(lookup(), home_ / "Herunterladen");
  environment_["XDG_DOWNLOAD_DIR"] = (home_ / "Downloads").string();
  EXPECT_EQ(lookup(), home_ / "Downloads");
}

}  // namespace
}  // namespace velmora::history_export
