#pragma once

// The bodies of the local recording and history retry commands; their rows, with the argument
// reading, are in the command table (commands.cpp). Each copies the
// recording scope under the store lock, releases it, and hands the file work
// to the recordings module.

#include <optional>
#include <string>

#include "app/commands.h"
#include "recordings/history_archive.h"
#include "history_retry/history_retry.h"
#include "realtime/signing.h"
#include "records/login_state.h"
#include "recordings/local_recording.h"

namespace velmora::app {

void begin_local_recording_command(CommandCall& call, recordings::BeginLocalRecordingInput input);
void append_local_recording_command(CommandCall& call, std::string utterance_id, std::string pcm_base64);
void update_local_recording_command(CommandCall& call, recordings::UpdateLocalRecordingInput input);
void discard_local_recording_command(CommandCall& call, std::string utterance_id);
void finalize_history_audio_command(CommandCall& call, recordings::FinalizeHistoryAudioInput input);
void recover_local_recording_command(CommandCall& call, realtime::RealtimeTicketSignedParameters signed_params,
                                     std::string utterance_id);
void cleanup_history_audio_command(CommandCall& call);
void save_history_audio_command(CommandCall& call, std::string history_id);
void resolve_failed_history_retry_command(CommandCall& call, std::string history_id, records::LoginState expected_login);
void retry_failed_history_command(CommandCall& call, std::string history_id,
                                  realtime::RealtimeTicketSignedParameters signed_params,
                                  std::optional<history_retry::HistoryRetrySnapshot> snapshot,
                                  std::optional<records::LoginState> expected_login);

}  // namespace velmora::app
