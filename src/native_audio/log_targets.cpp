#include "native_audio/log_targets.h"

#include "diagnostics/log_facility.h"

namespace velmora::native_audio {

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

}  // namespace velmora::native_audio
