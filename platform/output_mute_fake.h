#pragma once

// A table of playback endpoints for the mute worker's tests: endpoints
// appear and vanish, calls fail on demand, the switch can read back wrong,
// and every call is counted per endpoint.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/output_mute.h"

namespace velmora::platform::output_mute {

struct FakeEndpoint {
  bool active = true;
  bool muted = false;
  bool fail_read = false;
  bool fail_set = false;
  bool read_back_wrong = false;  // SetMute succeeds but the switch stays
  int reads = 0;
  int sets = 0;
};

class FakeOutputEndpoints final : public OutputEndpoints {
 public:
  Result<std::unique_ptr<EndpointSession>> open() override;
  // The Windows words: the table stands in for the audio endpoints there.
  std::string_view session_setup() const override { return "COM initialization"; }

  void set(const std::string& id, FakeEndpoint endpoint);
  // Changes one endpoint under the table's lock.
  template <class Change>
  void change(const std::string& id, Change change) {
    std::lock_guard lock(mutex_);
    change(endpoints_[id]);
  }
  FakeEndpoint get(const std::string& id) const;
  void set_open_error(std::optional<std::string> error);
  void set_list_error(std::optional<std::string> error);
  int opened() const;
  int lists() const;

 private:
  friend class FakeSession;
  mutable std::mutex mutex_;
  std::map<std::string, FakeEndpoint> endpoints_;
  std::optional<std::string> open_error_;
  std::optional<std::string> list_error_;
  int opened_ = 0;
  int lists_ = 0;
};

}  // namespace velmora::platform::output_mute
