/*
 * Builds the JSON envelopes for replies, events and channel items by joining text. Ids and event
 * names are quoted here, but value and payload text goes in unchanged and must already be valid
 * JSON.
 */
#include "shell/bridge_messages.h"

#include "shell/reply.h"

namespace velmora::shell {

std::string reply_message(const std::string& call_id, bool ok, const std::string& json) {
  std::string message;
  // The fixed text and quotes take at most 44 characters; escapes in the id may need more, and the
  // string then grows.
  message.reserve(json.size() + call_id.size() + 48);
  message += R"({"kind":"reply","id":)";
  message += json_quote(call_id);
  message += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  message += json;
  message += '}';
  return message;
}

std::string event_message(const std::string& event, const std::string& payload_json) {
  std::string message;
  message.reserve(payload_json.size() + event.size() + 40);
  message += R"({"kind":"event","event":)";
  message += json_quote(event);
  message += R"(,"payload":)";
  message += payload_json;
  message += '}';
  return message;
}

// Both numbers are written bare: channel 7, index 0 and payload null give
// {"kind":"channel","channel":7,"index":0,"payload":null}.
std::string channel_message(std::uint64_t channel_id, std::uint64_t index, const std::string& payload_json) {
  std::string message;
  message.reserve(payload_json.size() + 64);
  message += R"({"kind":"channel","channel":)";
  message += std::to_string(channel_id);
  message += R"(,"index":)";
  message += std::to_string(index);
  message += R"(,"payload":)";
  message += payload_json;
  message += '}';
  return message;
}

}  // namespace velmora::shell
