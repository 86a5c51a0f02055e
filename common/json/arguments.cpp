/*
 * Indexes the top-level members of a JSON object by key without converting their values. The
 * resulting object keeps the tokens together with the place of each value, from which read() in
 * the header later seeks and decodes on request. Failures are worded with the command's name and
 * the key they concern.
 */
#include "common/json/arguments.h"

namespace velmora::json {

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

bool holds_one_object(const TokenBuffer& tokens) {
  return !tokens.syntax_error.has_value() && !tokens.tokens.empty() && tokens.tokens.front().kind == TokenKind::begin_object;
}

Result<ArgumentObject> ArgumentObject::parse(std::string_view text, std::string_view command,
                                             std::string_view first_key) {
  return from_tokens(tokenize_text(text), command, first_key);
}

Result<ArgumentObject> ArgumentObject::from_tokens(TokenBuffer tokens_in, std::string_view command,
                                                   std::string_view first_key) {
  ArgumentObject object;
  object.command_ = std::string(command);
  object.tokens_ = std::move(tokens_in);
  TokenBuffer& tokens = object.tokens_;
  if (!holds_one_object(tokens)) {
    return object.refuse(first_key, "the arguments are not a JSON object");
  }
  // One walk over the top level: where each argument's value starts. Keys
  // that name no argument are passed over whatever they hold.
  TokenReader reader(tokens, nullptr);
  reader.next();
  for (;;) {
    const Token& token = reader.next();
    if (token.kind != TokenKind::key) break;  // the closing brace: the text is well-formed
    // The key is already consumed, so this is the index of the value's first token: for
    // {"a":1,"b":[2]} the walk stores 2 for a and 4 for b.
    const std::size_t value_token = reader.position();
    auto [member, added] = object.members_.try_emplace(token.text, Member{value_token, false});
    // A repeated key keeps its first place and is only marked, so it causes a refusal when that
    // argument is read, not here.
    if (!added) member->second.given_twice = true;
    reader.skip_value();
  }
  return object;
}

const ArgumentObject::Member* ArgumentObject::find(std::string_view key) const {
  auto found = members_.find(key);
  return found == members_.end() ? nullptr : &found->second;
}

Error ArgumentObject::refuse(std::string_view key, std::string_view reason) const {
  return make_error(ErrorCode::invalid_argument, argument_error_text(command_, key, reason));
}

}  // namespace velmora::json
