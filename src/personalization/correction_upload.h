#pragma once

// Sending one correction to the personalization service, shared by the
// outbox's upload worker and the page's direct submission: the path
// "/api/v1/personalization/generations/<generationId>/correction" and the
// body {"editFinishedAt","editedText","operationType","originalText"}.

#include <functional>
#include <string>

#include "hot_words/dictionary_client.h"
#include "personalization/correction_records.h"

namespace velmora::personalization {

std::string correction_path(const GenerationCorrectionPayload& payload);
std::string correction_body(const GenerationCorrectionPayload& payload);

// The worker's upload: the job's own account (not the login's primary key).
hot_words::Outcome<hot_words::Ok> upload_generation_correction(const hot_words::DictionaryHost& host,
                                                               const std::string& account_key,
                                                               const realtime::RealtimeTicketSignedParameters& params,
                                                               const GenerationCorrectionPayload& payload);

// The command: resolves with "null". It neither reads nor changes the outbox.
hot_words::Outcome<std::string> submit_generation_correction(const hot_words::DictionaryHost& host,
                                                             const realtime::RealtimeTicketSignedParameters& params,
                                                             const GenerationCorrectionPayload& payload);

}  // namespace velmora::personalization
