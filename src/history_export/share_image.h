#pragma once

// The share image the web interface draws: decoded from strict Base64,
// saved where the user chooses, byte for byte (the bytes are never checked
// for being a PNG). The file is written beside the target under a temporary
// name and renamed over it, so a failed write never leaves a truncated file
// where the user's file was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.h"
#include "common/result.h"

namespace velmora::shell {
class Shell;
}

namespace velmora::history_export {

// The command's one argument: an object with "fileName" and "pngBase64"
// (other keys skipped), or an array of exactly those two strings.
struct SaveShareImageInput {
  std::string file_name;
  std::string png_base64;
  friend bool operator==(const SaveShareImageInput&, const SaveShareImageInput&) = default;
};
VELMORA_JSON_DECLARE(SaveShareImageInput)

inline constexpr std::string_view share_image_invalid_text = "Invalid PNG image data.";
inline constexpr std::string_view share_image_empty_text = "The image is empty.";
inline constexpr std::string_view share_image_save_failed_prefix = "Could not save image: ";

// Strict RFC 4648 Base64 after trimming Unicode white space at both ends;
// errors are the two texts above.
Result<std::vector<std::uint8_t>> decode_share_image(std::string_view png_base64);

// The nine characters Windows refuses in a name become "_"; ".png" is
// appended unless the name already ends with it (exactly, lower case).
std::string share_image_suggested_name(std::string_view file_name);

// Writes all bytes to a new temporary file in the target's folder, flushes
// it and renames it over the target. On failure the temporary file is
// removed, the target is as it was, and the error is the save-failed prefix
// followed by the system's text.
Result<void> write_share_image_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes);

// The command body: decode, then (only for a good image) the save dialog,
// then the write. None when the user cancelled; the chosen path otherwise.
Result<std::optional<std::string>> save_share_image_file(shell::Shell& shell, const SaveShareImageInput& input);

}  // namespace velmora::history_export
