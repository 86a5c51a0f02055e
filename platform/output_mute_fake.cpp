/*
 * Serves sessions that work on one shared in-memory endpoint table, so a test can change the table
 * while a session is in use. Access to the table goes through one mutex, and injected list, read
 * and set failures are looked up on each call, so they also reach sessions already open. Call
 * counters rise before the injected failure is checked, which makes those failed attempts count
 * too.
 */
#include "platform/output_mute_fake.h"

namespace velmora::platform::output_mute {

class FakeSession final : public EndpointSession {
 public:
  // Keeps a reference, not a copy, so the table has to outlive its sessions.
  explicit FakeSession(FakeOutputEndpoints& table) : table_(table) {}

  Result<std::vector<std::string>> list_active_render_endpoints() override {
    std::lock_guard lock(table_.mutex_);
    ++table_.lists_;
    if (table_.list_error_) return make_error(ErrorCode::unavailable, *table_.list_error_);
    std::vector<std::string> ids;
    for (const auto& [id, endpoint] : table_.endpoints_) {
      if (endpoint.active) ids.push_back(id);
    }
    return ids;
  }

  Result<bool> read_endpoint_mute(const std::string& endpoint_id) override {
    std::lock_guard lock(table_.mutex_);
    auto found = table_.endpoints_.find(endpoint_id);
    if (found == table_.endpoints_.end() || !found->second.active) return make_error(ErrorCode::not_found, "element not found");
    // A missing or inactive endpoint has already returned above and is not counted.
    ++found->second.reads;
    if (found->second.fail_read) return make_error(ErrorCode::unavailable, "GetMute failed");
    return found->second.muted;
  }

  Result<void> set_endpoint_mute(const std::string& endpoint_id, bool muted) override {
    std::lock_guard lock(table_.mutex_);
    auto found = table_.endpoints_.find(endpoint_id);
    if (found == table_.endpoints_.end() || !found->second.active) return make_error(ErrorCode::not_found, "element not found");
    ++found->second.sets;
    if (found->second.fail_set) return make_error(ErrorCode::unavailable, "SetMute failed");
    // With read_back_wrong the call still reports success, so only a following read shows the old
    // state.
    if (!found->second.read_back_wrong) found->second.muted = muted;
    return {};
  }

 private:
  FakeOutputEndpoints& table_;
};

Result<std::unique_ptr<EndpointSession>> FakeOutputEndpoints::open() {
  std::lock_guard lock(mutex_);
  ++opened_;
  if (open_error_) return make_error(ErrorCode::unavailable, *open_error_);
  return std::unique_ptr<EndpointSession>(std::make_unique<FakeSession>(*this));
}

void FakeOutputEndpoints::set(const std::string& id, FakeEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so the read and set counts become those of the passed value.
  endpoints_[id] = endpoint;
}

FakeEndpoint FakeOutputEndpoints::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = endpoints_.find(id);
  // An unknown id looks like a fresh endpoint: active, unmuted, with zero counts.
  return found == endpoints_.end() ? FakeEndpoint{} : found->second;
}

void FakeOutputEndpoints::set_open_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

void FakeOutputEndpoints::set_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}

int FakeOutputEndpoints::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeOutputEndpoints::lists() const {
  std::lock_guard lock(mutex_);
  return lists_;
}

}  // namespace velmora::platform::output_mute
