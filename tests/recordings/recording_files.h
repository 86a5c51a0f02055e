#pragma once

// Files of recordings and records as the recording steps leave them, for
// tests that delete them again.

#include <filesystem>
#include <string>

#include "recordings/recording_store.h"

namespace velmora::recordings_test {

// A version-4 UUID text whose last group is `n`.
std::string uuid(int n);

// A file `file_id`.flac in `account_key`'s history audio folder; answers the
// name a record keeps ("<key>/<id>.flac").
std::string write_history_audio(const std::filesystem::path& store_file, const std::string& account_key,
                                const std::string& file_id);
std::filesystem::path history_audio_path(const std::filesystem::path& store_file, const std::string& account_key,
                                         const std::string& file_id);

// A recovery recording (some PCM and its metadata naming `owner_key`) in the
// recovery folder of `folder_key`.
recordings::RecoveryRecordingPaths write_recovery_recording(const std::filesystem::path& store_file,
                                                            const std::string& folder_key,
                                                            const std::string& utterance_id,
                                                            const std::string& owner_key);

// Turns `file` into a folder that holds a file, so removing it fails.
void make_unremovable(const std::filesystem::path& file);

void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace velmora::recordings_test
