#pragma once

// The argument types of the command table that no module owns (yet): the
// channel reference a page opens and the stand-in for a record whose module is not built. Every other
// argument is read into its owner's own type (a record declared with
// Record<T>, an enumeration, a text, an integer...) by the record layer.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/json/reader.h"
#include "common/json/token.h"

namespace velmora::app {

// {"__velmoraChannel": id}: a channel the calling page opened. A row names
// shell::ChannelSender; the dispatcher reads this and opens the channel.
struct ChannelReference {
  std::uint64_t id = 0;
};
VELMORA_JSON_DECLARE(ChannelReference)

// A name as a template argument.
template <std::size_t N>
struct TypeName {
  constexpr TypeName(const char (&text)[N]) { std::copy_n(text, N, chars.begin()); }
  constexpr std::string_view view() const { return {chars.data(), N - 1}; }
  std::array<char, N> chars{};
};

// A record argument of a command whose module is not built: its shape (an
// object or an array) is checked and its value passed over, as the module's
// own record will read it once it lands.
template <TypeName Name>
struct NotBuiltRecord {
  friend bool read_value(json::TokenReader& reader, NotBuiltRecord&) {
    const json::TokenKind kind = reader.peek().kind;
    if (kind != json::TokenKind::begin_object && kind != json::TokenKind::begin_array) {
      return reader.fail_invalid_type(reader.next(), "struct " + std::string(Name.view()));
    }
    reader.skip_value();
    return !reader.failed();
  }
};

}  // namespace velmora::app
