#pragma once

// Strict JSON records: one declaration per record drives its reader and its
// writer; equality is the record's defaulted operator==.
//
// Entry points (T is any record or enumeration declared with
// VELMORA_JSON_DECLARE; see common/json/value.h for parsed values):
//
//   Result<T>    json::from_text<T>(text[, secrets, max_depth])  one value, white space around it allowed
//                (T may also be std::vector<R>, std::map<std::string, R>, std::optional<R>)
//   std::string  json::to_text(value)               compact JSON text
//   Result<std::string> json::to_text(value, secrets)   the same with secrets concealed
//   Result<void> json::write_text(value, sink[, secrets])  the text through a ByteSink in chunks
//   bool         read_value(reader, value)          at a TokenReader (nested readers)
//   void         write_value(writer, value)         at a Writer (nested writers)
//
// The `secrets` argument (see SecretCodec) is given only where a record is at
// rest in the store file; everywhere else secret fields travel as plain text.
//
// Reading rules, the same for every record:
// - Object form: keys match exactly (case-sensitive). A key no field has is
//   skipped with its value, which must still be well-formed. A key met twice
//   fails ("duplicate field `k`") unless the record declares that the later
//   member wins. A missing required field fails ("missing field `k`"); a
//   missing defaulted field keeps the value that the record's default
//   constructor gives it; a missing or null optional field has no value.
//   `null` is a wrong type for every field that is not optional.
// - Array form: the elements give the fields in declaration order; fields
//   after the last element are handled as missing; an array shorter than the
//   record's minimum, or ending before a required field, fails ("invalid
//   length p, expected struct X with N elements", p the first position it
//   lacks that the record needs); a longer one fails ("invalid length n,
//   expected fewer elements in array", n its length).
// - Any other kind of value fails: "invalid type: <found>, expected struct X".
// - Integers: only integer tokens within the field's exact range (u16 ... u64,
//   i32, i64); `7.0` and `1e3` are wrong types, `-1` or `65536` for a u16 an
//   invalid value.
// - Enumerations: the JSON string of a name, or an object with exactly one
//   member whose key is a name and whose value is null; an unknown name fails
//   listing the accepted ones in declaration order.
// - A record is read whole or not at all.
//
// Declaring a record (in its .cpp, next to VELMORA_JSON_RECORD):
//
//   template <> struct json::Record<HistoryAudio> {
//     static constexpr std::string_view name = "HistoryAudio";
//     static constexpr auto fields = std::make_tuple(
//         json::required("fileName", &HistoryAudio::file_name),
//         ...
//         json::defaulted("cleaned", &HistoryAudio::cleaned));
//     // optional: static constexpr std::size_t min_elements = 7;
//     // optional: static constexpr json::Duplicates duplicates = json::Duplicates::later_wins;
//   };
//
// Field declarations (read entry / written entry):
//   required(key, &T::m)                 missing fails / always
//   defaulted(key, &T::m)                missing keeps the default / always
//   defaulted_unless_empty(key, &T::m)   missing keeps the default / not while empty
//   absent_omitted(key, &T::optional_m)  missing or null: none / left out when none
//   absent_null(key, &T::optional_m)     missing or null: none / null when none
//   ....concealed()                      a secret text (protected at rest)
//   ....needed_in_array()                its array element must be present (names
//                                        the position a short array is refused at)
// In the record's .cpp, field_number<T>(key) maps a key to its field and
// fields_equal<T>(a, b) compares the declared fields only.
//
// Field kinds: std::string, bool, the integer types, std::vector<U>,
// std::map<std::string, U> (later members replace earlier ones), std::optional<U>,
// RawJson (any value, kept as its compact text), and any type with its own
// read_value/write_value (records, enumerations).

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/json/secret_codec.h"
#include "common/json/reader.h"
#include "common/json/token.h"
#include "common/json/tokenize.h"
#include "common/json/writer.h"
#include "common/result.h"

namespace velmora::json {

enum class Duplicates { refuse, later_wins };
enum class Output : std::uint8_t { always, omit_none, omit_empty };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool required = false;
  Output output = Output::always;
  bool secret = false;
  bool in_array = false;

  // In the array form the element must be there (null for none), though the
  // object form may leave the key out. A short array is refused at the first
  // such position it lacks.
  constexpr Field needed_in_array() const {
    Field copy = *this;
    copy.in_array = true;
    return copy;
  }

