// Reading the installer receipt: the name table (each row as UTF-8 and, where
// marked, as UTF-16LE with its mark, both through a real file), the limits,
// and what the file system's answers mean.

#include <gtest/gtest.h>

#include "tests/support/file_rights.h"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "updates/installer_receipt.h"
#include "tests/support/temp_dir.h"

namespace velmora::updates {
namespace {

namespace fs = std::filesystem;

// Globals in one source file are built from top to bottom, and kNames calls name() while it is
// being built, so this string has to stay above that table.
const std::string kPrefix = "velmora-windows-dl-";

std::string name(const std::string& middle) { return kPrefix + middle + ".exe"; }

InstallerReceiptOutcome receipt(std::string id, std::optional<std::string> code = std::nullopt) {
  return InstallerReceipt{std::move(id), std::move(code)};
}
const InstallerReceiptOutcome kInvalid = InvalidReceipt{};

// UTF-8 (assumed valid) to UTF-16LE bytes, with the FF FE mark in front.
std::string utf16le_with_mark(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  auto unit = [&out](std::uint32_t u) {
    // The low byte goes first, which makes the output little-endian: 0x00E9 becomes E9 00.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    // The lead byte alone tells how many bytes the character takes. For C3 A9 the length is 2, the
    // mask 0x7F >> 2 = 0x1F keeps 3 of the lead, and 3 << 6 joined with 0x29 gives 0xE9.
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    if (scalar < 0x10000) {
      unit(scalar);
    } else {
      // Characters above 0xFFFF need two units, each carrying ten bits of the value less 0x10000.
      // For 0x1F600 the rest, 0xF600, splits into 0x3D and 0x200, giving D83D and DE00.
      unit(0xD800 + ((scalar - 0x10000) >> 10));
      unit(0xDC00 + ((scalar - 0x10000) & 0x3FF));
    }
  }
  return out;
}

class ReceiptFolder : public ::testing::Test {
 protected:
  fs::path file() const { return folder_ / installer_receipt_file_name; }
  void write(const std::string& bytes) const {
    // Truncating leaves nothing of a longer earlier input. The stream closes when the function
    // returns, so read_bytes finds the bytes already in the file.
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  InstallerReceiptOutcome read_bytes(const std::string& bytes) const {
    write(bytes);
    return read_installer_receipt(folder_);
  }
  velmora::testing::TempDir temp_{"receipt"};
  // Members are initialised in declaration order, so temp_ has to stay above this line, which
  // takes its path.
  fs::path folder_ = temp_.path();
};

struct NameCase {
  const char* label;
  std::string bytes;  // the file as UTF-8
  InstallerReceiptOutcome expected;
  // Set to false where the row is about the raw bytes: a UTF-8 mark, a cut-off sequence that
  // breaks the converter's precondition, or an exact file size.
  bool same_as_utf16 = true;  // the same name stored as UTF-16LE with the mark
};

const std::string k1001Id(1001, 'a');  // prefix (19) + id + ".exe" (4) = 1024 bytes
const std::string k80ByteCode(80, 'a');
// 80 bytes are 26 groups of three and two left over, so the unpadded form has 26 * 4 + 3 = 107
// characters. One more character completes the last group and makes 81 bytes, as the row over the
// limit does.
const std::string k80ByteCodePart =
    "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE";

// The part between prefix and extension splits at the last -ocpx- into id and code. One copy
// suffix, " (n)" or "-n" without a leading zero, is dropped from the code part, or from the id
// when there is no marker: a1b2-7 gives a1b2, while a1b2-02 stays whole. In the code, _ and ~
// stand for Base64's / and +, so a dash there can only start a suffix. A bad code makes the whole
// receipt invalid rather than falling back to the id alone.
const NameCase kNames[] = {
    {"id_and_code", name("a1b2-ocpx-YWJj"), receipt("a1b2", "abc")},
    {"id_only", name("a1b2"), receipt("a1b2")},
    {"id_with_all_allowed_characters", name("Az09-._~"), receipt("Az09-._~")},
    // Copy suffixes: cut from the code part when there is a marker, else from the id.
    {"code_copy_paren", name("a1b2-ocpx-YWJj (2)"), receipt("a1b2", "abc")},
    {"code_copy_dash", name("a1b2-ocpx-YWJj-2"), receipt("a1b2", "abc")},
    {"code_copy_six_digits", name("a1b2-ocpx-YWJj (123456)"), receipt("a1b2", "abc")},
    {"code_copy_zero", name("a1b2-ocpx-YWJj (0)"), kInvalid},
    {"code_copy_leading_zero", name("a1b2-ocpx-YWJj (02)"), kInvalid},
    {"code_copy_seven_digits", name("a1b2-ocpx-YWJj (1234567)"), kInvalid},
    {"code_copy_word", name("a1b2-ocpx-YWJj (copy)"), kInvalid},
    {"code_copy_unclosed", name("a1b2-ocpx-YWJj (2"), kInvalid},
    {"code_dash_leading_zero_is_no_suffix", name("a1b2-ocpx-YWJj-02"), kInvalid},
    {"code_part_is_only_a_suffix", name("a1b2-ocpx- (2)"), kInvalid},
    {"id_copy_paren", name("a1b2 (3)"), receipt("a1b2")},
    {"id_copy_dash", name("a1b2-7"), receipt("a1b2")},
    {"id_dash_leading_zero_is_kept", name("a1b2-02"), receipt("a1b2-02")},
    {"id_paren_at_start", name(" (2)"), kInvalid},
    {"id_copy_suffix_not_looked_for_with_marker", name("a1b2 (2)-ocpx-YWJj"), kInvalid},
    // The last marker splits.
    {"two_markers", name("x-ocpx-y-ocpx-YWJj"), receipt("x-ocpx-y", "abc")},
    {"empty_id", name("-ocpx-YWJj"), kInvalid},
    {"empty_middle", name(""), kInvalid},
    {"id_with_space", name("a1 b2"), kInvalid},
    {"id_with_plus", name("a1+b2"), kInvalid},
    {"id_not_ascii", name("a\xC3\xA9"), kInvalid},
    // The code's Base64 form.
    {"code_slash_spelled_underscore", name("a-ocpx-YWI_"), receipt("a", "ab?")},
    {"code_plus_spelled_tilde", name("a-ocpx-Pj4~"), receipt("a", ">>>")},
    {"code_two_bytes", name("a-ocpx-YWI"), receipt("a", "ab")},
    {"code_with_padding", name("a-ocpx-YWJj="), kInvalid},
    {"code_trailing_bits_set", name("a-ocpx-YWK"), kInvalid},
    {"code_lone_last_character", name("a-ocpx-YWJjZ"), kInvalid},
    {"code_with_dash", name("a-ocpx-YW-j"), kInvalid},
    {"code_with_plus", name("a-ocpx-Pj4+"), kInvalid},
    {"code_empty", name("a-ocpx-"), kInvalid},
    {"code_80_bytes", name("a-ocpx-" + k80ByteCodePart), receipt("a", k80ByteCode)},
    {"code_81_bytes", name("a-ocpx-" + k80ByteCodePart + "h"), kInvalid},
    {"code_leading_space", name("a-ocpx-IGFiYw"), kInvalid},
    {"code_trailing_ideographic_space", name("a-ocpx-YWJj44CA"), kInvalid},
    {"code_tab_inside", name("a-ocpx-YQli"), kInvalid},
    {"code_line_break_inside", name("a-ocpx-YQpi"), kInvalid},
    {"code_c1_control", name("a-ocpx-woB4"), kInvalid},
    {"code_not_utf8", name("a-ocpx-YWL7"), kInvalid},
    // The frame of the name.
    {"upper_case_extension", kPrefix + "a1b2.EXE", kInvalid},
    {"prefix_in_other_case", "Velmora-Windows-DL-a1b2.exe", kInvalid},
    {"other_platform", "velmora-macos-dl-a1b2.exe", kInvalid},
    {"prefix_and_extension_overlap", "velmora-windows-dl.exe", kInvalid},
    {"trailing_line_break", name("a1b2") + "\n", kInvalid},
    {"trailing_crlf", name("a1b2") + "\r\n", kInvalid},
    {"trailing_space", name("a1b2") + " ", kInvalid},
    {"slash", name("a1/b2"), kInvalid},
    {"backslash", name("a1\\b2"), kInvalid},
    {"empty_file", "", kInvalid},
    {"name_of_1024_bytes", name(k1001Id), receipt(k1001Id)},
    {"name_of_1025_bytes", name(k1001Id + "a"), kInvalid},
    // Encodings: only UTF-8 without a mark or UTF-16LE with one.
    {"utf8_mark", "\xEF\xBB\xBF" + name("a1b2"), kInvalid, false},
    {"invalid_utf8", name("a1b2") + "\xC3", kInvalid, false},
    {"file_of_2051_bytes", std::string(2051, 'a'), kInvalid, false},
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

// ReceiptFolder is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ReceiptNames : public ReceiptFolder, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceiptNames, GiveTheTableOutcome) {
  const NameCase& c = GetParam();
  // Outcomes are compared as the text describe() gives, so a mismatch prints readably. The
  // UTF-16LE read below overwrites this same file.
  EXPECT_EQ(describe(read_bytes(c.bytes)), describe(c.expected)) << "as UTF-8";
  if (c.same_as_utf16) {
    EXPECT_EQ(describe(read_bytes(utf16le_with_mark(c.bytes))), describe(c.expected)) << "as UTF-16LE";
  }
}

// The labels become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReceiptNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

struct EncodingCase {
  const char* label;
  std::string bytes;
  InstallerReceiptOutcome expected;
};

std::string utf16_units(const std::string& ascii, bool big_endian) {
  std::string out;
  // The braces matter: they make a string of two characters, while parentheses would mean c copies
  // of NUL. A zero high byte is right for ASCII only: 'a' becomes 61 00, or 00 61 in big-endian
  // order.
  for (const char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

TEST_F(ReceiptFolder, TakesUtf16OnlyLittleEndianWithItsMarkAndWhole) {
  const std::string valid = name("a1b2-ocpx-YWJj");
  const std::string with_mark = utf16le_with_mark(valid);
  // The first 10 bytes are the mark and four units, so the stray high surrogate lands between
  // whole units and only the pairing is wrong. The surrogate strings are given a length because
  // their first byte is NUL, which would end a plain literal.
  const EncodingCase cases[] = {
      {"le_with_mark", with_mark, receipt("a1b2", "abc")},
      {"le_without_mark", utf16_units(valid, false), kInvalid},
      {"be_with_mark", "\xFE\xFF" + utf16_units(valid, true), kInvalid},
      {"le_odd_byte_count", with_mark + "a", kInvalid},
      {"le_unpaired_high_surrogate", with_mark.substr(0, 10) + std::string("\x00\xD8", 2) + with_mark.substr(10), kInvalid},
      {"le_unpaired_low_surrogate_at_end", with_mark + std::string("\x00\xDC", 2), kInvalid},
      // 1024 UTF-16 units after the mark: a file of 2050 bytes, at the limit.
      {"le_name_of_1024_bytes", utf16le_with_mark(name(k1001Id)), receipt(k1001Id)},
      {"le_file_of_2051_bytes", utf16le_with_mark(name(k1001Id)) + "a", kInvalid},
      {"mark_alone", "\xFF\xFE", kInvalid},
  };
  // Index 6 is the row at the limit, 2 + 1024 * 2 bytes, and the row after it is one byte over. A
  // row added above shifts the index.
  ASSERT_EQ(cases[6].bytes.size(), 2050u);
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(read_bytes(c.bytes)), describe(c.expected));
  }
}

// An unknown folder, an empty path, an empty folder and a missing folder give the same answer. It
// is kept apart from an invalid receipt because the two are recorded with different statuses.
TEST_F(ReceiptFolder, MissingFileOrFolderIsNoReceiptFile) {
  EXPECT_EQ(describe(read_installer_receipt(std::nullopt)), "no receipt file");
  EXPECT_EQ(describe(read_installer_receipt(fs::path())), "no receipt file");
  EXPECT_EQ(describe(read_installer_receipt(folder_)), "no receipt file");
  EXPECT_EQ(describe(read_installer_receipt(folder_ / "gone")), "no receipt file");
  // A "folder" that is a file: the path is not found.
  std::ofstream(folder_ / "plain-file") << "x";
  EXPECT_EQ(describe(read_installer_receipt(folder_ / "plain-file")), "no receipt file");
}

TEST_F(ReceiptFolder, PresentButUnreadableIsInvalid) {
  // A folder in the file's place opens but cannot be read, for root too.
  fs::create_directory(file());
  EXPECT_EQ(describe(read_installer_receipt(folder_)), "invalid receipt");
  fs::remove(file());

  // A dangling symbolic link loops back on itself: present, not openable.
  fs::create_symlink(file(), file());
  EXPECT_EQ(describe(read_installer_receipt(folder_)), "invalid receipt");
}

TEST_F(ReceiptFolder, FileWithoutReadRightIsInvalid) {
  write(name("a1b2"));
  fs::permissions(file(), fs::perms::none);
  // Root can read a file whatever its permission bits say, so the bits alone prove nothing when
  // the tests run as root. The object is named to keep it alive through the read.
  const test_support::WithoutFileRightOverride as_any_user;
  EXPECT_EQ(describe(read_installer_receipt(folder_)), "invalid receipt");
}

TEST_F(ReceiptFolder, LeavesTheFileAsItWas) {
  write(name("a1b2"));
  // Taken before the read, so that a rewrite with the same bytes can still show in the time.
  const auto written = fs::last_write_time(file());
  ASSERT_EQ(describe(read_installer_receipt(folder_)), describe(receipt("a1b2")));
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::last_write_time(file()), written);
  std::ifstream in(file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name("a1b2"));
}

TEST(RunningProgramFolder, IsTheFolderOfThisTestProgram) {
  const auto folder = running_program_folder();
  ASSERT_TRUE(folder.has_value());
  // Ties the test to the program's file name: renaming the test binary means changing this line.
  EXPECT_TRUE(fs::exists(*folder / "updates_tests"));
}

}  // namespace
}  // namespace velmora::updates
