#include "history_export/share_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/json/record.h"
#include "common/text.h"
#include "history_export/temp_file.h"
#include "shell/shell.h"

namespace velmora::json {

template <>
struct Record<history_export::SaveShareImageInput> {
  using S = history_export::SaveShareImageInput;
  static constexpr std::string_view name = "SaveShareImageInput";
  static constexpr auto fields = std::make_tuple(required("fileName", &S::file_name), required("pngBase64", &S::png_base64));
};

}  // namespace velmora::json

namespace velmora::history_export {

VELMORA_JSON_RECORD(SaveShareImageInput)

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_image() { return make_error(ErrorCode::invalid_argument, std::string(share_image_invalid_text)); }

}  // namespace

Result<std::vector<std::uint8_t>> decode_share_image(std::string_view png_base64) {
  if (!text::is_valid_utf8(png_base64)) return invalid_image();
  const std::string_view encoded = text::trim_white_space(png_base64);
  if (encoded.size() % 4 != 0) return invalid_image();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(encoded.size() / 4 * 3);
  for (std::size_t at = 0; at < encoded.size(); at += 4) {
    const bool last = at + 4 == encoded.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = encoded[at + k];
      if (c == '=' && last && k >= 2) {
        ++padding;
        values[k] = 0;
        continue;
      }
      if (padding > 0) return invalid_image();  // data after "="
      values[k] = base64_value(c);
      if (values[k] < 0) return invalid_image();
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(values[0]) << 18) |
                                (static_cast<std::uint32_t>(values[1]) << 12) |
                                (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Leftover bits of the last character must be zero (canonical form).
    if ((padding == 1 && (values[2] & 0x3) != 0) || (padding == 2 && (values[1] & 0xF) != 0)) {
      return invalid_image();
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  if (bytes.empty()) return make_error(ErrorCode::invalid_argument, std::string(share_image_empty_text));
  return bytes;
}

std::string share_image_suggested_name(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (std::strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') c = '_';
  }
  if (!name.ends_with(".png")) name += ".png";
  return name;
}

Result<void> write_share_image_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  auto written = write_file_replacing(target, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                               bytes.size()));
  if (!written.has_value()) {
    return make_error(ErrorCode::io_failed, std::string(share_image_save_failed_prefix) + written.error().message);
  }
  return {};
}

Result<std::optional<std::string>> save_share_image_file(shell::Shell& shell, const SaveShareImageInput& input) {
  auto bytes = decode_share_image(input.png_base64);
  if (!bytes.has_value()) return bytes.error();
  shell::FileDialogOptions options;
  options.title = "Save share image";
  options.default_path = share_image_suggested_name(input.file_name);
  options.filters.push_back(shell::FileFilter{"PNG image (*.png)", {"png"}});
  auto chosen = shell.save_file_dialog(options);
  // A dialog that fails is treated like a cancelled one: nothing written.
  if (!chosen.has_value() || !chosen.value().has_value()) return std::optional<std::string>();
  const std::string path = *chosen.value();
  if (auto written = write_share_image_file(std::filesystem::path(path), bytes.value()); !written.has_value()) {
    return written.error();
  }
  return std::optional<std::string>(path);
}

}  // namespace velmora::history_export
