#pragma once

// Retrying a failed history record on the speech service: the preparation
// that gives a record the session its utterance was dictated in, and the
// pieces the run is built of (the per-record lock, the route a stored
// record takes, the check of the recorder window's snapshot, the account
// check, saving a result, reading the service's reply and mapping a refusal).
// Every failure is one HistoryRetryError; none of these pieces logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/result.h"
#include "records/history_item.h"
#include "records/login_state.h"
#include "recordings/history_retry_error.h"
#include "recordings/in_progress_keys.h"
#include "state/app_state.h"
#include "state/registry.h"

namespace velmora::history_retry {

using recordings::HistoryRetryError;
template <class T>
using RetryResult = std::variant<T, HistoryRetryError>;

inline constexpr std::string_view history_retry_log_target = "velmora_lib::history_retry";

// What the recorder window knows of the record's session: "generation"
// (the service has the transcript, its generation failed), "completed" (the
// service finished it) or "recovery" (the service lacks the transcript).
struct HistoryRetrySnapshot {
  std::string kind;
  std::string session_id;
  std::string utterance_id;
  std::string source;
  std::optional<std::string> result;
  std::optional<std::string> generation_id;

  friend bool operator==(const HistoryRetrySnapshot&, const HistoryRetrySnapshot&) = default;
};
VELMORA_JSON_DECLARE(HistoryRetrySnapshot)

struct ApiEnvelope {
  std::int32_t code = 0;
  std::optional<json::RawJson> data;

  friend bool operator==(const ApiEnvelope&, const ApiEnvelope&) = default;
};
VELMORA_JSON_DECLARE(ApiEnvelope)

struct GenerationResult {
  std::string generation_id;
  std::string status;
  std::string result_text;
  bool is_sensitive = false;

  friend bool operator==(const GenerationResult&, const GenerationResult&) = default;
};
VELMORA_JSON_DECLARE(GenerationResult)

struct HistoryRetryRoute {
  enum class Kind : std::uint8_t { invalid = 0, generation, recovery };
  Kind kind = Kind::invalid;
  std::string session_id;
  std::string utterance_id;  // recovery only

  friend bool operator==(const HistoryRetryRoute&, const HistoryRetryRoute&) = default;
};

// What a run pins when it begins and compares later.
struct RunAccount {
  std::string audio_key;
  std::optional<std::string> session_token;
  records::LoginState login;
};

// A UUID in any standard text form (32 digits, hyphenated, braced, URN;
// either case) in its hyphenated lower-case form.
std::optional<std::string> parse_any_uuid(std::string_view text);

RetryResult<records::HistoryItem> prepare_failed_history_retry(const state::App& app, const std::string& history_id,
                                                              const records::LoginState& expected_login);

// Keyed by the audio storage key, ":" and the record's id.
std::variant<recordings::InProgressKeys::Guard, HistoryRetryError> acquire_history_retry_lock(std::string key);

std::optional<HistoryRetryRoute> plan_history_retry_route(const records::HistoryItem& record);
std::optional<HistoryRetryError> check_history_retry_snapshot(const records::HistoryItem& record,
                                                              const HistoryRetrySnapshot& snapshot);
std::optional<HistoryRetryError> ensure_history_retry_account(state::AppState& app_state, const RunAccount& account);

// Checks the result, the account and the login, stores it on the record and
// tells the windows.
RetryResult<records::HistoryItem> apply_history_retry_outcome(const state::App& app, const std::string& history_id,
                                                             const RunAccount& account, const std::string& source,
                                                             const std::string& result,
                                                             const std::string& generation_id);

HistoryRetryError map_history_retry_service_error(std::uint16_t status, const std::optional<json::RawJson>& data);
Result<ApiEnvelope> parse_api_envelope(std::string_view body);
std::optional<GenerationResult> read_generation_result(const std::optional<json::RawJson>& data);
RetryResult<GenerationResult> require_generation_result(const std::optional<json::RawJson>& data);

}  // namespace velmora::history_retry
