// The end of a successful dictation: the checks and the claim, the history
// item, and the delivery of the text (insertion, copy, or nothing for a
// sensitive result) with the correction tracking the input helper runs.

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/dictation_control.h"
#include "commands/paste_telemetry.h"
#include "common/json/record.h"
#include "common/text.h"
#include "core/log.h"
#include "native_helper/tracked_correction.h"
#include "commands/store_steps.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::commands {
namespace {

using core::log_info;
using core::log_value;
using core::log_warn;

constexpr std::string_view kStoreNotLoaded = "the local store is not loaded";
constexpr std::string_view kHelperUnavailable = "原生 helper 不可用。";
constexpr std::string_view kTrackedTextTooLong = "文本超过后台观察范围；自动输入仍按正常路径执行。";
constexpr std::string_view kInvalidGenerationId = "invalid generation id";
constexpr std::string_view kCopyFailedNotice = "结果已生成，但复制到剪贴板失败：";
constexpr std::string_view kDispatchUncertainNotice = "未能确认粘贴发送状态，请检查目标输入框；结果已保留。";

std::string or_empty_mark(std::string_view text) { return text.empty() ? "<empty>" : std::string(text); }
std::string_view flag(bool value) { return value ? "true" : "false"; }

// Turns a blank text into no value, so the history item and the completed event do not carry a
// selection of mere white space.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  const auto trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Picks the notice for a paste that was not sent. A status without its own text gets the general
// one at the end, so a new status still tells the user something.
std::string_view not_dispatched_notice(std::string_view status) {
  if (status == "queue_timeout") return "上一次粘贴尚未结束，本次等待超时；结果已保留。";
  if (status == "target_missing" || status == "recorder_target") {
    return "当前没有可用的目标输入窗口，结果已保留，可点击复制。";
  }
  if (status == "target_changed") return "目标窗口已切换，未执行自动粘贴；结果已保留，可点击复制。";
  if (status == "clipboard_busy") return "剪贴板正被其他程序占用，未执行自动粘贴；结果已保留。";
  if (status == "broker_unavailable") return "粘贴模块无法启动，本次未发送粘贴；结果已保留。";
  if (status == "clipboard_snapshot_unavailable") {
    return "当前剪贴板备份失败，未执行自动粘贴；结果已保留，可手动复制。";
  }
  return "本次未发送自动粘贴，结果已显示，可手动复制。";
}

// The tracked record is shared session state that a later dictation can replace. Testing the
// generation id as well as the armed flag keeps one delivery from reading or changing the record
// of another.
bool holds_generation(const native_helper::TrackedCorrection& record, std::string_view generation_id) {
  return record.armed && record.generation_id == generation_id;
}

}  // namespace

// What happens to the finished text: neither pasted nor copied, copied to the clipboard, or
// inserted into the target window.
enum class DeliveryDecision { suppressed, copy, paste };

// The pointers are borrowed from apply_dictation_completion and must stay valid for the whole
// delivery; both are dereferenced without a null test. The members are filled by position there,
// so a change of their order has to be made in both places.
struct DictationControl::DeliveryInputs {
  DeliveryDecision decision = DeliveryDecision::copy;
  const records::DictationSettings* settings = nullptr;
  std::string target;
  std::string trace_id;
  const records::RealtimeCompletionInput* input = nullptr;
  std::string result_trimmed;
};

// When superseded is true the other flags keep their defaults and say nothing about the paste.
struct DictationControl::Delivery {
  bool superseded = false;
  bool auto_paste_succeeded = false;
  bool force_recorder_result = false;
  bool show_result_window = false;
};

// The foreground application is read before entering the session, then record_dictation_target
// chooses the target from it and the session's state. An empty choice leaves the session's earlier
// target_app_id as it was, but the caller still gets the empty string, which later counts as no
// target.
std::string DictationControl::capture_writeback_target(const std::string& trace_id) {
  const std::string frontmost = neighbours_.capture_foreground_target ? neighbours_.capture_foreground_target() : std::string();
  const std::string target = with_session([&](DictationSession& s) {
    std::string found = record_dictation_target(s, frontmost);
    if (!found.empty()) s.target_app_id = found;
    return found;
  });
  log_info(kLogTarget, "[timing][target] phase=writeback-captured traceId=" + log_value(trace_id) +
                           " frontmostBundleId=" + or_empty_mark(frontmost) + " targetBundleId=" + or_empty_mark(target));
  return target;
}

