#pragma once

// What the recorder page asks of its window: sizes for its notices (the
// duration warning, a transient notice of the current dictation, the
// one-time shortcut tip), click-through, the hot-word toast, and the hide of
// the ask-result window.
//
// Locks: the session lock is released before the store is touched (through
// the tip neighbour), and neither is held while a window is resized, shown
// or hidden.

#include <optional>
#include <string>

#include "common/json/fwd.h"
#include "common/result.h"
#include "state/registry.h"

namespace velmora::windows {

// The logical size the recorder page asks for; a JSON object {width,
// height} or the array [width, height], integers or not.
struct RecorderNoticeFrame {
  double width = 0;
  double height = 0;
  friend bool operator==(const RecorderNoticeFrame&, const RecorderNoticeFrame&) = default;
};
VELMORA_JSON_DECLARE(RecorderNoticeFrame)

// The overlay's sizes, logical pixels.
struct RecorderSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const RecorderSize&, const RecorderSize&) = default;
};
inline constexpr RecorderSize kStandardRecorderSize{377, 246};
inline constexpr RecorderSize kDurationWarningSize{377, 286};
inline constexpr RecorderSize kTransientNoticeSize{532, 246};
inline constexpr RecorderSize kShortcutTipSize{476, 292};

Result<void> show_hot_word_toast(state::App& app);
Result<void> hide_hot_word_toast(state::App& app);
Result<void> hide_ask_result_window(state::App& app);
Result<void> set_recorder_duration_warning_visible(state::App& app, bool visible);
// True when the overlay was resized, false when the request was stale or the
// tip was shown before.
Result<bool> update_recorder_shortcut_tip(state::App& app, bool visible, std::optional<bool> transient,
                                          const std::optional<RecorderNoticeFrame>& frame,
                                          const std::optional<std::string>& session_id);

}  // namespace velmora::windows
