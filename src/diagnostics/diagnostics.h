#pragma once

// The log line of every record, the user label the lines carry, the web
// interface's diagnostic entries (cleaned of secrets and user text before
// they reach the log), and the diagnostic export attached to feedback.
//
// Contract:
// - format_log_line renders "[time][target][LEVEL][userId=label] message"
//   with the local time; nothing in message or label is escaped.
// - The label is process-wide, "anonymous" until set; a stored label is
//   non-empty, at most 80 characters and free of control characters.
// - write_diagnostic_log never fails once its argument is read.
// - export_diagnostic_log returns the whole text or an error, never a part.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fwd.h"
#include "common/json/raw_json.h"
#include "common/result.h"

namespace velmora::diagnostics {

enum class LogLevel { invalid = 0, error, warn, info, debug, trace };
std::string_view log_level_name(LogLevel level);  // "ERROR", "WARN", ...

struct LogRecord {
  LogLevel level = LogLevel::invalid;
  std::string_view target;  // a module path such as "velmora_lib::app_exit"
  std::string_view message;
};

// Without a line end; `now` is rendered in the system's time zone.
std::string format_log_line(const LogRecord& record);
std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point now);

void set_log_user_id(const std::optional<std::string>& user_id);
std::string current_log_user_id();

// The argument `entry` of write_diagnostic_log: an object with the four
// keys (others ignored, none twice) or an array of the four values in order;
// level, scope and phase are strings, the payload any JSON value (kept as its
// text as read).
struct ClientLogEntry {
  std::string level;
  std::string scope;
  std::string phase;
  json::RawJson payload;
};
VELMORA_JSON_DECLARE(ClientLogEntry)

// Reads `entry` from the command's argument object, as the command table
// reads it. The error text names the command and the key.
Result<ClientLogEntry> read_diagnostic_entry_arg(std::string_view args_json);

// The message the entry becomes: "[renderer][scope] phase=P payload=JSON",
// with the payload cleaned; and the level: WARN for "warn" in any case,
// INFO for everything else.
std::string diagnostic_entry_message(const ClientLogEntry& entry);
LogLevel diagnostic_entry_level(const ClientLogEntry& entry);

// The command: one record with target "velmora_lib::diagnostics".
void write_diagnostic_log(const ClientLogEntry& entry);

// `log_dir` is the directory the log facility writes to; `app_version` the
// version of the application configuration.
Result<std::string> export_diagnostic_log(const Result<std::filesystem::path>& log_dir, std::string_view app_version);
Result<std::string> export_diagnostic_log(const Result<std::filesystem::path>& log_dir, std::string_view app_version,
                                          std::chrono::system_clock::time_point now);

}  // namespace velmora::diagnostics