  // Held in the protected form at rest (only std::optional<std::string>).
  constexpr Field concealed() const {
    static_assert(std::is_same_v<M, std::optional<std::string>>, "secrets are optional texts");
    Field copy = *this;
    copy.secret = true;
    return copy;
  }
};

// Read: the read fails when missing. Written always.
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true, Output::always};
}
// Read: missing gives the default constructor's value; null is refused. Written always.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, false, Output::always};
}
// As defaulted, but not written while empty.
template <class T, class M>
constexpr Field<T, M> defaulted_unless_empty(std::string_view key, M T::*member) {
  return {key, member, false, Output::omit_empty};
}
// Read: missing or null gives no value. Not written when it has none.
template <class T, class M>
constexpr Field<T, std::optional<M>> absent_omitted(std::string_view key, std::optional<M> T::*member) {
  return {key, member, false, Output::omit_none};
}
// Read: missing or null gives no value. Written as null when it has none.
template <class T, class M>
constexpr Field<T, std::optional<M>> absent_null(std::string_view key, std::optional<M> T::*member) {
  return {key, member, false, Output::always};
}

template <class T>
struct Record;  // specialised per record type

template <class E>
struct Enumeration;  // specialised per enumeration: name, names (in value order from first_value, default 0)

namespace detail {

template <class V>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

bool read_raw_value(TokenReader& reader, std::string& text);
bool unknown_name(TokenReader& reader, const Token& at, std::string_view found,
                  const std::string_view* names, std::size_t count);
bool read_enumeration_index(TokenReader& reader, std::string_view type_name,
                            const std::string_view* names, std::size_t count, std::size_t& index);

}  // namespace detail

// ---- codecs of the field kinds ---------------------------------------------

// Records and enumerations: their own read_value / write_value, found by ADL.
template <class V>
struct Codec {
  static bool read(TokenReader& reader, V& value) { return read_value(reader, value); }
  static void write(Writer& writer, const V& value) { write_value(writer, value); }
};

template <>
struct Codec<std::string> {
  static bool read(TokenReader& reader, std::string& value) {
    Token& token = reader.next();
    if (token.kind != TokenKind::string) return reader.fail_invalid_type(token, "a string");
    value = std::move(token.text);
    return true;
  }
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
  static bool read(TokenReader& reader, bool& value) {
    const Token& token = reader.next();
    if (token.kind != TokenKind::boolean) return reader.fail_invalid_type(token, "a boolean");
    value = token.number.boolean;
    return true;
  }
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static bool read(TokenReader& reader, I& value) {
    const Token& token = reader.next();
    switch (token.kind) {
      case TokenKind::unsigned_integer:
        if (token.number.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          value = static_cast<I>(token.number.unsigned_integer);
          return true;
        }
        return reader.fail_invalid_value(token, detail::integer_name<I>());
      case TokenKind::integer:
        if (std::in_range<I>(token.number.integer)) {
          value = static_cast<I>(token.number.integer);
          return true;
        }
        return reader.fail_invalid_value(token, detail::integer_name<I>());
      case TokenKind::big_integer:
        return reader.fail_invalid_value(token, detail::integer_name<I>());
      default:
        return reader.fail_invalid_type(token, detail::integer_name<I>());
    }
  }
  static void write(Writer& writer, I value) {
    if constexpr (std::is_signed_v<I>) {
      writer.integer(value);
    } else {
      writer.unsigned_integer(value);
    }
  }
};

// Any JSON number, integer or not, as a 64-bit float; a number too large for
// a double reads as infinity, which the record's user judges.
template <>
struct Codec<double> {
  static bool read(TokenReader& reader, double& value) {
    const Token& token = reader.next();
    switch (token.kind) {
      case TokenKind::unsigned_integer:
        value = static_cast<double>(token.number.unsigned_integer);
        return true;
      case TokenKind::integer:
        value = static_cast<double>(token.number.integer);
        return true;
      case TokenKind::big_integer:
      case TokenKind::floating:
        value = token.number.floating;
        return true;
      default:
        return reader.fail_invalid_type(token, "f64");
    }
  }
  static void write(Writer& writer, double value) { writer.floating(value); }
};

