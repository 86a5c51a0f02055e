/*
 * Hands log records straight to a set of spdlog sinks, with no spdlog logger in between.
 * Installation builds a complete Facility aside and then swaps it in under a mutex, and log_record
 * copies the shared pointer, so a call already running keeps its sinks alive through a replacement
 * or removal. The sinks render through LineFormatter, which turns the spdlog message back into a
 * LogRecord for format_log_line. Before installation and after removal, records are dropped
 * without an error.
 */
#include "diagnostics/log_facility.h"

#include <sys/stat.h>

#include <cstdio>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/private_files.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace velmora::diagnostics {
namespace {

// Mapped by name, not by cast: LogLevel grows from error towards trace, while spdlog's levels grow
// the other way.
spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::invalid: break;
  }
  return spdlog::level::off;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    // Covers err as well as critical and off, which have no counterpart in LogLevel.
    default: return LogLevel::error;
  }
}

// The record's logger name carries its target.
class LineFormatter final : public spdlog::formatter {
 public:
  // Runs once per sink and record. The time comes from the clock at this moment, not from
  // msg.time, so two sinks can show different seconds for one record.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line = format_log_line(
        {from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
         std::string_view(msg.payload.data(), msg.payload.size())});
    dest.append(line.data(), line.data() + line.size());
    // format_log_line returns no line end and the sinks write the buffer as it is, so it is added
    // here; CallbackSink takes it off again.
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// base_sink holds its mutex while sink_it_ runs, so calls to the callback do not overlap. The
// callback must not log through this facility: it would wait for the mutex its own thread holds.
// The line it receives points into a local buffer and is valid only during the call.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string_view)> callback) : callback_(std::move(callback)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view line(formatted.data(), formatted.size());
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    callback_(line);
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> callback_;
};

struct Facility {
  std::vector<spdlog::sink_ptr> sinks;
};

// Replaced whole on install and removal; loggers take a copy of the pointer,
// so a record never sees a half-built facility.
std::mutex facility_mutex;
// Null means that nothing is installed. Read it through current_facility, so that the mutex is
// held while the pointer is copied.
std::shared_ptr<Facility> facility;

std::shared_ptr<Facility> current_facility() {
  std::lock_guard lock(facility_mutex);
  return facility;
}

constexpr LogLevel minimum_level = LogLevel::info;

}  // namespace

// Every failure returns before the swap at the end, so an earlier facility stays in use when a new
// one cannot be built.
Result<void> install_log_facility(const LogFacilityOptions& options) {
  auto built = std::make_shared<Facility>();
  try {
    if (auto made = create_private_folder(options.directory); !made.has_value()) {
      return make_error(ErrorCode::io_failed, "cannot create the log directory: " + made.error().message);
    }
    if (options.to_stdout) built->sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // Every file the sink opens, the rotated ones included, is the user's only.
    spdlog::file_event_handlers private_files;
    // Must be set before the sink is constructed, because the constructor already opens the first
    // file.
    private_files.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0600); };
    // The false is spdlog's rotate_on_open: a restart continues the existing file instead of
    // rotating it first.
    built->sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (options.directory / options.file_name).string(), options.max_file_bytes, options.rotated_files, false,
        private_files));
    if (options.extra_output) built->sinks.push_back(std::make_shared<CallbackSink>(options.extra_output));
    for (auto& sink : built->sinks) {
      sink->set_formatter(std::make_unique<LineFormatter>());
      sink->set_level(to_spdlog(minimum_level));
    }
  } catch (const std::exception& failure) {
    return make_error(ErrorCode::io_failed, std::string("cannot install the log facility: ") + failure.what());
  }
  std::lock_guard lock(facility_mutex);
  facility = std::move(built);
  return {};
}

void remove_log_facility() {
  std::shared_ptr<Facility> removed;
  {
    std::lock_guard lock(facility_mutex);
    // Only the swap happens under the lock; flushing afterwards does not hold up threads that log
    // meanwhile. A second call finds null and returns.
    removed.swap(facility);
  }
  if (!removed) return;
  for (auto& sink : removed->sinks) {
    try {
      sink->flush();
    } catch (...) {
    }
  }
}

bool log_enabled(LogLevel level) {
  // A lower number is more severe, so error (1) to info (3) pass and debug (4) does not. invalid
  // is 0 and would pass the comparison, hence its own test.
  return level != LogLevel::invalid && static_cast<int>(level) <= static_cast<int>(minimum_level) &&
         current_facility() != nullptr;
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (level == LogLevel::invalid || static_cast<int>(level) > static_cast<int>(minimum_level)) return;
  const std::shared_ptr<Facility> active = current_facility();
  if (!active) return;
  // The message only refers to the caller's target and text. That works because the sinks consume
  // it before this function returns; a sink that queued records would need its own copy.
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  for (auto& sink : active->sinks) {
    // A full disk or a closed stdout must not take down the caller.
    try {
      if (sink->should_log(msg.level)) {
        sink->log(msg);
        sink->flush();
      }
    } catch (...) {
    }
  }
}

}  // namespace velmora::diagnostics
