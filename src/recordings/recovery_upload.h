#pragma once

// Winning back the text of an utterance whose realtime stream broke off: the
// whole recovery recording goes, as raw PCM streamed from its file, to the
// recover endpoint of the speech session it was dictated in, and the
// service's recognised text and generation come back.
//
// Around the request the recording's metadata says what happened: before
// sending, the hash and size of what is sent, one more attempt and
// "RECOVERY_UPLOADING"; after the reply, "RECOVERY_TEXT_COMPLETED" or
// "RECOVERY_RETRY_WAIT". Each of these writes happens only while both files
// of the recording still exist, so a recording discarded or deleted during
// the upload stays gone. Nothing here deletes a file or touches a record.
//
// The account is pinned when the upload starts (audio storage key, login,
// session token) and compared again after the cookies were read and after
// the reply arrived: a switch during a long upload ends it without its
// result. One upload per account and utterance runs at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/fwd.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"
#include "recordings/history_retry_error.h"
#include "state/registry.h"

namespace velmora::recordings {

struct RecoveryGeneration {
  std::string generation_id;
  std::string status;
  std::string result_text;
  bool is_sensitive = false;
  std::uint64_t billed_chars = 0;

  friend bool operator==(const RecoveryGeneration&, const RecoveryGeneration&) = default;
};
VELMORA_JSON_DECLARE(RecoveryGeneration)

struct RecoveryResult {
  std::string session_id;
  std::string raw_asr_text;
  RecoveryGeneration generation;

  friend bool operator==(const RecoveryResult&, const RecoveryResult&) = default;
};
VELMORA_JSON_DECLARE(RecoveryResult)
std::string write_recovery_result_json(const RecoveryResult& result);

using RecoveryOutcome = std::variant<RecoveryResult, HistoryRetryError>;

struct RecoveryUploadOptions {
  std::chrono::milliseconds timeout{180'000};  // the whole exchange with the service
};

RecoveryOutcome upload_recovery_recording(const state::App& app, const realtime::ServiceHost& host,
                                          const realtime::RealtimeTicketSignedParameters& signed_params,
                                          const std::string& utterance_id, const RecoveryUploadOptions& options = {});

}  // namespace velmora::recordings