template <class U>
struct Codec<std::optional<U>> {
  static bool read(TokenReader& reader, std::optional<U>& value) {
    if (reader.peek().kind == TokenKind::null_value) {
      reader.next();
      value.reset();
      return true;
    }
    return Codec<U>::read(reader, value.emplace());
  }
  static void write(Writer& writer, const std::optional<U>& value) {
    if (value.has_value()) {
      Codec<U>::write(writer, *value);
    } else {
      writer.null();
    }
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static bool read(TokenReader& reader, std::vector<U>& value) {
    const Token& open = reader.next();
    if (open.kind != TokenKind::begin_array) return reader.fail_invalid_type(open, "a sequence");
    value.clear();
    while (reader.peek().kind != TokenKind::end_array) {
      if (reader.failed()) return false;
      if (!Codec<U>::read(reader, value.emplace_back())) return false;
    }
    reader.next();
    return true;
  }
  static void write(Writer& writer, const std::vector<U>& value) {
    writer.begin_array();
    for (const U& element : value) Codec<U>::write(writer, element);
    writer.end_array();
  }
};

// Maps: the later of two members with one name replaces the earlier one.
template <class U>
struct Codec<std::map<std::string, U>> {
  static bool read(TokenReader& reader, std::map<std::string, U>& value) {
    const Token& open = reader.next();
    if (open.kind != TokenKind::begin_object) return reader.fail_invalid_type(open, "a map");
    value.clear();
    for (;;) {
      Token& token = reader.next();
      if (token.kind == TokenKind::end_object) return true;
      if (token.kind != TokenKind::key) return reader.fail_invalid_type(token, "a map key");
      std::string key = std::move(token.text);
      U element{};
      if (!Codec<U>::read(reader, element)) return false;
      value.insert_or_assign(std::move(key), std::move(element));
    }
  }
  static void write(Writer& writer, const std::map<std::string, U>& value) {
    writer.begin_object();  // std::map orders its keys by their bytes, as the files want
    for (const auto& [key, element] : value) {
      writer.key(key);
      Codec<U>::write(writer, element);
    }
    writer.end_object();
  }
};

template <>
struct Codec<RawJson> {
  static bool read(TokenReader& reader, RawJson& value) { return detail::read_raw_value(reader, value.text); }
  static void write(Writer& writer, const RawJson& value) { writer.raw(value.text); }
};

// ---- records -----------------------------------------------------------------

namespace detail {

template <class T>
using FieldTuple = std::remove_cvref_t<decltype(Record<T>::fields)>;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<FieldTuple<T>>;

template <class T>
constexpr std::array<std::string_view, field_count<T>> field_keys() {
  return std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
                    Record<T>::fields);
}

template <class T>
constexpr bool keys_unique() {
  constexpr auto keys = field_keys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

template <class T>
constexpr std::size_t min_elements() {
  if constexpr (requires { Record<T>::min_elements; }) {
    return Record<T>::min_elements;
  } else {
    return 0;
  }
}

template <class T>
constexpr Duplicates duplicate_policy() {
  if constexpr (requires { Record<T>::duplicates; }) {
    return Record<T>::duplicates;
  } else {
    return Duplicates::refuse;
  }
}

// Elements an array form needs: the declared minimum, and every required field.
template <class T>
constexpr std::size_t needed_elements() {
  std::size_t needed = min_elements<T>();
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        ((needed = field.required && index + 1 > needed ? index + 1 : needed, ++index), ...);
      },
      Record<T>::fields);
  return needed;
}

// The position a short array form is refused at: the first one it lacks that
// the record cannot do without. Below the declared minimum that is every
// position, unless fields say which (needed_in_array); above it, the
// required fields.
template <class T>
constexpr std::size_t first_needed_from(std::size_t read) {
  const auto needed = std::apply(
      [](const auto&... field) {
        return std::array<std::pair<bool, bool>, sizeof...(field)>{std::pair{field.required, field.in_array}...};
      },
      Record<T>::fields);
  bool marked = false;
  for (const auto& [required, in_array] : needed) marked = marked || in_array;
  for (std::size_t index = read; index < needed.size(); ++index) {
    const bool within_minimum = index < min_elements<T>();
    if (within_minimum && !marked) return index;
    if (needed[index].first || (within_minimum && needed[index].second)) return index;
  }
  return read;
}

template <class T>
std::string struct_name() {
  return "struct " + std::string(Record<T>::name);
}

template <class T, class M>
bool read_field(TokenReader& reader, T& record, const Field<T, M>& field) {
  M& target = record.*(field.member);
  // A field read replaces the default (and, where later members win, an
  // earlier member) whole: a list must not keep its default elements.
  if constexpr (is_optional<M>) {
    target.reset();
  } else if constexpr (!std::is_scalar_v<M>) {
    target = M{};
  }
  if (!Codec<M>::read(reader, target)) {
    reader.name_field(field.key, Record<T>::name);
    return false;
  }
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (field.secret && reader.secrets != nullptr && target.has_value()) {
      target = reader.secrets->reveal(*target, field.key);
    }
  }
  return true;
}

