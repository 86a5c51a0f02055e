#pragma once

// The core's front to the program's log (the diagnostics module's facility,
// installed by the setup step; records before that go nowhere), and the way
// the program stops on a failure it cannot go on from.

#include <source_location>
#include <string>
#include <string_view>

namespace velmora::core {

// Below the log's level: kept out of the file and the terminal unless the
// level is lowered.
void log_debug(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);
void log_error(std::string_view target, std::string_view message);

// A value that came from the service or the page, made fit for a log
// message: CR as "\r", LF as "\n", every other control character (C0 but
// tab, DEL, C1) as "\u00XX". A line break in such a value would otherwise
// start a line of its own in the log that feedback uploads. The message
// itself is never escaped: velmora's own messages keep their line breaks.
std::string log_value(std::string_view value);

// "src/app/services.cpp:97": where a request came from, for the timeline and
// the log, with the path from the source tree's root.
inline std::string code_location(std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  if (auto root = file.rfind("/src/"); root != std::string_view::npos) file.remove_prefix(root + 1);
  return std::string(file) + ":" + std::to_string(where.line());
}

// Flushes and closes the log; later records go nowhere.
void close_log();

// A programming fault or a failed start: logs at ERROR, writes the message to
// standard error and ends the process with code 101, without unwinding
// (other threads may hold anything).
[[noreturn]] void stop_process(std::string_view message);

}  // namespace velmora::core
