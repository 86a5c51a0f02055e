#include "store/acquisition_state.h"

#include "common/json/record.h"

namespace velmora::json {

template <>
struct Enumeration<store::ReceiptStatus> {
  static constexpr std::string_view name = "ReceiptStatus";
  static constexpr std::array<std::string_view, 3> names = {"unattributed", "filename", "invalid_receipt"};
};

template <>
struct Enumeration<store::AcquisitionCohort> {
  static constexpr std::string_view name = "AcquisitionCohort";
  static constexpr std::array<std::string_view, 2> names = {"new_install", "existing_install"};
};

// Every key may be missing: a state written before a key existed must still
// read, so the status reads as unattributed, the cohort as an existing
// installation (never as a new one, which could make it eligible for
// attribution) and a reported flag as not reported.
template <>
struct Record<store::AcquisitionState> {
  using A = store::AcquisitionState;
  static constexpr std::string_view name = "AcquisitionState";
  static constexpr auto fields = std::make_tuple(
      absent_omitted("downloadId", &A::download_id), absent_omitted("ocpxCode", &A::ocpx_code),
      defaulted("receiptStatus", &A::receipt_status), defaulted("cohort", &A::cohort),
      absent_omitted("installStartedAtMs", &A::install_started_at_ms),
      absent_omitted("firstReadyAtMs", &A::first_ready_at_ms), absent_omitted("firstUseAtMs", &A::first_use_at_ms),
      absent_omitted("firstLoginAtMs", &A::first_login_at_ms),
      absent_omitted("firstVoiceAtMs", &A::first_voice_at_ms),
      defaulted("newActiveReported", &A::new_active_reported),
      defaulted("firstLoginReported", &A::first_login_reported),
      defaulted("firstVoiceReported", &A::first_voice_reported));
};

}  // namespace velmora::json

namespace velmora::store {

VELMORA_JSON_ENUMERATION(ReceiptStatus)
VELMORA_JSON_ENUMERATION(AcquisitionCohort)
VELMORA_JSON_RECORD(AcquisitionState)

bool operator==(const AcquisitionState& a, const AcquisitionState& b) { return json::fields_equal(a, b); }

}  // namespace velmora::store
