#pragma once

// The log facility: records of INFO and above, rendered by format_log_line,
// to standard output and to a size-rotated file in the application's log
// directory. Until it is installed, records go nowhere.
//
// Contract:
// - Any thread may log; each record is written whole and flushed.
// - A file reaching max_file_bytes is rotated before the record that would
//   pass the limit: "velmora.log" becomes "velmora.1.log", and so on, keeping
//   `rotated_files` older files.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "diagnostics/diagnostics.h"

namespace velmora::diagnostics {

struct LogFacilityOptions {
  std::filesystem::path directory;
  std::string file_name = "velmora.log";
  std::size_t max_file_bytes = 524288;
  std::size_t rotated_files = 4;
  bool to_stdout = true;
  // Also receives every written line (without its line end); for tests.
  std::function<void(std::string_view line)> extra_output;
};

Result<void> install_log_facility(const LogFacilityOptions& options);
// Flushes and drops the facility.
void remove_log_facility();

bool log_enabled(LogLevel level);
void log_record(LogLevel level, std::string_view target, std::string_view message);

inline void log_info(std::string_view target, std::string_view message) {
  log_record(LogLevel::info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_record(LogLevel::warn, target, message);
}

}  // namespace velmora::diagnostics
