/*
 * Sends each due milestone marker of an attributed installation as one POST and stores a receipt
 * for it once the service answers with ret 0. run_attribution_report waits for the report lock and
 * moves to the reporting network lane, where run_report_body chooses the address, copies the due
 * markers and the login out of the store, and calls deliver for one marker after another. The
 * local store carries the state between runs: a marker without a receipt is picked up again by a
 * later report. The public milestone calls write to the store first and start a report afterwards,
 * since the report learns of its work only from there.
 */
#include "attribution/attribution_report.h"

#include <memory>
#include <optional>
#include <vector>

#include "common/json/record.h"
#include "common/text.h"
#include "core/log.h"
#include "env/env.h"
#include "state/app_state.h"
#include "state/service_overrides.h"
#include "store/local_store_access.h"
#include "store/store_counters.h"

#ifndef VELMORA_ATTRIBUTION_PRODUCTION_URL
// Used only when the build defines no address of its own. built_attribution_settings hands it to
// service_address together with the macro's name.
#define VELMORA_ATTRIBUTION_PRODUCTION_URL "https://ad.velmora.example/market/ad/delivery/web/event"
#endif
#ifndef VELMORA_ATTRIBUTION_TEST_URL
#define VELMORA_ATTRIBUTION_TEST_URL "https://ad-test.velmora.example/market/ad/delivery/web/event"
#endif

namespace velmora::attribution {

// ret starts at 0, which is also the value deliver takes as acceptance, so a body without ret must
// fail to read instead of leaving this default in place.
struct DeliveryResponse {
  std::int64_t ret = 0;
};

}  // namespace velmora::attribution

namespace velmora::json {

// An explicit specialization has to be declared before anything instantiates the template for this
// type, so this block stands ahead of the macros and of read_delivery_ret.
template <>
struct Record<attribution::DeliveryResponse> {
  static constexpr std::string_view name = "DeliveryResponse";
  static constexpr auto fields = std::make_tuple(required("ret", &attribution::DeliveryResponse::ret));
};

}  // namespace velmora::json

