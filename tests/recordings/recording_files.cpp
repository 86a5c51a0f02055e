/*
 * Builds the on-disk state that recording tests start from: history audio, recovery recordings and
 * paths that refuse removal. Recording locations are derived from the folder holding the store
 * file, so a test's files stay beside its own store. File contents go through write_file, which
 * creates missing folders, and the two recording writers return the name or paths a test needs to
 * find the files again.
 */
#include "recording_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "recordings/recovery_metadata.h"

namespace velmora::recordings_test {

namespace fs = std::filesystem;

std::string uuid(int n) {
  char text[40];
  // Pads to twelve decimal digits, so 7 gives 000000000007; the 36 characters and the terminator
  // fit in 40. A negative n would put a minus sign in the last group and no longer form a UUID.
  std::snprintf(text, sizeof text, "0000000a-0000-4000-8000-%012d", n);
  return text;
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // ASSERT returns only from this function, so a caller carries on after a failed write, although
  // the test is marked as failed.
  ASSERT_TRUE(out.good()) << file;
}

fs::path history_audio_path(const fs::path& store_file, const std::string& account_key, const std::string& file_id) {
  return store_file.parent_path() / "audio" / "history" / account_key / (file_id + ".flac");
}

std::string write_history_audio(const fs::path& store_file, const std::string& account_key,
                                const std::string& file_id) {
  write_file(history_audio_path(store_file, account_key, file_id), "fLaC");
  return account_key + "/" + file_id + ".flac";
}

// Folder and owner are separate so that a test can place metadata naming one account in another
// account's folder.
recordings::RecoveryRecordingPaths write_recovery_recording(const fs::path& store_file, const std::string& folder_key,
                                                            const std::string& utterance_id,
                                                            const std::string& owner_key) {
  const fs::path folder = store_file.parent_path() / "audio" / "recovery" / folder_key;
  recordings::RecoveryRecordingPaths paths{folder / (utterance_id + ".pcm.part"), folder / (utterance_id + ".json")};
  recordings::RecoveryMetadata metadata;
  metadata.account_key = owner_key;
  metadata.utterance_id = utterance_id;
  metadata.trace_id = "trace";
  metadata.operation = "POLISH";
  metadata.recovery_idempotency_key = uuid(999);
  // Has to match the four zero bytes written to the PCM file below.
  metadata.captured_pcm_bytes = 4;
  metadata.state = "RECORDING";
  metadata.created_at = "2026-01-02T03:04:05+00:00";
  metadata.updated_at = metadata.created_at;
  write_file(paths.pcm, std::string(4, '\0'));
  write_file(paths.metadata, recordings::recovery_metadata_text(metadata));
  return paths;
}

void make_unremovable(const fs::path& file) {
  // The file has to go first, because write_file then creates a folder at the same path.
  // fs::remove deletes only empty folders, so the inner file is what blocks it.
  fs::remove(file);
  write_file(file / "inside", "x");
}

}  // namespace velmora::recordings_test
