/*
 * Renders a record as one line of text and holds the user label that goes into it. set_log_user_id
 * cleans an id and stores it under an exclusive lock, while format_log_line fetches a copy under a
 * shared lock, so threads can format lines side by side while the label changes.
 */
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "diagnostics/diagnostics.h"
#include "common/text.h"

namespace velmora::diagnostics {
namespace {

// Written by the setup step and by every replacement of the login state, read
// by every formatted line on whichever thread logs.
struct UserLabel {
  std::shared_mutex mutex;
  std::optional<std::string> value;
};

// Built on first use, which the language makes thread-safe, so code that logs during static
// initialisation already finds it ready.
UserLabel& user_label() {
  static UserLabel label;
  return label;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
    case LogLevel::invalid: break;
  }
  return "INVALID";
}

std::string format_log_line(const LogRecord& record) {
  return format_log_line(record, std::chrono::system_clock::now());
}

std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char time_text[32];
  std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &local);

  std::string line;
  // The 64 covers the brackets, time, level and a short label: 42 characters at most without the
  // label. A longer label only costs a reallocation.
  line.reserve(64 + record.target.size() + record.message.size());
  line.append("[").append(time_text).append("][").append(record.target).append("][");
  line.append(log_level_name(record.level)).append("][userId=").append(current_log_user_id()).append("] ");
  line.append(record.message);
  return line;
}

void set_log_user_id(const std::optional<std::string>& user_id) {
  std::string label;
  if (user_id) label = text::drop_controls_and_limit(text::trim_white_space(text::decode_utf8_lossy(*user_id)), 80);
  std::optional<std::string> stored;
  // An id that is empty after cleaning clears the label, just as a missing one does, so readers
  // fall back to "anonymous".
  if (!label.empty()) stored = std::move(label);
  UserLabel& shared = user_label();
  std::unique_lock lock(shared.mutex);
  shared.value = std::move(stored);
}

std::string current_log_user_id() {
  UserLabel& shared = user_label();
  std::shared_lock lock(shared.mutex);
  return shared.value.value_or("anonymous");
}

}  // namespace velmora::diagnostics
