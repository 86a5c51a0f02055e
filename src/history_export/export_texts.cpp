/*
 * Picks the notice text for a failed record in two steps: the failure code or message is reduced
 * to a message key, then the key is looked up in the language's table. Code and message are
 * trimmed first, and a code takes precedence over the message. Everything returned as a view
 * points into constant tables.
 */
#include "history_export/export_texts.h"

#include "common/text.h"

namespace velmora::history_export {

namespace {

// Exact byte comparison in table order, so the first of several equal entries wins.
std::optional<std::string_view> find(const tables::KeyPair* pairs, std::size_t count, std::string_view from) {
  for (std::size_t i = 0; i < count; ++i) {
    if (pairs[i].from == from) return pairs[i].key;
  }
  return std::nullopt;
}

const tables::KeyTexts* find_texts(std::string_view key) {
  for (std::size_t i = 0; i < tables::export_text_count; ++i) {
    if (tables::export_texts[i].key == key) return &tables::export_texts[i];
  }
  return nullptr;
}

// Drops a trailing full-width parenthesised code such as "（MIC_1）".
std::string_view without_code_suffix(std::string_view message) {
  constexpr std::string_view open = "\xEF\xBC\x88";   // U+FF08
  constexpr std::string_view close = "\xEF\xBC\x89";  // U+FF09
  if (!message.ends_with(close)) return message;
  const std::string_view body = message.substr(0, message.size() - close.size());
  const std::size_t at = body.rfind(open);
  if (at == std::string_view::npos) return message;
  const std::string_view code = body.substr(at + open.size());
  // Only capitals, digits and underscores after a leading capital count as a code: "X（MIC_1）"
  // becomes "X", while "X（mic）" stays whole.
  if (code.empty() || code.front() < 'A' || code.front() > 'Z') return message;
  for (const char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return message;
  }
  return message.substr(0, at);
}

// The order of the tests is the rule. Cancellation is tested before has_text, so it keeps its own
// notice even when text exists; any other failure with text is reported as incomplete. With a code
// present, the message matters only for recorderFeedback.start_failed.
std::string_view choose_key(std::string_view code, std::string_view message, bool has_text) {
  if (!code.empty()) {
    if (code == "UTTERANCE_CANCELLED") return "historyErrors.message_26";
    if (has_text) return "historyExport.incomplete";
    if (auto key = find(tables::known_error_codes, tables::known_error_code_count, code)) return *key;
    if (matches_known_text(message, "recorderFeedback.start_failed")) return "recorderFeedback.start_failed";
    return "common.operation_failed";
  }
  const auto known = find(tables::known_error_messages, tables::known_error_message_count, message);
  if (known == "historyErrors.message_26") return "historyErrors.message_26";
  if (has_text) return "historyExport.incomplete";
  if (known.has_value()) {
    // A known message without a legacy key is not final; it falls through to the text comparisons
    // below.
    if (auto key = find(tables::legacy_keys, tables::legacy_key_count, *known)) return *key;
  }
  if (matches_known_text(message, "recorderFeedback.message_3")) return "historyErrors.no_speech";
  const std::string_view candidate = without_code_suffix(message);
  // Every entry but the last is a feedback text key, searched in order.
  for (std::size_t i = 0; i + 1 < tables::export_text_count; ++i) {
    if (matches_known_text(candidate, tables::export_texts[i].key)) return tables::export_texts[i].key;
  }
  return "common.operation_failed";
}

}  // namespace

std::string_view export_text(std::string_view key, ExportLanguage language) {
  const tables::KeyTexts* texts = find_texts(key);
  if (texts == nullptr) return {};
  return language == ExportLanguage::en ? texts->en : texts->zh;
}

bool matches_known_text(std::string_view text, std::string_view key) {
  const tables::KeyTexts* texts = find_texts(key);
  return texts != nullptr && (text == texts->zh || text == texts->en);
}

std::optional<std::string> localize_known_error(const std::optional<std::string>& failure_code,
                                                const std::optional<std::string>& error, bool has_text,
                                                ExportLanguage language) {
  // A code that is not valid UTF-8 counts as absent, so the message decides instead. Upper-casing
  // below lets " mic_1 " match as "MIC_1".
  std::string code = failure_code.has_value() && text::is_valid_utf8(*failure_code)
                         ? std::string(text::trim_white_space(*failure_code))
                         : std::string();
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A view into the caller's error string, used only within this call.
  const std::string_view message =
      error.has_value() && text::is_valid_utf8(*error) ? text::trim_white_space(*error) : std::string_view();
  // Without code or message, a record with text needs no notice, but one without text must still
  // say why its body is empty.
  if (code.empty() && message.empty()) {
    if (has_text) return std::nullopt;
    return std::string(language == ExportLanguage::en ? "No text available" : "无可导出的文字");
  }
  return std::string(export_text(choose_key(code, message, has_text), language));
}

}  // namespace velmora::history_export
