/*
 * Turns a parsed nlohmann value into a flat token list and back, and builds an ordered value
 * straight from a writer's calls. push_tokens walks the value depth first, so a container becomes
 * a begin token, its contents and an end token, until a nesting fault recorded in the buffer stops
 * the walk. Both rebuilding parts keep a stack of open containers and the latest member name;
 * their place step puts the next value into the innermost container, or at the root when none is
 * open.
 */
#include "common/json/value.h"

#include <vector>

namespace velmora::json {

namespace {

// `depth` counts the containers around `value`, so the root has depth 0 and is level 1. With the
// limit of 127 a container at depth 126 still passes and one at depth 127 is refused; a scalar at
// depth 127 is accepted, because it returns before the check.
template <class Json>
void push_tokens(Json&& value, TokenBuffer& buffer, std::size_t depth) {
  using nlohmann::json;
  // Called with an rvalue, the value's texts are moved into the tokens.
  constexpr bool movable = !std::is_lvalue_reference_v<Json>;
  auto& tokens = buffer.tokens;
  Token& token = tokens.emplace_back();
  switch (value.type()) {
    case json::value_t::null:
    // nlohmann gives a discarded value for a failed parse without exceptions; here it counts as
    // null.
    case json::value_t::discarded: token.kind = TokenKind::null_value; return;
    case json::value_t::boolean:
      token.kind = TokenKind::boolean;
      token.number.boolean = value.template get<bool>();
      return;
    case json::value_t::number_integer:
      token.kind = TokenKind::integer;
      token.number.integer = value.template get<std::int64_t>();
      return;
    case json::value_t::number_unsigned:
      token.kind = TokenKind::unsigned_integer;
      token.number.unsigned_integer = value.template get<std::uint64_t>();
      return;
    case json::value_t::number_float:
      token.kind = TokenKind::floating;
      token.number.floating = value.template get<double>();
      token.text = value.dump();
      return;
    case json::value_t::string:
      token.kind = TokenKind::string;
      if constexpr (movable) {
        token.text = std::move(value.template get_ref<std::string&>());
      } else {
        token.text = value.template get_ref<const std::string&>();
      }
      return;
    case json::value_t::binary:
      token.kind = TokenKind::string;  // never made by a JSON parser; read as its bytes
      token.text.assign(value.get_binary().begin(), value.get_binary().end());
      return;
    case json::value_t::object:
    case json::value_t::array: break;
  }
  const bool object = value.is_object();
  if (depth >= max_nesting_depth) {
    // Takes back the token added on entry, so the list ends with whatever came before the refused
    // container, possibly its key.
    tokens.pop_back();
    buffer.syntax_error = make_error(ErrorCode::invalid_argument, "recursion limit exceeded");
    return;
  }
  // Set before any child is appended, because a growing token list may invalidate `token`.
  token.kind = object ? TokenKind::begin_object : TokenKind::begin_array;
  if (object) {
    for (auto it = value.begin(); it != value.end() && !buffer.syntax_error.has_value(); ++it) {
      Token& key = tokens.emplace_back();
      key.kind = TokenKind::key;
      // Names are copied even from an rvalue, as it.key() gives a const reference.
      key.text = it.key();
      if constexpr (movable) {
        push_tokens(std::move(it.value()), buffer, depth + 1);
      } else {
        push_tokens(it.value(), buffer, depth + 1);
      }
    }
  } else {
    for (auto it = value.begin(); it != value.end() && !buffer.syntax_error.has_value(); ++it) {
      if constexpr (movable) {
        push_tokens(std::move(*it), buffer, depth + 1);
      } else {
        push_tokens(*it, buffer, depth + 1);
      }
    }
  }
  // After a fault the enclosing containers get no end token either, and their remaining members
  // are skipped.
  if (buffer.syntax_error.has_value()) return;
  tokens.emplace_back().kind = object ? TokenKind::end_object : TokenKind::end_array;
}

}  // namespace

void tokens_from_value(const nlohmann::json& value, TokenBuffer& buffer) {
  // push_tokens only appends, and a syntax_error left from earlier use would end its loops before
  // the first member.
  buffer.clear();
  push_tokens(value, buffer, 0);
}

void tokens_from_value(nlohmann::json&& value, TokenBuffer& buffer) {
  buffer.clear();
  // A named rvalue reference is an lvalue; without std::move the copying branches would be chosen.
  push_tokens(std::move(value), buffer, 0);
}

// Moves strings and names out of the buffer, so its tokens serve for one call. An empty list gives
// null. syntax_error is not consulted here: a list cut short yields what was filled up to that
// point.
nlohmann::json value_from_tokens(TokenBuffer& buffer) {
  using nlohmann::json;
  json root;
  // The pointers stay valid because only the innermost container grows: an array that reallocates
  // moves just its own elements, and those are already closed.
  std::vector<json*> open;  // the containers being filled, innermost last
  // One name serves all depths: in {"a":{"b":1}} "a" is used up when the inner object is placed,
  // before "b" overwrites it.
  std::string key;
  auto place = [&](json&& value) -> json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key];  // a later member of the same name replaces the earlier one
    slot = std::move(value);
    return &slot;
  };
  for (Token& token : buffer.tokens) {
    switch (token.kind) {
      case TokenKind::end_of_input: break;
      case TokenKind::null_value: place(nullptr); break;
      case TokenKind::boolean: place(json(token.number.boolean)); break;
      case TokenKind::integer: place(json(token.number.integer)); break;
      case TokenKind::unsigned_integer: place(json(token.number.unsigned_integer)); break;
      case TokenKind::big_integer:
      case TokenKind::floating: place(json(token.number.floating)); break;
      case TokenKind::string: place(json(std::move(token.text))); break;
      case TokenKind::key: key = std::move(token.text); break;
      case TokenKind::begin_object: open.push_back(place(json::object())); break;
      case TokenKind::begin_array: open.push_back(place(json::array())); break;
      case TokenKind::end_object:
      case TokenKind::end_array:
        if (!open.empty()) open.pop_back();
        break;
    }
  }
  return root;
}

