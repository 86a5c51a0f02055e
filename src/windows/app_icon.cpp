/*
 * Finds one image in an icon group held in memory: application_icon_png hands the compiled-in
 * bytes to icon_group_png, which walks the directory and returns a copy of the first PNG of the
 * asked width.
 */
#include "windows/app_icon.h"

#include <algorithm>
#include <cstddef>

namespace velmora::windows {

extern const std::uint8_t kApplicationIconGroup[];
extern const std::size_t kApplicationIconGroupSize;

namespace {

// Goes from the highest byte down, so the bytes 00 01 give 256. Bounds are the caller's to check
// first.
std::uint32_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int index = width - 1; index >= 0; --index) value = (value << 8) | bytes[at + static_cast<std::size_t>(index)];
  return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> icon_group_png(const std::vector<std::uint8_t>& ico, int pixels) {
  constexpr std::size_t kHeader = 6;
  constexpr std::size_t kEntry = 16;
  constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
  if (ico.size() < kHeader || little_endian(ico, 0, 2) != 0 || little_endian(ico, 2, 2) != 1) return std::nullopt;
  const std::size_t count = little_endian(ico, 4, 2);
  // The count comes from two bytes, so the product cannot overflow; two images need at least 6 + 2
  // * 16 = 38 bytes.
  if (ico.size() < kHeader + count * kEntry) return std::nullopt;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t entry = kHeader + index * kEntry;
    // A width byte of 0 means 256.
    const int width = ico[entry] == 0 ? 256 : ico[entry];
    if (width != pixels) continue;
    const std::size_t size = little_endian(ico, entry + 8, 4);
    const std::size_t offset = little_endian(ico, entry + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping, and offset + size is never
    // formed unchecked. The last test guarantees the four bytes compared next.
    if (offset > ico.size() || size > ico.size() - offset || size < sizeof(kPngSignature)) continue;
    if (!std::equal(std::begin(kPngSignature), std::end(kPngSignature), ico.begin() + static_cast<long>(offset))) continue;
    return std::vector<std::uint8_t>(ico.begin() + static_cast<long>(offset),
                                     ico.begin() + static_cast<long>(offset + size));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> application_icon_png(int pixels) {
  static const std::vector<std::uint8_t> kGroup(kApplicationIconGroup, kApplicationIconGroup + kApplicationIconGroupSize);
  return icon_group_png(kGroup, pixels);
}

}  // namespace velmora::windows
