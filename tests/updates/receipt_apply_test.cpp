// Applying a receipt outcome to the attribution state: which states take it,
// what each outcome sets, and that every applied outcome is marked unsaved.

#include <gtest/gtest.h>

#include <functional>

#include "updates/installer_receipt_apply.h"

namespace velmora::updates {
namespace {

using store::AcquisitionCohort;
using store::AcquisitionState;
using store::ReceiptStatus;

// The state that takes a receipt: a new_install cohort with no download id and no first ready
// time. The refusing rows below start from states that lack one of these conditions.
AcquisitionState new_installation() {
  AcquisitionState state;
  state.cohort = AcquisitionCohort::new_install;
  state.install_started_at_ms = 1'700'000'000'000;
  return state;
}

AcquisitionState with_code_from_before() {
  AcquisitionState state = new_installation();
  state.ocpx_code = "old";
  return state;
}

using Change = std::function<void(AcquisitionState&)>;

Change status(ReceiptStatus value) {
  return [value](AcquisitionState& s) { s.receipt_status = value; };
}
// A valid receipt: the id, the code when it sets one, and "filename".
Change attributed(std::string id, std::optional<std::string> code) {
  return [id, code](AcquisitionState& s) {
    s.download_id = id;
    // An absent code leaves the field alone, so a state holding "old" keeps it after an id-only
    // receipt, while "abc" replaces it.
    if (code.has_value()) s.ocpx_code = code;
    s.receipt_status = ReceiptStatus::filename;
  };
}

struct ApplyCase {
  const char* label;
  std::function<AcquisitionState()> before;
  InstallerReceiptOutcome outcome;
  Change change;  // none: the state stays exactly as it was
};

// Each expected state is written as a change to the starting state, so a row also checks that the
// other compared fields were left alone. A nullptr makes an empty function, which the test reads
// as a refusal.
const ApplyCase kCases[] = {
    {"no_file", new_installation, NoReceiptFile{}, status(ReceiptStatus::unattributed)},
    {"invalid", new_installation, InvalidReceipt{}, status(ReceiptStatus::invalid_receipt)},
    {"id_only", new_installation, InstallerReceipt{"a1b2", std::nullopt}, attributed("a1b2", std::nullopt)},
    {"id_and_code", new_installation, InstallerReceipt{"a1b2", "abc"}, attributed("a1b2", "abc")},
    {"code_from_before_replaced", with_code_from_before, InstallerReceipt{"a1b2", "abc"}, attributed("a1b2", "abc")},
    {"code_from_before_kept_by_id_only", with_code_from_before, InstallerReceipt{"a1b2", std::nullopt},
     attributed("a1b2", std::nullopt)},
    {"code_from_before_kept_by_invalid", with_code_from_before, InvalidReceipt{},
     status(ReceiptStatus::invalid_receipt)},
    {"existing_installation_refuses", [] { return AcquisitionState{}; }, InstallerReceipt{"a1b2", "abc"}, nullptr},
    {"download_id_present_refuses",
     [] {
       auto s = new_installation();
       s.download_id = "first";
       s.receipt_status = ReceiptStatus::filename;
       return s;
     },
     InstallerReceipt{"a1b2", "abc"}, nullptr},
    {"first_ready_time_refuses",
     [] {
       auto s = new_installation();
       // This time alone makes the difference: the same state without it takes an invalid receipt,
       // as the "invalid" row shows.
       s.first_ready_at_ms = 1'700'000'001'000;
       return s;
     },
     InvalidReceipt{}, nullptr},
};

void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.label; }

class ApplyReceipt : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyReceipt, ChangesOnlyWhatTheOutcomeSays) {
  const ApplyCase& c = GetParam();
  AcquisitionState state = c.before();
  // Copied before the call, since apply_installer_receipt changes the state in place.
  AcquisitionState expected = state;
  if (c.change) {
    c.change(expected);
    expected.acquisition_dirty = true;
  }
  // The row is const, so the outcome is copied into a local that can be moved from.
  InstallerReceiptOutcome outcome = c.outcome;
  apply_installer_receipt(state, std::move(outcome));
  EXPECT_EQ(state, expected);  // equality leaves the dirty flag out
  // On a refusing row this shows that the flag was left alone too.
  EXPECT_EQ(state.acquisition_dirty, expected.acquisition_dirty);
}

INSTANTIATE_TEST_SUITE_P(Table, ApplyReceipt, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora::updates
