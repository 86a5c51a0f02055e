/*
 * Serves files embedded in the program: find_asset locates an entry by path, load_asset unpacks
 * its Brotli data from the table's blob, and asset_mime_type derives the content type from the
 * path alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::shell {

// The binary search relies on entries sorted by path in string_view order. lower_bound gives the
// first path not less than the key, hence the equality test afterwards.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  auto found = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                                [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == table.entries.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) return std::nullopt;
  std::string bytes(asset->bytes, '\0');
  // Goes in as the buffer's capacity and comes out as the number of bytes written. A corrupt
  // stream or a size other than the recorded one gives nullopt, just like an unknown path.
  std::size_t decoded = bytes.size();
  auto status = BrotliDecoderDecompress(asset->stored_bytes, table.blob + asset->offset, &decoded,
                                        reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->bytes) return std::nullopt;
  return bytes;
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".otf", "font/otf"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The match is case-sensitive. The leading dot keeps ".js" from matching "a.mjs", so the
    // table's order does not matter.
    if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmora::shell
