#pragma once

// Applying the installer receipt to the attribution state of a new
// installation. Only a state that can still be attributed takes it: a new
// installation without a download id and without a first ready time. The
// outcome is consumed whether or not it is applied; the caller holds the
// store lock and saves the store afterwards.

#include <filesystem>
#include <functional>
#include <optional>

#include "store/acquisition_state.h"
#include "updates/installer_receipt.h"

namespace velmora::updates {

void apply_installer_receipt(store::AcquisitionState& state, InstallerReceiptOutcome&& outcome);

// What the store step runs for a new installation: the receipt in the
// program's folder, read at that moment (and only then), applied to the state.
using ProgramFolder = std::function<std::optional<std::filesystem::path>()>;
std::function<void(store::AcquisitionState&)> installer_receipt_step(ProgramFolder program_folder = running_program_folder);

}  // namespace velmora::updates
