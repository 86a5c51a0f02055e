#pragma once

// The red notice line an exported failed record gets, in the export
// language: known failure codes and known messages (either language, older
// and newer wordings) lead to a message key, and the key to its text. The
// tables are constant data; lookups never fail and need no lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"

namespace velmora::history_export {

enum class ExportLanguage { invalid = 0, zh, en };
VELMORA_JSON_DECLARE(ExportLanguage)  // "zh" or "en"

namespace tables {
struct KeyPair {
  std::string_view from;
  std::string_view key;
};
struct KeyTexts {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};
extern const KeyPair known_error_codes[];
extern const std::size_t known_error_code_count;
extern const KeyPair legacy_keys[];
extern const std::size_t legacy_key_count;
extern const KeyTexts export_texts[];  // feedback text keys in order, then common.operation_failed
extern const std::size_t export_text_count;
extern const KeyPair known_error_messages[];
extern const std::size_t known_error_message_count;
}  // namespace tables

// The text of a key in the language; empty for a key outside the tables.
std::string_view export_text(std::string_view key, ExportLanguage language);
// True when `text` is, byte for byte, the zh or the en text of the key.
bool matches_known_text(std::string_view text, std::string_view key);
// The notice for a record (none when it needs none).
std::optional<std::string> localize_known_error(const std::optional<std::string>& failure_code,
                                                const std::optional<std::string>& error, bool has_text,
                                                ExportLanguage language);

}  // namespace velmora::history_export
