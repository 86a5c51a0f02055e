/*
 * Fills a set-once cell with the channel values decoded from vendor.dat and reports them as
 * diagnostics. Loading goes from the resource directory through the file reader and decoder into
 * ChannelCell::set, and a failure at any step is returned with the cell left as it was. Reading an
 * empty cell fills it with the defaults, so loading has to come before the first read.
 */
#include "channel/channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "shell/reply.h"

namespace velmora::channel {
namespace {

Error channel_error(std::string message) { return make_error(ErrorCode::io_failed, std::move(message)); }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<std::vector<std::uint8_t>> read_channel_file(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Saved at once, because building the message may make calls that change errno.
    const int failure = errno;
    if (failure == ENOENT || failure == ENOTDIR) return channel_error("required channel resource is missing: " + path.string());
    return channel_error("failed to read " + path.string() + ": " + std::strerror(failure));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + got);
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // exactly 4096 bytes takes a second read that returns 0. An empty file gives an empty vector
    // and is left for the decoder to judge.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return channel_error("failed to read " + path.string() + ": " + std::strerror(errno));
  return bytes;
}

}  // namespace

ChannelConfig default_channel_config() {
  // Deployment values; the hosts are those of this build's release services.
  return ChannelConfig{"direct", "direct", "https://releases.velmora.example/velmora/latest.json",
                       "https://update.velmora.example/app/update"};
}

Result<void> ChannelCell::set(ChannelConfig config) {
  std::lock_guard lock(mutex_);
  if (value_) return make_error(ErrorCode::invalid_argument, "channel configuration was initialized more than once");
  value_ = std::move(config);
  return {};
}

// Test and fill happen under one lock, so concurrent first readers agree on the values. The copy
// returned can be used without the lock.
ChannelConfig ChannelCell::get() {
  std::lock_guard lock(mutex_);
  if (!value_) value_ = default_channel_config();
  return *value_;
}

// A function-local static is constructed on first use, and the language makes that safe across
// threads.
ChannelCell& process_channel_cell() {
  static ChannelCell cell;
  return cell;
}

// After a failed load the cell may still be empty, in which case the next reader settles it on the
// defaults and a later load is refused.
Result<void> load_channel_config(ChannelCell& cell, const Result<std::filesystem::path>& resource_dir) {
  if (!resource_dir.has_value()) {
    return channel_error("failed to resolve resource directory: " + resource_dir.error().message);
  }
  auto bytes = read_channel_file(resource_dir.value() / "vendor.dat");
  if (!bytes.has_value()) return bytes.error();
  auto config = decode_vendor_dat(bytes.value());
  if (!config.has_value()) return config.error();
  return cell.set(std::move(config.value()));
}

Result<void> load_channel_config(const Result<std::filesystem::path>& resource_dir) {
  return load_channel_config(process_channel_cell(), resource_dir);
}

ChannelConfig channel_config() { return process_channel_cell().get(); }

ChannelDiagnostics collect_channel_diagnostics(ChannelCell& cell, const InstallChannelReader& read_install_channel) {
  // The copy is taken first, so the cell's mutex is already free when the reader below takes the
  // store lock.
  const ChannelConfig config = cell.get();
  // An empty reader function counts as no stored channel, since calling it would throw.
  std::optional<std::string> install_channel = read_install_channel ? read_install_channel() : std::nullopt;
  return ChannelDiagnostics{config.build_vendor, install_channel.value_or("direct"), config.update_track};
}

std::string get_channel_diagnostics(const InstallChannelReader& read_install_channel) {
  const ChannelDiagnostics diagnostics = collect_channel_diagnostics(process_channel_cell(), read_install_channel);
  return "{\"buildVendor\":" + shell::json_quote(diagnostics.build_vendor) +
         ",\"installChannel\":" + shell::json_quote(diagnostics.install_channel) +
         ",\"updateTrack\":" + shell::json_quote(diagnostics.update_track) + "}";
}

}  // namespace velmora::channel
