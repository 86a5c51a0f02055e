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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Builds a parsed value from a Writer's calls (nested containers in order).
class OrderedValueBuilder final : public ValueSink {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view name) override;
  void string(std::string_view text) override;
  void boolean(bool value) override;
  void null() override;
  void integer(std::int64_t value) override;
  void unsigned_integer(std::uint64_t value) override;
  void floating(double value) override;
  void raw(std::string_view json_text) override;

  nlohmann::ordered_json take() { return std::move(root_); }

 private:
  void place(nlohmann::ordered_json&& value, bool container);

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;  // innermost last
  std::string key_;
};

// The value form of a record: the same members and values as its text,
// built by the record's writer directly.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
  OrderedValueBuilder builder;
  Writer writer(builder);
  Codec<T>::write(writer, value);
  return builder.take();
}

}  // namespace velmora::json