template <class T, std::size_t... I>
bool read_field_at(TokenReader& reader, T& record, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_field(reader, record, std::get<I>(Record<T>::fields)), true) : false) || ...);
  return ok;
}

template <class T>
std::size_t field_index(std::string_view key) {
  static constexpr auto keys = field_keys<T>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

template <class T, std::size_t... I>
bool check_required(TokenReader& reader, const std::bitset<field_count<T>>& seen, const Token& at,
                    std::index_sequence<I...>) {
  return ((!std::get<I>(Record<T>::fields).required || seen[I] ||
           reader.fail("missing field `" + std::string(std::get<I>(Record<T>::fields).key) + "`", at)) &&
          ...);
}

template <class T>
bool read_object_form(TokenReader& reader, T& record) {
  constexpr std::size_t count = field_count<T>;
  std::bitset<count> seen;
  for (;;) {
    Token& token = reader.next();
    if (token.kind == TokenKind::end_object) {
      return check_required<T>(reader, seen, token, std::make_index_sequence<count>{});
    }
    if (token.kind != TokenKind::key) return reader.fail_invalid_type(token, "a key");
    const std::size_t index = field_index<T>(token.text);
    if (index == count) {
      reader.skip_value();
      if (reader.failed()) return false;
      continue;
    }
    if (seen[index] && duplicate_policy<T>() == Duplicates::refuse) {
      return reader.fail("duplicate field `" + token.text + "`", token);
    }
    seen[index] = true;
    if (!read_field_at(reader, record, index, std::make_index_sequence<count>{})) return false;
  }
}

template <class T>
bool read_array_form(TokenReader& reader, T& record) {
  constexpr std::size_t count = field_count<T>;
  std::size_t read = 0;
  bool ok = true;
  bool ended = false;
  std::apply(
      [&](const auto&... field) {
        (void)(((ok && !ended)
                    ? (reader.peek().kind == TokenKind::end_array
                           ? (ended = true)
                           : ((ok = read_field(reader, record, field)) ? (++read, true) : false))
                    : false),
               ...);
      },
      Record<T>::fields);
  if (!ok || reader.failed()) return false;
  if (!ended && reader.peek().kind != TokenKind::end_array) {
    std::size_t length = read;
    while (reader.peek().kind != TokenKind::end_array) {
      if (reader.failed()) return false;
      reader.skip_value();
      ++length;
    }
    return reader.fail_invalid_length(length, "fewer elements in array", reader.next());
  }
  const Token& close = reader.next();
  if (read < needed_elements<T>()) {
    return reader.fail_invalid_length(first_needed_from<T>(read),
                                      struct_name<T>() + " with " + std::to_string(count) + " elements", close);
  }
  return true;
}

template <class T, class M>
void write_field(Writer& writer, const T& record, const Field<T, M>& field) {
  const M& value = record.*(field.member);
  if constexpr (is_optional<M>) {
    if (!value.has_value() && field.output == Output::omit_none) return;
  }
  if constexpr (requires { value.empty(); }) {
    if (field.output == Output::omit_empty && value.empty()) return;
  }
  writer.key(field.key);
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (field.secret && writer.secrets != nullptr && value.has_value()) {
      Result<std::string> stored = writer.secrets->conceal(*value);
      if (stored.has_value()) {
        writer.string(stored.value());
      } else {
        writer.fail(std::move(stored).error());
        writer.null();
      }
      return;
    }
  }
  Codec<M>::write(writer, value);
}

}  // namespace detail

// Reads a record at the reader into `record`, which must be default-constructed.
template <class T>
bool read_record(TokenReader& reader, T& record) {
  static_assert(detail::keys_unique<T>(), "two fields of one record share a key");
  const Token& first = reader.next();
  if (first.kind == TokenKind::begin_object) return detail::read_object_form(reader, record);
  if (first.kind == TokenKind::begin_array) return detail::read_array_form(reader, record);
  return reader.fail_invalid_type(first, detail::struct_name<T>());
}

template <class T>
void write_record(Writer& writer, const T& record) {
  writer.begin_object();
  std::apply([&](const auto&... field) { (detail::write_field(writer, record, field), ...); }, Record<T>::fields);
  writer.end_object();
}