// Applies one finished dictation. The mode, login and content checks run before the claim, so an
// input they refuse leaves no claim behind. After the claim the work splits: a background
// completion is only stored and answered, while a foreground one is also delivered to the user and
// announced to the windows. The session is entered again for each short step rather than held
// throughout, so the code tests after the slow steps whether this trace is still the current one.
Result<records::ProcessResponse> DictationControl::apply_dictation_completion(
    state::AppState& app_state, const records::RealtimeCompletionInput& input) {
  if (input.mode == AssistantMode::ask) return make_error(ErrorCode::invalid_argument, std::string(kAskModeUnsupported));
  // The login is compared when the input names one. A store that is not loaded counts as a changed
  // session, not as a match.
  if (input.expected_login.has_value()) {
    const bool current = with_local_store(app_state, [&](store::LocalStore* local) {
      return local != nullptr && store::matches_current_login(*local, *input.expected_login);
    });
    if (!current) return make_error(ErrorCode::invalid_argument, std::string(kAccountSessionChanged));
  }
  auto content = check_meaningful_content(input.transcript, input.result);
  if (!content.has_value()) return content.error();
  const auto& [transcript, result] = content.value();

  const std::string given_trace(input.trace_id.has_value() ? text::trim_white_space(*input.trace_id) : "");
  // An absent or blank trace id is replaced by one derived from the utterance: "u7" gives
  // "realtime-u7". A repeat of the same utterance therefore arrives at the same id, and the claim
  // below can recognise it.
  const std::string trace_id = given_trace.empty() ? "realtime-" + input.utterance_id : given_trace;

  bool claimed = false;
  bool foreground = false;
  CompletionClaimBefore before_claim;
  with_session([&](DictationSession& s) {
    // Has to be taken before the claim and within the same session step. The background path
    // passes it to release_dictation_claim if storing fails.
    before_claim = before_completion_claim(s, trace_id);
    claimed = claim_dictation_completion(s, trace_id);
    // A claimed completion whose trace is no longer the session's current one takes the background
    // path, just as if background_only had been set. Its text is then not inserted into whatever
    // the user is doing now.
    foreground = claimed && !input.background_only && s.trace_id == trace_id;
  });
  if (!claimed) return make_error(ErrorCode::invalid_argument, std::string(kDuplicateDictationRequest));

  records::HistoryItem item;
  item.id = input.session_id;
  item.trace_id = trace_id;
  item.session_id = input.session_id;
  item.utterance_id = input.utterance_id;
  item.generation_id = input.generation_id;
  item.created_at = created_at(neighbours_.now_unix_ms());
  item.mode = std::string(records::wire_name(input.mode));
  item.source = transcript;
  item.result = result;
  // Counts the transcript, not the result, so a translation does not change the number.
  item.character_count = count_visible_graphemes(transcript);

  records::ProcessResponse response;
  response.result = result;
  response.generation_id = input.generation_id;
  response.billed_chars = input.billed_chars;

  // The store's own answer is what "history:changed" carries; it is sent
  // once the store lock is released.
  const auto store_item = [&](const records::HistoryItem& stored) -> Result<std::string> {
    // Everything that needs the store happens inside this call, including writing the list as
    // JSON. Callers get a finished string and can emit it after the call has returned.
    return with_local_store(app_state, [&](store::LocalStore* local) -> Result<std::string> {
      if (local == nullptr) return make_error(ErrorCode::unavailable, std::string(kStoreNotLoaded));
      auto list = store::store_dictation_history(*local, stored);
      if (!list.has_value()) return list.error();
      return records::write_history_list_json(list.value());
    });
  };

  if (!foreground) {
    const records::DictationSettings settings = settings_copy(app_state);
    // Copied as given, zero included; the foreground path below leaves a zero duration out.
    item.duration_ms = input.audio_duration_ms;
    item.target_language = input.target_language;
    item.selected_text = input.selected_text;
    response.item = item;
    // With history off or skipped the response still carries the item, but nothing is stored or
    // announced.
    if (settings.keep_history && !input.skip_history) {
      auto stored = store_item(item);
      if (!stored.has_value()) {
        // Nothing was inserted or shown: the stored record is all there is
        // of this dictation, so the page's retry must be able to write it.
        with_session([&](DictationSession& s) { release_dictation_claim(s, trace_id, before_claim); });
        log_warn(kLogTarget, "[realtime] background history save failed traceId=" + log_value(trace_id) +
                                 " sessionId=" + log_value(input.session_id) + " error=" + stored.error().message);
        return stored.error();
      }
      emit_app_event("history:changed", stored.value());
    }
    // Does not depend on keep_history. A failed save has already returned above, so the retry is
    // what reaches this call.
    if (!input.skip_history && neighbours_.record_first_voice_milestone) neighbours_.record_first_voice_milestone();
    return response;
  }

  const std::optional<std::string> selected_text = trimmed_or_none(input.selected_text);
  // One copy serves the whole foreground path, so the decision, the history item, the delivery and
  // the completed event all see the same settings even if the user changes them meanwhile.
  const records::DictationSettings settings = settings_copy(app_state);
  // Sensitivity is tested first and wins over auto-paste. A sensitive result with auto_paste on is
  // suppressed; an ordinary one is pasted with auto_paste on and copied with it off.
  const DeliveryDecision decision = input.is_sensitive     ? DeliveryDecision::suppressed
                                    : settings.auto_paste ? DeliveryDecision::paste
                                                          : DeliveryDecision::copy;
  // The previous dictation's record is cleared in every case, so its late state cannot be taken
  // for this one. It is armed again just for a paste that may leave history.
  with_session([&](DictationSession& s) {
    s.tracked_correction = {};
    if (decision == DeliveryDecision::paste && !input.skip_history) {
      native_helper::arm_correction_tracking(s.tracked_correction, trace_id, input.generation_id, result);
    }
  });
  // Taken before the store and the delivery run, so that it names the application in use when the
  // completion arrived.
  const std::string target = capture_writeback_target(trace_id);

  if (input.audio_duration_ms.has_value() && *input.audio_duration_ms != 0) item.duration_ms = input.audio_duration_ms;
  if (const auto application = text::trim_white_space(target); !application.empty()) {
    item.application_id = std::string(application);
  }
  // The language requested with this dictation goes before the one in the settings. Other modes
  // leave the field unset.
  if (input.mode == AssistantMode::translate) {
    item.target_language = input.target_language.has_value() ? input.target_language : settings.target_language;
  }
  item.selected_text = selected_text;
  response.item = item;

  // Unlike the background path, a failed save is only logged and the claim is kept: the text still
  // reaches the user below, and a retry would deliver it a second time.
  if (settings.keep_history && !input.skip_history) {
    if (auto stored = store_item(item); stored.has_value()) {
      emit_app_event("history:changed", stored.value());
    } else {
      log_warn(kLogTarget, "[realtime] local history save failed sessionId=" + log_value(input.session_id) +
                               " error=" + stored.error().message);
    }
  }

  const Delivery delivery = deliver_completion_text({decision, &settings, target, trace_id, &input, result});
  // Another dictation took over the session during the insertion. The result and the item are
  // returned, but the delivery flags stay unset and no status or completed event is sent, since
  // those would disturb the newer dictation.
  if (delivery.superseded) return response;

  response.auto_paste_succeeded = delivery.auto_paste_succeeded;
  response.force_recorder_result = delivery.force_recorder_result;
  if (!input.skip_history && neighbours_.record_first_voice_milestone) neighbours_.record_first_voice_milestone();

  records::ProcessInput process_input;
  process_input.mode = input.mode;
  process_input.transcript = transcript;
  process_input.selected_text = selected_text;
  process_input.settings = settings;
  process_input.skip_history = input.skip_history;
  process_input.trace_id = trace_id;

  // Tested again because a new dictation may have started since the delivery returned. The
  // recorder is told to be ready before it gets the completed event, and a refused status change
  // ends the work here as well.
  if (!with_session([&](DictationSession& s) { return s.trace_id == trace_id; })) return response;
  if (!emit_recorder_status(RecorderStatus::ready, true, false, true, trace_id)) return response;

  // Serialised once, so the main window and the recorder receive the same text. The delivery flags
  // must already be in the response at this point.
  const std::string completed = json::to_text(records::DictationCompletedPayload{process_input, response});
  emit_app_event_to("main", "dictation:completed", completed);
  emit_recorder_event("dictation:completed", completed);
  // Both calls name the generation, and the result-window flag is set before the record is marked
  // complete.
  with_session([&](DictationSession& s) {
    native_helper::set_tracked_correction_flag(s.tracked_correction, input.generation_id, delivery.show_result_window);
    native_helper::mark_tracked_correction_complete(s.tracked_correction, input.generation_id);
  });
  schedule_paste_recovery();
  // Logs the lengths of transcript and result, not their words.
  log_info(kLogTarget, "[realtime] completion applied traceId=" + log_value(trace_id) +
                           " mode=" + std::string(records::wire_name(input.mode)) +
                           " utteranceId=" + log_value(input.utterance_id) +
                           " sessionId=" + log_value(input.session_id) +
                           " generationId=" + log_value(input.generation_id) +
                           " transcriptLength=" + std::to_string(text::count_scalars(transcript)) +
                           " resultLength=" + std::to_string(text::count_scalars(result)) +
                           " billedChars=" + std::to_string(input.billed_chars) +
                           " isSensitive=" + std::string(flag(input.is_sensitive)));
  return response;
}

