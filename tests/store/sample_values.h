#pragma once

// Records with every member set to something other than its default, for
// round trips that would notice a member the writer or the reader forgot.

#include "records/history_item.h"
#include "records/payloads.h"
#include "store/account_local_data.h"
#include "store/acquisition_state.h"
#include "records/dictation_settings.h"
#include "records/history_audio.h"
#include "records/login_state.h"
#include "store/settings_probe.h"
#include "store/store_data.h"

namespace samples {

velmora::records::DictationSettings full_settings();
velmora::records::LoginState full_login();
velmora::records::HistoryAudio full_audio();
velmora::records::HistoryItem full_history_item(const std::string& id);
velmora::records::HistoryItem minimal_history_item(const std::string& id);
velmora::store::AcquisitionState full_acquisition();
velmora::store::AccountLocalData full_account_data();
velmora::store::StoredSettingsProbe full_probe();
velmora::store::StoreData full_store();

velmora::records::ProcessInput full_process_input();
velmora::records::ProcessResponse full_process_response();
velmora::records::RecorderFailurePresentation full_presentation();
velmora::records::RealtimeCompletionInput full_completion();
velmora::records::RealtimeFailureInput full_failure();

}  // namespace samples
