/*
 * Turns the dictionary service's JSON into structs and back, and decides whether an answer counts
 * as success. The Record tables below pair JSON keys with struct members, and both the reading and
 * the writing functions go through them. The typed readers share read_data_response, which checks
 * the envelope, then status and code, then the data, and yields either the typed value or a
 * HotWordCommandError. Nothing here keeps changing state, so the functions can be called in any
 * order and the commands hand them around as plain callables.
 */
#include "hot_words/dictionary_records.h"

#include "common/json/record.h"
#include "common/text.h"

namespace velmora::json {

// addSource is the one member held as an optional; an item lacking any of the other four keys does
// not read.
template <>
struct Record<hot_words::HotWordItem> {
  using T = hot_words::HotWordItem;
  static constexpr std::string_view name = "HotWordItem";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  static constexpr auto fields = std::make_tuple(
      absent_omitted("addSource", &T::add_source).needed_in_array(), required("hotWordId", &T::hot_word_id),
      required("word", &T::word), required("source", &T::source), required("editable", &T::editable));
};

template <>
struct Record<hot_words::HotWordUpload> {
  using T = hot_words::HotWordUpload;
  static constexpr std::string_view name = "HotWordUpload";
  // Unlike the answer records this one names no duplicates rule: here it is only written, into
  // request bodies.
  static constexpr auto fields = std::make_tuple(required("word", &T::word), required("addSource", &T::add_source));
};

template <>
struct Record<hot_words::HotWordImportFailure> {
  using T = hot_words::HotWordImportFailure;
  static constexpr std::string_view name = "HotWordImportFailure";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  static constexpr auto fields = std::make_tuple(required("line", &T::line), required("word", &T::word),
                                                 required("code", &T::code), required("message", &T::message));
};

template <>
struct Record<hot_words::HotWordImportResult> {
  using T = hot_words::HotWordImportResult;
  static constexpr std::string_view name = "HotWordImportResult";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  // The four counts must be present, while "failures" may be left out and then reads as an empty
  // list. failedCount and the length of that list are read independently.
  static constexpr auto fields = std::make_tuple(
      required("totalLines", &T::total_lines), required("createdCount", &T::created_count),
      required("duplicateCount", &T::duplicate_count), required("failedCount", &T::failed_count),
      defaulted("failures", &T::failures));
};

template <>
struct Record<hot_words::HotWordBatchDeleteResult> {
  using T = hot_words::HotWordBatchDeleteResult;
  static constexpr std::string_view name = "HotWordBatchDeleteResult";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  static constexpr auto fields = std::make_tuple(required("deleted", &T::deleted),
                                                 required("deletedCount", &T::deleted_count),
                                                 required("hotWordIds", &T::hot_word_ids));
};

template <>
struct Record<hot_words::AccountPolishSettings> {
  using T = hot_words::AccountPolishSettings;
  static constexpr std::string_view name = "AccountPolishSettings";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  static constexpr auto fields = std::make_tuple(required("smartPolishEnabled", &T::smart_polish_enabled),
                                                 required("removeTrailingPeriod", &T::remove_trailing_period));
};

template <>
struct Record<hot_words::AccountClientConfig> {
  using T = hot_words::AccountClientConfig;
  static constexpr std::string_view name = "AccountClientConfig";
  static constexpr Duplicates duplicates = Duplicates::later_wins;
  // The nested record requires both switches, so an answer that carries just one of them is
  // refused as malformed data.
  static constexpr auto fields = std::make_tuple(required("polish", &T::polish));
};

}  // namespace velmora::json

