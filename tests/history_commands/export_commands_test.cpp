// export_history_document and save_share_image through the command table,
// on a loaded store with its history database. The user's side of the save
// dialog is the headless shell's scripted answers; a thin shell in front of
// it also lets a test act while the dialog is open (sign in elsewhere, try a
// second export) and see the options the dialog was shown with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "tests/support/core_test_support.h"
#include "tests/support/forwarding_shell.h"
#include "history_command_fixture.h"
#include "history_export/export_selection.h"

namespace velmora::history_commands_test {
namespace {

// Forwards everything to the headless shell; the save dialog first runs the
// test's hook and keeps the options it was given. The dialog opens on the
// runtime's threads, and the test sets the hook on its own: both under the lock.
class DialogWatchShell final : public core_test::ForwardingShell {
 public:
  explicit DialogWatchShell(shell::HeadlessShell& inner) : ForwardingShell(inner) {}

  // The hook stays for later dialogs as well until it is replaced; nullptr takes it away.
  void while_dialog_open(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    while_dialog_open_ = std::move(hook);
  }
  std::vector<shell::FileDialogOptions> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  Result<std::optional<std::string>> save_file_dialog(const shell::FileDialogOptions& options) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // Noted before the hook runs, so shown() also counts a dialog whose hook throws or whose
      // answer is a failure.
      shown_.push_back(options);
      // Copied out so that it runs without the lock. A hook may start another export, and if that
      // one reached this dialog it would lock the same non-recursive mutex again.
      hook = while_dialog_open_;
    }
    // An exception from the hook goes on to the caller of the dialog, and the headless shell is
    // then not asked for its answer.
    if (hook) hook();
    return inner_.save_file_dialog(options);
  }

 private:
  std::mutex mutex_;
  std::function<void()> while_dialog_open_;
  std::vector<shell::FileDialogOptions> shown_;
};

std::string read_all(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, which the share image test compares. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The document's paragraph texts, one a line, as python-docx reads them.
std::string docx_paragraphs(const std::filesystem::path& path) {
  // Lands next to the document, so a test that lists the output folder has to do so before calling
  // this.
  const auto out = path.parent_path() / "paragraphs.txt";
  // The script is two lines because a Python for loop cannot follow an import on the same line.
  // The shell passes the line break on, since it stands inside single quotes.
  const std::string command = std::string(VELMORA_SYSTEM_PYTHON) +
                              " -c 'import sys, docx\nfor p in docx.Document(sys.argv[1]).paragraphs: print(p.text)' '" +
                              path.string() + "' > '" + out.string() + "'";
  // An EXPECT, since ASSERT macros work only in functions that return void.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_all(out);
}

// Fixture with a signed-in account and two records, whose app talks to the watching shell instead
// of straight to the headless one. Commands run through the table, dialog answers are scripted on
// the inner shell beforehand, and what happened is read from the call record, the captured log,
// the shown dialogs and the output folder.
class ExportCommands : public ::testing::Test {
 protected:
  ExportCommands() : watch_(app_.core.shell) {
    // Puts the watching shell in front of the headless one. This has to come before any export, or
    // its dialog would pass the hook by.
    app_.core.app.attach_shell(watch_);
    login_ = app_.sign_in("u1");
    // The later record is added first, and is also named first in the default ids, so a document
    // in time order cannot come about by keeping either order.
    app_.add_item(HistoryCommandApp::item("late", "2024-01-02T00:00:00Z", "second words"));
    app_.add_item(HistoryCommandApp::item("early", "2024-01-01T00:00:00Z", "first words"));
    out_ = app_.core.folder.path() / "out";
    std::filesystem::create_directories(out_);
  }
  // Runs after each test and checks that no path, failures included, leaves the export slot taken.
  // The slot is asked without an object, so it is shared by the whole process, and one left taken
  // would turn away later exports.
  ~ExportCommands() override { EXPECT_FALSE(history_export::HistoryExportSlot::in_progress()); }

  // The default names "late" twice: three ids for two records. The ids are pasted as raw JSON,
  // while the language gets its quotes here.
  std::string export_args(const std::string& ids_json = R"(["late","early","late"])",
                          const std::string& language = "zh") {
    return R"({"ids":)" + ids_json + R"(,"expectedLogin":)" + HistoryCommandApp::login_json(login_) +
           R"(,"language":")" + language + R"("})";
  }
  std::shared_ptr<shell::CallRecord> export_from(const std::string& label, const std::string& args) {
    return app_.call("export_history_document", args, label);
  }
  // The window gets the same bare code whatever went wrong; the stage and the reason go only to
  // the log, which the tests check separately.
  static void expect_failed(const std::shared_ptr<shell::CallRecord>& record) {
    ASSERT_TRUE(record->settled);
    EXPECT_FALSE(record->ok);
    EXPECT_EQ(record->json, "\"HISTORY_EXPORT_FAILED\"");
  }
  std::vector<std::string> out_names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) names.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first, so it already captures while the app is being built and is destroyed after it.
  core_test::LogCapture log_;
  HistoryCommandApp app_;
  // Has to follow app_, whose headless shell it is built around.
  DialogWatchShell watch_;
  records::LoginState login_;
  std::filesystem::path out_;
};

