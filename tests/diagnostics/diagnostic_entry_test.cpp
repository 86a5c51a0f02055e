/*
 * Follows a renderer log entry from its JSON argument to one written record.
 * read_diagnostic_entry_arg parses the argument into level, scope, phase and payload;
 * diagnostic_entry_message and diagnostic_entry_level turn those into cleaned text and a log
 * level; write_diagnostic_log hands the entry to the installed log facility. The last test runs
 * the whole path and collects the output through a callback.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/log_facility.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::diagnostics;

TEST(ReadDiagnosticEntryArg, AcceptsObjectAndArrayForms) {
  auto object = read_diagnostic_entry_arg(
      R"({"entry":{"payload":{"b":1,"a":[2]},"phase":"p","scope":"s","level":"warn","extra":{"x":1}},"other":1})");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(object.value().level, "warn");
  EXPECT_EQ(object.value().scope, "s");
  EXPECT_EQ(object.value().phase, "p");
  EXPECT_EQ(object.value().payload.text, R"({"b":1,"a":[2]})");
  // The message lists the payload's members in key order.
  EXPECT_EQ(diagnostic_entry_message(object.value()), R"([renderer][s] phase=p payload={"a":[2],"b":1})");

  // In the array form the position names the field: level, scope, phase, payload. An explicit null
  // counts as a payload, whereas leaving the payload out is refused below.
  auto array = read_diagnostic_entry_arg(R"({"entry":["info","s","p",null]})");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array.value().payload.text, "null");
}

TEST(ReadDiagnosticEntryArg, RefusesMalformedEntries) {
  // An array needs exactly four elements, so three and five both fail. An object may carry unknown
  // fields, but a repeated known one is refused.
  const char* cases[] = {
      R"({})",
      R"({"entry":null})",
      R"({"entry":"warn"})",
      R"({"entry":{"level":"warn","scope":"s","phase":"p"}})",
      R"({"entry":{"level":1,"scope":"s","phase":"p","payload":{}}})",
      R"({"entry":{"level":"warn","scope":"s","phase":"p","payload":{},"scope":"t"}})",
      R"({"entry":["warn","s","p"]})",
      R"({"entry":["warn","s","p",{},5]})",
      R"({"entry":["warn","s",false,{}]})",
      R"(not json)",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    auto entry = read_diagnostic_entry_arg(args);
    ASSERT_FALSE(entry.has_value());
    EXPECT_NE(entry.error().message.find("`entry`"), std::string::npos);
    EXPECT_NE(entry.error().message.find("write_diagnostic_log"), std::string::npos);
  }
  // The payload itself may repeat a key (the later one is kept).
  EXPECT_TRUE(read_diagnostic_entry_arg(R"({"entry":["warn","s","p",{"a":1,"a":2}]})").has_value());
}

TEST(DiagnosticEntry, BecomesACleanedMessage) {
  const std::string long_scope(90, 's');
  // Control characters are dropped while spaces stay, so the scope becomes " scope " with its
  // outer blanks.
  const ClientLogEntry entry{"WaRn", " sc\x07ope\n ", "pha\x1bse", R"({"token":"abc","text":"ok"})"};
  EXPECT_EQ(diagnostic_entry_message(entry), "[renderer][ scope ] phase=phase payload={\"text\":\"ok\",\"token\":\"[redacted]\"}");
  EXPECT_EQ(diagnostic_entry_message({"info", long_scope, "", "\"x\""}),
            "[renderer][" + std::string(80, 's') + "] phase= payload=\"x\"");
  EXPECT_EQ(diagnostic_entry_level(entry), LogLevel::warn);
  // Of the levels tried here only warn keeps its own; error and debug both become info.
  EXPECT_EQ(diagnostic_entry_level({"error", "", "", "null"}), LogLevel::info);
  EXPECT_EQ(diagnostic_entry_level({"debug", "", "", "null"}), LogLevel::info);
}

TEST(WriteDiagnosticLog, WritesOneRecordWithTheDiagnosticsTarget) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const velmora::testing::TempDir folder("entry");
  LogFacilityOptions options;
  options.directory = folder.path();
  options.to_stdout = false;
  options.extra_output = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  write_diagnostic_log({"warn", "renderer", "before", "{}"});  // no facility yet: goes nowhere
  ASSERT_TRUE(install_log_facility(options).has_value());
  auto entry = read_diagnostic_entry_arg(
      R"({"entry":{"level":"warn","scope":"renderer","phase":"app-exit-cleanup-failed","payload":{"label":"main"}}})");
  ASSERT_TRUE(entry.has_value());
  write_diagnostic_log(entry.value());
  // The callback refers to the local mutex and lines, so the facility has to go before they do;
  // the reads below then take no lock.
  remove_log_facility();

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("][velmora_lib::diagnostics][WARN][userId=anonymous] [renderer][renderer] "
                          "phase=app-exit-cleanup-failed payload={\"label\":\"main\"}"),
            std::string::npos);
}

}  // namespace
