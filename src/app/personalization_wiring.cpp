/*
 * Gives the program its correction outbox: loads it, starts the worker that uploads from it, and
 * passes bindings and finished corrections on to it. load_app_correction_outbox has to come first,
 * since the other outbox functions look up the state it registers. Stop, wake and unbind do
 * nothing without it, whereas bind and enqueue log and return an unavailable error.
 */
#include "app/personalization_wiring.h"

#include "app/service_commands.h"
#include "app/services.h"
#include "core/log.h"
#include "personalization/upload_worker.h"
#include "realtime/realtime_service.h"
#include "state/app_state.h"
#include "store/local_store_access.h"

namespace velmora::app {
namespace {

personalization::CorrectionOutbox* outbox_of(state::App& app) {
  return app.try_state<personalization::CorrectionOutbox>();
}

}  // namespace

// Answers with a default LoginState when the app state is not registered or no store is open, so
// callers need no error path. The result is a copy and does not follow later changes.
records::LoginState current_login(state::App& app) {
  auto* app_state = app.try_state<state::AppState>();
  if (app_state == nullptr) return {};
  return app_state->with_store([](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    return local == nullptr ? records::LoginState{} : local->data.login;
  });
}

hot_words::DictionaryHost app_dictionary_host(state::App& app) {
  // The login is a closure, not a value, so the host sees the login as it stands at the time of
  // asking, even after an account change.
  return {app_service_host(app), [&app] { return current_login(app); }};
}

Result<void> load_app_correction_outbox(state::App& app) {
  const auto& folder = app.paths().app_data;
  // A missing data folder does not end the set-up here. The error is handed to the loader in place
  // of the path, whatever outbox comes back is registered, and this function returns success.
  Result<std::filesystem::path> data_folder =
      folder.empty() ? Result<std::filesystem::path>(make_error(ErrorCode::not_found, "no application data folder"))
                     : Result<std::filesystem::path>(folder);
  auto outbox = personalization::load_correction_outbox(
      data_folder, personalization::system_outbox_seams([&app] { return current_login(app); }));
  app.manage(std::move(outbox));
  return {};
}

void start_app_correction_outbox_recovery(state::App& app) {
  // The worker keeps the outbox alive for as long as it runs.
  std::shared_ptr<personalization::CorrectionOutbox> outbox = app.shared_state<personalization::CorrectionOutbox>();
  if (outbox == nullptr) {
    log_not_available("the correction outbox recovery");
    return;
  }
  auto host = app_dictionary_host(app);
  // The signer copies the service out of the host, so it must be built before the host is moved
  // away in the call below.
  auto sign = [service = host.service]() { return realtime::sign_service_request(service); };
  personalization::start_correction_outbox_recovery(
      outbox, personalization::system_worker_seams(std::move(host), std::move(sign), app.runtime()));
}

void stop_app_correction_outbox(state::App& app) {
  if (auto* outbox = outbox_of(app)) personalization::request_correction_outbox_stop(*outbox);
}

void wake_app_correction_outbox(state::App& app) {
  // Notifies the worker through the outbox they share; no job is passed along.
  if (auto* outbox = outbox_of(app)) outbox->worker_wake.notify();
}

// Binding can fail, so a missing outbox is reported to the caller. The binding returned is what
// unbind_correction_generation later needs to release it.
Result<personalization::CorrectionBinding> bind_correction_generation(state::App& app, const std::string& generation_id) {
  auto* outbox = outbox_of(app);
  if (outbox == nullptr) {
    log_not_available("the correction outbox");
    return make_error(ErrorCode::unavailable, "the correction outbox is not available");
  }
  return personalization::bind_correction_generation(*outbox, generation_id);
}

void unbind_correction_generation(state::App& app, const personalization::CorrectionBinding& binding) {
  if (auto* outbox = outbox_of(app)) personalization::unbind_correction_generation(*outbox, binding);
}

// Success here means the outbox accepted the job, not that it was uploaded; sending is the
// recovery worker's part.
Result<void> enqueue_correction_job(state::App& app, const personalization::GenerationCorrectionPayload& payload) {
  auto* outbox = outbox_of(app);
  if (outbox == nullptr) {
    log_not_available("the correction outbox");
    return make_error(ErrorCode::unavailable, "the correction outbox is not available");
  }
  return personalization::enqueue_correction_job(*outbox, payload);
}

}  // namespace velmora::app
