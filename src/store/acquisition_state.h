#pragma once

// The installation's attribution state, the store document's `acquisition`
// member. Written with its keys in declaration order; the two texts and the
// five times are left out when absent. `acquisition_dirty` marks a change not
// yet saved: it is never written and takes no part in equality.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/fwd.h"

namespace velmora::store {

enum class ReceiptStatus { unattributed, filename, invalid_receipt };
enum class AcquisitionCohort { new_install, existing_install };
VELMORA_JSON_DECLARE(ReceiptStatus)
VELMORA_JSON_DECLARE(AcquisitionCohort)

struct AcquisitionState {
  std::optional<std::string> download_id;
  std::optional<std::string> ocpx_code;
  ReceiptStatus receipt_status = ReceiptStatus::unattributed;
  AcquisitionCohort cohort = AcquisitionCohort::existing_install;
  std::optional<std::int64_t> install_started_at_ms;
  std::optional<std::int64_t> first_ready_at_ms;
  std::optional<std::int64_t> first_use_at_ms;
  std::optional<std::int64_t> first_login_at_ms;
  std::optional<std::int64_t> first_voice_at_ms;
  bool new_active_reported = false;
  bool first_login_reported = false;
  bool first_voice_reported = false;

  bool acquisition_dirty = false;

  friend bool operator==(const AcquisitionState& a, const AcquisitionState& b);
};
VELMORA_JSON_DECLARE(AcquisitionState)

}  // namespace velmora::store
