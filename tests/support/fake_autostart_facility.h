/*
 * Stands in for the platform's autostart facility with a flag in memory. Each operation logs its
 * name in calls, then either fails or acts on the flag.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/autostart_facility.h"

namespace velmora::autostart::testing {

// Records what was asked of it and fails a named operation on demand.
class FakeFacility final : public platform::AutostartFacility {
 public:
  Result<void> enable() override {
    // Logged before the failure check, so failed attempts appear in calls too.
    calls.push_back("enable");
    if (fail == "enable") return make_error(ErrorCode::io_failed, "facility broke");
    enabled = true;
    return {};
  }
  Result<void> disable() override {
    calls.push_back("disable");
    if (fail == "disable") return make_error(ErrorCode::io_failed, "facility broke");
    enabled = false;
    return {};
  }
  Result<bool> is_enabled() override {
    calls.push_back("is_enabled");
    if (fail == "is_enabled") return make_error(ErrorCode::io_failed, "facility broke");
    return enabled;
  }

  bool enabled = false;
  // One of "enable", "disable" or "is_enabled". Any other text lets every operation succeed, and a
  // failing one leaves the flag unchanged.
  std::string fail;
  std::vector<std::string> calls;
};

}  // namespace velmora::autostart::testing