// Carries out the decision and turns its outcome into what the recorder shows. Each branch writes
// paste_result and fallback_result; the code after the switch reads those words to work out the
// flags and passes them on as telemetry. A new outcome word therefore also needs a place in the
// test for checked below, or the recorder will be forced to show the result.
DictationControl::Delivery DictationControl::deliver_completion_text(const DeliveryInputs& in) {
  const records::RealtimeCompletionInput& input = *in.input;
  const records::DictationSettings& settings = *in.settings;
  std::string paste_result = "not_attempted";
  std::string fallback_result = "not_needed";
  bool inserted = false;

  switch (in.decision) {
    // Neither the clipboard nor a window is touched. This outcome is not among the checked ones,
    // so unless history is skipped the recorder is forced to show the result.
    case DeliveryDecision::suppressed:
      paste_result = "suppressed_sensitive";
      fallback_result = "suppressed_sensitive";
      log_info(kLogTarget, "[timing][paste] phase=skipped traceId=" + log_value(in.trace_id) +
                               " reason=sensitive-result");
      break;
    case DeliveryDecision::copy: {
      log_info(kLogTarget, "[timing][paste] phase=skipped traceId=" + log_value(in.trace_id) +
                               " reason=auto-paste-disabled targetBundleId=" + or_empty_mark(in.target));
      // Three outcomes: an error shows a notice, false passes without one, and true records the
      // copy. In the first two paste_result stays "not_attempted", which makes the recorder show
      // the result.
      auto copied = write_clipboard_text(in.result_trimmed);
      if (!copied.has_value()) {
        emit_app_notice(std::string(kCopyFailedNotice) + copied.error().message);
      } else if (copied.value()) {
        paste_result = "clipboard_copied";
      }
      break;
    }
    case DeliveryDecision::paste: {
      // The outcome comes back through the three reference arguments; the returned value matters
      // here only for superseded.
      Delivery superseded = deliver_by_paste(in, paste_result, fallback_result, inserted);
      if (superseded.superseded) return superseded;
      break;
    }
  }

  const std::string& generation_id = input.generation_id;
  // The tracked record may report by now that the previous clipboard content went in instead of
  // the text. Unless the text was also confirmed, that overrides an "inserted" outcome, and it has
  // to happen before the success flag is computed.
  with_session([&](DictationSession& s) {
    const auto& record = s.tracked_correction;
    if (holds_generation(record, generation_id) && record.previous_clipboard_inserted && !record.text_confirmed) {
      inserted = false;
      paste_result = "previous_clipboard_inserted";
    }
  });

  Delivery out;
  // Success also needs a known target. An insertion with a blank target counts as unsuccessful
  // here, and since "inserted" is not accepted by itself below, the recorder is then forced to
  // show the result.
  out.auto_paste_succeeded = settings.auto_paste && inserted && !text::trim_white_space(in.target).empty();
  // With skip_history both display flags stay false, whatever became of the paste.
  if (!input.skip_history) {
    with_session([&](DictationSession& s) {
      auto& record = s.tracked_correction;
      const bool held = holds_generation(record, generation_id);
      if (held) record.delivery_unverified = paste_result == "unverified" && !out.auto_paste_succeeded;
      // Outcomes that need no forced display by themselves: the text was inserted, was sent
      // without confirmation, or is on the clipboard path.
      const bool checked = out.auto_paste_succeeded || paste_result == "unverified" ||
                           paste_result == "clipboard_changed" || paste_result == "clipboard_copied";
      // An "unverified" paste normally leaves the display to the settings. If the record also says
      // that the target was not editable and the text was never confirmed, the result is forced
      // into view. A "not_dispatched" paste is forced in any case.
      out.force_recorder_result =
          !checked || (held && record.delivery_unverified && record.target_not_editable && !record.text_confirmed);
    });
    // The mode picks which of the two settings applies, and a forced result overrides either of
    // them being off.
    const bool mode_shows =
        input.mode == AssistantMode::translate ? settings.show_translation_result : settings.show_dictation_result;
    out.show_result_window = out.force_recorder_result || mode_shows;
  }
  log_info(kLogTarget, "[timing][paste] phase=delivery-decision traceId=" + log_value(in.trace_id) +
                           " pasteResult=" + paste_result + " autoPasteSucceeded=" +
                           std::string(flag(out.auto_paste_succeeded)) +
                           " showResultWindow=" + std::string(flag(out.show_result_window)) +
                           " showDictationResult=" + std::string(flag(settings.show_dictation_result)) +
                           " showTranslationResult=" + std::string(flag(settings.show_translation_result)));

  // Depends on the auto_paste setting, not on the decision, so a suppressed sensitive result is
  // reported too. What goes in about the text itself is its length.
  if (settings.auto_paste && neighbours_.send_action_event) {
    PasteTelemetry telemetry;
    telemetry.mode = input.mode;
    telemetry.trace_id = in.trace_id;
    telemetry.utterance_id = input.utterance_id;
    telemetry.session_id = input.session_id;
    telemetry.application_id = in.target;
    telemetry.application_name = std::string(windows_file_stem(in.target));
    telemetry.paste_result = paste_result;
    telemetry.fallback_result = fallback_result;
    telemetry.auto_paste_succeeded = out.auto_paste_succeeded;
    telemetry.show_result_window = out.show_result_window;
    telemetry.text_length = text::count_scalars(in.result_trimmed);
    if (input.mode == AssistantMode::translate) telemetry.target_language = settings.target_language;
    neighbours_.send_action_event(kPasteTelemetryEvent, build_paste_telemetry_params(telemetry));
  }
  return out;
}

