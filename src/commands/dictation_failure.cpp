// The end of a failed dictation: the trace is marked finished, a failed
// history item is kept when the failure left something worth keeping, the
// recording ends and the windows hear of it.

#include <chrono>

#include "commands/dictation_control.h"
#include "common/json/record.h"
#include "common/text.h"
#include "core/log.h"
#include "commands/store_steps.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::commands {
namespace {

using core::log_info;
using core::log_value;
using core::log_warn;

// Both account checks below fail with this one text, so the caller cannot tell from it whether the
// trace was already marked finished.
Error session_changed() { return make_error(ErrorCode::invalid_argument, std::string(kFailureSessionChanged)); }

// A successful dictation's item carries no error.
bool is_successful(const records::HistoryItem& item) { return !item.error.has_value(); }

}  // namespace

// Works in two halves: first the history item, decided and saved under the store lock, then the
// end of the recording and its events. The result is the item written, the earlier successful item
// that outweighed this report, or nothing when no item was saved. The session lock and the store
// lock are taken in turn, never nested.
Result<std::optional<records::HistoryItem>> DictationControl::record_dictation_failure(
    state::AppState& app_state, const records::RealtimeFailureInput& input) {
  // A report without an expected login passes for whichever account is current. With one, a store
  // that is not loaded counts as a mismatch.
  const auto login_current = [&](store::LocalStore* local) {
    return !input.expected_login.has_value() ||
           (local != nullptr && store::matches_current_login(*local, *input.expected_login));
  };
  // Checked before anything changes, so a report from a previous account leaves the session and
  // the history as they were.
  if (!with_local_store(app_state, login_current)) return session_changed();

  // From here claim_dictation_completion refuses this trace, so a completion arriving after the
  // failure cannot claim it.
  if (input.trace_id.has_value()) with_session([&](DictationSession& s) { mark_trace_finished(s, *input.trace_id); });

  // The message must not end up empty: it becomes the item's error, and an item without an error
  // is read as a successful dictation.
  std::string message(text::trim_white_space(input.message));
  if (message.empty()) message = std::string(kDefaultFailureMessage);
  const std::string transcript(text::trim_white_space(input.transcript));
  const records::DictationSettings settings = settings_copy(app_state);
  // True when another dictation has replaced the one that failed. If "a" fails after "b" has
  // begun, the item for "a" is still saved, but the recording of "b" must not be ended. A report
  // without a trace id is never stale.
  const bool stale = input.trace_id.has_value() &&
                     with_session([&](DictationSession& s) { return *input.trace_id != s.trace_id; });
  const std::optional<records::RecorderFailurePresentation> presentation =
      input.recorder_feedback.has_value() ? normalise_failure_presentation(*input.recorder_feedback) : std::nullopt;

  std::optional<records::HistoryItem> written;
  if (settings.keep_history && !input.skip_history) {
    // Three grounds are tried in turn: a recoverable recording of the utterance, a transcript with
    // meaningful content, or a failed generation that has a session id. One is enough.
    bool worth_keeping = false;
    if (input.utterance_id.has_value() && neighbours_.has_recoverable_local_recording) {
      worth_keeping = with_local_store(app_state, [&](store::LocalStore* local) {
        return local != nullptr &&
               neighbours_.has_recoverable_local_recording(local->path, store::audio_storage_key(*local), *input.utterance_id);
      });
    }
    // A cancelled utterance is not kept for its transcript alone, though a recoverable recording
    // or the generation rule below can still keep it.
    if (!worth_keeping) worth_keeping = input.code != "UTTERANCE_CANCELLED" && has_meaningful_failure_content(transcript);
    if (!worth_keeping) worth_keeping = input.scope == std::optional<std::string>("GENERATION") && input.session_id.has_value();

    if (worth_keeping) {
      records::HistoryItem item;
      // The session id comes first, so session "s1" with utterance "u1" is stored under "s1", and
      // a second report for that session meets the same item in the lookup below. With neither id,
      // each report gets an item of its own.
      item.id = input.session_id.has_value()     ? *input.session_id
                : input.utterance_id.has_value() ? *input.utterance_id
                                                 : neighbours_.new_uuid();
      item.created_at = created_at(neighbours_.now_unix_ms());
      item.mode = std::string(records::wire_name(input.mode));
      item.source = transcript;
      item.trace_id = input.trace_id;
      item.session_id = input.session_id;
      item.utterance_id = input.utterance_id;
      item.generation_id = input.generation_id;
      item.failure_scope = input.scope;
      item.failure_code = input.code;
      item.failure_retryable = input.retryable;
      // Copied out of the session before the store lock is taken, because the two locks are never
      // held together.
      const std::string application(
          text::trim_white_space(with_session([](DictationSession& s) { return s.target_app_id; })));
      if (!application.empty()) item.application_id = application;
      if (input.mode == AssistantMode::translate) item.target_language = settings.target_language;
      if (input.mode == AssistantMode::dictate) item.polish_remove_trailing_period = settings.remove_trailing_period;
      if (input.selected_text.has_value()) {
        const auto selected = text::trim_white_space(*input.selected_text);
        if (!selected.empty()) item.selected_text = std::string(selected);
      }
      item.error = message;
      item.character_count = count_visible_graphemes(transcript);

      enum class Outcome { written, skipped, kept_successful, session_changed };
      std::optional<records::HistoryItem> existing_success;
      // The store lock stays held from the second account check to the
      // announcement, so no other write slips between lookup and save.
      auto outcome = with_local_store(app_state, [&](store::LocalStore* local) -> Result<Outcome> {
        // The store lock was released after the first check, so the account may have changed
        // meanwhile. Saving without this second check could put the item into another account's
        // history.
        if (!login_current(local)) return Outcome::session_changed;
        if (local == nullptr) return make_error(ErrorCode::unavailable, "the local store is not loaded");
        auto found = store::find_history_item(*local, item.id);
        if (!found.has_value()) return found.error();
        if (const auto& existing = found.value(); existing.has_value()) {
          // Two missing utterance ids also compare equal here. A failed item of a different
          // utterance matches neither branch, so the new item is saved without taking anything
          // over from it.
          if (existing->utterance_id == item.utterance_id) {
            if (is_successful(*existing)) {
              existing_success = *existing;
              return Outcome::kept_successful;
            }
            // A repeated failure keeps the time of the first report. Duration and audio are taken
            // over because the new item has none of its own, and saving it without them would lose
            // the link to the recording.
            item.created_at = existing->created_at;
            item.duration_ms = existing->duration_ms;
            item.audio = existing->audio;
            item.audio_save_failed = existing->audio_save_failed;
          } else if (is_successful(*existing)) {
            // Another utterance's success under the same id: its text and
            // audio link outweigh a failure report.
            log_warn(kLogTarget, "[realtime] local failure history save skipped historyId=" + log_value(item.id) +
                                     " reason=successful-item-of-another-utterance");
            return Outcome::skipped;
          }
        }
        auto list = store::store_dictation_history(*local, item);
        // A failed save is only logged and reported as skipped, so the recording below is still
        // ended and the windows still hear of the failure.
        if (!list.has_value()) {
          log_warn(kLogTarget, "[realtime] local failure history save failed historyId=" + log_value(item.id) +
                                   " error=" + list.error().message);
          return Outcome::skipped;
        }
        emit_app_event("history:changed", records::write_history_list_json(list.value()));
        return Outcome::written;
      });
      // A failed lookup or a store that is not loaded leaves here, before the recording is ended
      // or any failure event is sent.
      if (!outcome.has_value()) return outcome.error();
      switch (outcome.value()) {
        case Outcome::session_changed: return session_changed();
        // The dictation already succeeded, so its item is returned and neither the recorder status
        // nor the failure events follow.
        case Outcome::kept_successful: return existing_success;
        case Outcome::written: written = std::move(item); break;
        case Outcome::skipped: break;
      }
    }
  }
  // Everything below acts on the current recording, which belongs to another dictation when the
  // report is stale.
  if (stale) return written;

  with_session([](DictationSession& s) { s.context_text.clear(); });
  clear_active_recording_flag("realtime-v2-failed");
  // With feedback to show, the status becomes ready and the recorder is not notified of it, since
  // it receives the failure event below. Without feedback the status goes to idle, with
  // notification and hiding asked for.
  if (presentation.has_value()) {
    emit_recorder_status(RecorderStatus::ready, true, false, true);
  } else {
    emit_recorder_status(RecorderStatus::idle, true, true, true);
  }

  records::DictationFailedPayload payload;
  payload.mode = input.mode;
  payload.transcript = transcript;
  payload.message = message;
  payload.recorder_feedback = presentation;
  payload.trace_id = input.trace_id;
  emit_app_event_to("main", "dictation:failed", json::to_text(payload));
  // The main window hears of the failure in either case, the recorder only when there is feedback
  // for it to display.
  if (presentation.has_value()) {
    emit_recorder_event("dictation:failed", sorted_failed_payload_json(payload));
    if (presentation->show_main_window) send_failure_destination(*presentation);
  }

  // Only the transcript's length is logged, never its text.
  log_warn(kLogTarget, "[realtime] input failed mode=" + std::string(records::wire_name(input.mode)) +
                           " code=" + log_value(input.code) + " retryable=" + (input.retryable ? "true" : "false") +
                           " retryAfterMs=" + std::to_string(input.retry_after_ms) +
                           " transcriptLength=" + std::to_string(text::count_scalars(transcript)));
  return written;
}

