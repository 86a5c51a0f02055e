#pragma once

// The JSON texts the shell sends to a page over the bridge. The payloads are
// spliced in as they are (they are JSON already), so a 1 MiB payload is not
// parsed and printed again on its way to the page.

#include <cstdint>
#include <string>

namespace velmora::shell {

std::string reply_message(const std::string& call_id, bool ok, const std::string& json);
std::string event_message(const std::string& event, const std::string& payload_json);
std::string channel_message(std::uint64_t channel_id, std::uint64_t index, const std::string& payload_json);

}  // namespace velmora::shell
