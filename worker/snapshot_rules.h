#pragma once

// What the clipboard snapshot keeps. Bounded so that a huge clipboard (a large
// image, a long file list) cannot exhaust memory or stall the paste: 64 MiB a
// memory format, 64 Mi pixels a bitmap, 128 Mi bytes plus pixels in all.
// Formats whose data is not a plain memory block (metafiles, palettes,
// owner-display, the private and GDI-object ranges) cannot be copied safely
// and are left out. Pure, so the limits are tested without allocating them.

#include <cstdint>

#include "worker/outcome.h"

namespace mirelle {

inline constexpr std::uint64_t kMaxSnapshotFormatBytes = 67108864;
inline constexpr std::int64_t kMaxSnapshotBitmapPixels = 67108864;
inline constexpr std::uint64_t kMaxSnapshotTotal = 134217728;

enum class FormatKind { memory, bitmap, unsupported };

constexpr FormatKind classify_clipboard_format(std::uint32_t format) {
  switch (format) {
    case 2:  // CF_BITMAP
      return FormatKind::bitmap;
    case 3:     // CF_METAFILEPICT
    case 9:     // CF_PALETTE
    case 14:    // CF_ENHMETAFILE
    case 0x80:  // CF_OWNERDISPLAY
    case 0x82:  // CF_DSPBITMAP
    case 0x83:  // CF_DSPMETAFILEPICT
    case 0x8E:  // CF_DSPENHMETAFILE
      return FormatKind::unsupported;
    default:
      // CF_PRIVATEFIRST..CF_GDIOBJLAST: handles of the owner's own meaning.
      return format >= 0x200 && format <= 0x3FF ? FormatKind::unsupported : FormatKind::memory;
  }
}

constexpr bool memory_format_fits(std::uint64_t size_bytes, std::uint64_t total) {
  return size_bytes != 0 && size_bytes <= kMaxSnapshotFormatBytes &&
         size_bytes <= kMaxSnapshotTotal - total;
}

constexpr bool bitmap_fits(std::int64_t pixels, std::uint64_t total) {
  return pixels > 0 && pixels <= kMaxSnapshotBitmapPixels &&
         static_cast<std::uint64_t>(pixels) <= kMaxSnapshotTotal - total;
}

// A skipped format is counted; only the first one is named in the outcome.
inline void record_snapshot_skip(Outcome& outcome, std::uint32_t format, SnapshotReason reason,
                                 std::uint32_t error) {
  if (outcome.snapshot_skipped == 0) {
    outcome.snapshot_format = format;
    outcome.snapshot_reason = reason;
    outcome.snapshot_error = error;
  }
  ++outcome.snapshot_skipped;
}

// A failure that ends the snapshot overwrites whatever a skip named.
inline void record_snapshot_failure(Outcome& outcome, std::uint32_t format, SnapshotReason reason,
                                    std::uint32_t error) {
  outcome.snapshot_format = format;
  outcome.snapshot_reason = reason;
  outcome.snapshot_error = error;
}

}  // namespace mirelle
