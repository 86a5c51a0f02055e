#pragma once

// The attribution report: tells the advertising attribution event service
// when an attributed installation reaches a milestone ("new_active",
// "active_first_login", "first_voice"), one request per due milestone, and
// marks each accepted one as reported so it is never sent again.
//
// Contract:
// - One report runs at a time (the attribution report lock of AppState); a
//   report started meanwhile waits, then reads the state afresh.
// - The store lock is taken only to copy the state and login, and to mark a
//   milestone; never while a request is in flight.
// - A failure never stops the remaining milestones; all failures of a run are
//   logged together in one warning line and the failed ones stay due.
// - Starting a report returns at once; the report runs on the blocking pool.
//
// Entry points for neighbours: the account calls record_first_login_milestone
// after it applied a signed-in login state; dictation control calls
// record_first_voice_milestone when a dictation completes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/login_state.h"
#include "state/registry.h"

namespace velmora::attribution {

// The service's two addresses (build settings; tests register their own).
struct AttributionSettings {
  static constexpr std::string_view kStateName = "velmora_lib::attribution::AttributionSettings";
  std::string production_url;
  std::string test_url;
  std::chrono::milliseconds limit{8000};
};
// The registered settings, or the build's (their addresses may be overridden
// at run time: state/service_overrides.h).
AttributionSettings attribution_settings(const state::App& app);
AttributionSettings built_attribution_settings();

Result<std::string> attribution_event_url(std::string_view environment, const AttributionSettings& settings);

// {"eventType","ocpxCode","vmuserid"?,"vmuuid"} as compact JSON.
std::string build_attribution_event(std::string_view marker, std::string_view download_id, std::string_view ocpx_code,
                                    const records::LoginState& login);

// `ret` of the service's answer (an object holding it once, or a one-element
// array); the error describes why the body is not such an answer.
Result<std::int64_t> read_delivery_ret(std::string_view body);

// Runs one report and calls `done` (if given) when it has ended.
void run_attribution_report(state::App& app, std::function<void()> done = {});
void spawn_attribution_report(state::App& app);
void record_first_login_milestone(state::App& app);
void record_first_voice_milestone(state::App& app);

}  // namespace velmora::attribution
