/*
 * Turns one correction into a POST request and reduces the reply to success or an error. Both
 * public functions validate the payload and obtain an account, then share send_correction; they
 * differ in where the account comes from and in which check runs first. Each step returns an
 * outcome, and the first error ends the call. Nothing here retries or touches the queue, so that
 * is left to the caller.
 */
#include "personalization/correction_upload.h"

#include "common/json/record.h"

namespace velmora::personalization {
namespace {

using hot_words::error_of;

// Expects a payload that validate_generation_correction has accepted, because the id goes into the
// URL as it is.
hot_words::Outcome<hot_words::Ok> send_correction(const hot_words::DictionaryHost& host,
                                                  const hot_words::PersonalizationAccount& account,
                                                  const realtime::RealtimeTicketSignedParameters& params,
                                                  const GenerationCorrectionPayload& payload) {
  auto endpoint = hot_words::resolve_dictionary_base_url(host, correction_path(payload));
  if (const auto* error = error_of(endpoint)) return *error;
  const auto& resolved = std::get<hot_words::ResolvedEndpoint>(endpoint);
  auto request = hot_words::build_dictionary_request(resolved.url, "POST", host, account, resolved.config, params);
  if (const auto* error = error_of(request)) return *error;
  auto& built = std::get<hot_words::DictionaryRequest>(request);
  built.attach_json(correction_body(payload));
  // The account was obtained before the request was built, so the session is checked again as the
  // last step before the request is handed on. A login that changed in between then ends the call
  // here.
  if (auto checked = hot_words::check_personalization_session(host, account); error_of(checked) != nullptr) {
    return *error_of(checked);
  }
  return hot_words::parse_personalization_response(built, host, account);
}

}  // namespace

// The id is joined without escaping; a "/" or "?" in it would change the path.
std::string correction_path(const GenerationCorrectionPayload& payload) {
  return "/api/v1/personalization/generations/" + payload.generation_id + "/correction";
}

// The keys are in alphabetical order and the generation id is left out, since the path carries it.
// json::to_text supplies the quotes and escapes of each text; the time is a plain number.
std::string correction_body(const GenerationCorrectionPayload& payload) {
  return "{\"editFinishedAt\":" + std::to_string(payload.edit_finished_at) +
         ",\"editedText\":" + json::to_text(payload.edited_text) +
         ",\"operationType\":" + json::to_text(payload.operation_type) +
         ",\"originalText\":" + json::to_text(payload.original_text) + "}";
}

hot_words::Outcome<hot_words::Ok> upload_generation_correction(const hot_words::DictionaryHost& host,
                                                               const std::string& account_key,
                                                               const realtime::RealtimeTicketSignedParameters& params,
                                                               const GenerationCorrectionPayload& payload) {
  if (auto valid = validate_generation_correction(payload); error_of(valid) != nullptr) return *error_of(valid);
  // The job's stored key selects the account, so a queued correction is not sent under another
  // one.
  auto account = hot_words::check_outbox_job_account(host, account_key);
  if (const auto* error = error_of(account)) return *error;
  return send_correction(host, std::get<hot_words::PersonalizationAccount>(account), params, payload);
}

hot_words::Outcome<std::string> submit_generation_correction(const hot_words::DictionaryHost& host,
                                                             const realtime::RealtimeTicketSignedParameters& params,
                                                             const GenerationCorrectionPayload& payload) {
  // The account is captured before validation, so when both are bad the caller sees the account
  // error.
  auto account = hot_words::capture_personalization_account(host);
  if (const auto* error = error_of(account)) return *error;
  if (auto valid = validate_generation_correction(payload); error_of(valid) != nullptr) return *error_of(valid);
  auto sent = send_correction(host, std::get<hot_words::PersonalizationAccount>(account), params, payload);
  if (const auto* error = error_of(sent)) return *error;
  return std::string("null");
}

}  // namespace velmora::personalization
