#pragma once

// The format of "vendor.dat", shared by the program's reader and the writer
// that the build and the tests use. All numbers little-endian:
//   0  4  magic "VMVD"
//   4  1  format version 1
//   5  1  schema 4
//   6  2  payload length N
//   8  N  payload, scrambled
//   8+N 4 FNV-1a (32-bit) over bytes 0 .. 8+N-1
// The plain payload is four fields (build vendor, update track, release feed
// address, update endpoint address), each a length byte and that many bytes
// of UTF-8. The file is exactly 12 + N bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::channel {

struct ChannelConfig {
  std::string build_vendor;
  std::string update_track;
  std::string release_feed_url;
  std::string update_endpoint_url;

  friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

std::uint32_t fnv1a_32(std::span<const std::uint8_t> bytes);

// Scrambling and unscrambling are the same operation.
void scramble_payload(std::span<std::uint8_t> payload);

// Writer side. The plain payload of a config; a field longer than 255 bytes
// is an error.
Result<std::vector<std::uint8_t>> encode_channel_payload(const ChannelConfig& config);
// Header, scrambled payload and checksum around any plain payload, so tests
// can also wrap payloads that the reader must refuse.
Result<std::vector<std::uint8_t>> build_vendor_dat(std::span<const std::uint8_t> plain_payload);

// Reader side: the checks in the order of the format, each with its message.
Result<ChannelConfig> decode_vendor_dat(std::span<const std::uint8_t> file);

}  // namespace velmora::channel
