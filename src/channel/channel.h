#pragma once

// The distribution channel of this build, read once from "vendor.dat" in the
// resource directory and kept in a process-wide set-once cell.
//
// Contract:
// - The cell goes from empty to set exactly once: by load_channel_config, or
//   by the first reader, which fills it with the defaults. It never changes
//   afterwards; a second set fails and keeps the first values.
// - Any thread may read; filling never takes the store lock, so a reader may
//   hold it.
// - Messages are English (the setup sequence puts its own prefix before them).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "channel/vendor_dat.h"
#include "common/result.h"

namespace velmora::channel {

ChannelConfig default_channel_config();

class ChannelCell {
 public:
  // Fails with "channel configuration was initialized more than once" when
  // the cell holds a value already.
  Result<void> set(ChannelConfig config);
  // The values, filling the cell with the defaults when it is still empty.
  ChannelConfig get();

 private:
  std::mutex mutex_;
  std::optional<ChannelConfig> value_;
};

ChannelCell& process_channel_cell();

// Reads and verifies "vendor.dat" in `resource_dir` and stores it in `cell`.
Result<void> load_channel_config(ChannelCell& cell, const Result<std::filesystem::path>& resource_dir);
Result<void> load_channel_config(const Result<std::filesystem::path>& resource_dir);

// The process cell's values.
ChannelConfig channel_config();

struct ChannelDiagnostics {
  std::string build_vendor;
  std::string install_channel;
  std::string update_track;
};

// `read_install_channel` reads the store's install channel under the store
// lock (empty when the store holds none, which reports "direct").
using InstallChannelReader = std::function<std::optional<std::string>()>;
ChannelDiagnostics collect_channel_diagnostics(ChannelCell& cell, const InstallChannelReader& read_install_channel);

// The command get_channel_diagnostics: the JSON text of the result,
// {"buildVendor","installChannel","updateTrack"} in this order. It cannot fail.
std::string get_channel_diagnostics(const InstallChannelReader& read_install_channel);

}  // namespace velmora::channel
