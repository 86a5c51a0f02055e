/*
 * Checks how a share image gets from base64 text to a file. The text is trimmed and decoded
 * strictly first; only then does the shell's save dialog ask for a target, and the bytes are
 * written there unchanged. The tests take decoding, naming and writing one by one, then the whole
 * path through save_share_image_file. HeadlessShell stands in for the dialog: its answer is queued
 * before the call, and the titles and options it was given can be read afterwards.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "history_export/share_image.h"
#include "shell/headless_shell.h"
#include "tests/support/temp_dir.h"

namespace velmora::history_export {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard base64 with padding, the form decode_share_image accepts. "hi" is 0x68 0x69, which
// gives the six-bit groups 26, 6 and 36, so "aGk" and one "=".
std::string encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // Up to two bytes are left for the branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter for bytes above 0x7F: where char is signed they would turn negative and set
    // the higher bits of v.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
    out += "=";
  }
  return out;
}

TEST(ShareImageDecode, StrictBase64) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // decoded bytes, or the error text
    bool ok;
  };
  // White space is dropped at both ends but not inside; \xE3\x80\x80 is the ideographic space
  // U+3000, so trimming goes beyond ASCII. In "aGl=" the l is 37, binary 100101, and its last two
  // bits belong to no byte; they must be zero, as in "aGk=".
  const Case cases[] = {
      {"padded", "aGk=", "hi", true},
      {"outer white space", " \n\taGk=\r\n\xE3\x80\x80", "hi", true},
      {"no padding needed", "aGV5", "hey", true},
      {"inner line break", "aG\nk=", "Invalid PNG image data.", false},
      {"missing padding", "aGk", "Invalid PNG image data.", false},
      {"data url", "data:image/png;base64,aGk=", "Invalid PNG image data.", false},
      {"url-safe alphabet", "-_8=", "Invalid PNG image data.", false},
      {"nonzero leftover bits", "aGl=", "Invalid PNG image data.", false},
      {"padding inside", "aG==aGk=", "Invalid PNG image data.", false},
      {"empty", "", "The image is empty.", false},
      {"white space only", "  \n ", "The image is empty.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_share_image(c.input);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(decoded.value().begin(), decoded.value().end()), c.expected);
    } else {
      EXPECT_EQ(decoded.error().message, c.expected);
    }
  }
}

TEST(ShareImageName, SuggestedName) {
  EXPECT_EQ(share_image_suggested_name("a/b:c"), "a_b_c.png");
  // The extension is compared with its case, so .PNG does not count and a second one is added.
  EXPECT_EQ(share_image_suggested_name("chart.PNG"), "chart.PNG.png");
  EXPECT_EQ(share_image_suggested_name("chart.png"), "chart.png");
  EXPECT_EQ(share_image_suggested_name(""), ".png");
  // Seven refused characters become seven underscores, one for each, with no merging of
  // neighbours.
  EXPECT_EQ(share_image_suggested_name("\"*<>?\\|x"), "_______x.png");
}

class ShareImageSave : public ::testing::Test {
 protected:
  // Counts hidden entries too, so a temporary file left behind raises the number.
  std::size_t file_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
  }
  velmora::testing::TempDir temp_{"share"};
  std::filesystem::path folder_ = temp_.path();
  shell::HeadlessShell shell_;
};

TEST_F(ShareImageSave, NonPngBytes_AreWrittenByteForByte_ReplacingTheOldFile) {
  // The length is given because the text contains a NUL byte, where construction from a plain
  // literal would stop: 9 + 3 + 7 = 19 bytes. They are valid base64 once encoded but no PNG, and
  // are still saved.
  const std::string bytes("not a png\0\xFF\x01 at all", 19);
  const auto target = folder_ / "share.png";
  std::ofstream(target) << "the old file";
  shell_.answer_next_dialog(target.string());
  auto saved = save_share_image_file(shell_, {"share", encode(bytes)});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved.value(), target.string());
  EXPECT_EQ(read_all(target), bytes);
  EXPECT_EQ(file_count(), 1u);  // no temporary file left behind
  EXPECT_EQ(shell_.dialog_titles(), std::vector<std::string>{"Save share image"});
  // A name typed without an extension still saves a PNG file.
  ASSERT_EQ(shell_.dialog_options().size(), 1u);
  EXPECT_EQ(shell_.dialog_options().front().default_extension, "png");
}

TEST_F(ShareImageSave, BadImage_NeverOpensTheDialog_AndCancelWritesNothing) {
  // Decoding comes before the dialog, so the user is not asked for a place to save an image that
  // cannot be read.
  auto bad = save_share_image_file(shell_, {"x", "%%%%"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Invalid PNG image data.");
  EXPECT_TRUE(shell_.dialog_titles().empty());

  // An empty answer is a cancelled dialog. It comes back as success without a path, which lets the
  // caller tell it from an error.
  shell_.answer_next_dialog(std::nullopt);
  auto cancelled = save_share_image_file(shell_, {"x", encode("png")});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled.value().has_value());
  EXPECT_EQ(file_count(), 0u);
}

TEST_F(ShareImageSave, FailedWrite_LeavesTheOldFileIntact) {
  const auto target = folder_ / "share.png";
  std::ofstream(target) << "the old file";
  // A file size limit makes the write of a large image fail part way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit is lowered. With the hard limit untouched, the old value can be set again
  // without privileges.
  small.rlim_cur = 64 * 1024;
  // A write past this limit raises SIGXFSZ, which by default ends the process; with the signal
  // ignored above, the write fails with an error instead. The image is 1 MiB against a limit of 64
  // KiB.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<std::uint8_t> large(1024 * 1024, 0xAB);
  auto written = write_share_image_file(target, large);
  // Restored before any assertion on the result, because a failed ASSERT returns at once and would
  // leave the limit on the tests that follow.
  setrlimit(RLIMIT_FSIZE, &previous);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message.starts_with("Could not save image: ")) << written.error().message;
  EXPECT_EQ(read_all(target), "the old file");
  // One file means that the partly written data was removed as well.
  EXPECT_EQ(file_count(), 1u);

  // A missing parent folder is not created; it is reported with the same prefix as a failed write.
  auto missing_folder = write_share_image_file(folder_ / "gone" / "x.png", large);
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(missing_folder.error().message.starts_with("Could not save image: "));
}

}  // namespace
}  // namespace velmora::history_export
