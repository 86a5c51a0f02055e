#include <gtest/gtest.h>

#include "store/store_counters.h"
#include "telemetry_fixture.h"

namespace velmora::telemetry_test {
namespace {

// The acquisition state's store operations when the store file cannot be
// written: what stays in memory, what is logged, what is retried.
class AcquisitionSteps : public ::testing::Test {
 protected:
  store::LocalStore& local() {
    store::LocalStore* found = nullptr;
    t.with_store([&found](store::LocalStore& store) { found = &store; });
    return *found;  // the test is the only user of the store
  }
  TelemetryApp t;
};

TEST_F(AcquisitionSteps, AFailedObservationSaveKeepsTheStampsUnsavedUntilTheNextSave) {
  *t.saves_fail = true;
  auto observed = store::record_acquisition_observation(local(), "app_ready", "success");
  EXPECT_FALSE(observed.saved);
  ASSERT_TRUE(observed.state.first_ready_at_ms.has_value());
  ASSERT_EQ(t.store_warnings->size(), 1u);
  EXPECT_EQ(t.store_warnings->at(0).rfind("acquisition observation could not be saved: ", 0), 0u);

  // A later observation that stamps nothing still writes the earlier stamp.
  *t.saves_fail = false;
  const int before = *t.replaces;
  auto later = store::record_acquisition_observation(local(), "app_ready", "failure");
  EXPECT_TRUE(later.saved);
  EXPECT_EQ(*t.replaces, before + 1);
  EXPECT_EQ(later.state.first_ready_at_ms, observed.state.first_ready_at_ms);
  auto nothing = store::record_acquisition_observation(local(), "app_ready", "success");
  EXPECT_EQ(*t.replaces, before + 1);  // a second success changes and saves nothing
}

TEST_F(AcquisitionSteps, AFailedMilestoneSaveKeepsTheStampAndAFailedReceiptSaveUndoesTheFlag) {
  t.make_attributed();
  *t.saves_fail = true;
  store::record_attribution_milestone(local(), "first_voice");
  EXPECT_TRUE(local().data.acquisition->first_voice_at_ms.has_value());
  EXPECT_TRUE(local().data.acquisition->acquisition_dirty);
  EXPECT_EQ(t.store_warnings->back().rfind("attribution milestone could not be saved: ", 0), 0u);

  store::record_attribution_receipt(local(), "first_voice");
  EXPECT_FALSE(local().data.acquisition->first_voice_reported);
  EXPECT_TRUE(local().data.acquisition->acquisition_dirty);  // as it was before the call
  EXPECT_EQ(t.store_warnings->back().rfind("attribution receipt could not be saved: ", 0), 0u);
  EXPECT_EQ(store::pending_attribution_markers(*local().data.acquisition), (std::vector<std::string>{"first_voice"}));

  *t.saves_fail = false;
  store::record_attribution_receipt(local(), "first_voice");
  EXPECT_TRUE(local().data.acquisition->first_voice_reported);
  EXPECT_FALSE(local().data.acquisition->acquisition_dirty);
  const int before = *t.replaces;
  store::record_attribution_receipt(local(), "first_voice");  // nothing changes, nothing is saved
  store::record_attribution_milestone(local(), "new_active");  // not a stamped milestone
  EXPECT_EQ(*t.replaces, before);
}

TEST_F(AcquisitionSteps, WithoutAStateMilestonesDoNothingAndAnObservationMakesAnUnattributedOne) {
  local().data.acquisition.reset();
  const int before = *t.replaces;
  store::record_attribution_milestone(local(), "first_voice");
  store::record_attribution_receipt(local(), "first_voice");
  EXPECT_FALSE(local().data.acquisition.has_value());
  auto observed = store::record_acquisition_observation(local(), "page", "");
  EXPECT_EQ(observed.state.cohort, store::AcquisitionCohort::existing_install);
  EXPECT_EQ(observed.state.receipt_status, store::ReceiptStatus::unattributed);
  EXPECT_TRUE(observed.saved);
  EXPECT_EQ(*t.replaces, before);  // written with the store's next save, not now
}

}  // namespace
}  // namespace velmora::telemetry_test
