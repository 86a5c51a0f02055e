/*
 * Runs whole exports into a temporary folder and checks what each outcome leaves on disk. The task
 * calls the session check it is given twice, at the start and around the final move, and does the
 * guarded work inside the callback it passes. The tests supply their own check and use its second
 * call to look at the folder, change the destination or refuse the session. The last part repeats
 * the main cases where a rename that refuses to replace is not available.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "history_export/export_task.h"
#include "tests/support/exfat_folder.h"
#include "tests/support/refused_no_replace_rename.h"
#include "tests/support/temp_dir.h"

namespace velmora::history_export {
namespace {

class HistoryExportTask : public ::testing::Test {
 protected:
  // Directory order is unspecified, hence the sort. Hidden files are listed too, so a temporary
  // file left behind makes an exact comparison fail.
  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // `before_commit` runs at the final check, with the lock "held".
  Result<void> run(const std::filesystem::path& chosen, std::function<void()> before_commit = {},
                   bool session_ok = true, int fail_on_call = 0) {
    // Starts at zero for each run, so call 1 is the check at the start and call 2 the one around
    // the move.
    int calls = 0;
    ExportSessionCheck checked = [&](const std::function<Result<void>()>& then) -> Result<void> {
      ++calls;
      // By now the document is written and the destination has been inspected once, so a change
      // made here falls between that inspection and the move.
      if (calls == 2 && before_commit) before_commit();
      // Returns without calling `then`, as the real check does on a changed session, so the
      // guarded step does not happen.
      if (!session_ok || calls == fail_on_call) {
        return make_error(ErrorCode::unavailable, "stage=session ACCOUNT_SESSION_CHANGED");
      }
      return then();
    };
    std::vector<HistoryExportEntry> entries{{"1", "2024-01-01T00:00:00Z", "dictate", "s", "r", {}, {}, false}};
    return run_history_export_task(checked, chosen, std::move(entries), ExportLanguage::zh);
  }
  velmora::testing::TempDir temp_{"export"};
  std::filesystem::path folder_ = temp_.path();
};

TEST_F(HistoryExportTask, Success_LeavesOnlyTheDocument_AndAppendsTheExtension) {
  auto done = run(folder_ / "export");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(folder_names(), std::vector<std::string>{"export.docx"});
  // A .docx file is a ZIP package and starts with the bytes "PK". That is enough to tell the new
  // document from the old text it replaces below.
  EXPECT_EQ(read_all(folder_ / "export.docx").substr(0, 2), "PK");
  // Replacing an existing file chosen with its extension (any case).
  std::ofstream(folder_ / "old.DOCX") << "old";
  ASSERT_TRUE(run(folder_ / "old.DOCX").has_value());
  EXPECT_EQ(read_all(folder_ / "old.DOCX").substr(0, 2), "PK");
}

TEST_F(HistoryExportTask, WritesIntoAHiddenFileOfItsOwnName_BesideTheDestination) {
  std::vector<std::string> while_written;
  // At the second check the folder holds one file, the hidden one, so nothing is visible under the
  // chosen name until the move. Afterwards the hidden name is gone.
  auto done = run(folder_ / "named.docx", [&] { while_written = folder_names(); });
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(while_written.size(), 1u);
  EXPECT_TRUE(std::regex_match(while_written[0], std::regex(R"(\.velmora-history-[A-Za-z0-9]{6})"))) << while_written[0];
  EXPECT_EQ(folder_names(), std::vector<std::string>{"named.docx"});
}

TEST_F(HistoryExportTask, PathStageRefusals) {
  std::ofstream(folder_ / "taken.docx") << "keep";
  std::filesystem::create_directories(folder_ / "folder.docx");
  // The link points at a regular file and is refused all the same: the destination is judged by
  // the entry itself, not by what it leads to.
  std::filesystem::create_symlink(folder_ / "taken.docx", folder_ / "link.docx");
  struct Case {
    std::filesystem::path chosen;
    std::string expected;
  };
  // "taken" gains .docx, as "export" does above, and so lands on an existing file that was not the
  // name chosen; the export stops instead of replacing it. A different extension is refused rather
  // than extended, and a relative path fails on its parent folder.
  const Case cases[] = {
      {folder_ / "taken", "stage=path unconfirmed replacement after extension normalization"},
      {folder_ / "notes.txt", "stage=path unexpected file extension"},
      {folder_ / "folder.docx", "stage=path destination is not a regular file"},
      {folder_ / "link.docx", "stage=path destination is not a regular file"},
      {"relative.docx", "stage=path invalid parent directory"},
      {folder_ / "missing" / "x.docx", "stage=path invalid parent directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.string());
    auto done = run(c.chosen);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, c.expected);
  }
  // After all the refusals the old content and the folder listing are unchanged, with no hidden
  // file left.
  EXPECT_EQ(read_all(folder_ / "taken.docx"), "keep");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"folder.docx", "link.docx", "taken.docx"}));
}

// A path under a plain file names nothing (Windows' "path not found"), so
// the destination reads as absent rather than as an inspection failure.
TEST_F(HistoryExportTask, APathUnderAFile_IsAnAbsentDestination) {
  std::ofstream(folder_ / "plain") << "x";
  auto state = inspect_export_destination(folder_ / "plain" / "x.docx");
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_FALSE(state.value().present);
}

TEST_F(HistoryExportTask, DestinationChangedOrAppeared_IsNeverOverwritten) {
  const auto target = folder_ / "x.docx";
  std::ofstream(target) << "v1";
  // The content grows from 2 to 11 bytes, so the change shows in the size even if both writes get
  // the same time stamp.
  auto changed = run(target, [&] { std::ofstream(target) << "version two"; });
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "stage=commit destination changed while exporting");
  EXPECT_EQ(read_all(target), "version two");

  const auto fresh = folder_ / "y.docx";
  // Absent at the start and present at the move also counts as a change. The other file wins, even
  // though the export was allowed to create this name.
  auto appeared = run(fresh, [&] { std::ofstream(fresh) << "someone else"; });
  ASSERT_FALSE(appeared.has_value());
  EXPECT_EQ(appeared.error().message, "stage=commit destination changed while exporting");
  EXPECT_EQ(read_all(fresh), "someone else");
  // Both refused exports had already written their hidden file, and it has to be removed on this
  // way out too.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"x.docx", "y.docx"}));
}

TEST_F(HistoryExportTask, SessionChange_AtStartOrBeforeTheMove_LeavesNoFile) {
  // A refusal at call 2 comes after the document has been written, so the empty folder also shows
  // that the hidden file was cleaned up.
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    auto done = run(folder_ / "z.docx", {}, true, failing_call);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "stage=session ACCOUNT_SESSION_CHANGED");
    EXPECT_TRUE(folder_names().empty());
  }
}

// exFAT and FAT (most USB sticks) have no hard links, nor a no-replace
// rename: a new document still arrives, and a file that appears meanwhile
// is still never replaced.
void a_new_document_arrives_and_an_appeared_file_stays(const std::filesystem::path& folder) {
  // Takes the folder as a parameter instead of using the fixture, so the same scenario can run on
  // any mount.
  auto export_to = [](const std::filesystem::path& chosen, const std::function<void()>& before_move) {
    int calls = 0;
    ExportSessionCheck checked = [&](const std::function<Result<void>()>& then) -> Result<void> {
      if (++calls == 2 && before_move) before_move();
      return then();
    };
    std::vector<HistoryExportEntry> entries{{"1", "2024-01-01T00:00:00Z", "dictate", "s", "r", {}, {}, false}};
    return run_history_export_task(checked, chosen, std::move(entries), ExportLanguage::en);
  };
  const auto fresh = folder / "history.docx";
  auto done = export_to(fresh, {});
  // A failed ASSERT returns from this function only; the calling test carries on with its next
  // step.
  ASSERT_TRUE(done.has_value()) << done.error().message;
  std::ifstream in(fresh, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 2), "PK");

  const auto contested = folder / "contested.docx";
  // The file is created during the second check, after the start saw nothing there. The fallback
  // has to notice it just as the no-replace rename would.
  auto refused = export_to(contested, [&] { std::ofstream(contested) << "someone else"; });
  ASSERT_FALSE(refused.has_value());
  std::ifstream other(contested, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "someone else");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The list is exact, so the folder must be empty when this function is called, and the refused
  // export may leave nothing of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"contested.docx", "history.docx"}));
}

// Everywhere with the no-replace rename refused, as exFAT's kernel driver
// refuses it; and on a real exFAT mount too where one can be made.
TEST(HistoryExportWithoutNoReplaceRename, ANewDocumentArrives_AndAnAppearedFileStays_AndOnExfatWhereItMounts) {
  const velmora::testing::TempDir folder("export");
  {
    // Lives in this inner block only, so it is gone before the exFAT run, which depends on what
    // the mount itself refuses.
    test_support::RefusedNoReplaceRename refused;
    a_new_document_arrives_and_an_appeared_file_stays(folder);
    // Without this count the test would also pass if the rename had never been refused and the
    // fallback never taken.
    EXPECT_GE(refused.refusals(), 1);  // the new document went the fallback way
  }

  test_support::ExfatFolder exfat;
  if (exfat.available()) {
    SCOPED_TRACE("on exFAT");
    a_new_document_arrives_and_an_appeared_file_stays(exfat.path());
  } else {
    // Without a mount the reason goes into the test report as a property; the test is not marked
    // as skipped, since its first half did run.
    RecordProperty("exfat", exfat.skip_reason());
  }
}

}  // namespace
}  // namespace velmora::history_export
