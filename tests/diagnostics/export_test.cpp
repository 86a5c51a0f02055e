/*
 * Tests the export that joins a directory's log files into one text for feedback. The fixture
 * writes files with chosen ages; the export picks files by name, puts the oldest first under a
 * header, and drops the oldest content when the text would exceed 524,288 bytes. Further tests
 * cover the header's time, failures to find or read logs, and invalid bytes.
 */
#include <gtest/gtest.h>

#include "tests/support/file_rights.h"
#include <stdlib.h>

#include <fstream>

#include "diagnostics/diagnostics.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace velmora::diagnostics;

class DiagnosticExport : public velmora::testing::TempDirTest {
 protected:
  // Files get distinct modification times so that the order is the test's.
  void write(const std::string& name, const std::string& content, int age_seconds) {
    // The temporary stream is closed at the end of this statement, before the time is set; a later
    // close could write and move the time again.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    std::filesystem::last_write_time(dir_ / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }

  Result<std::string> run() { return export_diagnostic_log(dir_, "1.1.0"); }

  static std::string header_of(const std::string& text) {
    const std::size_t end = text.find("隐私说明：不导出语音正文、识别文本、LLM 输出或密钥。\n");
    return text.substr(0, end + std::string("隐私说明：不导出语音正文、识别文本、LLM 输出或密钥。\n").size());
  }
};

TEST_F(DiagnosticExport, JoinsLogFilesOldestFirstUnderAHeader) {
  set_log_user_id(std::string("user-7"));
  write("velmora.log", "newest\n", 10);
  write("velmora.1.log", "older, no line end", 100);
  write("2026-03-01_velmora.log.old", "oldest\n", 1000);
  write("notes.txt", "not a log\n", 5);
  // A matching name does not qualify a directory, while a symbolic link to a log file is followed
  // and listed under its own name.
  std::filesystem::create_directory(dir_ / "dir.log");
  std::filesystem::create_symlink(dir_ / "velmora.log", dir_ / "link.log");
  std::filesystem::last_write_time(dir_ / "velmora.log",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));

  auto text = run();
  // The user id is process-wide, so it is cleared before an assertion can leave the test early.
  set_log_user_id(std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string& t = text.value();
  EXPECT_EQ(t.rfind("OrvaneVelmora诊断日志\n导出时间：", 0), 0u);
  EXPECT_NE(t.find("\n应用版本：1.1.0\n操作系统：linux\nCPU 架构：x86_64\n用户 ID：user-7\n"), std::string::npos);
  const std::size_t oldest = t.find("\n================ 2026-03-01_velmora.log.old ================\noldest\n");
  // The file lacks a final line end, so one is added; the second one here opens the next heading.
  const std::size_t older = t.find("\n================ velmora.1.log ================\nolder, no line end\n\n");
  const std::size_t newest = t.find("================ velmora.log ================\nnewest\n");
  ASSERT_NE(oldest, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  ASSERT_NE(newest, std::string::npos);
  EXPECT_LT(oldest, older);
  EXPECT_LT(older, newest);
  EXPECT_NE(t.find("================ link.log ================\nnewest\n"), std::string::npos);
  EXPECT_EQ(t.find("not a log"), std::string::npos);
  EXPECT_EQ(t.find("dir.log"), std::string::npos);
}

TEST_F(DiagnosticExport, HeaderTimeCarriesTheOffset) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  write("a.log", "x\n", 1);
  // 1772327702 is 01:15:02 UTC on 1 March 2026, so eight hours ahead the header shows 09:15:02.
  auto text = export_diagnostic_log(dir_, "1.1.0", std::chrono::system_clock::from_time_t(1772327702));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text.value().find("导出时间：2026-03-01 09:15:02 +08:00\n"), std::string::npos);
}

TEST_F(DiagnosticExport, FailsWithoutLogFiles) {
  EXPECT_EQ(run().error().message, "未找到可随反馈上传的客户端日志。");
  write("notes.txt", "x", 1);
  EXPECT_EQ(run().error().message, "未找到可随反馈上传的客户端日志。");
  EXPECT_EQ(export_diagnostic_log(make_error(ErrorCode::io_failed, "no home"), "1.1.0").error().message,
            "无法定位应用日志目录：no home");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(export_diagnostic_log(dir_ / "missing", "1.1.0").error().message,
            "无法读取应用日志目录 " + missing + "：No such file or directory");
}

TEST_F(DiagnosticExport, ReportsAnUnreadableLogFile) {
  write("locked.log", "x", 1);
  std::filesystem::permissions(dir_ / "locked.log", std::filesystem::perms::none);
  // Root may read a file whatever its mode bits, so the guard has to exist before run() and last
  // until the check is done.
  const velmora::test_support::WithoutFileRightOverride as_any_user;
  EXPECT_EQ(run().error().message, "无法读取日志文件 " + (dir_ / "locked.log").string() + "：Permission denied");
}

TEST_F(DiagnosticExport, ReplacesInvalidBytesAndKeepsTheLastTwoMebibytesOfAFile) {
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape. The
  // file is newer than big.log, so it comes last and survives the cut.
  write("bad.log", "a\xFF" "b\n", 1);
  std::string big(2'097'152 + 10, 'o');
  big.replace(0, 10, "HEAD-BYTES");
  big.replace(big.size() - 4, 4, "END\n");
  write("big.log", big, 2);
  auto text = run();
  ASSERT_TRUE(text.has_value());
  // More than the export limit: only the newest tail is kept.
  EXPECT_EQ(text.value().find("HEAD-BYTES"), std::string::npos);
  EXPECT_NE(text.value().find("a\xEF\xBF\xBD" "b\n"), std::string::npos);
}

TEST_F(DiagnosticExport, CutsTheOldestContentBehindAFullHeader) {
  write("velmora.2.log", "first-file " + std::string(200'000, 'a') + "\n", 300);
  write("velmora.1.log", std::string(200'000, 'b') + "\n", 200);
  // The contents add up to 200,012 + 200,001 + 200,011 = 600,024 bytes, at least 75,736 over the
  // limit, so the cut falls inside the oldest file.
  write("velmora.log", std::string(200'000, 'c') + " last-line\n", 100);
  auto text = run();
  ASSERT_TRUE(text.has_value());
  const std::string& t = text.value();
  const std::string header = header_of(t);
  EXPECT_EQ(header.rfind("OrvaneVelmora诊断日志\n", 0), 0u);
  // The marker is 57 bytes in UTF-8: 36 ASCII ones and seven characters of three bytes each.
  EXPECT_EQ(t.substr(header.size(), 57), "\n================ 较早日志已截断 ================\n");
  EXPECT_EQ(t.size(), 524'288u);
  EXPECT_EQ(t.find("first-file"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 11), " last-line\n");
}

TEST_F(DiagnosticExport, StaysWholeAtTheLimit) {
  write("a.log", "x\n", 1);
  const std::size_t base = run().value().size();
  std::filesystem::remove(dir_ / "a.log");
  // The first file held 2 bytes and this one holds 524,288 - base + 2, so the total is exactly the
  // limit. Keeping the name keeps the heading's length.
  write("a.log", std::string(524'288 - base + 1, 'y') + "\n", 1);
  auto exact = run();
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact.value().size(), 524'288u);
  EXPECT_EQ(exact.value().find("较早日志已截断"), std::string::npos);
}

}  // namespace
