#pragma once

// Qt's own messages (its warnings about the display, OpenGL, the web
// engine's set-up) as records of velmora's log, at their level: the terminal
// of scripts/run shows them as velmora's warnings, and the log file has them
// with the rest. Qt would otherwise print them on standard error, past the
// log and the terminal's filter.

#include <QtGlobal>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"

namespace velmora::shell::qt {

struct QtLogRecord {
  diagnostics::LogLevel level;
  std::string target;
};

// Where a message of that type and category goes: its level, and the category
// as the target ("qt" for Qt's default one). The pages' console ("js") is
// kept below the log's level: a page's notes may hold what the user said.
QtLogRecord qt_log_record(QtMsgType type, std::string_view category);

// Installs the handler; before the application exists, so that its own
// messages are caught. Messages that come before the log is installed are
// held (a few dozen at most, then they go to standard error as Qt prints
// them) and written with the next message once it is.
void route_qt_messages();
// Writes what is held: into the log once it is installed, else on standard
// error (at the end, when it never was).
void release_held_qt_messages(bool to_stderr_without_log);

}  // namespace velmora::shell::qt
