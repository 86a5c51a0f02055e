/*
 * Checks the vendor.dat format from both ends: a configuration that is encoded, wrapped and
 * decoded must come back equal, and damaged files must be refused with the message of the check
 * they fail. The helpers build on one another: payload_of lays out fields by hand, and file_of
 * wraps a payload with a matching header and checksum. A bad payload therefore gets past the outer
 * checks and reaches the field parsing, while damage done after wrapping is caught by the outer
 * ones.
 */
#include <gtest/gtest.h>

#include <functional>

#include "channel/vendor_dat.h"

namespace {

using namespace velmora::channel;
using Bytes = std::vector<std::uint8_t>;

const ChannelConfig sample{"store-a", "beta", "https://r.example/velmora/latest.json", "https://u.example/app/update"};

// Writes one length byte and then the bytes of each field, so {"a", "b"} gives 1, 'a', 1, 'b'. The
// length is cast to a byte, so fields must stay under 256 bytes. Nothing is validated, which lets
// the cases lay out blank or malformed fields.
Bytes payload_of(std::initializer_list<std::string> fields, Bytes trailing = {}) {
  Bytes payload;
  for (const std::string& field : fields) {
    payload.push_back(static_cast<std::uint8_t>(field.size()));
    payload.insert(payload.end(), field.begin(), field.end());
  }
  payload.insert(payload.end(), trailing.begin(), trailing.end());
  return payload;
}

Bytes file_of(const Bytes& payload) { return build_vendor_dat(payload).value(); }

Bytes valid_file() { return file_of(encode_channel_payload(sample).value()); }

TEST(VendorDat, RoundTripsAndStoresThePayloadScrambled) {
  const Bytes file = valid_file();
  const std::string raw(file.begin(), file.end());
  EXPECT_EQ(raw.substr(0, 4), "VMVD");
  EXPECT_EQ(raw.find("store-a"), std::string::npos);
  EXPECT_EQ(raw.find("https"), std::string::npos);
  auto decoded = decode_vendor_dat(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded.value(), sample);
}

TEST(VendorDat, Fnv1aMatchesThePublishedVectors) {
  auto hash = [](std::string_view text) {
    // The span ends at text.size(), so no terminating zero is hashed.
    return fnv1a_32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_EQ(hash(""), 0x811C9DC5u);
  EXPECT_EQ(hash("a"), 0xE40C292Cu);
  EXPECT_EQ(hash("foobar"), 0xBF9CF968u);
}

TEST(VendorDat, RefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* message;
  };
  // Wrapping adds 12 bytes. The payload {1, 'a', 0} makes a 15-byte file, so 14 is one short and
  // 16 is one over, and 11 bytes cannot hold even an empty payload. In the case reaching one past
  // the end, the fourth field claims two bytes and has one. In the UTF-8 case, 0xC3 opens a
  // two-byte sequence that '(' cannot continue.
  const Case cases[] = {
      {"11 bytes", [] { Bytes f = valid_file(); f.resize(11); return f; },
       "vendor.dat has an invalid header"},
      {"wrong magic", [] { Bytes f = valid_file(); f[0] = 'X'; return f; }, "vendor.dat has an invalid header"},
      {"schema 3", [] { Bytes f = valid_file(); f[5] = 3; return f; }, "vendor.dat has an unsupported schema"},
      {"version 2", [] { Bytes f = valid_file(); f[4] = 2; return f; }, "vendor.dat has an unsupported schema"},
      {"length 3 in 14 bytes",
       [] { Bytes f = file_of({1, 'a', 0}); f.resize(14); return f; }, "vendor.dat has an invalid length"},
      {"length 3 in 16 bytes",
       [] { Bytes f = file_of({1, 'a', 0}); f.push_back(0); return f; }, "vendor.dat has an invalid length"},
      {"flipped payload bit", [] { Bytes f = valid_file(); f[10] ^= 0x04; return f; },
       "vendor.dat checksum verification failed"},
      {"flipped checksum bit", [] { Bytes f = valid_file(); f.back() ^= 0x80; return f; },
       "vendor.dat checksum verification failed"},
      {"three fields", [] { return file_of(payload_of({"a", "b", "c"})); }, "vendor.dat field is truncated"},
      {"length reaching one past the end",
       [] { Bytes p = payload_of({"a", "b", "c"}); p.push_back(2); p.push_back('d'); return file_of(p); },
       "vendor.dat field is truncated"},
      {"empty payload", [] { return file_of({}); }, "vendor.dat field is truncated"},
      {"extra byte", [] { return file_of(payload_of({"a", "b", "c", "d"}, {'x'})); },
       "vendor.dat contains invalid channel values"},
      {"blank field", [] { return file_of(payload_of({"a", "   ", "c", "d"})); },
       "vendor.dat contains invalid channel values"},
      {"zero-length field", [] { return file_of(payload_of({"a", "b", "", "d"})); },
       "vendor.dat contains invalid channel values"},
      {"invalid UTF-8", [] { return file_of(payload_of({"a", "\xC3(", "c", "d"})); },
       "vendor.dat contains invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_vendor_dat(c.make());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

TEST(VendorDat, KeepsFieldsUntrimmedAndRefusesOverlongOnes) {
  // Spaces around a value survive, although a field of nothing but spaces is refused above.
  const ChannelConfig spaced{" direct ", "direct", "f", "e"};
  EXPECT_EQ(decode_vendor_dat(file_of(encode_channel_payload(spaced).value())).value(), spaced);
  // A length byte holds at most 255, so 256 characters cannot be encoded.
  EXPECT_FALSE(encode_channel_payload({std::string(256, 'x'), "t", "f", "e"}).has_value());
}

}  // namespace
