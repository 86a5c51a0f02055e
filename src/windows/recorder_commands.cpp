/*
 * Turns the page's requests into window changes: recorder notices end in a resize of the recorder
 * overlay, the hot-word toast is placed and shown here, and the ask-result window is only hidden.
 * A tip request copies what it needs from the session under its lock, decides after the release
 * whether it still counts, and only then picks a size. Requests that come too late answer false
 * instead of an error, so the caller can tell an unwanted resize from a failed one.
 */
#include "windows/recorder_commands.h"

#include <algorithm>
#include <cmath>

#include "common/json/record.h"
#include "windows/overlay_placement.h"
#include "windows/recorder_overlay.h"
#include "windows/window_set.h"

namespace velmora::json {
template <>
struct Record<windows::RecorderNoticeFrame> {
  static constexpr std::string_view name = "RecorderNoticeFrame";
  static constexpr auto fields = std::make_tuple(required("width", &windows::RecorderNoticeFrame::width),
                                                 required("height", &windows::RecorderNoticeFrame::height));
};
}  // namespace velmora::json

namespace velmora::windows {

VELMORA_JSON_RECORD(RecorderNoticeFrame)

namespace {

// Logical pixels: the toast's bottom edge may reach this far below the work area, which is 48
// physical pixels at scale 1.5.
constexpr double kHotWordMargin = 32;

Result<void> resize_to(state::App& app, RecorderSize size) {
  return resize_recorder_window(app, size.width, size.height);
}

// Gives the plain resize a bool answer: true when it was accepted, else its error. False is left
// to callers that drop a request.
Result<bool> resized_to(state::App& app, RecorderSize size) {
  if (auto resized = resize_to(app, size); !resized.has_value()) return resized.error();
  return true;
}

// Without a frame the default 532 x 246 applies; a frame of 300 x 700 becomes 334 x 600. The
// finite check has to come first, because a NaN compares false with both bounds and would pass
// through the clamp.
Result<RecorderSize> transient_notice_size(const std::optional<RecorderNoticeFrame>& frame) {
  if (!frame) return kTransientNoticeSize;
  if (!std::isfinite(frame->width) || !std::isfinite(frame->height)) {
    return make_error(ErrorCode::invalid_argument, "Invalid recorder notice size");
  }
  return RecorderSize{std::clamp(frame->width, 334.0, 532.0), std::clamp(frame->height, 212.0, 600.0)};
}

}  // namespace

// Prefers the monitor under the cursor, then the primary one; with neither, only the size is set
// and no placement is stored. Any failure returns before the show.
Result<void> show_hot_word_toast(state::App& app) {
  auto& shell = app.shell();
  if (!shell.has_window(kHotWordToastLabel)) return make_error(ErrorCode::not_found, "热词弹窗尚未创建。");
  std::optional<shell::Monitor> monitor = monitor_under_cursor(shell);
  if (!monitor) {
    if (auto monitors = shell.monitors(); monitors.has_value()) {
      for (const auto& each : monitors.value()) {
        if (each.primary) monitor = each;
      }
    }
  }
  if (monitor) {
    auto placement = compute_overlay_placement(bottom_centre_placement(monitor_area(*monitor), kHotWordMargin),
                                               kStandardRecorderSize.width, kStandardRecorderSize.height);
    if (!placement.has_value()) return placement.error();
    if (auto registered = register_overlay_placement(shell, kHotWordToastLabel, placement.value());
        !registered.has_value()) {
      return registered;
    }
  } else if (auto sized = shell.set_size(kHotWordToastLabel, {kStandardRecorderSize.width, kStandardRecorderSize.height});
             !sized.has_value()) {
    return sized;
  }
  return shell.show(kHotWordToastLabel);
}

// Forgetting the placement also overtakes an application still waiting for the main thread, which
// then does nothing.
Result<void> hide_hot_word_toast(state::App& app) {
  // The stored placement goes even when the window is missing.
  forget_overlay_placement(kHotWordToastLabel);
  if (!app.shell().has_window(kHotWordToastLabel)) return make_error(ErrorCode::not_found, "热词弹窗尚未创建。");
  hide_window(app, kHotWordToastLabel);
  return {};
}

Result<void> hide_ask_result_window(state::App& app) {
  if (!app.shell().has_window(kAskResultLabel)) return make_error(ErrorCode::not_found, "问答结果窗口尚未创建。");
  hide_window(app, kAskResultLabel);
  return {};
}

Result<void> set_recorder_duration_warning_visible(state::App& app, bool visible) {
  return resize_to(app, visible ? kDurationWarningSize : kStandardRecorderSize);
}

Result<bool> update_recorder_shortcut_tip(state::App& app, bool visible, std::optional<bool> transient,
                                          const std::optional<RecorderNoticeFrame>& frame,
                                          const std::optional<std::string>& session_id) {
  const bool is_transient = transient.value_or(false);
  bool stale = false;
  records::RecorderStatus status = records::RecorderStatus::idle;
  // Both values are read in one pass, so the trace id and the status belong to the same moment.
  recorder_session(app).with([&](RecorderSessionFields& fields) {
    // Only a transient request that carries a session id can be stale; without an id the status
    // check alone decides.
    stale = is_transient && session_id && *session_id != fields.trace_id;
    status = fields.recorder_status;
  });
  if (stale) return false;

  if (is_transient) {
    // A notice of a dictation that is no longer recording or processing is late.
    if (status != records::RecorderStatus::recording && status != records::RecorderStatus::processing) return false;
    // Reached only while recording or processing, so a late hide leaves the size alone too. The
    // frame is not looked at here.
    if (!visible) return resized_to(app, kStandardRecorderSize);
    auto size = transient_notice_size(frame);
    if (!size.has_value()) return size.error();
    return resized_to(app, size.value());
  }

  // Hiding returns before the claim, so it cannot use up the one-time tip.
  if (!visible) return resized_to(app, kStandardRecorderSize);
  const auto& claim = window_neighbours(app).claim_shortcut_tip;
  if (!claim) return make_error(ErrorCode::unavailable, "the recorder shortcut tip record is not available");
  auto claimed = claim();
  if (!claimed.has_value()) return claimed.error();
  if (!claimed.value()) return false;
  return resized_to(app, kShortcutTipSize);
}

}  // namespace velmora::windows
