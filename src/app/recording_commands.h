#pragma once

// The bodies of the local recording commands; their rows, with the argument
// reading, are in the command table (commands.cpp). Each copies the
// recording scope under the store lock, releases it, and hands the file work
// to the recordings module.

#include <string>

#include "app/commands.h"
#include "recordings/history_archive.h"
#include "realtime/signing.h"
#include "recordings/local_recording.h"

namespace velmora::lib {

void begin_local_recording_command(CommandCall& call, recordings::BeginLocalRecordingInput input);
void append_local_recording_command(CommandCall& call, std::string utterance_id, std::string pcm_base64);
void update_local_recording_command(CommandCall& call, recordings::UpdateLocalRecordingInput input);
void discard_local_recording_command(CommandCall& call, std::string utterance_id);
void finalize_history_audio_command(CommandCall& call, recordings::FinalizeHistoryAudioInput input);
void recover_local_recording_command(CommandCall& call, realtime::RealtimeTicketSignedParameters signed_params,
                                     std::string utterance_id);

}  // namespace velmora::lib