TEST_F(ExportCommands, WritesTheDocument_InTimeOrder_AndLogsTheCompletion) {
  std::filesystem::create_directories(core_test::isolated_home() / "Downloads");
  // Scripted before the export starts, because the call returns only after the dialog has been
  // answered.
  app_.core.shell.answer_next_dialog((out_ / "history.docx").string());
  auto record = export_from("main", export_args());
  ASSERT_TRUE(record->settled);
  ASSERT_TRUE(record->ok) << record->json << "\n" << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(record->json, "true");
  // Checked before docx_paragraphs() adds its text file to this folder. The exact list also shows
  // that no temporary file stays behind.
  EXPECT_EQ(out_names(), std::vector<std::string>{"history.docx"});
  const std::string paragraphs = docx_paragraphs(out_ / "history.docx");
  const auto first = paragraphs.find("first words");
  const auto second = paragraphs.find("second words");
  ASSERT_NE(first, std::string::npos) << paragraphs;
  ASSERT_NE(second, std::string::npos) << paragraphs;
  EXPECT_LT(first, second);
  // Three ids were asked for, duplicates included.
  EXPECT_EQ(log_.count("[velmora_lib::history_export][INFO]"), 1) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(log_.count(" requested=3 saved=true elapsed_ms="), 1);

  auto shown = watch_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "导出历史记录");
  const std::string downloads = (core_test::isolated_home() / "Downloads").string() + "/Velmora历史记录-";
  EXPECT_TRUE(shown[0].default_path.starts_with(downloads)) << shown[0].default_path;
  EXPECT_TRUE(shown[0].default_path.ends_with(".docx")) << shown[0].default_path;
  // The time in the name changes from run to run, so only its length is compared: 15 characters of
  // date and time plus 5 for ".docx", 20 after the fixed beginning.
  EXPECT_EQ(shown[0].default_path.size(), downloads.size() + std::string("20260102-030405.docx").size());
  ASSERT_EQ(shown[0].filters.size(), 1u);
  EXPECT_EQ(shown[0].filters[0].name, "Word (.docx)");
}

TEST_F(ExportCommands, AFileUrlAnswer_AndTheEnglishDialog) {
  // A URL percent-encodes the space.
  app_.core.shell.answer_next_dialog("file://" + out_.string() + "/from%20url.docx");
  // The language argument picks both the dialog title and the suggested file name.
  auto url_record = export_from("main", export_args(R"(["early"])", "en"));
  ASSERT_TRUE(url_record->settled);
  EXPECT_EQ(url_record->json, "true") << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(std::filesystem::exists(out_ / "from url.docx"));
  ASSERT_FALSE(watch_.shown().empty());
  EXPECT_EQ(watch_.shown()[0].title, "Export history");
  EXPECT_NE(watch_.shown()[0].default_path.find("Velmora-history-"), std::string::npos);
  EXPECT_EQ(watch_.shown()[0].parent_label, std::optional<std::string>("main"));
}

TEST_F(ExportCommands, WrongWindowAndBusy_AreRefusedAtAdmission) {
  expect_failed(export_from("settings", export_args()));
  EXPECT_EQ(log_.count(", stage=admission reason=wrong-window-or-busy"), 1);
  EXPECT_TRUE(watch_.shown().empty());

  // A second export while the first one's dialog is open.
  std::shared_ptr<shell::CallRecord> second;
  watch_.while_dialog_open([&] {
    EXPECT_TRUE(history_export::HistoryExportSlot::in_progress());
    // This call runs inside the first export's dialog and has to settle at once: the first export
    // cannot go on until the hook returns.
    second = export_from("main", export_args());
  });
  app_.core.shell.answer_next_dialog(std::nullopt);
  auto first = export_from("main", export_args());
  EXPECT_EQ(first->json, "false");
  ASSERT_NE(second, nullptr);
  expect_failed(second);
  // Only the first export got as far as a dialog.
  EXPECT_EQ(watch_.shown().size(), 1u);

  // And while the first one is still collecting its records (the test holds
  // the application state lock, so the snapshot waits for it).
  watch_.while_dialog_open(nullptr);
  std::shared_ptr<shell::CallRecord> waiting;
  app_.with_store([&](store::LocalStore&) {
    // The slot is taken before the records are read, so it shows as busy although this export is
    // stuck at the store lock. It is started with invoke because waiting for it here, with the
    // lock held, would never end.
    waiting = app_.core.shell.invoke("main", "export_history_document", export_args());
    ASSERT_TRUE(core_test::wait_until([] { return history_export::HistoryExportSlot::in_progress(); }));
    // The refusal must not need the store either, or this call would hang on the lock the test is
    // holding.
    expect_failed(export_from("main", export_args()));
  });
  ASSERT_TRUE(core_test::wait_until([&] { return app_.core.shell.outcome(*waiting).settled; }));
  EXPECT_EQ(app_.core.shell.outcome(*waiting).json, "false");  // no answer scripted: the user cancelled
  // Three refusals in all: the wrong window, the export during the dialog and the one during the
  // snapshot.
  EXPECT_EQ(log_.count(", stage=admission reason=wrong-window-or-busy"), 3);
}

