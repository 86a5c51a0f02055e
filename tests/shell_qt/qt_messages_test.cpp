// Qt's own messages in velmora's log: at their level, under their category,
// the ones from before the log was installed included, and no blank ones.

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>
#include <string>
#include <vector>

#include "diagnostics/log_facility.h"
#include "shell/qt/qt_messages.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora::diagnostics::LogLevel;
using velmora::shell::qt::qt_log_record;

// Declared here so the test can log under these names itself, with neither an X11 connection nor a
// web page behind them.
Q_LOGGING_CATEGORY(xcbCategory, "qt.qpa.xcb")
Q_LOGGING_CATEGORY(pageConsole, "js")

TEST(QtMessages, TakeTheirLevelAndCategory) {
  // "default" is the category Qt gives a message logged without one, as by plain qWarning; the log
  // is to show it as "qt", while a named category keeps its name.
  const struct {
    QtMsgType type;
    const char* category;
    LogLevel level;
    const char* target;
  } cases[] = {
      {QtDebugMsg, "default", LogLevel::debug, "qt"},
      {QtInfoMsg, "qt.webenginecontext", LogLevel::info, "qt.webenginecontext"},
      {QtWarningMsg, "qt.qpa.gl", LogLevel::warn, "qt.qpa.gl"},
      {QtCriticalMsg, "default", LogLevel::error, "qt"},
      {QtFatalMsg, "default", LogLevel::error, "qt"},
      // A page's console may hold what the user said: below the log's level, whatever its own.
      {QtWarningMsg, "js", LogLevel::debug, "js"},
      {QtCriticalMsg, "js", LogLevel::debug, "js"},
  };
  for (const auto& each : cases) {
    // The type prints as its enum number: a failure in the row for a page's warning is traced as
    // "js 1".
    SCOPED_TRACE(std::string(each.category) + " " + std::to_string(each.type));
    // Asking for the record directly lets the fatal row be checked: a real qFatal would end the
    // process.
    const auto record = qt_log_record(each.type, each.category);
    EXPECT_EQ(record.level, each.level);
    EXPECT_EQ(record.target, each.target);
  }
}

TEST(QtMessages, ReachTheLog_ThoseFromBeforeItWasInstalledFirst_AndNoBlankOne) {
  velmora::testing::TempDir folder("qt-messages");
  // Routing starts before a log exists, so the next two messages have to be held until the install
  // below.
  velmora::shell::qt::route_qt_messages();
  qWarning("Cannot create platform OpenGL context, neither GLX nor EGL are enabled");
  qWarning(" ");

  std::vector<std::string> lines;
  velmora::diagnostics::LogFacilityOptions options;
  options.directory = folder.path() / "logs";
  options.to_stdout = false;
  // The sink writes to a local by reference, so the log must be removed before `lines` goes out of
  // scope.
  options.extra_output = [&lines](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(velmora::diagnostics::install_log_facility(options).has_value());
  qCWarning(xcbCategory) << "XCB error: 3 (BadWindow)";
  qInfo("the engine's set-up");
  qWarning("No suitable graphics backend found\n");
  qWarning("%s", "");
  qCWarning(pageConsole) << "what a page printed";
  velmora::diagnostics::remove_log_facility();
  // Null puts Qt's default handler back, so later messages in this process no longer go through
  // the route.
  qInstallMessageHandler(nullptr);

  // Seven messages went in: the space and the empty one are dropped as blank, the page's falls to
  // debug and stays out, leaving four. Stopping here on a mismatch keeps the indexing below in
  // range.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("][qt][WARN][userId="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("] Cannot create platform OpenGL context, neither GLX nor EGL are enabled"), std::string::npos);
  EXPECT_NE(lines[1].find("][qt.qpa.xcb][WARN][userId="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("] XCB error: 3 (BadWindow)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("][qt][INFO][userId="), std::string::npos) << lines[2];
  // Its own line end would have been a blank line after it.
  EXPECT_TRUE(lines[3].ends_with("] No suitable graphics backend found")) << lines[3];
}

}  // namespace
