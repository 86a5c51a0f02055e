#pragma once

// The pending answer to one page call. Copies share one state; the first
// resolve or reject wins and later ones are ignored, and when the last copy
// goes away unsettled the call is rejected, so a page promise never hangs.

#include <functional>
#include <memory>
#include <string>

namespace velmora::shell {

class Reply {
 public:
  // ok=true carries the result JSON, ok=false the error JSON.
  using Deliver = std::function<void(bool ok, const std::string& json)>;

  Reply() = default;
  Reply(std::string command, Deliver deliver);

  // Both return whether this call settled the reply.
  bool resolve(const std::string& value_json);
  bool reject(const std::string& error_json);
  // Rejects with a JSON string holding `message`.
  bool reject_message(const std::string& message);
  bool settled() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `text` as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);

}  // namespace velmora::shell
