#pragma once

// The one error of every hot-word and personalization command and request,
// and the checks the commands run on what the page hands them before any
// request is built. The checks are pure: no state, no file, no network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/service_error.h"

namespace velmora::hot_words {

// The speech service's error object: the same five fields, the same
// rejection form, so both subsystems answer the page alike.
using HotWordCommandError = realtime::ServiceCommandError;
template <class T>
using Outcome = realtime::ServiceResult<T>;
struct Ok {
  friend bool operator==(Ok, Ok) = default;
};
template <class T>
const HotWordCommandError* error_of(const Outcome<T>& outcome) {
  return std::get_if<HotWordCommandError>(&outcome);
}

inline std::string serialize_hot_word_command_error(const HotWordCommandError& error) {
  return realtime::serialize_service_command_error(error);
}

HotWordCommandError config_invalid_error(std::string message);          // HOT_WORD_CONFIG_INVALID, 0
HotWordCommandError import_file_invalid_error(std::string_view message);  // HOT_WORD_IMPORT_FILE_INVALID, 400

// Non-empty and only ASCII letters, digits, "_" and "-" (ids travel as path
// segments); no length bound.
Outcome<Ok> validate_hot_word_id(std::string_view id);
Outcome<Ok> validate_import_file(std::string_view file_name, std::string_view content);
Outcome<Ok> validate_batch_delete_ids(const std::vector<std::string>& ids);
// True when any word, trimmed, has 0 or more than 100 characters.
bool has_invalid_suggestion_word(const std::vector<std::string>& words);
// The text after the last "/" or "\\" (the whole name without one; empty when
// the name ends with a separator).
std::string_view file_name_component(std::string_view file_name);

}  // namespace velmora::hot_words
