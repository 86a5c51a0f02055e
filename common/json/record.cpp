/*
 * Holds the parts of record reading that do not depend on the record's type, so the header's
 * templates can share them. One part copies a value of any kind from the reader to a writer as
 * compact text; the other matches an enumeration's name against a list and gives back its index,
 * which the template turns into the enumerator. Failures are left in the reader and signalled by
 * false.
 */
#include "common/json/record.h"

namespace velmora::json::detail {

bool read_raw_value(TokenReader& reader, std::string& text) {
  text.clear();
  Writer writer(text);
  std::size_t depth = 0;
  do {
    const Token& token = reader.next();
    switch (token.kind) {
      // The text may hold an unfinished value at this point, so a caller must not use it after
      // false.
      case TokenKind::end_of_input: return false;  // the reader has the syntax error
      case TokenKind::null_value: writer.null(); break;
      case TokenKind::boolean: writer.boolean(token.number.boolean); break;
      case TokenKind::integer: writer.integer(token.number.integer); break;
      case TokenKind::unsigned_integer: writer.unsigned_integer(token.number.unsigned_integer); break;
      case TokenKind::big_integer:
      // Writing the token's own text keeps digits that a conversion to double could lose, and a
      // form such as 1.50.
      case TokenKind::floating: writer.raw(token.text); break;  // as written
      case TokenKind::string: writer.string(token.text); break;
      case TokenKind::key: writer.key(token.text); break;
      case TokenKind::begin_object: writer.begin_object(); ++depth; break;
      case TokenKind::begin_array: writer.begin_array(); ++depth; break;
      case TokenKind::end_object: writer.end_object(); --depth; break;
      case TokenKind::end_array: writer.end_array(); --depth; break;
    }
  } while (depth > 0);
  return true;
}

bool unknown_name(TokenReader& reader, const Token& at, std::string_view found, const std::string_view* names,
                  std::size_t count) {
  std::string reason = "unknown variant `" + std::string(found) + "`, expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) reason += ", ";
    reason += "`" + std::string(names[i]) + "`";
  }
  return reader.fail(std::move(reason), at);
}

namespace {

bool find_name(std::string_view found, const std::string_view* names, std::size_t count, std::size_t& index) {
  // Names match byte for byte, case included, and index is left untouched when none fits.
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == found) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool read_enumeration_index(TokenReader& reader, std::string_view type_name, const std::string_view* names,
                            std::size_t count, std::size_t& index) {
  const Token& token = reader.next();
  if (token.kind == TokenKind::string) {
    // unknown_name() records the error and returns false, so the whole expression is true for a
    // known name alone.
    return find_name(token.text, names, count, index) || unknown_name(reader, token, token.text, names, count);
  }
  if (token.kind != TokenKind::begin_object) {
    return reader.fail_invalid_type(token, "enum " + std::string(type_name));
  }
  // The single-key object form: {"dictate":null}.
  const Token& name = reader.next();
  // An empty object arrives here as its closing token. The error names the opening token instead,
  // giving "invalid value: map, expected map with a single key".
  if (name.kind != TokenKind::key) return reader.fail_invalid_value(token, "map with a single key");
  if (!find_name(name.text, names, count, index)) return unknown_name(reader, name, name.text, names, count);
  const Token& unit = reader.next();
  if (unit.kind != TokenKind::null_value) return reader.fail_invalid_type(unit, "unit variant");
  const Token& close = reader.next();
  // A second member, as in {"dictate":null,"x":null}, shows up as a key where the closing brace is
  // due. The index is already set by then, so it counts only when the result is true.
  if (close.kind != TokenKind::end_object) return reader.fail_invalid_value(token, "map with a single key");
  return true;
}

}  // namespace velmora::json::detail
