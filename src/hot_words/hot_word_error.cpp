/*
 * Checks page input one rule at a time and returns at the first one broken, so the order of the
 * tests decides which message the page shows. Single ids and batch ids share one alphabet but fail
 * under different codes: a single id through config_invalid_error, a batch and an import file with
 * status 400. Suggestion words get a plain yes or no instead of an error.
 */
#include "hot_words/hot_word_error.h"

#include <unordered_set>

#include "common/text.h"

namespace velmora::hot_words {
namespace {

bool is_id_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool is_id_text(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

HotWordCommandError batch_delete_invalid(std::string message) {
  return HotWordCommandError{400, "HOT_WORD_BATCH_DELETE_INVALID", std::move(message), false, ""};
}

}  // namespace

HotWordCommandError config_invalid_error(std::string message) {
  return realtime::local_error("HOT_WORD_CONFIG_INVALID", std::move(message), false);
}

HotWordCommandError import_file_invalid_error(std::string_view message) {
  return HotWordCommandError{400, "HOT_WORD_IMPORT_FILE_INVALID", std::string(message), false, ""};
}

Outcome<Ok> validate_hot_word_id(std::string_view id) {
  if (!is_id_text(id)) return config_invalid_error("词条标识无效，请刷新词典后重试。");
  return Ok{};
}

Outcome<Ok> validate_import_file(std::string_view file_name, std::string_view content) {
  // The length test comes first because size() - 4 would wrap around on a shorter name. "A.TXT"
  // passes through the lower-casing.
  if (file_name.size() < 4 || text::ascii_lower(file_name.substr(file_name.size() - 4)) != ".txt") {
    return import_file_invalid_error("请选择 TXT 格式的词典文件。");
  }
  if (content.empty()) return import_file_invalid_error("词典文件不能为空。");
  if (content.size() > 1024 * 1024) return import_file_invalid_error("词典文件不能超过 1 MB。");
  std::string_view body = content;
  // Only this local view loses the byte order mark; the caller's content keeps it, and the size
  // limit above counted it.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!text::is_valid_utf8(body)) return import_file_invalid_error("词典文件必须使用 UTF-8 编码。");
  return Ok{};
}

Outcome<Ok> validate_batch_delete_ids(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 100) return batch_delete_invalid("每次请选择 1 到 100 个热词。");
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const auto& id : ids) {
    if (!is_id_text(id)) return batch_delete_invalid("所选热词包含无效标识，请刷新词典后重试。");
    // Ids are compared byte for byte, so "Ab" and "ab" are two different ids.
    if (!seen.insert(id).second) return batch_delete_invalid("所选热词不能重复。");
  }
  return Ok{};
}

bool has_invalid_suggestion_word(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    // A word the page sent as ill-formed UTF-8 cannot be counted; it is refused.
    if (!text::is_valid_utf8(word)) return true;
    const std::size_t count = text::count_scalars(text::trim_white_space(word));
    // Scalars are counted, not bytes: 100 Chinese characters of three bytes each still pass. A
    // word of white space alone trims to 0 and is refused.
    if (count == 0 || count > 100) return true;
  }
  return false;
}

std::string_view file_name_component(std::string_view file_name) {
  const auto last = file_name.find_last_of("/\\");
  return last == std::string_view::npos ? file_name : file_name.substr(last + 1);
}

}  // namespace velmora::hot_words