// Inserts the text and keeps the helper's correction tracking in step with it. Before the
// insertion it binds the generation, notes the target window, asks for the target's capability and
// arms tracking; afterwards it reports whether the paste went out and cleans up. Tracking is
// optional throughout: a failure there is logged and the insertion still runs. Each exit has to
// remove the pending capability request, and has to release the binding unless the paste was
// dispatched.
DictationControl::Delivery DictationControl::deliver_by_paste(const DeliveryInputs& in, std::string& paste_result,
                                                              std::string& fallback_result, bool& inserted) {
  const records::RealtimeCompletionInput& input = *in.input;
  const std::string& generation_id = input.generation_id;

  std::optional<CorrectionBinding> binding;
  // Only plain dictation is bound. Without a binding, whether through another mode or a failed
  // call, tracking continues below as "DELIVERY".
  if (input.mode == AssistantMode::dictate && neighbours_.bind_correction_generation) {
    if (auto bound = neighbours_.bind_correction_generation(generation_id); bound.has_value()) {
      binding = bound.value();
    } else {
      log_warn(kLogTarget, "[personalization] failed to bind correction account generationId=" +
                           log_value(generation_id) +
                               " error=" + bound.error().message);
    }
  }
  // Resetting the binding makes a second call harmless. That happens when arming fails and the
  // paste is then not dispatched either.
  const auto unbind = [&] {
    if (binding.has_value() && neighbours_.unbind_correction_generation) neighbours_.unbind_correction_generation(*binding);
    binding.reset();
  };
  log_info(kLogTarget, "[timing][paste] phase=route-selected traceId=" + log_value(in.trace_id) + " route=mirelle");
  // This one handle goes into the tracked record, the probe and the insertion request, so all
  // three speak of the same window even if the focus moves in between. It is 0 when no lookup is
  // available.
  const std::uint64_t window = neighbours_.foreground_window ? neighbours_.foreground_window() : 0;
  with_session([&](DictationSession& s) {
    native_helper::record_tracked_correction_target(s.tracked_correction, generation_id, window);
  });

  // The id comes from the service through the page: one that could split or
  // forge a helper line gets no line at all, and the text is still inserted.
  HelperLines* lines = helper();
  const bool sendable = !holds_control_character(generation_id);
  if (!sendable) {
    log_warn(kLogTarget, "[text-input] generation id holds a control character; no probe or tracking lines traceId=" +
                             log_value(in.trace_id));
  }
  std::shared_ptr<native_helper::PreparationSlot> capability;
  bool capability_requested = false;
  if (sendable && lines != nullptr) {
    if (auto probed = lines->send_probe_input_target(generation_id, window); !probed.has_value()) {
      log_warn(kLogTarget, "[text-input][target-capability] request unavailable generationId=" +
                           log_value(generation_id) +
                               " error=" + probed.error().message);
    }
    // Requested even if sending the probe failed, so the flag rather than the probe's success
    // decides on the later removal. The flag also implies that lines is not null, which the calls
    // after the insertion rely on.
    capability = lines->request_input_target_capability(generation_id);
    capability_requested = true;
  } else if (sendable) {
    log_warn(kLogTarget, "[text-input][target-capability] request unavailable generationId=" +
                         log_value(generation_id) +
                             " error=" + std::string(kHelperUnavailable));
  }

  bool tracking_armed = false;
  std::optional<std::string> tracking_error;
  // The first reason that applies is kept, and any of them means the text is inserted without
  // tracking. Lengths are measured in UTF-16 units, so a character outside the basic plane counts
  // as two.
  if (native_helper::utf16_units_up_to(in.result_trimmed, native_helper::kMaxTrackedTextUtf16) >
      native_helper::kMaxTrackedTextUtf16) {
    tracking_error = std::string(kTrackedTextTooLong);
  } else if (!sendable) {
    tracking_error = std::string(kInvalidGenerationId);
  } else if (lines == nullptr) {
    tracking_error = std::string(kHelperUnavailable);
  } else {
    native_helper::CorrectionTrackingRequest request;
    request.generation_id = generation_id;
    request.operation_type = binding.has_value() ? "POLISH" : "DELIVERY";
    // Both texts are tested because "POLISH" sends both: the result as received and the trimmed
    // form that is inserted. If either is over the limit the request falls back to "DELIVERY",
    // which carries the inserted text alone.
    if (native_helper::utf16_units_up_to(input.result, native_helper::kMaxPolishTextUtf16) >
            native_helper::kMaxPolishTextUtf16 ||
        native_helper::utf16_units_up_to(in.result_trimmed, native_helper::kMaxPolishTextUtf16) >
            native_helper::kMaxPolishTextUtf16) {
      request.operation_type = "DELIVERY";
    }
    if (request.operation_type == "POLISH") request.server_original_text = input.result;
    request.inserted_text = in.result_trimmed;
    if (auto sent = lines->send_track_correction(request); sent.has_value()) {
      tracking_armed = true;
    } else {
      tracking_error = sent.error().message;
    }
  }
  // No tracking will use the binding now, so it is released before the insertion instead of after
  // it.
  if (tracking_error.has_value()) {
    unbind();
    log_warn(kLogTarget, "[personalization] failed to arm correction tracking generationId=" +
                         log_value(generation_id) +
                             " error=" + *tracking_error);
  }
  // Sent right before the insertion, whether or not tracking was armed. The capability is read as
  // it stands at this moment, without waiting for an answer, and a failure to send is ignored so
  // that it cannot hold up the text.
  if (sendable && lines != nullptr) {
    (void)lines->send_correction_paste_starting(capability != nullptr && capability->prepared(), generation_id);
  }

  mirelle::InsertionRequest request;
  request.text = in.result_trimmed;
  request.trace_id = in.trace_id;
  // Without armed tracking the insertion request carries no generation id.
  if (tracking_armed) request.generation_id = generation_id;
  request.target = window;
  // A missing insertion function is treated as a paste that was not sent, so the user gets the
  // matching notice and the recorder shows the result.
  const mirelle::PasteDelivery delivery =
      neighbours_.insert_text ? neighbours_.insert_text(request) : mirelle::PasteDelivery::not_dispatched("broker_unavailable");

  // The insertion can outlast this dictation's turn. If another trace is current by now, the text
  // may already have gone in, but its outcome is no longer reported: the pending request and the
  // binding are cleared and the caller is told to stop.
  if (!with_session([&](DictationSession& s) { return s.trace_id == in.trace_id; })) {
    if (capability_requested) lines->remove_pending_helper_request(generation_id);
    unbind();
    Delivery superseded;
    superseded.superseded = true;
    return superseded;
  }

  bool dispatched = false;
  // Dispatched and inserted are separate facts. "unverified" and "clipboard_changed" were
  // dispatched but do not count as inserted; "not_dispatched" and "dispatch_uncertain" leave both
  // false and show a notice.
  switch (delivery.kind) {
    case mirelle::PasteDeliveryKind::inserted:
      paste_result = "inserted";
      dispatched = inserted = true;
      break;
    case mirelle::PasteDeliveryKind::unverified:
      paste_result = "unverified";
      fallback_result = "skipped_unverified";
      dispatched = true;
      break;
    case mirelle::PasteDeliveryKind::clipboard_changed:
      paste_result = "clipboard_changed";
      fallback_result = "skipped_clipboard_changed";
      dispatched = true;
      break;
    case mirelle::PasteDeliveryKind::not_dispatched:
      paste_result = "not_dispatched";
      fallback_result = "preserved";
      log_warn(kLogTarget, "[mirelle] traceId=" + log_value(in.trace_id) + " notDispatched=" + delivery.status);
      emit_app_notice(std::string(not_dispatched_notice(delivery.status)));
      break;
    case mirelle::PasteDeliveryKind::dispatch_uncertain:
      paste_result = "dispatch_uncertain";
      fallback_result = "preserved";
      emit_app_notice(std::string(kDispatchUncertainNotice));
      break;
  }

  // A helper that was told to track must hear how the paste ended: either that it went out or that
  // tracking is cancelled. An uncertain dispatch is cancelled as well. Failing to tell it is
  // logged and does not change the outcome.
  if (tracking_armed) {
    auto told = dispatched ? lines->send_correction_paste_dispatched(generation_id)
                           : lines->send_cancel_correction(generation_id);
    if (!told.has_value()) {
      log_warn(kLogTarget, "[personalization] failed to notify correction paste state generationId=" +
                           log_value(generation_id) +
                               " dispatched=" + std::string(flag(dispatched)) + " error=" + told.error().message);
    }
  }
  if (capability_requested) lines->remove_pending_helper_request(generation_id);
  // After a dispatch the binding is left in place for the corrections still to come.
  if (!dispatched) unbind();
  return {};
}

}  // namespace velmora::commands
