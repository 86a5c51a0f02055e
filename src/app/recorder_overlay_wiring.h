#pragma once

// Dictation control's recorder overlay wired to the windows module: the
// overlay's window work as dictation control's neighbours, and the session
// fields the overlay reads and writes, over dictation control's session.
// Header-only: it needs these two modules and nothing else of the
// composition root, so a test of dictation control can wire the overlay as
// the program does.

#include <functional>
#include <optional>
#include <string>

#include "commands/dictation_control.h"
#include "shell/window_description.h"
#include "state/registry.h"
#include "windows/recorder_overlay.h"

namespace velmora::app {

// The windows place the overlay on the cursor's monitor (else the target
// window's) and show it without taking the focus; every hide goes through
// them too, so the following ends and the page hears the reset.
inline void wire_recorder_overlay(commands::DictationNeighbours& neighbours, state::App& app) {
  neighbours.place_recorder_window = [&app](const std::optional<shell::ScreenPoint>& target_centre) {
    return windows::present_recorder_window(app, target_centre);
  };
  neighbours.hide_recorder_window = [&app] { return windows::hide_recorder_window(app); };
  neighbours.schedule_recorder_hide = [&app](const std::string& trace_id) {
    return windows::schedule_recorder_hide(app, trace_id);
  };
}

// The overlay's view of the one dictation session, under the session lock.
// The overlay writes only its visibility flags; the trace and the status
// are dictation control's.
inline windows::RecorderSession::Access recorder_session_access(commands::DictationControl& control) {
  return [&control](const std::function<void(windows::RecorderSessionFields&)>& work) {
    control.with_session([&work](commands::DictationSession& s) {
      windows::RecorderSessionFields fields;
      fields.trace_id = s.trace_id;
      fields.recorder_status = s.status;
      fields.recorder_visible = s.recorder_visible;
      fields.fresh_frame_presented = s.fresh_frame_presented;
      fields.hide_after_feedback = s.cancel_feedback_pending;
      fields.feedback_trace_id = s.cancelled_trace_id;
      work(fields);
      s.recorder_visible = fields.recorder_visible;
      s.fresh_frame_presented = fields.fresh_frame_presented;
      s.cancel_feedback_pending = fields.hide_after_feedback;
    });
  };
}

}  // namespace velmora::app