// Field-by-field equality over the declaration, for records that carry
// members which are no part of their content (a record's own operator== can
// be defined with it in the record's .cpp).
template <class T>
bool fields_equal(const T& a, const T& b) {
  return std::apply([&](const auto&... field) { return ((a.*(field.member) == b.*(field.member)) && ...); },
                    Record<T>::fields);
}

// 1-based number of the field with this key, 0 when no field has it.
template <class T>
std::size_t field_number(std::string_view key) {
  const std::size_t index = detail::field_index<T>(key);
  return index == detail::field_count<T> ? 0 : index + 1;
}

// ---- enumerations ------------------------------------------------------------

namespace detail {

// The value of the first name; 1 for an enumeration that keeps 0 as its
// invalid value (`static constexpr std::size_t first_value = 1;`).
template <class E>
constexpr std::size_t first_enumeration_value() {
  if constexpr (requires { Enumeration<E>::first_value; }) {
    return Enumeration<E>::first_value;
  } else {
    return 0;
  }
}

}  // namespace detail

template <class E>
bool read_enumeration(TokenReader& reader, E& value) {
  std::size_t index = 0;
  if (!detail::read_enumeration_index(reader, Enumeration<E>::name, Enumeration<E>::names.data(),
                                      Enumeration<E>::names.size(), index)) {
    return false;
  }
  value = static_cast<E>(index + detail::first_enumeration_value<E>());
  return true;
}

template <class E>
std::string_view enumeration_name(E value) {
  const auto number = static_cast<std::size_t>(value);
  constexpr std::size_t first = detail::first_enumeration_value<E>();
  return number >= first && number - first < Enumeration<E>::names.size() ? Enumeration<E>::names[number - first]
                                                                           : std::string_view("invalid");
}

template <class E>
void write_enumeration(Writer& writer, E value) {
  writer.string(enumeration_name(value));
}

// ---- entry points ------------------------------------------------------------

// Reads T from tokens (the value must start at the first token).
template <class T>
Result<T> read_tokens(TokenBuffer& buffer, const PositionResolver* positions, const SecretCodec* secrets = nullptr) {
  TokenReader reader(buffer, positions);
  reader.secrets = secrets;
  T value{};
  if (!Codec<T>::read(reader, value) || reader.failed()) return reader.take_error();
  if (buffer.syntax_error.has_value()) return *buffer.syntax_error;  // e.g. trailing characters
  return value;
}

template <class T>
Result<T> from_text(std::string_view text, const SecretCodec* secrets = nullptr,
                    std::size_t max_depth = max_nesting_depth) {
  TokenBuffer buffer = tokenize_text(text, max_depth);
  const TextPositions positions(text);
  return read_tokens<T>(buffer, &positions, secrets);
}

template <class T>
std::string to_text(const T& value) {
  std::string out;
  Writer writer(out);
  Codec<T>::write(writer, value);
  return out;
}

// With a SecretCodec the text can fail (a secret that cannot be protected).
template <class T>
Result<std::string> to_text(const T& value, const SecretCodec& secrets) {
  std::string out;
  Writer writer(out);
  writer.secrets = &secrets;
  Codec<T>::write(writer, value);
  Result<void> finished = writer.finish();
  if (!finished.has_value()) return std::move(finished).error();
  return out;
}

template <class T>
Result<void> write_text(const T& value, ByteSink& sink, const SecretCodec* secrets = nullptr) {
  std::string buffer;
  Writer writer(buffer, sink);
  writer.secrets = secrets;
  Codec<T>::write(writer, value);
  return writer.finish();
}

}  // namespace velmora::json

// Defines the functions VELMORA_JSON_DECLARE declared, from the Record<Type>
// field list. Use it in the namespace of Type.
#define VELMORA_JSON_RECORD(Type)                                              \
  bool read_value(::velmora::json::TokenReader& reader, Type& value) {         \
    return ::velmora::json::read_record(reader, value);                        \
  }                                                                            \
  void write_value(::velmora::json::Writer& writer, const Type& value) {       \
    ::velmora::json::write_record(writer, value);                              \
  }

// The same for an enumeration declared with json::Enumeration<Type>.
#define VELMORA_JSON_ENUMERATION(Type)                                         \
  bool read_value(::velmora::json::TokenReader& reader, Type& value) {         \
    return ::velmora::json::read_enumeration(reader, value);                   \
  }                                                                            \
  void write_value(::velmora::json::Writer& writer, const Type& value) {       \
    ::velmora::json::write_enumeration(writer, value);                         \
  }
