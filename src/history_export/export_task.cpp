#include "history_export/export_task.h"

#include "common/atomic_file.h"

namespace velmora::history_export {

namespace {

Error stage_error(std::string_view stage, std::string_view detail) {
  return make_error(ErrorCode::io_failed, "stage=" + std::string(stage) + " " + std::string(detail));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<DestinationState> inspect_export_destination(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  // Every not-found kind (a missing file, or a missing or non-folder
  // component on the way) reads as absent; the library marks them so even
  // when it also reports the error.
  if (status.type() == std::filesystem::file_type::not_found || error == std::errc::no_such_file_or_directory ||
      error == std::errc::not_a_directory) {
    return DestinationState{};
  }
  if (error) return make_error(ErrorCode::io_failed, "inspect destination: " + error.message());
  if (status.type() != std::filesystem::file_type::regular) {
    return make_error(ErrorCode::invalid_argument, "destination is not a regular file");
  }
  DestinationState state;
  state.present = true;
  state.size_bytes = std::filesystem::file_size(path, error);
  if (!error) state.last_write = std::filesystem::last_write_time(path, error);
  if (error) return make_error(ErrorCode::io_failed, "inspect destination: " + error.message());
  return state;
}

Result<ExportTarget> validate_export_target(const std::filesystem::path& chosen) {
  std::error_code error;
  if (!chosen.is_absolute() || !chosen.has_parent_path() ||
      !std::filesystem::is_directory(chosen.parent_path(), error)) {
    return make_error(ErrorCode::invalid_argument, "invalid parent directory");
  }
  if (auto first = inspect_export_destination(chosen); !first.has_value()) return first.error();
  std::filesystem::path path = chosen;
  const bool appended = !path.has_extension();
  if (appended) path += ".docx";
  if (!ascii_iequals(path.extension().string(), ".docx")) {
    return make_error(ErrorCode::invalid_argument, "unexpected file extension");
  }
  auto state = inspect_export_destination(path);
  if (!state.has_value()) return state.error();
  if (appended && state.value().present) {
    return make_error(ErrorCode::invalid_argument, "unconfirmed replacement after extension normalization");
  }
  return ExportTarget{std::move(path), state.value()};
}

Result<void> run_history_export_task(const ExportSessionCheck& checked, const std::filesystem::path& chosen,
                                     std::vector<HistoryExportEntry> entries, ExportLanguage language) {
  if (auto first = checked([] { return Result<void>(); }); !first.has_value()) return first.error();
  auto target = validate_export_target(chosen);
  if (!target.has_value()) return stage_error("path", target.error().message);
  const std::filesystem::path folder = target.value().path.parent_path();
  if (folder.empty()) return stage_error("path", "missing parent");
  // A file that was absent when chosen must not be replaced by the move,
  // even if it appears while the document is written.
  const atomic_file::Options options{atomic_file::Durability::durable,
                                     target.value().state.present ? atomic_file::Commit::replace
                                                                  : atomic_file::Commit::create_only,
                                     atomic_file::Access::usual};
  // A crash between the write and the move leaves a file of this name beside
  // the destination; nothing looks for it later.
  auto temp = atomic_file::PendingFile::create(target.value().path, options,
                                               atomic_file::RandomName{".velmora-history-"});
  if (!temp.has_value()) return stage_error("create", temp.error().message);
  {
    auto bytes = pack_history_docx(build_history_docx(entries, language));
    entries.clear();
    if (!bytes.has_value()) return stage_error("generate", bytes.error().message);
    if (auto written = temp.value().write(bytes.value()); !written.has_value()) {
      return stage_error("generate", written.error().message);
    }
  }
  if (auto flushed = temp.value().finish(); !flushed.has_value()) {
    return stage_error("flush", flushed.error().message);
  }
  // The last check and the move share one hold of the lock, so no sign-out
  // can fall between them. The temporary file goes away with `temp` on
  // every failure.
  return checked([&]() -> Result<void> {
    auto now = inspect_export_destination(target.value().path);
    if (!now.has_value()) return stage_error("commit", now.error().message);
    if (!(now.value() == target.value().state)) return stage_error("commit", "destination changed while exporting");
    if (auto moved = temp.value().commit(); !moved.has_value()) {
      return stage_error("commit", "persist document: " + moved.error().message);
    }
    return {};
  });
}

}  // namespace velmora::history_export
