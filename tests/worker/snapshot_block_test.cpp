// The shared snapshot block: what the caller accepts from its worker child.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "worker/snapshot_block.h"

namespace mirelle {
namespace {

// A snapshot that the reader accepts, used as the base for the rejection cases. It is confirmed,
// which goes with a known source and a writable state, so changing either of those alone makes the
// block invalid. The text holds an accented letter and an emoji outside the basic plane, so a
// surrogate pair makes the round trip too.
EditableInputSnapshot sample_snapshot() {
  EditableInputSnapshot s;
  s.window_handle = 0x123456789ull;
  s.platform = "windows";
  s.process_name = "notepad.exe";
  s.app_name = "notepad";
  s.element_key = "4242:42:7";
  s.has_text = true;
  s.source = TextSource::text_pattern;
  s.write_state = WriteState::writable;
  s.coordinates_known = true;
  s.confirmed = true;
  s.text = u"h\u00e9llo \U0001F600";
  s.text_offset = 3;
  s.read_limit = 200000;
  s.full_units = 9;
  s.document_caret = 5;
  s.caret = 2;
  s.selection = 1;
  s.empty_field = true;
  s.captured_at = 987654321ull;
  return s;
}

// Owns the bytes of one block and initialises them on construction, so each test starts from a
// fresh block. put and word reach single 32-bit header words by byte offset; memcpy is used
// because a byte buffer may not be read through an integer pointer.
class Block {
 public:
  Block() : bytes_(kSnapshotBlockBytes) { init_snapshot_block(span()); }
  std::span<std::byte> span() { return bytes_; }
  void put(std::size_t offset, std::uint32_t value) { std::memcpy(bytes_.data() + offset, &value, 4); }
  std::uint32_t word(std::size_t offset) const {
    std::uint32_t value;
    std::memcpy(&value, bytes_.data() + offset, 4);
    return value;
  }

 private:
  std::vector<std::byte> bytes_;
};

TEST(SnapshotBlock, RoundTripsEveryField) {
  Block block;
  const EditableInputSnapshot written = sample_snapshot();
  ASSERT_TRUE(write_snapshot_block(block.span(), written, BlockStatus::snapshot));
  EditableInputSnapshot read;
  // Starts at a different value from the expected one, so the check below proves that the reader
  // sets it.
  BlockStatus status = BlockStatus::empty;
  ASSERT_TRUE(read_snapshot_block(block.span(), read, &status));
  EXPECT_EQ(status, BlockStatus::snapshot);
  EXPECT_EQ(read, written);
  // The first word is the magic number and the second the layout version. Pinning both as literals
  // makes a change of layout visible here.
  EXPECT_EQ(block.word(0), 0x42534353u);
  EXPECT_EQ(block.word(4), 4u);
}

TEST(SnapshotBlock, FreshBlockIsNotASnapshot) {
  Block block;
  EditableInputSnapshot read;
  EXPECT_FALSE(read_snapshot_block(block.span(), read));
  EXPECT_EQ(block.word(44), 0xFFFFFFFFu);  // document caret, caret, selection start at -1
  EXPECT_EQ(block.word(48), 0xFFFFFFFFu);
  EXPECT_EQ(block.word(52), 0xFFFFFFFFu);
}

TEST(SnapshotBlock, RejectsInvalidHeaders) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  // Each case overwrites one header word of an otherwise valid block. The offsets are written out
  // by hand, so they must follow any change to the header layout.
  const std::vector<Case> cases = {
      {"status 0 over complete data", 8, 0},
      {"status 3", 8, 3},
      {"version 3", 4, 3},
      {"version 5", 4, 5},
      {"bad magic", 0, 0x42534354},
      {"source 3", 20, 3},
      {"write state 3", 24, 3},
      {"coordinates flag 2", 28, 2},
      {"confirmed but read-only", 24, 1},
      {"text longer than the block", 96, 600000},
      {"name longer than the block", 84, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new block for each case keeps one patch from hiding behind an earlier one.
    Block block;
    ASSERT_TRUE(write_snapshot_block(block.span(), sample_snapshot(), BlockStatus::snapshot));
    block.put(c.offset, c.value);
    EditableInputSnapshot read;
    EXPECT_FALSE(read_snapshot_block(block.span(), read));
  }
  Block no_source;
  EditableInputSnapshot s = sample_snapshot();
  ASSERT_TRUE(write_snapshot_block(no_source.span(), s, BlockStatus::snapshot));
  no_source.put(20, 0);
  EditableInputSnapshot read;
  EXPECT_FALSE(read_snapshot_block(no_source.span(), read)) << "confirmed needs a source";
}

TEST(SnapshotBlock, NoInputStatusYieldsDefaults) {
  Block block;
  ASSERT_TRUE(write_snapshot_block(block.span(), sample_snapshot(), BlockStatus::no_input));
  // Filled with sample values beforehand, so equality with a default snapshot shows that the
  // reader resets the output and does not just leave it alone.
  EditableInputSnapshot read = sample_snapshot();
  BlockStatus status = BlockStatus::empty;
  ASSERT_TRUE(read_snapshot_block(block.span(), read, &status));
  EXPECT_EQ(status, BlockStatus::no_input);
  EXPECT_EQ(read, EditableInputSnapshot{});
  EXPECT_EQ(read.read_limit, 1000u);
  EXPECT_EQ(read.caret, -1);
}

TEST(SnapshotBlock, DataAreaFitsExactly_OneByteMoreOverflows) {
  EditableInputSnapshot s;
  s.platform = "windows";
  s.process_name = "p.exe";
  s.element_key = "1:2";
  // The three short strings take 7 + 5 + 3 = 15 bytes and the text takes two bytes per unit,
  // 400000 in all. app_name fills what is left, so the data area is used to its last byte.
  const std::size_t texts = s.platform.size() + s.process_name.size() + s.element_key.size();
  s.app_name.assign(kSnapshotDataBytes - texts - 2 * 200000, 'a');
  s.text.assign(200000, u'x');
  Block exact;
  EXPECT_TRUE(write_snapshot_block(exact.span(), s, BlockStatus::snapshot));
  EditableInputSnapshot read;
  EXPECT_TRUE(read_snapshot_block(exact.span(), read));
  EXPECT_EQ(read.text.size(), 200000u);

  s.app_name.push_back('a');
  Block over;
  EXPECT_FALSE(write_snapshot_block(over.span(), s, BlockStatus::snapshot));
  // A failed write is recorded in the status word as 3, which the reader refuses, so the caller
  // cannot take a half-filled block for a snapshot.
  EXPECT_EQ(over.word(8), 3u);
  EXPECT_FALSE(read_snapshot_block(over.span(), read));
}

}  // namespace
}  // namespace mirelle