namespace velmora::hot_words {

VELMORA_JSON_RECORD(HotWordItem)
VELMORA_JSON_RECORD(HotWordUpload)
VELMORA_JSON_RECORD(HotWordImportFailure)
VELMORA_JSON_RECORD(HotWordImportResult)
VELMORA_JSON_RECORD(HotWordBatchDeleteResult)
VELMORA_JSON_RECORD(AccountPolishSettings)
VELMORA_JSON_RECORD(AccountClientConfig)

namespace {

// Passed on together with its std::size, so a code added here needs no second count changed.
// Example: HTTP 200 with envelope code 429 is reported with status 429.
constexpr std::uint16_t kPromoted[] = {400, 401, 403, 429, 500};
const realtime::RefusalVocabulary kVocabulary{kPromoted, std::size(kPromoted), "HOT_WORD_API_", "HOT_WORD_HTTP_",
                                              "词典服务请求失败（HTTP "};

// For an answer that cannot be used, as opposed to one in which the service refuses. The status is
// the one received, so this error can carry 200.
HotWordCommandError response_invalid(std::uint16_t status, std::string message, bool retryable) {
  return HotWordCommandError{status, "HOT_WORD_RESPONSE_INVALID", std::move(message), retryable, ""};
}

// Reads the envelope and, for an accepted answer, its data as T.
template <class T>
Outcome<T> read_data_response(std::uint16_t status, std::string_view body) {
  // The envelope is parsed before the status is looked at, so an error page that is not an
  // envelope ends here and not in the refusal mapping. Retrying is offered from 500 up: an HTML
  // body with 502 is retryable, with 404 or 200 it is not.
  auto envelope = parse_hot_word_api_response(body);
  if (!envelope.has_value()) {
    return response_invalid(status, "词典服务返回了无法识别的数据：" + envelope.error().message, status >= 500);
  }
  const auto& answer = envelope.value();
  // Either sign is enough to refuse: HTTP 200 with code 7, or HTTP 404 with code 0.
  if (status >= 400 || answer.code != 0) return map_dictionary_error(status, answer);
  // From here on the service has reported success, so missing or malformed data is marked
  // retryable whatever the status.
  if (!answer.data.has_value()) return response_invalid(status, "词典服务响应缺少 data。", true);
  // The data was kept as raw text and is parsed a second time as T. That lets one envelope type
  // serve all answers and puts the data under T's own rules for keys.
  auto data = json::from_text<T>(answer.data->text);
  if (!data.has_value()) return response_invalid(status, "词典服务 data 格式无效：" + data.error().message, true);
  return std::move(data).value();
}

}  // namespace

Result<HotWordApiResponse> parse_hot_word_api_response(std::string_view body) {
  return json::from_text<HotWordApiResponse>(body);
}

// Serves the batch add as well as the listing, since both answer with items.
Outcome<std::vector<HotWordItem>> read_hot_word_list_response(std::uint16_t status, std::string_view body) {
  return read_data_response<std::vector<HotWordItem>>(status, body);
}

Outcome<HotWordItem> read_hot_word_item_response(std::uint16_t status, std::string_view body) {
  return read_data_response<HotWordItem>(status, body);
}

// Strips the "polish" wrapper from the answer; encode_account_client_config_result puts it back
// for the caller.
Outcome<AccountPolishSettings> read_account_client_config_response(std::uint16_t status, std::string_view body) {
  auto config = read_data_response<AccountClientConfig>(status, body);
  if (const auto* error = error_of(config)) return *error;
  return std::get<AccountClientConfig>(config).polish;
}

Outcome<HotWordImportResult> read_hot_word_import_response(std::uint16_t status, std::string_view body) {
  return read_data_response<HotWordImportResult>(status, body);
}

Outcome<HotWordBatchDeleteResult> read_hot_word_batch_delete_response(std::uint16_t status, std::string_view body) {
  return read_data_response<HotWordBatchDeleteResult>(status, body);
}

Outcome<Ok> read_hot_word_present_data_response(std::uint16_t status, std::string_view body) {
  // RawJson makes no demand on the form of the data, so what remains is the check that it is
  // there.
  auto any = read_data_response<json::RawJson>(status, body);
  if (const auto* error = error_of(any)) return *error;
  return Ok{};
}

HotWordCommandError map_dictionary_error(std::uint16_t http_status, const HotWordApiResponse& envelope) {
  return realtime::map_service_refusal(kVocabulary, http_status, envelope.code, envelope.msg, envelope.data);
}

// One bad item refuses the whole batch, and nothing of it is sent.
Outcome<Ok> validate_hot_word_uploads(const std::vector<HotWordUpload>& items) {
  if (items.empty() || items.size() > 100) return import_file_invalid_error("一次请添加 1～100 个词条。");
  for (const auto& item : items) {
    // The UTF-8 check stands first so that trimming only sees valid text. Trimming serves the test
    // alone: " abc " passes and is sent with its spaces.
    const bool blank = !text::is_valid_utf8(item.word) || text::trim_white_space(item.word).empty();
    // The comparison is exact, so "manual" is refused.
    if (blank || (item.add_source != "MANUAL" && item.add_source != "AUTO")) {
      return import_file_invalid_error("词条或添加来源无效。");
    }
  }
  return Ok{};
}

// The writers use the same Record tables as the readers, so a key renamed there changes both
// directions.
std::string write_hot_word_item(const HotWordItem& item) { return json::to_text(item); }
std::string write_hot_word_items(const std::vector<HotWordItem>& items) { return json::to_text(items); }
std::string write_hot_word_upload(const HotWordUpload& upload) { return json::to_text(upload); }
std::string write_hot_word_uploads(const std::vector<HotWordUpload>& uploads) { return json::to_text(uploads); }

// Gives, for example, {"polish":{"smartPolishEnabled":true,"removeTrailingPeriod":false}}.
std::string encode_account_client_config_result(const AccountPolishSettings& polish) {
  return json::to_text(AccountClientConfig{polish});
}

std::string encode_hot_word_import_result(const HotWordImportResult& result) { return json::to_text(result); }

std::string encode_hot_word_batch_delete_result(const HotWordBatchDeleteResult& result) {
  return json::to_text(result);
}

}  // namespace velmora::hot_words
