#pragma once

// The dictionary service's records: the envelope of every answer, the data
// of the hot-word, import, batch-delete and configuration answers, and the
// one record sent the other way. The envelope is the speech service's (same
// keys, same rules); inside an answer's data a repeated key keeps its last
// value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.h"
#include "common/result.h"
#include "hot_words/hot_word_error.h"
#include "realtime/service_error.h"

namespace velmora::hot_words {

using HotWordApiResponse = realtime::RealtimeApiResponse;
using HotWordRestErrorData = realtime::RestErrorData;

struct HotWordItem {
  std::optional<std::string> add_source;
  std::string hot_word_id;
  std::string word;
  std::string source;
  bool editable = false;
  friend bool operator==(const HotWordItem&, const HotWordItem&) = default;
};
VELMORA_JSON_DECLARE(HotWordItem)

struct HotWordUpload {
  std::string word;
  std::string add_source;
  friend bool operator==(const HotWordUpload&, const HotWordUpload&) = default;
};
VELMORA_JSON_DECLARE(HotWordUpload)

struct HotWordImportFailure {
  std::uint64_t line = 0;
  std::string word;
  std::string code;
  std::string message;
  friend bool operator==(const HotWordImportFailure&, const HotWordImportFailure&) = default;
};
VELMORA_JSON_DECLARE(HotWordImportFailure)

struct HotWordImportResult {
  std::uint64_t total_lines = 0;
  std::uint64_t created_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<HotWordImportFailure> failures;
  friend bool operator==(const HotWordImportResult&, const HotWordImportResult&) = default;
};
VELMORA_JSON_DECLARE(HotWordImportResult)

struct HotWordBatchDeleteResult {
  bool deleted = false;
  std::uint64_t deleted_count = 0;
  std::vector<std::string> hot_word_ids;
  friend bool operator==(const HotWordBatchDeleteResult&, const HotWordBatchDeleteResult&) = default;
};
VELMORA_JSON_DECLARE(HotWordBatchDeleteResult)

struct AccountPolishSettings {
  bool smart_polish_enabled = false;
  bool remove_trailing_period = false;
  friend bool operator==(const AccountPolishSettings&, const AccountPolishSettings&) = default;
};
VELMORA_JSON_DECLARE(AccountPolishSettings)

struct AccountClientConfig {
  AccountPolishSettings polish;
  friend bool operator==(const AccountClientConfig&, const AccountClientConfig&) = default;
};
VELMORA_JSON_DECLARE(AccountClientConfig)

Result<HotWordApiResponse> parse_hot_word_api_response(std::string_view body);

// The answers whose data the caller needs: accepted only below 400 with
// code 0 and a data member of the record's form; any other answer is the
// mapped service error.
Outcome<std::vector<HotWordItem>> read_hot_word_list_response(std::uint16_t status, std::string_view body);
Outcome<HotWordItem> read_hot_word_item_response(std::uint16_t status, std::string_view body);
Outcome<AccountPolishSettings> read_account_client_config_response(std::uint16_t status, std::string_view body);
Outcome<HotWordImportResult> read_hot_word_import_response(std::uint16_t status, std::string_view body);
Outcome<HotWordBatchDeleteResult> read_hot_word_batch_delete_response(std::uint16_t status, std::string_view body);
// The same acceptance for an answer whose data must be there but is not used.
Outcome<Ok> read_hot_word_present_data_response(std::uint16_t status, std::string_view body);

// The envelope's failure as the command error (status promoted from codes
// 400, 401, 403, 429 and 500 below HTTP 400).
HotWordCommandError map_dictionary_error(std::uint16_t http_status, const HotWordApiResponse& envelope);

// Batch add: 1 to 100 items, each a non-blank word and "MANUAL" or "AUTO".
Outcome<Ok> validate_hot_word_uploads(const std::vector<HotWordUpload>& items);

std::string write_hot_word_item(const HotWordItem& item);
std::string write_hot_word_items(const std::vector<HotWordItem>& items);
std::string write_hot_word_upload(const HotWordUpload& upload);
std::string write_hot_word_uploads(const std::vector<HotWordUpload>& uploads);
std::string encode_account_client_config_result(const AccountPolishSettings& polish);
std::string encode_hot_word_import_result(const HotWordImportResult& result);
std::string encode_hot_word_batch_delete_result(const HotWordBatchDeleteResult& result);

}  // namespace velmora::hot_words
