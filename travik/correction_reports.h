#pragma once

// The four kinds of correction-tracking lines travik writes and the two JSON
// objects they carry. velmora reads these exact texts (fixed key order, no
// spaces): the objects are written key by key with the shared compact JSON
// writer, whose strings escape only what JSON requires.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "travik/line_sink.h"

namespace travik {

std::string correction_status_line(std::string_view status, std::string_view detail,
                                   std::string_view generation_id);
std::string correction_timing_line(std::string_view label, std::uint64_t milliseconds,
                                   std::string_view generation_id);

struct CorrectionIdentity {
  std::string_view generation_id;
  std::string_view operation_type;
  std::string_view server_original_text;
};

// The edited text as it leaves in the JSON: every unit converted, an
// embedded U+0000 included, a lone surrogate as U+FFFD (what
// WideCharToMultiByte without flags does).
std::string correction_to_utf8(std::u16string_view text);

// edit_finished_at_ms: Unix milliseconds when the line is built.
std::string build_correction_json(const CorrectionIdentity& identity, std::u16string_view edited_text,
                                  std::int64_t edit_finished_at_ms);
// "correction_changed\t" and the Base64 of the JSON's UTF-8.
std::string correction_changed_line(const CorrectionIdentity& identity, std::u16string_view edited_text,
                                    std::int64_t edit_finished_at_ms);

enum class TextPresence { unknown, present, not_found };
std::string_view text_presence_word(TextPresence presence);

struct InputObservationFacts {
  std::string_view generation_id;
  std::string_view operation_type;
  TextPresence text_presence = TextPresence::unknown;
  std::string_view reason;
  bool application_known = false;
  bool element_known = false;
  bool content_complete = false;
  bool range_located = false;
  std::uint64_t available_samples = 0;
  std::uint64_t content_length = 0;
  std::uint64_t target_hwnd = 0;
  bool previous_clipboard_match = false;
  std::uint64_t elapsed_ms = 0;
};

// "unknown" unless the latest reading was searched, application and element
// are known and the inserted text is more than removable units.
TextPresence observed_text_presence(bool range_searched, bool application_known, bool element_known,
                                    std::u16string_view inserted_text, bool found_in_snapshot,
                                    bool content_complete);

std::string input_observation_line(const InputObservationFacts& facts);

// Writes "post-snapshot-finish" once: the first completion of an
// observation whose paste was confirmed.
class PostSnapshotFinishGuard {
 public:
  PostSnapshotFinishGuard(std::string generation_id, std::uint64_t paste_dispatched_tick);
  void complete(const LineSink& sink, std::uint64_t now_tick);

 private:
  std::string generation_id_;
  std::uint64_t dispatched_tick_;
  std::atomic<bool> written_{false};
};

}  // namespace travik
