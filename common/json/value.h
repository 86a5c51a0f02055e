#pragma once

// Records from and to parsed JSON values (nlohmann::json), by the same rules
// as from JSON text: a parsed integer is checked against the same ranges, a
// parsed floating-point number is a wrong type for an integer field, a parsed
// null counts as null. What a parsed value cannot show (a key given twice, a
// position) is not reported. This header includes nlohmann/json: include it
// only where parsed values are handled.
//
//   Result<T>                json::from_value<T>(const json&)   copies texts
//   Result<T>                json::from_value<T>(json&&)        moves texts out
//   nlohmann::ordered_json   json::to_value(record)             members in declaration order
//   Result<T>                json::argument<T>(args, command, key)   a named command argument

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/record.h"

namespace velmora::json {

// The tokens of a parsed value. Nesting deeper than max_nesting_depth ends the
// tokens with a recursion error, as JSON text would.
void tokens_from_value(const nlohmann::json& value, TokenBuffer& buffer);
void tokens_from_value(nlohmann::json&& value, TokenBuffer& buffer);

// The parsed value of the tokens of one value; big integers become doubles,
// as nlohmann's own parser makes them.
nlohmann::json value_from_tokens(TokenBuffer& buffer);

template <class T>
Result<T> from_value(const nlohmann::json& value, const SecretCodec* secrets = nullptr) {
  TokenBuffer buffer;
  tokens_from_value(value, buffer);
  return read_tokens<T>(buffer, nullptr, secrets);
}

template <class T>
Result<T> from_value(nlohmann::json&& value, const SecretCodec* secrets = nullptr) {
  TokenBuffer buffer;
  tokens_from_value(std::move(value), buffer);
  return read_tokens<T>(buffer, nullptr, secrets);
}

// The value form of a record: the same members and values as its text.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
  return nlohmann::ordered_json::parse(to_text(value), nullptr, /*allow_exceptions=*/false);
}

// "invalid args `key` for command `command`: reason"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);

// Reads the argument `key` of a command's argument object. A missing key, or
// a value that does not read, rejects the call with a text that names the
// key, the command and the reason.
template <class T>
Result<T> argument(const nlohmann::json& arguments, std::string_view command, std::string_view key) {
  const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
  if (!arguments.is_object() || found == arguments.end()) {
    return make_error(ErrorCode::invalid_argument,
                      argument_error_text(command, key,
                                          "command " + std::string(command) + " missing required key " +
                                              std::string(key)));
  }
  Result<T> read = from_value<T>(*found);
  if (!read.has_value()) {
    return make_error(ErrorCode::invalid_argument, argument_error_text(command, key, read.error().message));
  }
  return read;
}

}  // namespace velmora::json