// Chooses the window by the feedback's action, and an action not listed here falls back to the
// main window. The notice goes out whichever way was taken, even when the window could not be
// opened.
void DictationControl::send_failure_destination(const records::RecorderFailurePresentation& presentation) {
  const std::string& action = presentation.action;
  // Both strings are moved into the closure because it runs after this call has returned. Keeping
  // "this" in it relies on the control living for the whole program.
  const auto settings_tab = [this](std::string tab, std::string failure_prefix) {
    // The command does not wait: the settings window's task blocks until
    // the main thread has shown it.
    timers_.after(std::chrono::milliseconds(0), [this, tab = std::move(tab), prefix = std::move(failure_prefix)] {
      if (!neighbours_.run_settings_window_task) return;
      if (auto opened = neighbours_.run_settings_window_task(tab); !opened.has_value()) {
        log_warn(kLogTarget, prefix + opened.error().message);
      }
    });
  };
  // Stays a success on the settings branches, whose outcome is not known yet; their task logs its
  // own failure. An unset neighbour also counts as success.
  Result<void> shown;
  if (action == "login" || action == "usage") {
    shown = neighbours_.open_main_window_page ? neighbours_.open_main_window_page("account") : Result<void>{};
  } else if (action == "update") {
    settings_tab("about", "failed to open about settings for recorder feedback: ");
  } else if (action == "contact-support") {
    settings_tab("feedback", "failed to open feedback settings for recorder feedback: ");
  } else if (action == "microphone-device" || action == "microphone-permission") {
    settings_tab("permissions", "failed to open permission settings for recorder feedback: ");
  } else {
    shown = neighbours_.show_main_window ? neighbours_.show_main_window() : Result<void>{};
  }
  if (!shown.has_value()) {
    log_warn(kLogTarget, "[realtime] failed to show recorder failure destination action=" + log_value(action) +
                             " error=" + shown.error().message);
  }
  emit_app_notice(presentation.message);
}

}  // namespace velmora::commands
