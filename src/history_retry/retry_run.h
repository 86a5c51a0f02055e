#pragma once

// The retry of one failed history record, finished in one of three ways:
// the recorder window's snapshot says the service completed it (its texts
// are saved, nothing is sent), the service lacks the transcript (the local
// recording is uploaded to recover it), or the service holds the transcript
// (its generation is requested again). A saved result is followed by the
// archive of the record's audio, whose failure is only logged.
//
// The run pins the account when it begins and compares it again after the
// cookies were read, after the reply arrived, before a refusal clears the
// retry request id and inside the save, so a switch during the request ends
// it without a save. One run per record and account at a time.

#include <chrono>
#include <optional>
#include <string>

#include "history_retry/history_retry.h"
#include "realtime/service_host.h"
#include "realtime/signing.h"

namespace velmora::history_retry {

struct RetryRunOptions {
  std::chrono::milliseconds timeout{180'000};  // the whole exchange with the service
};

RetryResult<records::HistoryItem> run_history_retry(const state::App& app, const realtime::ServiceHost& host,
                                                   const std::string& history_id,
                                                   const realtime::RealtimeTicketSignedParameters& signed_params,
                                                   const std::optional<HistoryRetrySnapshot>& snapshot,
                                                   const std::optional<records::LoginState>& expected_login,
                                                   const RetryRunOptions& options = {});

// The generation request's body: {"type","selectedText","targetLanguage"[,"retryOf"]}.
std::string retry_generation_request_body(const records::HistoryItem& record);

}  // namespace velmora::history_retry
