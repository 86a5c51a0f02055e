#include "core/log.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/log_facility.h"

namespace velmora::lib {

void log_debug(std::string_view target, std::string_view message) {
  diagnostics::log_record(diagnostics::LogLevel::debug, target, message);
}

void log_info(std::string_view target, std::string_view message) {
  diagnostics::log_record(diagnostics::LogLevel::info, target, message);
}

void log_warn(std::string_view target, std::string_view message) {
  diagnostics::log_record(diagnostics::LogLevel::warn, target, message);
}

void log_error(std::string_view target, std::string_view message) {
  diagnostics::log_record(diagnostics::LogLevel::error, target, message);
}

void close_log() { diagnostics::remove_log_facility(); }

void stop_process(std::string_view message) {
  log_error("velmora_lib", message);
  diagnostics::remove_log_facility();  // flushes
  std::fprintf(stderr, "velmora: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace velmora::lib
