#include "updates/installer_receipt_apply.h"

#include <utility>

namespace velmora::updates {

void apply_installer_receipt(store::AcquisitionState& state, InstallerReceiptOutcome&& outcome) {
  const InstallerReceiptOutcome taken = std::move(outcome);
  // Attribution is settled once, at the first start: a state that is no new
  // installation, or already carries an id or a first ready time, keeps it.
  if (state.cohort == store::AcquisitionCohort::existing_install || state.download_id.has_value() ||
      state.first_ready_at_ms.has_value())
    return;
  if (std::holds_alternative<NoReceiptFile>(taken)) {
    state.receipt_status = store::ReceiptStatus::unattributed;
  } else if (std::holds_alternative<InvalidReceipt>(taken)) {
    state.receipt_status = store::ReceiptStatus::invalid_receipt;
  } else {
    const auto& receipt = std::get<InstallerReceipt>(taken);
    state.download_id = receipt.download_id;
    // A receipt without a code leaves a code from before as it is.
    if (receipt.ocpx_code.has_value()) state.ocpx_code = receipt.ocpx_code;
    state.receipt_status = store::ReceiptStatus::filename;
  }
  state.acquisition_dirty = true;
}

std::function<void(store::AcquisitionState&)> installer_receipt_step(ProgramFolder program_folder) {
  return [program_folder = std::move(program_folder)](store::AcquisitionState& state) {
    apply_installer_receipt(state, read_installer_receipt(program_folder()));
  };
}

}  // namespace velmora::updates
