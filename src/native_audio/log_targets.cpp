#include "native_audio/log_targets.h"

#include "diagnostics/log_facility.h"
#include "core/log.h"

namespace velmora::native_audio {

// The core's log front has no debug level: the facility takes it directly.
void log_debug(std::string_view target, std::string_view message) {
  diagnostics::log_record(diagnostics::LogLevel::debug, target, message);
}
void log_info(std::string_view target, std::string_view message) { core::log_info(target, message); }
void log_warn(std::string_view target, std::string_view message) { core::log_warn(target, message); }
void log_error(std::string_view target, std::string_view message) { core::log_error(target, message); }

}  // namespace velmora::native_audio
