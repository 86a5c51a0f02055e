/*
 * Exports the audio of a history item as a WAV file: it finds the item in the store, reads and
 * decodes its FLAC file, proposes a free name, asks for a place with the save dialog and writes
 * there. `save_history_audio` drives these steps. It captures a session value first, which is
 * checked before loading and before the dialog and is handed on to `hold_shared` for the write.
 * The write works with a temporary file and, where a target exists, a backup in the same folder,
 * so that a failed rename can be rolled back.
 */
#include "recordings/wav_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>

#include "core/log.h"
#include "history_export/export_dialog.h"
#include "recordings/flac_codec.h"
#include "recordings/history_archive.h"
#include "recordings/recording_store.h"
#include "state/app_state.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_history.h"

namespace velmora::recordings {
namespace {

namespace fs = std::filesystem;

Error failure(std::string_view message) { return make_error(ErrorCode::invalid_argument, std::string(message)); }
Error system_failure(int error_number) { return make_error(ErrorCode::io_failed, store::os_error_text(error_number)); }

// The entry itself: none when it does not exist, else its lstat.
Result<std::optional<struct stat>> own_status(const fs::path& path) {
  struct stat info {};
  // `lstat` does not follow links, so a link whose target is missing still counts as an existing
  // entry.
  if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
  if (errno == ENOENT) return std::optional<struct stat>();
  return system_failure(errno);
}

// Clears `ok` on a non-digit or past the end and never sets it, so one flag can collect the
// outcome of several calls. The values count only if it is still true afterwards.
int digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// RFC 3339 date-time ("T", "t" or a space between date and time) as seconds
// since the epoch.
std::optional<std::time_t> parse_rfc3339(std::string_view text) {
  // The length test must come first, as the indexes after it rely on it. Twenty is the 19
  // characters up to the seconds plus at least one for the zone.
  bool ok = text.size() >= 20 && text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':' &&
            (text[10] == 'T' || text[10] == 't' || text[10] == ' ');
  std::tm parts{};
  parts.tm_year = digits(text, 0, 4, ok) - 1900;
  parts.tm_mon = digits(text, 5, 2, ok) - 1;
  parts.tm_mday = digits(text, 8, 2, ok);
  parts.tm_hour = digits(text, 11, 2, ok);
  parts.tm_min = digits(text, 14, 2, ok);
  parts.tm_sec = digits(text, 17, 2, ok);
  if (!ok) return std::nullopt;
  std::size_t at = 19;
  // A fraction is skipped, not rounded, but needs at least one digit: "12:00:00.Z" is refused.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  long offset_seconds = 0;
  // UTC: the offset stays 0, and nothing may follow the letter.
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int hours = digits(text, at + 1, 2, ok);
    const int minutes = digits(text, at + 4, 2, ok);
    if (!ok || hours > 23 || minutes > 59) return std::nullopt;
    offset_seconds = (hours * 60L + minutes) * 60L * (text[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; `timegm` carries it into the next minute.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
      parts.tm_sec > 60) {
    return std::nullopt;
  }
  // The fields are local to the given offset, so it is subtracted: 08:00:00+08:00 has an offset of
  // 28,800 seconds and gives 00:00:00 UTC.
  return ::timegm(&parts) - offset_seconds;
}

std::string export_stem(const std::string& created_at) {
  // An unreadable creation time falls back to the current time, so the export still gets a name.
  const std::time_t when = parse_rfc3339(created_at).value_or(std::time(nullptr));
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  // Shown in the machine's time zone: 2024-05-01T08:00:00Z gives "2024-05-01-160000" at UTC+8.
  // That is 17 characters, well within the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
  return std::string("Velmora录音-") + text;
}

// Serves the two forward renames of the write. The rollback calls `rename` directly, so a seam
// that fails does not also block the restoring.
Result<void> rename_with(const WavExportSeams& seams, const fs::path& from, const fs::path& to) {
  if (seams.rename) return seams.rename(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) return system_failure(errno);
  return {};
}

}  // namespace

// A session that stays the same: the captured value is 0, no change is ever reported and the write
// runs at once.
ExportSession unchanging_export_session() {
  return {[] { return std::uint64_t{0}; }, [](std::uint64_t) { return std::optional<std::string>(); },
          [](std::uint64_t, const std::function<Result<void>()>& write) { return write(); }};
}

Result<LoadedExport> load_history_audio_for_export(const state::App& app, const std::string& history_id,
                                                   const ExportSession& session, std::uint64_t captured,
                                                   const std::optional<fs::path>& downloads) {
  if (auto changed = session.changed(captured)) return failure(*changed);
  // Carries copies out of the store access, so reading and decoding the file happen after it has
  // ended.
  struct Found {
    fs::path store_file;
    std::string account_key;
    std::optional<records::HistoryAudio> audio;
  };
  auto found = state::app_state(app).with_store([&](state::StoreAccess& access) -> Result<Found> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return make_error(ErrorCode::unavailable, "the local store is not loaded");
    auto item = store::find_history_item(*local, history_id);
    if (!item.has_value()) return item.error();
    std::optional<records::HistoryAudio> audio;
    // An item that does not exist leaves `audio` empty and gets the same message below as an item
    // without a recording; only a failed lookup is an error of its own.
    if (item.value().has_value()) audio = item.value()->audio;
    return Found{local->path, store::audio_storage_key(*local), std::move(audio)};
  });
  if (!found.has_value()) return found.error();
  if (!found.value().audio.has_value()) return failure("此记录没有本地录音");
  const records::HistoryAudio& audio = *found.value().audio;
  if (audio.cleaned) return failure("本地录音已按保留策略清理");
  auto path = history_audio_file_path(found.value().store_file, found.value().account_key, audio.file_name);
  if (!path.has_value()) return path.error();
  std::error_code error;
  // Looks at the entry itself. A link passes the existence test and is then refused because it is
  // not a regular file.
  const fs::file_status entry = fs::symlink_status(path.value(), error);
  if (error || !fs::exists(entry)) return failure("本地录音不存在");
  const std::uintmax_t size = fs::is_regular_file(entry) ? fs::file_size(path.value(), error) : 0;
  // The size must match what the history item recorded, so a truncated or grown file is refused
  // before decoding.
  if (!fs::is_regular_file(entry) || error || size != audio.byte_length) return failure(recording_incomplete_message);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(path.value().c_str(), "rb"), &std::fclose);
  if (!stream) return failure("本地录音无法读取");
  std::string flac(static_cast<std::size_t>(size), '\0');
  if (std::fread(flac.data(), 1, flac.size(), stream.get()) != flac.size()) return failure("本地录音无法读取");
  auto wav = decode_local_recording(flac);
  if (!wav.has_value()) return wav.error();
  auto name = unique_wav_export_path(audio.created_at, downloads);
  if (!name.has_value()) return name.error();
  return LoadedExport{std::move(wav).value(), std::move(name).value()};
}

