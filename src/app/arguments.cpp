#include "app/arguments.h"

#include "common/json/record.h"

namespace velmora::app {

namespace {

constexpr std::string_view channel_key = "__velmoraChannel";

}  // namespace

// Exactly one member: the reference is the shell's encoding, not a record
// that may grow (no array form, no other keys).
bool read_value(json::TokenReader& reader, ChannelReference& value) {
  const json::Token& open = reader.next();
  if (open.kind != json::TokenKind::begin_object) return reader.fail_invalid_type(open, "a channel");
  const json::Token& key = reader.next();
  if (key.kind != json::TokenKind::key || key.text != channel_key) return reader.fail_invalid_type(open, "a channel");
  if (!json::Codec<std::uint64_t>::read(reader, value.id)) return false;
  const json::Token& close = reader.next();
  if (close.kind != json::TokenKind::end_object) return reader.fail_invalid_type(open, "a channel");
  return true;
}

void write_value(json::Writer& writer, const ChannelReference& value) {
  writer.begin_object();
  writer.key(channel_key);
  writer.unsigned_integer(value.id);
  writer.end_object();
}

}  // namespace velmora::app
