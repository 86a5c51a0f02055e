/*
 * Turns an EditableInputSnapshot into a fixed-size byte block and back. The writer clears the
 * header, stores numbers and text lengths, appends the five texts without padding and stores the
 * status last. The reader checks size, magic, version and value ranges, then the status, and
 * follows the lengths through the texts in the same order. Header offsets and text order are
 * shared by both sides, so a change to one needs the same change in the other. Blocks given to the
 * two writing functions must hold at least kSnapshotBlockBytes, which they do not check.
 */
#include "worker/snapshot_block.h"

#include <cstring>
#include <limits>

namespace mirelle {
namespace {

// Header word offsets.
constexpr std::size_t kMagic = 0, kVersion = 4, kStatus = 8, kHasText = 12, kEmptyField = 16,
                      kSource = 20, kWriteState = 24, kCoordinatesKnown = 28, kConfirmed = 32,
                      kTextOffset = 36, kFullUnits = 40, kDocumentCaret = 44, kCaret = 48,
                      kSelection = 52, kReadLimit = 56, kCapturedAt = 64, kWindowHandle = 72,
                      kPlatformLength = 80, kProcessNameLength = 84, kAppNameLength = 88,
                      kElementKeyLength = 92, kTextLength = 96;

// Little-endian on every target we build for (x86-64), so a memcpy is the
// wire form; kept in one place should that ever change.
template <typename T>
void put(std::span<std::byte> block, std::size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}
template <typename T>
T get(std::span<const std::byte> block, std::size_t offset) {
  T value;
  std::memcpy(&value, block.data() + offset, sizeof value);
  return value;
}

std::uint32_t saturated_length(std::size_t length) {
  // A plain cast would turn 4294967296 into 0, which reads as an empty text; the maximum is larger
  // than the block and is refused by the reader.
  return length > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(length);
}

}  // namespace

void init_snapshot_block(std::span<std::byte> block) {
  std::memset(block.data(), 0, kSnapshotBlockBytes);
  put<std::uint32_t>(block, kMagic, kSnapshotBlockMagic);
  put<std::uint32_t>(block, kVersion, kSnapshotBlockVersion);
  put<std::int32_t>(block, kDocumentCaret, -1);
  put<std::int32_t>(block, kCaret, -1);
  put<std::int32_t>(block, kSelection, -1);
}

bool write_snapshot_block(std::span<std::byte> block, const EditableInputSnapshot& s,
                          BlockStatus status) {
  // Clearing the header also withdraws the status of an earlier write. Old text bytes behind the
  // header may stay, since the new lengths bound what is read.
  std::memset(block.data(), 0, kSnapshotHeaderBytes);
  put<std::uint32_t>(block, kMagic, kSnapshotBlockMagic);
  put<std::uint32_t>(block, kVersion, kSnapshotBlockVersion);
  put<std::uint32_t>(block, kStatus, 0);
  put<std::uint32_t>(block, kHasText, s.has_text ? 1 : 0);
  put<std::uint32_t>(block, kEmptyField, s.empty_field ? 1 : 0);
  put<std::int32_t>(block, kSource, static_cast<std::int32_t>(s.source));
  put<std::int32_t>(block, kWriteState, static_cast<std::int32_t>(s.write_state));
  put<std::uint32_t>(block, kCoordinatesKnown, s.coordinates_known ? 1 : 0);
  put<std::uint32_t>(block, kConfirmed, s.confirmed ? 1 : 0);
  put<std::int32_t>(block, kTextOffset, s.text_offset);
  put<std::int32_t>(block, kFullUnits, s.full_units);
  put<std::int32_t>(block, kDocumentCaret, s.document_caret);
  put<std::int32_t>(block, kCaret, s.caret);
  put<std::int32_t>(block, kSelection, s.selection);
  put<std::uint64_t>(block, kReadLimit, s.read_limit);
  put<std::uint64_t>(block, kCapturedAt, s.captured_at);
  put<std::uint64_t>(block, kWindowHandle, s.window_handle);
  put<std::uint32_t>(block, kPlatformLength, saturated_length(s.platform.size()));
  put<std::uint32_t>(block, kProcessNameLength, saturated_length(s.process_name.size()));
  put<std::uint32_t>(block, kAppNameLength, saturated_length(s.app_name.size()));
  put<std::uint32_t>(block, kElementKeyLength, saturated_length(s.element_key.size()));
  put<std::uint32_t>(block, kTextLength, saturated_length(s.text.size()));

  std::size_t at = kSnapshotHeaderBytes;
  auto copy = [&](const void* source, std::size_t bytes) {
    if (bytes > kSnapshotBlockBytes - at) return false;
    if (bytes != 0) std::memcpy(block.data() + at, source, bytes);
    at += bytes;
    return true;
  };
  // The chain stops at the first text that does not fit. The last text is measured in units before
  // its size is doubled, so the product cannot overflow: with the other four empty, 1048472 bytes
  // are left and 524236 units fit.
  const bool fitted = copy(s.platform.data(), s.platform.size()) &&
                      copy(s.process_name.data(), s.process_name.size()) &&
                      copy(s.app_name.data(), s.app_name.size()) &&
                      copy(s.element_key.data(), s.element_key.size()) &&
                      s.text.size() <= (kSnapshotBlockBytes - at) / 2 &&
                      copy(s.text.data(), s.text.size() * 2);
  put<std::uint32_t>(block, kStatus,
                     static_cast<std::uint32_t>(fitted ? status : BlockStatus::overflow));
  return fitted;
}

bool read_snapshot_block(std::span<const std::byte> block, EditableInputSnapshot& s,
                         BlockStatus* status_out) {
  if (block.size() < kSnapshotBlockBytes) return false;
  if (get<std::uint32_t>(block, kMagic) != kSnapshotBlockMagic ||
      get<std::uint32_t>(block, kVersion) != kSnapshotBlockVersion) {
    return false;
  }
  // Read as unsigned, so a negative value written as int32 becomes huge and fails the range check:
  // -1 is 4294967295.
  const std::uint32_t source = get<std::uint32_t>(block, kSource);
  const std::uint32_t write_state = get<std::uint32_t>(block, kWriteState);
  const std::uint32_t coordinates_known = get<std::uint32_t>(block, kCoordinatesKnown);
  const std::uint32_t confirmed = get<std::uint32_t>(block, kConfirmed);
  if (source > 2 || write_state > 2 || coordinates_known > 1 || confirmed > 1) return false;
  // Confirmed is accepted only with write state 2 and a nonzero source. This comes before the
  // status is looked at, so a no_input block must keep the rule too, and status_out is left
  // untouched after this or an earlier refusal.
  if (confirmed == 1 && (write_state != 2 || source == 0)) return false;

  const std::uint32_t status = get<std::uint32_t>(block, kStatus);
  // Handed out before it is judged, so a caller that gets false can still tell empty from
  // overflow.
  if (status_out) *status_out = static_cast<BlockStatus>(status);
  if (status == static_cast<std::uint32_t>(BlockStatus::no_input)) {
    s = EditableInputSnapshot{};
    return true;
  }
  if (status != static_cast<std::uint32_t>(BlockStatus::snapshot)) return false;

  // Filled apart from s, so a bad length leaves the caller's snapshot as it was.
  EditableInputSnapshot read;
  std::size_t at = kSnapshotHeaderBytes;
  auto take_utf8 = [&](std::size_t length_offset, std::string& out) {
    const std::uint32_t length = get<std::uint32_t>(block, length_offset);
    if (length > kSnapshotBlockBytes - at) return false;
    out.assign(reinterpret_cast<const char*>(block.data() + at), length);
    at += length;
    return true;
  };
  if (!take_utf8(kPlatformLength, read.platform) ||
      !take_utf8(kProcessNameLength, read.process_name) ||
      !take_utf8(kAppNameLength, read.app_name) ||
      !take_utf8(kElementKeyLength, read.element_key)) {
    return false;
  }
  const std::uint32_t text_units = get<std::uint32_t>(block, kTextLength);
  // Checked before the resize, so a wrong length cannot cause a large allocation.
  if (text_units > (kSnapshotBlockBytes - at) / 2) return false;
  read.text.resize(text_units);
  // The texts before it may have any byte length, so the units can start at an odd address; memcpy
  // needs no alignment.
  if (text_units != 0) std::memcpy(read.text.data(), block.data() + at, text_units * 2ull);

  read.write_state = static_cast<WriteState>(write_state);
  read.caret = get<std::int32_t>(block, kCaret);
  read.source = static_cast<TextSource>(source);
  read.text_offset = get<std::int32_t>(block, kTextOffset);
  // Any nonzero word counts as true here and for empty_field, unlike coordinates_known and
  // confirmed, which had to be exactly 0 or 1.
  read.has_text = get<std::uint32_t>(block, kHasText) != 0;
  read.empty_field = get<std::uint32_t>(block, kEmptyField) != 0;
  read.full_units = get<std::int32_t>(block, kFullUnits);
  read.captured_at = get<std::uint64_t>(block, kCapturedAt);
  read.coordinates_known = coordinates_known == 1;
  read.confirmed = confirmed == 1;
  read.read_limit = get<std::uint64_t>(block, kReadLimit);
  read.document_caret = get<std::int32_t>(block, kDocumentCaret);
  read.selection = get<std::int32_t>(block, kSelection);
  read.window_handle = get<std::uint64_t>(block, kWindowHandle);
  s = std::move(read);
  return true;
}

}  // namespace mirelle