Result<std::string> unique_wav_export_path(const std::string& created_at, const std::optional<fs::path>& folder) {
  const std::string stem = export_stem(created_at);
  // Without a folder there is nothing to compare with, so the plain name is returned unchecked.
  if (!folder.has_value()) return stem + ".wav";
  struct stat info {};
  if (::stat(folder->c_str(), &info) != 0) return system_failure(errno);
  struct stat own {};
  // `stat` follows links and `lstat` does not: a link to a folder passes the first test and is
  // caught by the second.
  if (!S_ISDIR(info.st_mode) || (::lstat(folder->c_str(), &own) == 0 && S_ISLNK(own.st_mode))) {
    return failure(invalid_save_location_message);
  }
  // Tries "stem.wav", "stem (1).wav", "stem (2).wav" and so on. The counter is 64 bits wide
  // because a 32-bit one would wrap at the limit and never end the loop. The name is only free at
  // the moment of the check; nothing reserves it.
  for (std::uint64_t counter = 0; counter <= std::numeric_limits<std::uint32_t>::max(); ++counter) {
    const std::string candidate = counter == 0 ? stem + ".wav" : stem + " (" + std::to_string(counter) + ").wav";
    auto status = own_status(*folder / candidate);
    if (!status.has_value()) return status.error();
    if (!status.value().has_value()) return candidate;
  }
  return failure("同名录音过多，请修改保存位置");
}

Result<fs::path> resolve_wav_export_target(const fs::path& chosen) {
  const fs::path parent = chosen.parent_path();
  std::error_code error;
  // A bare file name has no parent and is refused, so the export does not depend on the working
  // directory.
  if (parent.empty() || !fs::is_directory(parent, error)) return failure(invalid_save_location_message);
  fs::path target = chosen;
  std::string extension = target.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "take.WAV" stays as it is, while "take" and "take.mp3" become "take.wav".
  if (extension != ".wav") target.replace_extension(".wav");
  auto status = own_status(target);
  if (!status.has_value()) return status.error();
  // An existing regular file is accepted, since the write replaces it; a folder or a link is not.
  if (status.value().has_value() && !S_ISREG(status.value()->st_mode)) return failure(invalid_save_location_message);
  return target;
}

