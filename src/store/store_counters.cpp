/*
 * Keeps the acquisition record and two small maps inside store.data and writes them out with
 * save_store. The acquisition functions raise acquisition_dirty when they change something and try
 * a save whenever it is set, so a change whose save failed is tried again by a later call.
 * Observations and milestones write time stamps once, pending_attribution_markers turns stamps
 * without a reported flag into due names, and record_attribution_receipt sets the flag that takes
 * a name off that list.
 */
#include "store/store_counters.h"

#include <algorithm>
#include <limits>

namespace velmora::store {
namespace {

// Swallows a failed save after logging it, so callers go on with the change still in memory. The
// log seam may be unset, and calling an empty std::function would throw.
void save_or_warn(LocalStore& store, std::string_view what) {
  if (auto saved = save_store(store); !saved.has_value() && store.seams.log_warning)
    store.seams.log_warning(std::string(what) + " could not be saved: " + saved.error().message);
}

bool is_download_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

// Fills in the state only when there is none and leaves saving to a later call, which the dirty
// flag triggers. A legacy installation wins over `new_installation`: with both true the cohort is
// existing_install and no start time is set.
void ensure_acquisition_state(LocalStore& store, bool new_installation) {
  if (store.data.acquisition.has_value()) return;
  AcquisitionState state;
  state.acquisition_dirty = true;
  if (new_installation && !store.data.legacy_installation) {
    state.cohort = AcquisitionCohort::new_install;
    state.install_started_at_ms = store.seams.now_unix_ms();
  } else {
    state.cohort = AcquisitionCohort::existing_install;
  }
  store.data.acquisition = state;
}

std::optional<AcquisitionState> clone_acquisition_state(const LocalStore& store) { return store.data.acquisition; }

ObservedAcquisition record_acquisition_observation(LocalStore& store, std::string_view stage, std::string_view outcome) {
  if (!store.data.acquisition.has_value()) store.data.acquisition = AcquisitionState{};
  AcquisitionState& state = *store.data.acquisition;
  if (outcome == "success" && (stage == "app_ready" || stage == "voice_process")) {
    // Taking the largest value keeps stamps in order when the clock is set back: with the clock at
    // 900 and an install start of 1000, the stamp is 1000.
    const std::int64_t t = std::max({store.seams.now_unix_ms(), state.install_started_at_ms.value_or(0),
                                     state.first_ready_at_ms.value_or(0)});
    if (!state.first_ready_at_ms.has_value()) {
      state.first_ready_at_ms = t;
      state.acquisition_dirty = true;
    }
    // A first voice_process with no earlier app_ready sets both stamps to the same time, because
    // the ready stamp above does not depend on which stage it was.
    if (stage == "voice_process" && !state.first_use_at_ms.has_value()) {
      state.first_use_at_ms = t;
      state.acquisition_dirty = true;
    }
  }
  // Tests the flag and not whether this call changed anything, so an unrelated stage or outcome
  // still retries an earlier unsaved change.
  if (state.acquisition_dirty) save_or_warn(store, "acquisition observation");
  return {*store.data.acquisition, !store.data.acquisition->acquisition_dirty};
}

// The download id is what the attribution service matches, so its bytes are
// checked; the ocpx code only has to be there (a receipt may carry any text).
bool is_attributed(const AcquisitionState& state) {
  // The emptiness tests are needed because all_of is true for an empty range, which would let an
  // empty download id pass.
  if (state.cohort != AcquisitionCohort::new_install || state.receipt_status != ReceiptStatus::filename ||
      !state.download_id.has_value() || state.download_id->empty() || !state.ocpx_code.has_value() ||
      state.ocpx_code->empty())
    return false;
  return std::all_of(state.download_id->begin(), state.download_id->end(), is_download_id_character);
}

void record_attribution_milestone(LocalStore& store, std::string_view milestone) {
  if (!store.data.acquisition.has_value()) return;
  AcquisitionState& state = *store.data.acquisition;
  std::optional<std::int64_t>* stamp = milestone == "first_voice"          ? &state.first_voice_at_ms
                                       : milestone == "active_first_login" ? &state.first_login_at_ms
                                                                           : nullptr;
  // Stamped only while the state is attributed, and then never moved. A milestone reached earlier
  // leaves the stamp empty, so a later occurrence can still set it.
  if (stamp != nullptr && !stamp->has_value() && is_attributed(state)) {
    *stamp = store.seams.now_unix_ms();
    state.acquisition_dirty = true;
  }
  if (state.acquisition_dirty) save_or_warn(store, "attribution milestone");
}

std::vector<std::string> pending_attribution_markers(const AcquisitionState& state) {
  std::vector<std::string> due;
  if (!is_attributed(state)) return due;
  // The ready stamp is set without an attribution test, so this marker can fall due for a state
  // that became attributed after it was first ready.
  if (state.first_ready_at_ms.has_value() && !state.new_active_reported) due.emplace_back("new_active");
  if (state.first_login_at_ms.has_value() && !state.first_login_reported) due.emplace_back("active_first_login");
  if (state.first_voice_at_ms.has_value() && !state.first_voice_reported) due.emplace_back("first_voice");
  return due;
}

void record_attribution_receipt(LocalStore& store, std::string_view milestone) {
  if (!store.data.acquisition.has_value()) return;
  // Copied before the flag changes, so a failed save puts back both the reported flag and the
  // earlier dirty flag.
  const AcquisitionState kept = *store.data.acquisition;
  AcquisitionState& state = *store.data.acquisition;
  bool* reported = milestone == "active_first_login" ? &state.first_login_reported
                   : milestone == "first_voice"      ? &state.first_voice_reported
                   : milestone == "new_active"       ? &state.new_active_reported
                                                     : nullptr;
  if (reported != nullptr && !*reported) {
    *reported = true;
    state.acquisition_dirty = true;
  }
  // A repeated or unknown milestone on a state with nothing unsaved ends here without a write.
  if (!state.acquisition_dirty) return;
  if (auto saved = save_store(store); !saved.has_value()) {
    if (store.seams.log_warning)
      store.seams.log_warning("attribution receipt could not be saved: " + saved.error().message);
    // Unsaved, the receipt must be reported again.
    store.data.acquisition = kept;
  }
}

Result<void> record_daily_alive_day(LocalStore& store, const std::string& key, const std::string& day) {
  const auto found = store.data.sentry_daily_alive_days.find(key);
  // Each key keeps only its latest day, so repeated calls within one day cost no write.
  if (found != store.data.sentry_daily_alive_days.end() && found->second == day) return {};
  store.data.sentry_daily_alive_days[key] = day;
  return save_store(store);
}

std::optional<LaunchPopupDisplayRecord> launch_popup_display_record(const LocalStore& store, const std::string& token) {
  const auto found = store.data.launch_popup_displays.find(token);
  if (found == store.data.launch_popup_displays.end()) return std::nullopt;
  return found->second;
}

Result<void> record_launch_popup_display(LocalStore& store, const std::string& token, std::int64_t now_unix_ms) {
  // A new token starts at 0 so that the increment below makes its first display 1; an existing
  // record is left as it is by try_emplace.
  auto [it, inserted] = store.data.launch_popup_displays.try_emplace(token, LaunchPopupDisplayRecord{0, now_unix_ms});
  // Stops at the largest value, since an unsigned count would otherwise wrap to 0.
  if (it->second.count < std::numeric_limits<std::uint64_t>::max()) ++it->second.count;
  it->second.last_displayed_at_ms = now_unix_ms;
  return save_store(store);
}

}  // namespace velmora::store
