#include "travik/command_reader.h"

#include <exception>
#include <string>
#include <utility>

#include "travik/line_protocol.h"

namespace travik {

using velmora::helper_line::command_spec;
using velmora::helper_line::CommandKind;

std::string unreadable_paste_line() {
  velmora::helper_line::Command paste;
  paste.kind = CommandKind::paste;
  return velmora::helper_line::format_command(paste);
}

CommandReader::CommandReader(Dispatch dispatch, LineSink diagnostic, std::size_t max_line_bytes)
    : dispatch_(std::move(dispatch)), diagnostic_(std::move(diagnostic)), reader_(max_line_bytes) {}

void CommandReader::feed(std::string_view bytes) {
  for (const Result<std::string>& line : reader_.feed(bytes)) {
    if (line.has_value()) {
      run(line.value());
    } else {
      dropped();
    }
  }
}

void CommandReader::finish() {
  if (auto last = reader_.finish(); last.has_value()) {
    if (last->has_value()) {
      run(last->value());
    } else {
      dropped();
    }
  }
}

// A paste's sender waits for its answer (velmora itself sends none: it inserts
// through the clipboard worker), so an over-long paste line is answered as a
// paste without a valid id. Other over-long lines are dropped.
void CommandReader::dropped() {
  const std::string_view start = trim_whitespace(reader_.overlong_start());
  const std::string_view paste = command_spec(CommandKind::paste).word;
  if (start.starts_with(paste) && start.substr(paste.size()).starts_with('\t')) call(unreadable_paste_line());
}

void CommandReader::run(std::string_view line) {
  const std::string_view command = trim_whitespace(line);
  if (!command.empty()) call(command);
}

void CommandReader::call(std::string_view command) {
  try {
    dispatch_(command);
  } catch (const std::exception& error) {
    diagnostic_(std::string("helper_command_failed:") + error.what());
  } catch (...) {
    diagnostic_("helper_command_failed:unknown");
  }
}

}  // namespace travik
