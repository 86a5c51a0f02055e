/*
 * Builds and reads the vendor.dat byte format. Writing runs in two steps: a config becomes a plain
 * payload of length-prefixed fields, then that payload is framed with a header, scrambled in place
 * and closed with a checksum. Reading undoes this in reverse and stops at the first check that
 * fails, so no field is parsed before the header, length and checksum agree. Both directions share
 * the constants and helpers below, and a change to one side has to be matched on the other.
 */
#include "channel/vendor_dat.h"

#include <array>

#include "common/text.h"

namespace velmora::channel {
namespace {

constexpr std::uint32_t magic = 0x44564D56;  // "VMVD" read as a little-endian word
constexpr std::uint8_t format_version = 1;
constexpr std::uint8_t schema = 4;
constexpr std::size_t header_size = 8;
constexpr std::size_t checksum_size = 4;
// The scramble key of payload byte i is low8(i) * multiplier (mod 256) XOR
// mask. Reader and writer share these; nothing else depends on them.
constexpr std::uint8_t scramble_multiplier = 0x9D;
constexpr std::uint8_t scramble_mask = 0x5A;

Error format_error(std::string message) { return make_error(ErrorCode::invalid_argument, std::move(message)); }

// The caller makes sure that at + 3 lies inside bytes. Each byte is widened before its shift, so a
// high byte of 0x80 or more does not shift into the sign of an int. The bytes 56 4D 56 44 give
// 0x44564D56.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

// The XOR comes before the multiplication, which is what separates FNV-1a from FNV-1. An empty
// span returns the starting value unchanged.
std::uint32_t fnv1a_32(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}

// The key follows the index within the span, so both sides must pass a span that starts at the
// first payload byte. Index 0 gives 0x5A, index 1 gives 0x9D ^ 0x5A = 0xC7, and the sequence
// repeats after 256 bytes.
void scramble_payload(std::span<std::uint8_t> payload) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto key = static_cast<std::uint8_t>(static_cast<std::uint8_t>(i & 0xFF) * scramble_multiplier);
    payload[i] ^= static_cast<std::uint8_t>(key ^ scramble_mask);
  }
}

Result<std::vector<std::uint8_t>> encode_channel_payload(const ChannelConfig& config) {
  std::vector<std::uint8_t> payload;
  for (const std::string* field :
       {&config.build_vendor, &config.update_track, &config.release_feed_url, &config.update_endpoint_url}) {
    // The length prefix is one byte: 256 would be stored as 0 and shift the reading of all that
    // follows.
    if (field->size() > 255) return format_error("a vendor.dat field holds at most 255 bytes");
    payload.push_back(static_cast<std::uint8_t>(field->size()));
    payload.insert(payload.end(), field->begin(), field->end());
  }
  return payload;
}

Result<std::vector<std::uint8_t>> build_vendor_dat(std::span<const std::uint8_t> plain_payload) {
  if (plain_payload.size() > 0xFFFF) return format_error("a vendor.dat payload holds at most 65,535 bytes");
  std::vector<std::uint8_t> file;
  append_u32(file, magic);
  file.push_back(format_version);
  file.push_back(schema);
  // Low byte first: a payload of 300 bytes (0x012C) is stored as 2C 01.
  file.push_back(static_cast<std::uint8_t>(plain_payload.size() & 0xFF));
  file.push_back(static_cast<std::uint8_t>(plain_payload.size() >> 8));
  file.insert(file.end(), plain_payload.begin(), plain_payload.end());
  scramble_payload(std::span(file).subspan(header_size));
  // The hash is computed before append_u32 runs, so it covers the header and the scrambled payload
  // but not its own four bytes.
  append_u32(file, fnv1a_32(file));
  return file;
}

Result<ChannelConfig> decode_vendor_dat(std::span<const std::uint8_t> file) {
  // The size test comes first because it keeps the fixed reads at offsets 0 to 7 in bounds. Twelve
  // bytes is the size with an empty payload.
  if (file.size() < header_size + checksum_size || read_u32(file, 0) != magic) {
    return format_error("vendor.dat has an invalid header");
  }
  if (file[4] != format_version || file[5] != schema) return format_error("vendor.dat has an unsupported schema");
  const std::size_t payload_size = static_cast<std::size_t>(file[6]) | static_cast<std::size_t>(file[7]) << 8;
  // Equality refuses trailing bytes as well as a cut file, and keeps the checksum read below in
  // bounds.
  if (file.size() != header_size + payload_size + checksum_size) return format_error("vendor.dat has an invalid length");
  // The checksum covers the scrambled bytes, so it is checked first.
  const std::size_t checked = header_size + payload_size;
  if (fnv1a_32(file.first(checked)) != read_u32(file, checked)) {
    return format_error("vendor.dat checksum verification failed");
  }

  std::vector<std::uint8_t> payload(file.begin() + header_size, file.begin() + static_cast<std::ptrdiff_t>(checked));
  scramble_payload(payload);

  std::array<std::string, 4> fields;
  std::size_t at = 0;
  for (std::string& field : fields) {
    if (at >= payload.size()) return format_error("vendor.dat field is truncated");
    const std::size_t length = payload[at++];
    // Written as a subtraction from the remaining bytes; at is at most payload.size() here, so it
    // cannot wrap.
    if (length > payload.size() - at) return format_error("vendor.dat field is truncated");
    field.assign(reinterpret_cast<const char*>(payload.data() + at), length);
    at += length;
    if (!text::is_valid_utf8(field)) return format_error("vendor.dat contains invalid UTF-8");
  }
  // Bytes left over after the fourth field are refused, and so is a blank field, which
  // encode_channel_payload itself accepts.
  bool all_filled = at == payload.size();
  for (const std::string& field : fields) all_filled = all_filled && !text::is_blank(field);
  if (!all_filled) return format_error("vendor.dat contains invalid channel values");
  return ChannelConfig{fields[0], fields[1], fields[2], fields[3]};
}

}  // namespace velmora::channel
