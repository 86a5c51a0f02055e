/*
 * Sends one usage event to the log service as a single blocking POST. Facts from the store are
 * copied out under its lock, joined with system and environment details into a context, and passed
 * to the batch builder, whose pairs become the URL's query and the request body. Reading those
 * facts may also change the store, as a missing device id is made and the event is recorded as an
 * acquisition observation. Callers that must not wait use the action entry point, which queues the
 * same work on a network lane and drops its result.
 */
#include "telemetry/sender.h"

#include <nlohmann/json.hpp>

#include "attribution/attribution_report.h"
#include "common/json/record.h"
#include "common/text.h"
#include "core/build_info.h"
#include "crash_reporting/native_crash.h"
#include "env/env.h"
#include "env/url.h"
#include "store/local_store_access.h"
#include "store/store_counters.h"
#include "store/store_load.h"
#include "state/service_overrides.h"
#include "telemetry/system_info.h"

#ifndef VELMORA_LOG_SERVICE_URL
// Applies when the build defines no address of its own.
#define VELMORA_LOG_SERVICE_URL "https://log.velmora.example/appapi/log"
#endif

namespace velmora::telemetry {
namespace {

// The string parameter "result" of an action; empty otherwise.
std::string observation_result(const TelemetryEventParams& event) {
  if (event.kind != "action") return {};
  const auto found = event.params.find("result");
  // Raw JSON text that starts with a quote is a string. A number, object or null under "result"
  // counts as no result.
  if (found == event.params.end() || found->second.text.empty() || found->second.text.front() != '"') return {};
  auto decoded = json::from_text<std::string>(found->second.text);
  return decoded.has_value() ? decoded.value() : std::string();
}

std::string telemetry_user(const records::LoginState& login) {
  if (!login.logged_in) return {};
  // A user id that is present wins even when it is empty; the account is used just when there is
  // no id. An id of " 42 " is reported as "42".
  const std::optional<std::string>& chosen = login.user_id.has_value() ? login.user_id : login.account;
  if (!chosen.has_value()) return {};
  const std::string decoded = text::decode_utf8_lossy(*chosen);
  return std::string(text::trim_white_space(decoded));
}

}  // namespace

LogServiceSettings log_service_settings(const state::App& app) {
  // Registered settings replace the address and the limit together, and the override lookup is
  // then not made.
  if (const auto* registered = app.try_state<LogServiceSettings>()) return *registered;
  return {state::service_address("VELMORA_LOG_SERVICE_URL", VELMORA_LOG_SERVICE_URL), std::chrono::milliseconds(12'000)};
}

std::string telemetry_user_agent(std::string_view app_version, std::string_view kernel_release) {
  return "velmora/" + std::string(app_version) + " CFNetwork Darwin/" + std::string(kernel_release);
}

Result<TelemetryStoreFacts> take_telemetry_store_facts(store::LocalStore& local, const TelemetryEventParams& event) {
  // The id comes first, so when it cannot be had the call ends before an observation is recorded.
  auto device_id = store::ensure_device_id(local);
  if (!device_id.has_value()) return device_id.error();
  // The name as received: an observation never matches a padded name.
  auto observed = store::record_acquisition_observation(local, event.name, observation_result(event));
  TelemetryStoreFacts facts;
  facts.device_id = std::move(device_id).value();
  facts.acquisition = std::move(observed.state);
  // A failed save does not stop the event. It travels on as acquisition_persisted "false".
  facts.persisted = observed.saved;
  facts.login = local.data.login;
  facts.install_channel = local.data.install_channel.value_or("direct");
  return facts;
}

Result<void> run_telemetry_sender(state::App& app, state::AppState& app_state, const TelemetryEventParams& event) {
  // Gathered before the store lock is taken, because the first call may have to run a program and
  // wait for it.
  const TelemetrySystemInfo info = telemetry_system_info(app);
  const PlatformNames names = telemetry_platform_names();

  // The facts leave the callback by value, so nothing below reaches into the store once the lock
  // is released.
  auto facts = app_state.with_store([&event](state::StoreAccess& access) -> Result<TelemetryStoreFacts> {
    store::LocalStore* local = store::local_store_of(access);
    if (local == nullptr) return Error{ErrorCode::unavailable, "the local store is not loaded"};
    return take_telemetry_store_facts(*local, event);
  });
  if (!facts.has_value()) return facts.error();

  // Placed before the batch is built and sent, so a failure there cannot hold the report back. A
  // store failure above does end the call first. The name is compared as received, without
  // trimming.
  if (event.kind == "action" && event.name == "app_ready") attribution::spawn_attribution_report(app);

  TelemetryContext context;
  context.acquisition = facts.value().acquisition;
  context.acquisition_persisted = facts.value().persisted;
  auto environment = env::app_environment(env::EnvSources::of_process(app.paths().resource));
  // An environment that cannot be determined is reported as "unknown" and the event is still sent.
  context.app_env = environment.has_value() ? std::string(env::app_environment_name(environment.value())) : "unknown";
  context.install_channel = facts.value().install_channel;
  context.app_version = std::string(core::kAppVersion);
  context.client = names.client;
  context.category = names.category;
  context.platform = names.platform;
  // The query carries this digest in place of the stored device id.
  context.device_key = crash_reporting::md5_hex_upper(facts.value().device_id);
  context.user = telemetry_user(facts.value().login);
  context.os_version = info.os_version;
  context.device_model = info.device_model;
  context.screen = screen_size_text(app);
  // Taken from the login state and not from the user text, which can be empty for a logged-in user
  // with neither id nor account.
  context.logged_in = facts.value().login.logged_in;

  auto batch = build_telemetry_batch(std::move(context), event);
  if (!batch.has_value()) return batch.error();

  const LogServiceSettings settings = log_service_settings(app);
  state::HttpRequest request;
  request.method = "POST";
  // The query pairs go into the URL and the record into the body, both in the same form encoding.
  request.url = settings.url + "?" + url::serialize_form_pairs(batch.value().query_pairs);
  request.headers = {{"accept", "text/plain"},
                     {"accept-language", "zh-CN,zh-Hans;q=0.9"},
                     {"user-agent", telemetry_user_agent(core::kAppVersion, kernel_release_text(app))},
                     {"content-type", "application/x-www-form-urlencoded"}};
  request.body = url::serialize_form_pairs(batch.value().form_pairs);
  request.timeout = settings.limit;
  auto response = app_state.general_http().send(request);
  if (!response.has_value()) return Error{ErrorCode::unavailable, "埋点请求发送失败。"};
  // Any status from 200 to 299 counts as delivered; the answer's body is not read.
  if (response.value().status < 200 || response.value().status > 299)
    return Error{ErrorCode::unavailable, "埋点服务返回失败状态。"};
  return {};
}

void send_action_event(state::App& app, std::string name, const nlohmann::json& params) {
  TelemetryEventParams event;
  event.kind = "action";
  event.name = std::move(name);
  if (params.is_object()) {
    // Each value is stored as JSON text, so the string ok keeps its quotes, which the result
    // lookup and the batch builder use to recognise strings. Invalid UTF-8 is replaced, since a
    // strict dump would throw here.
    for (const auto& [key, value] : params.items()) event.params[key] = json::RawJson{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  // The task keeps a plain pointer, so the app must outlive it. The event is moved into the task
  // because the caller's arguments may be gone when it runs.
  state::App* handle = &app;
  // Best effort that the dictation never waits for: on the lane of its kind.
  app.runtime().spawn_network(core::NetworkLane::reporting, [handle, event = std::move(event)] {
    // Looked up when the task runs, not when it is queued; without a registered state the event is
    // dropped.
    auto* app_state = handle->try_state<state::AppState>();
    if (app_state == nullptr) return;
    (void)run_telemetry_sender(*handle, *app_state, event);
  });
}

}  // namespace velmora::telemetry
