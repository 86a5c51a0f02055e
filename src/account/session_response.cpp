/*
 * Reads, writes and folds the account service's session answer. Parsing goes through read_value
 * into read_level, one template that handles both the outer record and its nested data and hands
 * each value to read_field by a field number. Keys get that number from field_of, array elements
 * from their position, so the numbering must agree across field_of, read_field and kFieldNames.
 * merge_session_response then reduces the parsed record to a token and a login flag. Nothing here
 * keeps state between calls.
 */
#include "account/session_response.h"

#include <bitset>

#include "common/json/record.h"
#include "common/text.h"

namespace velmora::account {
namespace {

constexpr std::string_view kFieldNames[] = {"login", "TARN-PC", "scanStatus", "data"};

// With with_data false, "data" is unknown like any stray key and is skipped, which limits the
// nesting to one level.
int field_of(std::string_view key, bool with_data) {
  if (key == "login") return 0;
  if (key == "TARN-PC" || key == "accessToken" || key == "tarnPc") return 1;
  if (key == "scanStatus") return 2;
  if (key == "data" && with_data) return 3;
  return -1;
}

// Both levels share the first three fields; only the top one has data.
template <class Level>
bool read_field(json::TokenReader& reader, Level& level, int field) {
  switch (field) {
    case 0:
      return json::Codec<bool>::read(reader, level.login);
    case 1:
      return json::Codec<std::optional<std::string>>::read(reader, level.access_token);
    case 2:
      return json::Codec<std::optional<std::int64_t>>::read(reader, level.scan_status);
    default:
      if constexpr (requires { level.data; }) return json::Codec<std::optional<SessionResponseData>>::read(reader, level.data);
      return false;
  }
}

template <class Level>
bool read_level(json::TokenReader& reader, Level& level, std::string_view record_name) {
  constexpr bool with_data = requires { level.data; };
  constexpr int fields = with_data ? 4 : 3;
  json::Token& first = reader.next();
  if (first.kind == json::TokenKind::begin_object) {
    std::bitset<4> seen;
    while (true) {
      json::Token& token = reader.next();
      if (token.kind == json::TokenKind::end_object) return true;
      if (token.kind != json::TokenKind::key) return reader.fail_invalid_type(token, "a key");
      const int field = field_of(token.text, with_data);
      if (field < 0) {
        reader.skip_value();
        if (reader.failed()) return false;
        continue;
      }
      // The field is marked before its value is read, so "tarnPc" followed by "accessToken" fails
      // even if the first is null: both are field 1, reported as a duplicate of `TARN-PC`.
      if (seen.test(static_cast<std::size_t>(field))) {
        return reader.fail("duplicate field `" + std::string(kFieldNames[field]) + "`", token);
      }
      seen.set(static_cast<std::size_t>(field));
      if (!read_field(reader, level, field)) return false;
    }
  }
  // The array form fills fields by position: [true, "abc"] sets login and access_token and leaves
  // the rest at their defaults.
  if (first.kind == json::TokenKind::begin_array) {
    std::size_t count = 0;
    while (reader.peek().kind != json::TokenKind::end_array) {
      // Input that ends inside the array would never show end_array, so the loop has to leave
      // here.
      if (reader.peek().kind == json::TokenKind::end_of_input) {
        reader.next();
        return false;
      }
      if (count < static_cast<std::size_t>(fields)) {
        if (!read_field(reader, level, static_cast<int>(count))) return false;
      } else {
        // Surplus elements are still read to the end, so that the length error can state the full
        // count: a nested array of five reports 5, where three are allowed.
        reader.skip_value();
        if (reader.failed()) return false;
      }
      ++count;
    }
    json::Token& end = reader.next();
    if (count > static_cast<std::size_t>(fields)) return reader.fail_invalid_length(count, "fewer elements in array", end);
    return true;
  }
  return reader.fail_invalid_type(first, record_name);
}

}  // namespace

bool read_value(json::TokenReader& reader, SessionResponseData& value) {
  return read_level(reader, value, "struct SessionResponseData");
}
bool read_value(json::TokenReader& reader, SessionResponse& value) {
  return read_level(reader, value, "struct SessionResponse");
}

// Written under the token's first key; only the top level has data.
template <class Level>
void write_level(json::Writer& writer, const Level& value) {
  writer.begin_object();
  writer.key("login");
  writer.boolean(value.login);
  writer.key("TARN-PC");
  json::Codec<std::optional<std::string>>::write(writer, value.access_token);
  writer.key("scanStatus");
  json::Codec<std::optional<std::int64_t>>::write(writer, value.scan_status);
  if constexpr (requires { value.data; }) {
    writer.key("data");
    json::Codec<std::optional<SessionResponseData>>::write(writer, value.data);
  }
  writer.end_object();
}

void write_value(json::Writer& writer, const SessionResponseData& value) { write_level(writer, value); }
void write_value(json::Writer& writer, const SessionResponse& value) { write_level(writer, value); }

Result<SessionResponse> parse_session_response(std::string_view body) { return json::from_text<SessionResponse>(body); }

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

MergedSession merge_session_response(SessionResponse response) {
  MergedSession merged;
  merged.token = non_blank_text(response.access_token);
  // A blank token at the top does not hide the nested one: "  " above and "abc" in data give
  // "abc". When both are usable the top one wins, while login is true if either level says so.
  if (!merged.token.has_value() && response.data.has_value()) merged.token = non_blank_text(response.data->access_token);
  merged.login = response.login || (response.data.has_value() && response.data->login);
  return merged;
}

}  // namespace velmora::account
