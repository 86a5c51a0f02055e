#pragma once

// Saving a history record's audio as a WAV file: the FLAC archive is checked
// against the record, decoded whole into a WAV file in memory, a free name
// is proposed in the Downloads folder, the user picks the target in the
// shell's save dialog, and the file is written so that a file already at
// the target is replaced only once the new one is complete (moved aside as a
// backup first and put back when the final rename fails).
//
// Everything is bound to the account session that was current when the
// export began: a switch before loading, before the dialog or before the
// write ends it with the session-changed text, and the write runs while the
// session is held, so a switch waits until the file is in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "common/result.h"
#include "state/registry.h"

namespace velmora::recordings {

inline constexpr std::string_view invalid_save_location_message = "无效的保存位置";
inline constexpr std::string_view session_changed_message = "[session_changed] 登录会话已切换，请重试。";

// What the export needs of the account module's session generation.
struct ExportSession {
  std::function<std::uint64_t()> capture;                                // the value in force for this task
  std::function<std::optional<std::string>(std::uint64_t)> changed;     // the session-changed text, if it changed
  // Runs `write` with the session held shared while the captured value is
  // still current (an account switch waits for it); else the session-changed
  // text, and nothing is written.
  std::function<Result<void>(std::uint64_t captured, const std::function<Result<void>()>& write)> hold_shared;
};
// A session that never changes, for a build without the account module.
ExportSession unchanging_export_session();

struct WavExportSeams {
  std::function<std::string()> new_uuid;
  atomic_file::PendingFile::Move rename;  // every rename of the write; a plain rename by default
};

struct LoadedExport {
  std::string wav;
  std::string proposed_name;
};

Result<LoadedExport> load_history_audio_for_export(const state::App& app, const std::string& history_id,
                                                   const ExportSession& session, std::uint64_t captured,
                                                   const std::optional<std::filesystem::path>& downloads);

// "Velmora录音-<local %Y-%m-%d-%H%M%S of createdAt>.wav", or " (n).wav" for
// the first n not taken in `folder`.
Result<std::string> unique_wav_export_path(const std::string& created_at,
                                           const std::optional<std::filesystem::path>& folder);
Result<std::filesystem::path> resolve_wav_export_target(const std::filesystem::path& chosen);
Result<void> write_wav_export_file(const std::filesystem::path& target, std::string_view bytes,
                                   const WavExportSeams& seams = {});

// The whole command: true when the file was written, false when the user
// cancelled.
Result<bool> save_history_audio(const state::App& app, const std::string& history_id, const ExportSession& session,
                                const std::optional<std::filesystem::path>& downloads,
                                const WavExportSeams& seams = {});

}  // namespace velmora::recordings
