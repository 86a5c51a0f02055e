/*
 * Passes log records on to the diagnostics facility, makes single values fit on one log line, and
 * ends logging, either alone or together with the process. The level functions forward the message
 * as it is, so a caller applies log_value to a value before building the message.
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/log_facility.h"

namespace velmora::core {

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

std::string log_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  const auto escape = [&out](unsigned code) {
    char text[7];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // U+0080 to U+009F (NEL among them) in UTF-8.
      escape(static_cast<unsigned char>(value[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

void close_log() { diagnostics::remove_log_facility(); }

void stop_process(std::string_view message) {
  log_error("velmora_lib", message);
  diagnostics::remove_log_facility();  // flushes
  std::fprintf(stderr, "velmora: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Skips destructors and exit handlers, so the log and stderr have to be flushed before this.
  std::_Exit(101);
}

}  // namespace velmora::core
