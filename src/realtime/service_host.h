#pragma once

// What the speech service client reads of the running program, gathered in
// one place so that every operation resolves it afresh per call and tests
// can script each piece. The command layer builds it from the application
// (see app_service_host.h); nothing here is cached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "env/env.h"
#include "realtime/login_session.h"
#include "state/http_client.h"

namespace velmora::realtime {

// The three settings of the service configuration (a copy made under the
// store lock).
struct ServiceSettings {
  bool test_mode_enabled = false;
  std::string realtime_server_base_url;
  std::string realtime_websocket_url;
};

// The service exchange limits: 12 s for the ticket, usage and language
// requests, 5 s for each cookie step of the account module.
struct ServiceTimeouts {
  std::chrono::milliseconds request{12'000};
  std::chrono::milliseconds cookie{5'000};
};

struct ServiceHost {
  std::function<ServiceSettings()> copy_settings;
  // The normalised device id, made and stored when there is none; the
  // store's text when it cannot be saved.
  std::function<Result<std::string>()> ensure_device_id;
  // Whether the stored login has a loggedInAt (for log lines only).
  std::function<bool()> cached_login;
  std::function<std::string()> app_version;
  std::function<std::string()> build_vendor;
  // "<w>x<h>" of the primary display, "100x100" when none can be had.
  std::function<std::string()> screen_text;
  // Milliseconds since 1970, none when the clock lies before it.
  std::function<std::optional<std::uint64_t>()> wall_clock_ms;
  std::function<env::EnvSources()> env_sources;
  const state::HttpClient* http = nullptr;
  LoginSession* session = nullptr;
  ServiceTimeouts timeouts;
  std::function<void(std::string_view)> log_info;
  std::function<void(std::string_view)> log_warn;
};

}  // namespace velmora::realtime