TEST_F(ExportCommands, ACancelledDialog_ResolvesFalse_AndANewExportCanStartAtOnce) {
  app_.core.shell.answer_next_dialog(std::nullopt);
  auto cancelled = export_from("main", export_args());
  ASSERT_TRUE(cancelled->ok) << cancelled->json;
  EXPECT_EQ(cancelled->json, "false");
  // A cancelled dialog counts as a completed export with saved=false, not as a failure.
  EXPECT_EQ(log_.count(" requested=3 saved=false elapsed_ms="), 1);
  EXPECT_TRUE(out_names().empty());

  app_.core.shell.answer_next_dialog((out_ / "next.docx").string());
  auto next = export_from("main", export_args());
  EXPECT_EQ(next->json, "true") << ::testing::PrintToString(log_.lines());
}

TEST_F(ExportCommands, ASignInAfterTheSnapshot_FailsTheExportAtTheSessionStage) {
  // By the time the dialog opens the records have already been read for u1. The sign-in changes
  // the account behind them, so the valid path chosen next must not be written to.
  watch_.while_dialog_open([&] { app_.sign_in("u2", "2026-02-02T00:00:00Z"); });
  app_.core.shell.answer_next_dialog((out_ / "never.docx").string());
  expect_failed(export_from("main", export_args()));
  // The failure line has no saved= field between the count and the time, which tells it apart from
  // a completion.
  EXPECT_EQ(log_.count(" requested=3 elapsed_ms="), 1);
  EXPECT_EQ(log_.count(" stage=session ACCOUNT_SESSION_CHANGED"), 1) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(out_names().empty());
}

