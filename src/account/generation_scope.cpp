#include "account/generation_scope.h"

#include "account/session_guard.h"

namespace velmora::account {

std::optional<std::uint64_t>& account_request_tls_slot() {
  thread_local std::optional<std::uint64_t> slot;
  return slot;
}

std::uint64_t read_task_scoped_value(const SessionGuard& guard) {
  if (const auto& scoped = account_request_tls_slot(); scoped.has_value()) return *scoped;
  return guard.current_generation();
}

}  // namespace velmora::account
