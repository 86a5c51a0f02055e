#pragma once

// The short store-lock steps a dictation's end takes, one at a time and
// never under the session lock.

#include <chrono>
#include <cstdint>
#include <string>

#include "startup/startup.h"
#include "state/app_state.h"
#include "store/local_store_access.h"

namespace velmora::commands {

// Runs `work` on the LocalStore (null while none is loaded) under the store lock.
template <typename F>
auto with_local_store(state::AppState& app_state, F&& work) {
  return app_state.with_store([&](state::StoreAccess& access) { return work(store::local_store_of(access)); });
}

// The settings copy; the defaults while no store is loaded.
inline records::DictationSettings settings_copy(state::AppState& app_state) {
  return with_local_store(app_state, [](store::LocalStore* local) {
    return local != nullptr ? local->data.settings : records::DictationSettings{};
  });
}

// createdAt of a history item.
inline std::string created_at(std::uint64_t now_unix_ms) {
  return startup::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_unix_ms)));
}

}  // namespace velmora::commands
