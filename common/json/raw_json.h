#pragma once

#include <string>

namespace velmora::json {

// Any JSON value, kept as its compact text (a record member of any kind).
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace velmora::json
