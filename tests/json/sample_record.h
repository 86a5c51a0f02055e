#pragma once

// A record with one field of every kind the layer supports, declared the way
// the program's records are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.h"
#include "common/json/record.h"

namespace sample {

enum class Color { red, green, blue };
VELMORA_JSON_DECLARE(Color)

struct Inner {
  std::string name;
  std::uint16_t level = 3;
  friend bool operator==(const Inner&, const Inner&) = default;
};
VELMORA_JSON_DECLARE(Inner)

struct Sample {
  std::string id;                          // required
  std::optional<std::string> note;         // absent, omitted
  std::optional<std::string> comment;      // absent, written null
  bool flag = true;                        // defaulted
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::vector<std::string> tags{"first"};
  std::map<std::string, std::string> labels;  // omitted while empty
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  Color color = Color::red;
  std::optional<velmora::json::RawJson> extra;
  std::optional<std::string> secret;       // concealed at rest
  friend bool operator==(const Sample&, const Sample&) = default;
};
VELMORA_JSON_DECLARE(Sample)
// The field list is visible only in the record's own .cpp; lookups go through it.
std::size_t sample_field_number(std::string_view key);

// A record whose later members win (like some service answers).
struct Lenient {
  std::string name;
  friend bool operator==(const Lenient&, const Lenient&) = default;
};
VELMORA_JSON_DECLARE(Lenient)

}  // namespace sample
