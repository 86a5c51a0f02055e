#pragma once

// The recorder overlay: presented at the bottom centre of the monitor the
// user works on, shown and hidden natively without ever taking the keyboard
// focus, following the cursor to another monitor while it is up, resized for
// the page's notices and made click-through on request.
//
// Threads: every native window call runs on the main thread in posted work,
// which re-checks the dictation trace and the session flags when it runs and
// does nothing when the request no longer matches them. The session lock is
// held for short reads and writes only, never across a shell call or a post,
// and never while the placement registry's lock is taken.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/payload_enums.h"
#include "shell/window_description.h"
#include "state/registry.h"
#include "windows/overlay_placement.h"

namespace velmora::windows {

inline constexpr char kRecorderResetEvent[] = "recorder:reset";

// The dictation session's fields the overlay reads and writes.
struct RecorderSessionFields {
  std::string trace_id;  // empty when no dictation runs
  records::RecorderStatus recorder_status = records::RecorderStatus::idle;
  bool recorder_visible = false;       // presented (set and cleared here only)
  bool fresh_frame_presented = false;  // the page drew a frame for the current trace
  bool hide_after_feedback = false;
  std::optional<std::string> feedback_trace_id;
};

// The session fields under their lock. Dictation control owns the session;
// it registers one over its own fields and lock (Access), while tests and a
// program without dictation control use the fields kept here.
class RecorderSession {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::windows::RecorderSession";
  using Access = std::function<void(const std::function<void(RecorderSessionFields&)>&)>;

  RecorderSession() = default;
  explicit RecorderSession(Access access) : access_(std::move(access)) {}

  void with(const std::function<void(RecorderSessionFields&)>& work);
  RecorderSessionFields copy();

 private:
  Access access_;
  std::mutex mutex_;
  RecorderSessionFields fields_;
};

// The registered session, or fields of the module's own when none is.
RecorderSession& recorder_session(state::App& app);

inline constexpr double kRecorderWidth = 377;
inline constexpr double kRecorderHeight = 246;
inline constexpr double kRecorderMargin = 32;

Result<void> present_recorder_window(state::App& app, std::optional<shell::ScreenPoint> target_centre);
Result<void> show_recorder_window(state::App& app);
Result<void> hide_recorder_window(state::App& app);
Result<void> resize_recorder_window(state::App& app, double logical_width, double logical_height);
Result<void> apply_recorder_cursor_passthrough(state::App& app, bool ignore);
// Hides the overlay once a cancelled dictation's feedback was shown, unless
// another dictation has begun meanwhile.
Result<void> schedule_recorder_hide(state::App& app, const std::string& trace_id);

// The monitor containing the point, and the primary one.
std::optional<shell::Monitor> monitor_at(const std::vector<shell::Monitor>& monitors, double x, double y);
MonitorArea monitor_area(const shell::Monitor& monitor);
// The monitor under the cursor; none on any failure.
std::optional<shell::Monitor> monitor_under_cursor(shell::Shell& shell);

// How often the follow-cursor task looks at the cursor's monitor.
inline constexpr int kFollowPeriodMs = 100;

}  // namespace velmora::windows