TEST_F(ExportCommands, FailuresAreLoggedByStage_AndNothingIsWritten) {
  // For the first case: the user answers "report", the extension makes it "report.docx", and that
  // file exists. The dialog only ever asked about "report", so nobody agreed to replace it.
  std::ofstream(out_ / "report.docx") << "keep me";
  struct Case {
    const char* name;
    std::string ids;
    std::optional<std::string> answer;
    std::string logged;
  };
  const Case cases[] = {
      {"extension added onto an existing file", R"(["early"])", (out_ / "report").string(),
       " stage=path unconfirmed replacement after extension normalization"},
      {"another extension", R"(["early"])", (out_ / "report.txt").string(), " stage=path unexpected file extension"},
      {"a URL that names no local file", R"(["early"])", "https://example.invalid/report.docx",
       " stage=path not a file URL: https"},
      {"a deleted record", R"(["early","gone"])", std::nullopt,
       " stage=snapshot selected records no longer exist in the current account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t dialogs_before = watch_.shown().size();
    // The case with a deleted record has no answer, since it should fail before a dialog opens.
    if (c.answer) app_.core.shell.answer_next_dialog(c.answer);
    expect_failed(export_from("main", export_args(c.ids)));
    EXPECT_EQ(log_.count(c.logged), 1) << ::testing::PrintToString(log_.lines());
    // The snapshot comes before the dialog.
    EXPECT_EQ(watch_.shown().size(), dialogs_before + (c.answer ? 1 : 0));
  }
  EXPECT_EQ(out_names(), std::vector<std::string>{"report.docx"});
  EXPECT_EQ(read_all(out_ / "report.docx"), "keep me");

  app_.core.shell.fail_next("save_file_dialog", "no display");
  expect_failed(export_from("main", export_args()));
  EXPECT_EQ(log_.count(" stage=dialog no display"), 1);
  // A dialog task that ends abnormally frees the slot all the same (the
  // fixture's end checks it).
  watch_.while_dialog_open([] { throw std::runtime_error("dialog crashed"); });
  expect_failed(export_from("main", export_args()));
  // The exception's text becomes the logged reason, under the same stage as an ordinary dialog
  // failure.
  EXPECT_EQ(log_.count(" stage=dialog dialog crashed"), 1);
}

// These calls are turned away while their arguments are read, before the export itself begins: the
// rejection names the argument instead of giving the export's failure code, and there is neither a
// log line nor a dialog.
TEST_F(ExportCommands, ArgumentErrors_AreTheTablesOwn_AndLeaveNoTrace) {
  auto missing = export_from("main", R"({"ids":["early"],"expectedLogin":)" + HistoryCommandApp::login_json(login_) + "}");
  ASSERT_TRUE(missing->settled);
  EXPECT_FALSE(missing->ok);
  EXPECT_NE(missing->json.find("missing required key language"), std::string::npos) << missing->json;
  auto bad_login = export_from("main", R"({"ids":["early"],"expectedLogin":{"nickname":"x"},"language":"zh"})");
  EXPECT_FALSE(bad_login->ok);
  EXPECT_NE(bad_login->json.find("expectedLogin"), std::string::npos) << bad_login->json;
  auto bad_language = export_from("main", export_args(R"(["early"])", "fr"));
  EXPECT_FALSE(bad_language->ok);
  EXPECT_NE(bad_language->json.find("language"), std::string::npos) << bad_language->json;
  EXPECT_EQ(log_.count("[history-export]"), 0);
  EXPECT_TRUE(watch_.shown().empty());
}

class ShareImageCommand : public ExportCommands {
 protected:
  std::shared_ptr<shell::CallRecord> save(const std::string& input_json) {
    // The input is pasted as raw JSON, so a test can pass it as an object, an array or something
    // that fits neither.
    return app_.call("save_share_image", R"({"input":)" + input_json + "}");
  }
};

TEST_F(ShareImageCommand, WritesTheDecodedBytes_OrNullWhenCancelled) {
  // "not a png\n" with white space around the Base64 text: any bytes are
  // written as they are.
  const std::string target = (out_ / "chart.png").string();
  app_.core.shell.answer_next_dialog(target);
  auto saved = save(R"({"fileName":"a/b:c","pngBase64":"  bm90IGEgcG5nCg==\n"})");
  ASSERT_TRUE(saved->ok) << saved->json;
  EXPECT_EQ(saved->json, "\"" + target + "\"");
  EXPECT_EQ(read_all(target), "not a png\n");
  ASSERT_EQ(watch_.shown().size(), 1u);
  EXPECT_EQ(watch_.shown()[0].title, "Save share image");
  // The slash and the colon, which cannot stay in a file name, become underscores, and the missing
  // extension is added. This is only the suggestion; the file goes where the dialog's answer says.
  EXPECT_EQ(watch_.shown()[0].default_path, "a_b_c.png");

  app_.core.shell.answer_next_dialog(std::nullopt);
  // The array form gives the fields in order, file name first. A name that already ends in .png is
  // suggested unchanged.
  auto cancelled = save(R"(["chart.png","AAEC"])");
  ASSERT_TRUE(cancelled->ok) << cancelled->json;
  EXPECT_EQ(cancelled->json, "null");
  EXPECT_EQ(watch_.shown().back().default_path, "chart.png");
  EXPECT_EQ(out_names(), std::vector<std::string>{"chart.png"});
}

TEST_F(ShareImageCommand, BadImagesAndInputs_AreRefusedBeforeAnyDialog) {
  struct Case {
    std::string input;
    std::string expected;  // a part of the rejection
  };
  // White space is dropped only around the Base64 text: a line break in the middle is invalid, and
  // so is a data URL prefix. Text of nothing but white space becomes empty and gets a message of
  // its own. The last three cases have the wrong shape: an extra element, a missing field and a
  // bare string.
  const Case cases[] = {
      {R"({"fileName":"x","pngBase64":"bm90IGEg\ncG5nCg=="})", "\"Invalid PNG image data.\""},
      {R"({"fileName":"x","pngBase64":"data:image/png;base64,AAEC"})", "\"Invalid PNG image data.\""},
      {R"({"fileName":"x","pngBase64":" \n "})", "\"The image is empty.\""},
      {R"(["x","AAEC","extra"])", "`input`"},
      {R"({"pngBase64":"AAEC"})", "fileName"},
      {R"("x")", "SaveShareImageInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto refused = save(c.input);
    ASSERT_TRUE(refused->settled);
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->json.find(c.expected), std::string::npos) << refused->json;
  }
  // The input is checked in full first, so the user is never asked for a place to save an image
  // that cannot be written.
  EXPECT_TRUE(watch_.shown().empty());
}

}  // namespace
}  // namespace velmora::history_commands_test
