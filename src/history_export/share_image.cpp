/*
 * Carries out a request to save an image: save_share_image_file decodes the Base64 text of the
 * input, asks for a target through the shell's dialog and writes the bytes there. Decoding comes
 * first, so malformed or empty data ends the command before a dialog opens. The suggested name
 * only pre-fills the dialog; the path written to and returned is the one the dialog gives back.
 */
#include "history_export/share_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json/record.h"
#include "common/text.h"
#include "shell/shell.h"

namespace velmora::json {

template <>
struct Record<history_export::SaveShareImageInput> {
  using S = history_export::SaveShareImageInput;
  static constexpr std::string_view name = "SaveShareImageInput";
  // The order counts in the array form, whose strings carry no keys: file name first, then the
  // image.
  static constexpr auto fields = std::make_tuple(required("fileName", &S::file_name), required("pngBase64", &S::png_base64));
};

}  // namespace velmora::json

namespace velmora::history_export {

VELMORA_JSON_RECORD(SaveShareImageInput)

namespace {

Error invalid_image() { return make_error(ErrorCode::invalid_argument, std::string(share_image_invalid_text)); }

}  // namespace

Result<std::vector<std::uint8_t>> decode_share_image(std::string_view png_base64) {
  if (!text::is_valid_utf8(png_base64)) return invalid_image();
  const std::string_view encoded = text::trim_white_space(png_base64);
  const std::optional<std::string> decoded = base64::decode(encoded);
  if (!decoded.has_value()) return invalid_image();
  std::vector<std::uint8_t> bytes(decoded->begin(), decoded->end());
  // Zero decoded bytes get a message of their own, apart from malformed text.
  if (bytes.empty()) return make_error(ErrorCode::invalid_argument, std::string(share_image_empty_text));
  return bytes;
}

std::string share_image_suggested_name(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    // strchr also finds the NUL that ends its list, so without the second test a NUL in the name
    // would turn into "_". For example "a:b?" gives "a_b_.png" and "x.PNG" gives "x.PNG.png".
    if (std::strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') c = '_';
  }
  if (!name.ends_with(".png")) name += ".png";
  return name;
}

Result<void> write_share_image_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  auto written = atomic_file::write_file(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      {atomic_file::Durability::durable, atomic_file::Commit::replace, atomic_file::Access::usual});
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
  options.default_extension = "png";
  // The result has two layers: the outer one tells whether the dialog worked, the optional inside
  // it whether a path was chosen.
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
