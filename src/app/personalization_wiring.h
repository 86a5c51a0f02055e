#pragma once

// The correction outbox and the dictionary client as this application runs
// them: the outbox registered at start-up, its worker on the services lane,
// the login and settings read from the store, the speech client's host.
//
// Entry points for the dictation completion and the helper bridge (each
// logs "not available" and fails while no outbox is registered):
//   bind_correction_generation(app, generationId)  after the history item is stored,
//                                                  before the text is inserted; keep the binding
//   unbind_correction_generation(app, binding)     when tracking of that text is abandoned
//   enqueue_correction_job(app, payload)           for each correction report of the helper

#include <string>

#include "common/result.h"
#include "hot_words/dictionary_client.h"
#include "personalization/correction_outbox.h"
#include "state/registry.h"

namespace velmora::app {

Result<void> load_app_correction_outbox(state::App& app);
void start_app_correction_outbox_recovery(state::App& app);
void stop_app_correction_outbox(state::App& app);
void wake_app_correction_outbox(state::App& app);

Result<personalization::CorrectionBinding> bind_correction_generation(state::App& app, const std::string& generation_id);
void unbind_correction_generation(state::App& app, const personalization::CorrectionBinding& binding);
Result<void> enqueue_correction_job(state::App& app, const personalization::GenerationCorrectionPayload& payload);

// The current login, copied under the app-state lock (signed out without a store).
records::LoginState current_login(state::App& app);
hot_words::DictionaryHost app_dictionary_host(state::App& app);

}  // namespace velmora::app
