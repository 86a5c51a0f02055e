#pragma once

// The installation's attribution state and the small counters other
// subsystems advance (heartbeat days, launch pop-up displays). The caller
// holds the store lock. Attribution saves never fail their callers: a failure
// is logged and the change kept (observation, milestone) or undone (receipt).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/local_store.h"

namespace velmora::store {

void ensure_acquisition_state(LocalStore& store, bool new_installation);
std::optional<AcquisitionState> clone_acquisition_state(const LocalStore& store);

struct ObservedAcquisition {
  AcquisitionState state;
  bool saved = false;  // nothing is left unsaved
};
ObservedAcquisition record_acquisition_observation(LocalStore& store, std::string_view stage, std::string_view outcome);

// The attribution test of a milestone stamp: download id present, cohort
// new_install, receipt "filename", ocpx code of letters, digits and "-._~".
bool is_attributed(const AcquisitionState& state);
void record_attribution_milestone(LocalStore& store, std::string_view milestone);
// The milestones due for delivery, in the order "new_active",
// "active_first_login", "first_voice"; none for a state not attributed.
std::vector<std::string> pending_attribution_markers(const AcquisitionState& state);
void record_attribution_receipt(LocalStore& store, std::string_view milestone);

Result<void> record_daily_alive_day(LocalStore& store, const std::string& key, const std::string& day);
std::optional<LaunchPopupDisplayRecord> launch_popup_display_record(const LocalStore& store, const std::string& token);
Result<void> record_launch_popup_display(LocalStore& store, const std::string& token, std::int64_t now_unix_ms);

}  // namespace velmora::store
