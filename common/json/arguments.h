#pragma once

// The argument object of one command call, read once by the record layer.
// The text is tokenized once; each argument is then read by its key where
// the object holds it, into its C++ type, by the same rules as any record
// member, so a record argument is read by its own declaration (its duplicate
// policy, its defaults, its array form). Errors name the command and the key:
//
//   invalid args `<key>` for command `<command>`: <reason>
//
// with these reasons:
//   missing required key <key>        absent, and the type is not optional
//   duplicate field `<key>`           the argument itself given twice
//   the arguments are not a JSON object
//   the record layer's own reading error; one met inside a record's field
//   also says "in field `<k>` of struct <Record>" (see TokenReader::name_fields).
//
// Types: std::optional<U> for an optional argument (absent or null: none);
// RawJson for any JSON value (null included, absent refused); every type the
// record layer reads (texts, booleans, integers with their exact ranges,
// lists, records, enumerations).

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/record.h"

namespace velmora::json {

// "invalid args `key` for command `command`: reason"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);

// Whether the tokens are those of one whole JSON object.
bool holds_one_object(const TokenBuffer& tokens);

class ArgumentObject {
 public:
  // Tokenizes the argument object of `command`; a text that is not one JSON
  // object is refused in the name of `first_key` (the first argument read).
  static Result<ArgumentObject> parse(std::string_view text, std::string_view command, std::string_view first_key);
  // The same, from the tokens of a value that arrived parsed (a page's
  // argument object over the web channel); its syntax error, if any, refuses it.
  static Result<ArgumentObject> from_tokens(TokenBuffer tokens, std::string_view command, std::string_view first_key);

  // Reads the argument `key` into T. Each argument is read once: a text is
  // moved out of the tokens.
  template <class T>
  Result<T> read(std::string_view key) {
    const Member* member = find(key);
    if (member == nullptr) {
      if constexpr (detail::is_optional<T>) {
        return T{};
      } else {
        return refuse(key, "missing required key " + std::string(key));
      }
    }
    if (member->given_twice) return refuse(key, "duplicate field `" + std::string(key) + "`");
    TokenReader reader(tokens_, nullptr);
    reader.fields_named = true;
    reader.seek(member->value_token);
    T value{};
    if (!Codec<T>::read(reader, value) || reader.failed()) return refuse(key, reader.take_error().message);
    return value;
  }

  const std::string& command() const { return command_; }

 private:
  struct Member {
    std::size_t value_token = 0;
    bool given_twice = false;
  };

  const Member* find(std::string_view key) const;
  Error refuse(std::string_view key, std::string_view reason) const;

  std::string command_;
  TokenBuffer tokens_;
  std::map<std::string, Member, std::less<>> members_;  // by key, each once
};

}  // namespace velmora::json
