#pragma once

// What a record's header needs to declare that the record reads and writes
// JSON, without pulling in the reader's templates:
//
//   struct LoginState { ... };
//   VELMORA_JSON_DECLARE(LoginState)
//
// declares `read_value` and `write_value` next to the type, where the generic
// entry points of common/json/record.h find them by argument-dependent lookup.
// The record's .cpp defines them from its field list (VELMORA_JSON_RECORD).

namespace velmora::json {
class TokenReader;
class Writer;
class SecretCodec;
struct RawJson;
}  // namespace velmora::json

#define VELMORA_JSON_DECLARE(Type)                                       \
  [[nodiscard]] bool read_value(::velmora::json::TokenReader& reader, Type& value); \
  void write_value(::velmora::json::Writer& writer, const Type& value);
