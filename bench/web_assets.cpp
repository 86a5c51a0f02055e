// Prints the sizes of the embedded asset set, one "name value unit" line each.

#include <cstdio>

#include "context/context.h"

int main() {
  const auto assets = velmora::shell::velmora_assets();
  std::size_t stored_total = 0;
  std::size_t bytes_total = 0;
  std::size_t script_stored = 0;
  std::size_t script_bytes = 0;
  for (const auto& entry : assets.entries) {
    stored_total += entry.stored_bytes;
    bytes_total += entry.bytes;
    // The bundle is the page's entry script; the lazily loaded chunks are counted apart.
    if (entry.path.starts_with("/assets/index-") && velmora::shell::is_script_path(entry.path)) {
      script_stored += entry.stored_bytes;
      script_bytes += entry.bytes;
    }
  }
  std::printf("web_script_bundle_stored %zu bytes\n", script_stored);
  std::printf("web_script_bundle_size %zu bytes\n", script_bytes);
  std::printf("web_asset_table_stored_total %zu bytes\n", stored_total);
  std::printf("web_asset_table_size_total %zu bytes\n", bytes_total);
  std::printf("web_asset_table_files %zu files\n", assets.entries.size());
  return 0;
}
