// What the clipboard snapshot keeps: the format kinds and the size limits,
// checked at their edges without allocating 64 MiB blocks.

#include <gtest/gtest.h>

#include "worker/snapshot_rules.h"

namespace mirelle {
namespace {

TEST(SnapshotRules, FormatsWithoutAPlainMemoryBlockAreLeftOut) {
  // 0x200 to 0x2FF and 0x300 to 0x3FF are tested at both ends, and their outer neighbours 0x1FF
  // and 0x400 appear in the memory list below, so a range that is off by one fails.
  for (std::uint32_t format : {3u, 9u, 14u, 0x80u, 0x82u, 0x83u, 0x8Eu, 0x200u, 0x2FFu, 0x300u, 0x3FFu}) {
    EXPECT_EQ(classify_clipboard_format(format), FormatKind::unsupported) << format;
  }
  EXPECT_EQ(classify_clipboard_format(2), FormatKind::bitmap);
  for (std::uint32_t format : {1u, 8u, 13u, 15u, 16u, 17u, 0x81u, 0x1FFu, 0x400u, 0xC123u}) {
    EXPECT_EQ(classify_clipboard_format(format), FormatKind::memory) << format;
  }
}

// The second argument is the number of bytes already kept. A single format may reach 64 MiB
// exactly, and the total may reach 128 MiB exactly: 100 + 28 passes, while 100 + 50 does not.
TEST(SnapshotRules, SizeLimits) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_TRUE(memory_format_fits(64 * MiB, 0));
  EXPECT_FALSE(memory_format_fits(64 * MiB + 1, 0));
  EXPECT_FALSE(memory_format_fits(0, 0));
  // Three formats of 50 MiB: the third would pass 128 MiB.
  EXPECT_TRUE(memory_format_fits(50 * MiB, 50 * MiB));
  EXPECT_FALSE(memory_format_fits(50 * MiB, 100 * MiB));
  EXPECT_TRUE(memory_format_fits(28 * MiB, 100 * MiB));

  // The first argument is a signed pixel count: 8192 * 8192 passes, and one more row of 8192
  // fails.
  EXPECT_TRUE(bitmap_fits(8192LL * 8192, 0));
  EXPECT_FALSE(bitmap_fits(8193LL * 8192, 0));
  EXPECT_FALSE(bitmap_fits(0, 0));
  EXPECT_FALSE(bitmap_fits(-4, 0)) << "a negative height must not pass as a size";
  EXPECT_FALSE(bitmap_fits(8192LL * 8192, 64 * MiB + 1));
}

// A skip raises the counter each time but names its format and reason only if none is named yet. A
// failure replaces both and leaves the counter at 2.
TEST(SnapshotRules, OnlyTheFirstSkipIsNamed_AFailureOverwrites) {
  Outcome o;
  record_snapshot_skip(o, 0x200, SnapshotReason::unsupported_handle_format, 0);
  record_snapshot_skip(o, 2, SnapshotReason::size_limit, 0);
  EXPECT_EQ(o.snapshot_skipped, 2u);
  EXPECT_EQ(o.snapshot_format, 0x200u);
  EXPECT_EQ(o.snapshot_reason, SnapshotReason::unsupported_handle_format);
  record_snapshot_failure(o, 0, SnapshotReason::cancelled, 0);
  EXPECT_EQ(o.snapshot_reason, SnapshotReason::cancelled);
  EXPECT_EQ(o.snapshot_format, 0u);
  EXPECT_EQ(o.snapshot_skipped, 2u);
}

}  // namespace
}  // namespace mirelle