void OrderedValueBuilder::place(nlohmann::ordered_json&& value, bool container) {
  nlohmann::ordered_json* placed = nullptr;
  if (open_.empty()) {
    root_ = std::move(value);
    placed = &root_;
  } else if (open_.back()->is_array()) {
    open_.back()->push_back(std::move(value));
    placed = &open_.back()->back();
  } else {
    // A new name is appended, which keeps the order of the calls; a repeated name overwrites the
    // value at its first position.
    nlohmann::ordered_json& slot = (*open_.back())[key_];
    slot = std::move(value);
    placed = &slot;
  }
  if (container) open_.push_back(placed);
}

void OrderedValueBuilder::begin_object() { place(nlohmann::ordered_json::object(), true); }
// Each end call must match an earlier begin call, since pop_back needs a non-empty stack.
void OrderedValueBuilder::end_object() { open_.pop_back(); }
void OrderedValueBuilder::begin_array() { place(nlohmann::ordered_json::array(), true); }
void OrderedValueBuilder::end_array() { open_.pop_back(); }
// Ill-formed bytes are replaced first, as in the text form; nlohmann's dump() by default throws on
// invalid UTF-8.
void OrderedValueBuilder::string(std::string_view text) { place(well_formed_utf8(text), false); }
void OrderedValueBuilder::key(std::string_view name) { key_ = well_formed_utf8(name); }
void OrderedValueBuilder::boolean(bool value) { place(value, false); }
void OrderedValueBuilder::null() { place(nullptr, false); }
void OrderedValueBuilder::integer(std::int64_t value) { place(value, false); }
void OrderedValueBuilder::unsigned_integer(std::uint64_t value) { place(value, false); }
void OrderedValueBuilder::floating(double value) { place(value, false); }
// A raw member is already JSON text (RawJson keeps what it read).
void OrderedValueBuilder::raw(std::string_view json_text) {
  // Text that does not parse is placed as a discarded value instead of raising an exception.
  place(nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false), false);
}

}  // namespace velmora::json
