/*
 * Runs one helper command by parsing the line and switching on its kind. Mode flags and shortcuts
 * are stored in the hook runtime first and then announced to the main thread by a posted message;
 * other commands go to the probe queue or to the part that does the work. Answers leave as event
 * lines through the emit sink, which is also handed to those that take it along with a request.
 */
#include "travik/command_dispatch.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "travik/key_codes.h"
#include "travik/line_protocol.h"

namespace travik {

using velmora::helper_line::Command;
using velmora::helper_line::CommandKind;
using velmora::helper_line::EventKind;
using velmora::helper_line::format_event;
using velmora::helper_line::parse_command;
using velmora::helper_line::paste_status_word;
using velmora::helper_line::PasteStatus;

// The hook runtime and the probe queue are held by reference and must outlive the dispatcher; the
// parts and both sinks are moved in.
CommandDispatcher::CommandDispatcher(HookRuntime& hooks, ProbeQueue& probes, HelperParts parts, LineSink emit,
                                     LineSink diagnostic)
    : hooks_(hooks),
      probes_(probes),
      parts_(std::move(parts)),
      emit_(std::move(emit)),
      diagnostic_(std::move(diagnostic)) {}

// The store comes before the post, so the main thread sees the new value
// when it empties the typing-candidate slot, and the hooks from their next
// event on.
void CommandDispatcher::set_mode_flag(std::atomic<bool>& flag, bool value) {
  flag.store(value, std::memory_order_release);
  hooks_.post_to_main(thread_msg::state_changed, 0);
}

void CommandDispatcher::dispatch(std::string_view line) {
  const Command command = parse_command(line);
  switch (command.kind) {
    case CommandKind::none:
      return;
    case CommandKind::accept_paste_recovery: {
      const std::string outcome = parts_.paste_recovery->copy(command.id);
      emit_(format_event(EventKind::paste_recovery_copy, {command.id, outcome}));
      return;
    }
    case CommandKind::dictation_start:
      // Probes are told first, then the current correction is cancelled, and only then does focus
      // tracking start for the new id.
      probes_.dictation_started(command.id);
      parts_.correction->cancel_current();
      parts_.focus->start(command.id, emit_);
      return;
    case CommandKind::dictation_stop:
      // Unlike cancel, a stop is not passed on to the probe queue.
      parts_.focus->stop(command.id);
      return;
    case CommandKind::dictation_cancel:
      probes_.dictation_cancelled(command.id);
      parts_.focus->cancel(command.id);
      return;
    case CommandKind::capture_on:
    case CommandKind::capture_off:
      // One store serves both commands, as the comparison gives true only for capture_on. It
      // precedes the post so that the main thread finds the new mode when it handles the message.
      hooks_.capture_mode.store(command.kind == CommandKind::capture_on, std::memory_order_release);
      hooks_.post_to_main(thread_msg::configuration_changed, kConfigurationCapture);
      emit_(format_event(EventKind::hotkey_reset, {"capture-mode-updated"}));
      emit_(format_event(EventKind::capture_updated));
      return;
    case CommandKind::recorder_active:
      set_mode_flag(hooks_.recorder_active, command.flag);
      return;
    case CommandKind::onboarding_active:
      set_mode_flag(hooks_.onboarding, command.flag);
      return;
    case CommandKind::probe_input_target:
      try {
        probes_.queue(command.id, command.target, emit_);
      } catch (...) {
        // No answer: velmora's waiting side handles the missing line.
      }
      return;
    case CommandKind::paste:
      paste(command.id, command.text);
      return;
    case CommandKind::paste_malformed:
      // A malformed line offers no id to answer with, so "0" takes its place.
      emit_(format_event(EventKind::insert_result, {"0", paste_status_word(PasteStatus::insert_failed)}));
      return;
    case CommandKind::track_correction:
      // The text is decoded here, whereas the previous-clipboard command below passes its text on
      // as received.
      parts_.correction->submit_request(base64_decode(command.text), emit_);
      return;
    case CommandKind::correction_previous_clipboard:
      parts_.correction->store_previous_clipboard(command.id, command.text);
      return;
    case CommandKind::correction_paste_starting:
      // Neither field is used: the notice only resets the focus monitor.
      parts_.focus->reset();
      return;
    case CommandKind::correction_paste_dispatched:
      parts_.correction->mark_paste_dispatched(command.id);
      return;
    case CommandKind::cancel_correction:
      parts_.correction->cancel(command.id);
      return;
    case CommandKind::shortcuts:
      apply_shortcuts(base64_decode(command.text));
      return;
  }
}

// Whatever is thrown while decoding or pasting goes to the diagnostic sink and is answered as
// insert_failed, so the requester is not left waiting for a result.
void CommandDispatcher::paste(std::string_view request_id, std::string_view payload) {
  const auto answer = [&](std::string_view status) {
    emit_(format_event(EventKind::insert_result, {request_id, status}));
  };
  try {
    const std::string text = base64_decode(payload);
    // Comes after decoding, so a payload whose decoding throws leaves the focus monitor as it was,
    // and before the paste itself runs.
    parts_.focus->reset();
    const std::string status = parts_.paste->run(text);
    answer(status);
  } catch (const std::exception& error) {
    diagnostic_(std::string("paste_command_failed:") + error.what());
    answer(paste_status_word(PasteStatus::insert_failed));
  } catch (...) {
    diagnostic_("paste_command_failed:unknown");
    answer(paste_status_word(PasteStatus::insert_failed));
  }
}

// Builds the complete list before publishing it, so hooks never see a half-filled one. The new
// list replaces the old even when it is empty.
void CommandDispatcher::apply_shortcuts(std::string_view json) {
  auto list = std::make_shared<const HotkeyBindingList>(bindings_from_json(json));
  // Must be read before the move below, which leaves list null.
  const bool empty = list->empty();
  hooks_.bindings().store(std::move(list));
  // The main thread drops any chord recorded under the old list; it may run
  // before or after the two lines below are written.
  hooks_.post_to_main(thread_msg::configuration_changed, kConfigurationShortcuts);
  emit_(format_event(EventKind::hotkey_reset, {"shortcuts-updated"}));
  // Refused texts do not count: a payload whose only entry is "A+B" produces an empty list and is
  // reported as shortcuts_empty.
  emit_(format_event(empty ? EventKind::shortcuts_empty : EventKind::shortcuts_updated));
}

}  // namespace travik