Result<void> write_wav_export_file(const fs::path& target, std::string_view bytes, const WavExportSeams& seams) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return failure(invalid_save_location_message);
  const std::string id = seams.new_uuid ? seams.new_uuid() : store::new_uuid_v4();
  // Both helper names share one ID and lie beside the target, which keeps the renames within one
  // folder.
  const fs::path temporary = folder / (".velmora-recording-" + id + ".tmp");
  const fs::path backup = folder / (".velmora-recording-" + id + ".bak");
  {
    auto pending = atomic_file::PendingFile::create(temporary, {atomic_file::Durability::durable}, temporary);
    // The pending file's own move is not used: it is finished in place and
    // then renamed by the steps below.
    if (!pending.has_value()) return with_os_error_text(pending.error());
    auto written = pending.value().write(bytes);
    if (written.has_value()) written = pending.value().finish();
    if (!written.has_value()) {
      pending.value().discard();
      return with_os_error_text(written.error());
    }
    (void)pending.value().commit([](const fs::path&, const fs::path&) -> Result<void> { return {}; });
  }
  const auto drop_temporary = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  // Looked at again because the entry may have changed since the target was resolved.
  auto status = own_status(target);
  if (!status.has_value()) {
    drop_temporary();
    return status.error();
  }
  bool backed_up = false;
  if (status.value().has_value()) {
    if (!S_ISREG(status.value()->st_mode)) {
      drop_temporary();
      return failure(invalid_save_location_message);
    }
    // The old file is moved aside, not overwritten, so it can come back if the next rename fails.
    // If this rename itself fails, it is still in its place.
    if (auto moved = rename_with(seams, target, backup); !moved.has_value()) {
      drop_temporary();
      return moved.error();
    }
    backed_up = true;
  }
  if (auto moved = rename_with(seams, temporary, target); !moved.has_value()) {
    // Puts the old file back. The caller gets the error of the failed rename, whether or not the
    // restoring worked.
    if (backed_up) (void)::rename(backup.c_str(), target.c_str());
    drop_temporary();
    return moved.error();
  }
  if (backed_up) {
    std::error_code error;
    fs::remove(backup, error);
    // The new file is already in place, so a leftover backup is only logged and the export still
    // succeeds.
    if (error) {
      core::log_warn(local_audio_log_target,
                    "[local-audio] failed to remove replaced export backup: " + store::os_error_text(error.value()));
    }
  }
  return {};
}

Result<bool> save_history_audio(const state::App& app, const std::string& history_id, const ExportSession& session,
                                const std::optional<fs::path>& downloads, const WavExportSeams& seams) {
  // Captured before anything is loaded, so a change during loading shows up in the check that
  // follows.
  const std::uint64_t captured = session.capture();
  auto loaded = load_history_audio_for_export(app, history_id, session, captured, downloads);
  if (!loaded.has_value()) return loaded.error();
  if (auto changed = session.changed(captured)) return failure(*changed);

  shell::FileDialogOptions options;
  options.title = "保存录音";
  options.default_path =
      downloads.has_value() ? (*downloads / loaded.value().proposed_name).string() : loaded.value().proposed_name;
  options.filters = {{"WAV 音频", {"wav"}}};
  if (app.shell().has_window("main")) options.parent_label = "main";
  auto chosen = app.shell().save_file_dialog(options);
  if (!chosen.has_value()) return chosen.error();
  // False means that the dialog was cancelled; it is not an error, and nothing has been written.
  if (!chosen.value().has_value()) return false;
  auto path = history_export::export_path_from_dialog(*chosen.value());
  if (!path.has_value()) return path.error();
  auto target = resolve_wav_export_target(path.value());
  if (!target.has_value()) return target.error();
  // Gets the value captured at the start, not a fresh one, since the dialog may have been open for
  // long and the audio belongs to the earlier session.
  auto written = session.hold_shared(captured, [&]() -> Result<void> {
    return write_wav_export_file(target.value(), loaded.value().wav, seams);
  });
  if (!written.has_value()) return written.error();
  return true;
}

}  // namespace velmora::recordings
