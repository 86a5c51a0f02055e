#pragma once

// The second step of a DOCX export, on the blocking pool: checks the chosen
// path, writes the document into a new ".velmora-history-" file beside it,
// flushes it, and, with the login confirmed unchanged under the application
// state lock, moves it into place. The destination is only inspected until
// that move; a destination that appeared or changed meanwhile is never
// overwritten. Every failure is "stage=<word> <detail>" and leaves nothing
// new on disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "history_export/history_docx.h"

namespace velmora::history_export {

struct DestinationState {
  bool present = false;
  std::uintmax_t size_bytes = 0;
  std::filesystem::file_time_type last_write;
  friend bool operator==(const DestinationState&, const DestinationState&) = default;
};

// Metadata without following links: absent, or a regular file's size and
// last-write time; a folder or a link is "destination is not a regular file".
Result<DestinationState> inspect_export_destination(const std::filesystem::path& path);

struct ExportTarget {
  std::filesystem::path path;  // ".docx" appended when the name had no extension
  DestinationState state;
};
Result<ExportTarget> validate_export_target(const std::filesystem::path& chosen);

// Takes the application state lock, checks that the login is the one of
// the snapshot (failing with exactly "stage=session ACCOUNT_SESSION_CHANGED")
// and runs `then` while still holding the lock.
using ExportSessionCheck = std::function<Result<void>(const std::function<Result<void>()>& then)>;

Result<void> run_history_export_task(const ExportSessionCheck& checked, const std::filesystem::path& chosen,
                                     std::vector<HistoryExportEntry> entries, ExportLanguage language);

}  // namespace velmora::history_export
