#pragma once

// Arming the edit tracker from a reading before the paste (with the selection
// the paste replaced) and one after it. It first proves that the paste landed
// where the selection was; when the field changed the pasted text on its own
// (an editor adding punctuation or capitals), it arms on the text as it
// would have been and judges the field's own change as the first edit.

#include <cstdint>
#include <string_view>

#include "travik/edit_comparison.h"

namespace travik {

struct FieldReading {
  std::u16string_view text;
  std::int64_t full_length = 0;
};

bool prove_insertion_transition(const FieldReading& before, std::int64_t selection_start,
                                std::int64_t selection_length, const FieldReading& after,
                                std::u16string_view inserted);

bool arm_edit_tracker_after_paste(EditTracker& tracker, std::u16string_view after, std::int64_t caret,
                                  std::int64_t selection_length, std::u16string_view inserted, std::uint64_t now,
                                  EditEvaluation& evaluation);

bool arm_edit_tracker_predicted(EditTracker& tracker, const FieldReading& before, std::int64_t selection_start,
                                std::int64_t selection_length, const FieldReading& after,
                                std::u16string_view inserted, std::uint64_t now, EditEvaluation& evaluation);

bool arm_edit_tracker_from_transition(EditTracker& tracker, const FieldReading& before, std::int64_t selection_start,
                                      std::int64_t selection_length, const FieldReading& after,
                                      std::int64_t caret_after, std::int64_t selection_length_after,
                                      std::u16string_view inserted, std::uint64_t now, EditEvaluation& evaluation,
                                      bool& used_prediction);

}  // namespace travik