namespace velmora::attribution {

VELMORA_JSON_DECLARE(DeliveryResponse)
VELMORA_JSON_RECORD(DeliveryResponse)

namespace {

constexpr std::string_view log_target = "velmora_lib::attribution";

// A copy of all that the requests need, so the store lock can be released before the first one is
// sent.
struct ReportInput {
  std::string download_id;
  std::string ocpx_code;
  std::vector<std::string> due;
  records::LoginState login;
};

// Runs work under the store lock with a pointer that may be null and must not be kept after the
// call. The plain auto return type drops references, so a result comes back as a value.
template <typename F>
auto with_local_store(state::AppState& app_state, F&& work) {
  return app_state.with_store([&](state::StoreAccess& access) {
    store::LocalStore* local = store::local_store_of(access);
    return work(local);
  });
}

// Steps under the store lock: what is due, and for whom.
std::optional<ReportInput> due_markers(state::AppState& app_state) {
  return with_local_store(app_state, [](store::LocalStore* local) -> std::optional<ReportInput> {
    if (local == nullptr) return std::nullopt;
    auto state = store::clone_acquisition_state(*local);
    // An installation that is not attributed ends the run without an error. The check must come
    // before the next statement, which dereferences download_id and ocpx_code on the strength of
    // it.
    if (!state.has_value() || !store::is_attributed(*state)) return std::nullopt;
    return ReportInput{*state->download_id, *state->ocpx_code, store::pending_attribution_markers(*state),
                       local->data.login};
  });
}

// The failure text of one marker, or none when the service accepted it.
std::optional<std::string> deliver(state::AppState& app_state, const std::string& url,
                                   std::chrono::milliseconds limit, const std::string& marker,
                                   const ReportInput& input) {
  state::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"}};
  request.body = build_attribution_event(marker, input.download_id, input.ocpx_code, input.login);
  request.timeout = limit;
  auto response = app_state.general_http().send(request);
  // The checks run from transport to HTTP status to body to ret, and the first that fails names
  // the marker: an answer of 200 with ret 7 for "first_voice" gives "first_voice: ret=7". Each
  // early return skips the receipt below, which keeps the marker due.
  if (!response.has_value()) return marker + ": " + response.error().message;
  const long status = response.value().status;
  if (status < 200 || status > 299) return marker + ": HTTP " + state::http_status_line(status);
  auto ret = read_delivery_ret(response.value().body);
  if (!ret.has_value()) return marker + ": invalid response: " + ret.error().message;
  if (ret.value() != 0) return marker + ": ret=" + std::to_string(ret.value());
  // Written after acceptance, not before sending: if the program ends in between, the marker is
  // sent again, whereas the other order could lose it.
  with_local_store(app_state, [&marker](store::LocalStore* local) {
    if (local != nullptr) store::record_attribution_receipt(*local, marker);
    return 0;
  });
  return std::nullopt;
}

// The report's steps under the attribution report lock; its error, if any.
std::optional<std::string> run_report_body(state::App& app) {
  state::AppState& app_state = state::app_state(app);
  auto environment = env::app_environment(env::EnvSources::of_process(app.paths().resource));
  if (!environment.has_value()) return environment.error().message;
  // Read once, so every marker of this run uses the same address and time limit.
  const AttributionSettings settings = attribution_settings(app);
  auto url = attribution_event_url(env::app_environment_name(environment.value()), settings);
  if (!url.has_value()) return url.error().message;
  // The list is fixed here. A milestone recorded while the requests run is left to the report that
  // its own recording starts.
  auto input = due_markers(app_state);
  if (!input.has_value()) return std::nullopt;
  std::vector<std::string> failures;
  for (const auto& marker : input->due) {
    if (auto failure = deliver(app_state, url.value(), settings.limit, marker, *input)) failures.push_back(*failure);
  }
  if (failures.empty()) return std::nullopt;
  // Two failures give, for example, "events pending: new_active: ret=5,first_voice: ret=7".
  std::string joined = "events pending: ";
  for (std::size_t index = 0; index < failures.size(); ++index) {
    if (index > 0) joined += ",";
    joined += failures[index];
  }
  return joined;
}

// Starts a report even if the marker was recorded before, so each call also retries markers that
// an earlier run left due.
void record_milestone_and_report(state::App& app, std::string_view marker) {
  with_local_store(state::app_state(app), [marker](store::LocalStore* local) {
    if (local != nullptr) store::record_attribution_milestone(*local, marker);
    return 0;
  });
  spawn_attribution_report(app);
}

}  // namespace

AttributionSettings built_attribution_settings() {
  return {state::service_address("VELMORA_ATTRIBUTION_PRODUCTION_URL", VELMORA_ATTRIBUTION_PRODUCTION_URL),
          state::service_address("VELMORA_ATTRIBUTION_TEST_URL", VELMORA_ATTRIBUTION_TEST_URL), std::chrono::milliseconds(8000)};
}

// Registered settings replace the built ones as a whole; an empty field in them is not filled from
// the build.
AttributionSettings attribution_settings(const state::App& app) {
  if (const auto* registered = app.try_state<AttributionSettings>()) return *registered;
  return built_attribution_settings();
}

// An unknown environment is an error and does not fall back to an address, so the run ends before
// a marker is sent.
Result<std::string> attribution_event_url(std::string_view environment, const AttributionSettings& settings) {
  if (environment == "production") return settings.production_url;
  if (environment == "test" || environment == "development") return settings.test_url;
  return Error{ErrorCode::invalid_argument, "unsupported attribution environment: " + std::string(environment)};
}

std::string build_attribution_event(std::string_view marker, std::string_view download_id, std::string_view ocpx_code,
                                    const records::LoginState& login) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("eventType");
  writer.string(marker);
  writer.key("ocpxCode");
  writer.string(ocpx_code);
  if (login.logged_in && login.user_id.has_value()) {
    // The trimmed view points into decoded, which therefore needs a name and must live until the
    // string is written. An id of " 42 " is sent as "42"; a blank one leaves the key out, as does
    // a signed-out user.
    const std::string decoded = text::decode_utf8_lossy(*login.user_id);
    const std::string_view user = text::trim_white_space(decoded);
    if (!user.empty()) {
      writer.key("vmuserid");
      writer.string(user);
    }
  }
  writer.key("vmuuid");
  writer.string(download_id);
  writer.end_object();
  return out;
}

Result<std::int64_t> read_delivery_ret(std::string_view body) {
  auto read = json::from_text<DeliveryResponse>(body);
  if (!read.has_value()) return read.error();
  return read.value().ret;
}

void run_attribution_report(state::App& app, std::function<void()> done) {
  state::AppState& app_state = state::app_state(app);
  // Only the pointer is captured, so app must outlive the report.
  state::App* handle = &app;
  app_state.attribution_report_lock().acquire([handle, done = std::move(done)](state::AsyncLock::Permit permit) {
    // The permit is handed on by whoever released the lock; the report's
    // requests block, so they run on the best-effort network lane with the
    // permit held.
    auto held = std::make_shared<state::AsyncLock::Permit>(std::move(permit));
    // mutable lets the task reset its captured share of the permit before it ends.
    handle->runtime().spawn_network(core::NetworkLane::reporting, [handle, held, done]() mutable {
      std::optional<std::string> error;
      // An exception that left the task here would skip the log line and the call to done.
      try {
        error = run_report_body(*handle);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
      // Given up before done is called, so that a report started from done need not wait for this
      // task to end.
      held.reset();
      if (error.has_value()) core::log_warn(log_target, "[attribution] report deferred: " + *error);
      if (done) done();
    });
  });
}

void spawn_attribution_report(state::App& app) { run_attribution_report(app); }

void record_first_login_milestone(state::App& app) { record_milestone_and_report(app, "active_first_login"); }

void record_first_voice_milestone(state::App& app) { record_milestone_and_report(app, "first_voice"); }

}  // namespace velmora::attribution
