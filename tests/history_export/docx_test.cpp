/*
 * Checks the history export from its text rules up to a finished document. The first tests call
 * the notice and XML text functions directly. The last one builds and packs a document, writes it
 * to a temporary folder and has python-docx read it back, so the result is judged by an
 * independent reader. That test needs the interpreter named by VELMORA_SYSTEM_PYTHON, with
 * python-docx installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "history_export/history_docx.h"
#include "common/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace velmora::history_export {
namespace {

// An empty `expected` means that no notice is shown at all, which happens when there is text and
// neither a code nor an error.
TEST(ExportNotice, KnownCodesAndMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> error;
    bool has_text;
    ExportLanguage language;
    std::optional<std::string> expected;
  };
  // Codes are matched after trimming and without regard to case. AUDIO_EMPTY depends on the text:
  // with some it warns that the content may be incomplete, without any it says nothing was
  // recognized. A code in full-width brackets after a known message is ignored when in upper case,
  // as in MIC_1; with the lower-case mic the message is no longer recognized and the general text
  // is used.
  const Case cases[] = {
      {"cancelled with text", " utterance_cancelled ", std::nullopt, true, ExportLanguage::zh, "已取消。"},
      {"cancelled en", "UTTERANCE_CANCELLED", std::nullopt, true, ExportLanguage::en, "Cancelled."},
      {"code without text", "AUDIO_EMPTY", std::nullopt, false, ExportLanguage::en, "No content was recognized."},
      {"code with text", "AUDIO_EMPTY", std::nullopt, true, ExportLanguage::zh, "内容可能不完整"},
      {"unknown code", "WHAT", std::nullopt, false, ExportLanguage::zh, "暂时无法完成，请稍后再试"},
      {"unknown code start failed", "WHAT", "暂时无法开始录音，请稍后再试", false, ExportLanguage::en,
       "Couldn't start recording. Try again later."},
      {"legacy message", std::nullopt, "Sign in again to continue.", false, ExportLanguage::zh, "请重新登录后继续"},
      {"code suffix", std::nullopt, "请检查麦克风后重试（MIC_1）", false, ExportLanguage::en,
       "Check your microphone and try again."},
      {"lower-case suffix", std::nullopt, "请检查麦克风后重试（mic）", false, ExportLanguage::en,
       "Something went wrong. Please try again later."},
      {"first feedback key wins", std::nullopt, "无法打开登录窗口，请重试。", false, ExportLanguage::en,
       "Could not open sign-in. Try again."},
      {"nothing with text", std::nullopt, std::nullopt, true, ExportLanguage::zh, std::nullopt},
      {"nothing without text", std::nullopt, "  ", false, ExportLanguage::en, "No text available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localize_known_error(c.code, c.error, c.has_text, c.language), c.expected);
  }
}

TEST(ExportDocument, XmlSafeText) {
  // A control character that XML forbids becomes U+FFFD, the bytes EF BF BD. The literals are
  // split because "\x07b" would be read as one longer hex escape.
  EXPECT_EQ(xml_safe_text("a\x07" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(xml_safe_text("\xEF\xBF\xBF"), "\xEF\xBF\xBD");              // U+FFFF
  EXPECT_EQ(xml_safe_text("\xF0\x9F\x98\x80\t\n"), "\xF0\x9F\x98\x80\t\n");  // emoji stays
}

// Opens the written document with python-docx and prints one line per
// paragraph: style|color|text (tabs as \t).
std::string read_with_python_docx(const std::filesystem::path& path) {
  const auto script = path.parent_path() / "read.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the interpreter opens it.
  std::ofstream(script) << "import sys, docx\n"
                           "d = docx.Document(sys.argv[1])\n"
                           "for p in d.paragraphs:\n"
                           "    color = ''\n"
                           "    for r in p.runs:\n"
                           "        if r.font.color is not None and r.font.color.rgb is not None:\n"
                           "            color = str(r.font.color.rgb)\n"
                           "    print(p.style.style_id + '|' + color + '|' + p.text.replace('\\t', '\\\\t'))\n"
                           "s = d.sections[0]\n"
                           "print('page', s.page_width.twips, s.page_height.twips, s.top_margin.twips)\n";
  const auto out = path.parent_path() / "out.txt";
  // Single quotes let the paths contain spaces, but a path containing a single quote would break
  // the command.
  const std::string command = std::string(VELMORA_SYSTEM_PYTHON) + " '" + script.string() + "' '" + path.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExportDocument, OpensInPythonDocx_WithExpectedParagraphsAndNotices) {
  // Headings show local time, so the zone is fixed before anything is formatted. With UTC, 08:00
  // at +08:00 is expected as 00:00:00.
  setenv("TZ", "UTC", 1);
  tzset();
  const velmora::testing::TempDir folder("docx");
  std::vector<HistoryExportEntry> entries;
  // Holds all three kinds of line break and a tab. The final newline leaves an empty paragraph,
  // and the blank one that closes every entry follows it, hence two empty lines in the expected
  // text.
  entries.push_back({"1", "2024-01-01T08:00:00+08:00", "dictate", "raw", "line one\r\nline\ttwo\rthree\n", {}, {}, false});
  entries.push_back({"2", "not a date", "translate", "你好", "hello", {}, {}, false});
  // The blank original is left out together with its separating paragraph, so only the translation
  // appears. Entry 2 has both texts and keeps an empty paragraph between them.
  entries.push_back({"3", "2024-01-01 00:00:00Z", "translate", " ", "only translation", {}, {}, false});
  entries.push_back({"4", "", "dictate", "", "", std::nullopt, std::nullopt, true});
  // The code decides the first red notice even though an unknown error text is present. The final
  // `true` adds the second notice, about the audio, as it does in entry 4.
  entries.push_back({"5", "2024-01-01T00:00:00Z", "dictate", "", "", "x", "AUDIO_EMPTY", true});
  auto bytes = pack_history_docx(build_history_docx(entries, ExportLanguage::en));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  const auto path = folder / "export.docx";
  ASSERT_TRUE(atomic_file::write_file(path, bytes.value(), {}).has_value());

  const std::string expected =
      "Heading1||2024-01-01 00:00:00\n"
      "Normal||line one\n"
      "Normal||line\\ttwo\n"
      "Normal||three\n"
      "Normal||\n"
      "Normal||\n"
      "Heading1||Unknown time\n"
      "Normal||你好\n"
      "Normal||\n"
      "Normal||hello\n"
      "Normal||\n"
      "Heading1||2024-01-01 00:00:00\n"
      "Normal||only translation\n"
      "Normal||\n"
      "Heading1||Unknown time\n"
      "Normal|FF0000|No text available\n"
      "Normal|FF0000|Audio could not be saved. Try again.\n"
      "Normal||\n"
      "Heading1||2024-01-01 00:00:00\n"
      "Normal|FF0000|No content was recognized.\n"
      "Normal|FF0000|Audio could not be saved. Try again.\n"
      "Normal||\n"
      "page 11906 16838 1134\n";
  EXPECT_EQ(read_with_python_docx(path), expected);
}

}  // namespace
}  // namespace velmora::history_export
