/*
 * Passes Qt's messages on to the program's log. Once installed, handle() trims each message, has
 * qt_log_record choose its level and target, and logs it if the log takes errors. Until then
 * messages wait in a queue guarded by a mutex, which the next message after the log is up, or
 * release_held_qt_messages, empties.
 */
#include "shell/qt/qt_messages.h"

#include <QString>
#include <cstdio>
#include <deque>
#include <mutex>

#include "diagnostics/log_facility.h"

namespace velmora::shell::qt {
namespace {

constexpr std::size_t kHeldAtMost = 64;

struct Held {
  QtLogRecord record;
  std::string message;
};

// Never destroyed: Qt may still speak while the process's statics go.
std::mutex& held_mutex = *new std::mutex;
std::deque<Held>& held = *new std::deque<Held>;

void print(const Held& message) {
  std::fprintf(stderr, "%s: %s\n", message.record.target.c_str(), message.message.c_str());
}

// Swapping the queue out keeps the lock off while logging: a Qt message raised by log_record would
// re-enter handle() and block on this mutex.
void write_held_into_log() {
  std::deque<Held> taken;
  {
    std::lock_guard lock(held_mutex);
    taken.swap(held);
  }
  for (const Held& message : taken) diagnostics::log_record(message.record.level, message.record.target, message.message);
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // A blank message, or the line end some of Qt's own carry ("No suitable graphics backend
  // found\n"), would be a blank line in the log and on the terminal.
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  if (end == 0) return;
  Held message{qt_log_record(type, context.category != nullptr ? context.category : "default"),
               text.left(end).toStdString()};
  // Error level enabled is taken as the sign that the log exists; held messages go first to keep
  // their order.
  if (diagnostics::log_enabled(diagnostics::LogLevel::error)) {
    write_held_into_log();
    diagnostics::log_record(message.record.level, message.record.target, message.message);
    return;
  }
  // Dropped rather than held, since print() ignores levels and would put page console text on
  // standard error.
  if (message.record.level == diagnostics::LogLevel::debug) return;
  std::lock_guard lock(held_mutex);
  if (held.size() < kHeldAtMost) {
    held.push_back(std::move(message));
  } else {
    // With 64 held, the 65th is printed at once and never reaches the log.
    print(message);
  }
}

}  // namespace

QtLogRecord qt_log_record(QtMsgType type, std::string_view category) {
  diagnostics::LogLevel level = diagnostics::LogLevel::warn;
  switch (type) {
    case QtDebugMsg: level = diagnostics::LogLevel::debug; break;
    case QtInfoMsg: level = diagnostics::LogLevel::info; break;
    case QtWarningMsg: level = diagnostics::LogLevel::warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = diagnostics::LogLevel::error; break;
  }
  // Placed after the switch so that even a critical console message drops to debug.
  if (category == "js") level = diagnostics::LogLevel::debug;
  return {level, category == "default" || category.empty() ? std::string("qt") : std::string(category)};
}

void route_qt_messages() { qInstallMessageHandler(handle); }

void release_held_qt_messages(bool to_stderr_without_log) {
  if (diagnostics::log_enabled(diagnostics::LogLevel::error)) {
    write_held_into_log();
    return;
  }
  // The messages stay queued for a later call.
  if (!to_stderr_without_log) return;
  std::lock_guard lock(held_mutex);
  for (const Held& message : held) print(message);
  held.clear();
}

}  // namespace velmora::shell::qt
