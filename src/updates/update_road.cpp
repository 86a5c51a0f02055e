/*
 * Finds an update, keeps it as an offer and later downloads and installs it. A check signs the
 * request, asks the gray endpoint under a deadline and, when its failure looks like an outage that
 * the probes confirm, asks the stable feed instead. The offer stored by check_for_update is what
 * install_update takes out, revalidates, downloads, verifies, revalidates again and starts. Both
 * hold the same gate from start to end, and the offer slot is touched in short steps between
 * requests, so neither runs while the other is changing the offer.
 */
#include "updates/update_road.h"

#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/json/writer.h"
#include "common/text.h"
#include "env/url.h"

namespace velmora::updates {
namespace {

Error text_error(std::string_view text) { return make_error(ErrorCode::unavailable, std::string(text)); }

// Not outage-like, so a failure made here cannot lead to the stable feed.
UpdateCheckFailure failure_of(const Error& error) { return UpdateCheckFailure{error.message, false}; }

// What describe_updater_error keeps of a component failure: its text, and
// whether an outage of the endpoint would explain it.
UpdateCheckFailure describe_updater_error(const UpdaterError& error) {
  // These three kinds let check_update_with_fallback go on to its probes; with another kind the
  // gray answer stands.
  const bool outage_like = error.kind == UpdaterErrorKind::no_valid_release ||
                           error.kind == UpdaterErrorKind::connect || error.kind == UpdaterErrorKind::timeout;
  return UpdateCheckFailure{error.message, outage_like};
}

// Moves the update out of `checked`; whatever is neither an update nor an error becomes NoUpdate.
UpdateCheckOutcome outcome_of(UpdaterCheck checked) {
  if (auto* update = std::get_if<Update>(&checked)) return std::move(*update);
  if (auto* error = std::get_if<UpdaterError>(&checked)) return describe_updater_error(*error);
  return NoUpdate{};
}

// Runs `check` on the services lane and waits for it or for the deadline on
// the runtime's timer, whichever comes first; an abandoned check finishes on
// its own (its request carries the same limit) and its answer is dropped.
// The caller runs on the updates lane: a check never waits for a thread of
// its caller's lane. The wait also ends with the runtime's stop: a check
// still queued for its lane then never runs, and the stop halts the timer.
std::optional<UpdaterCheck> run_with_deadline(core::Runtime& runtime, std::function<UpdaterCheck()> check,
                                              std::chrono::milliseconds limit) {
  // Shared by the waiter, the timer handler and the check, because the last two may still run
  // after the waiter has returned. The mutex guards `result` and `expired`.
  struct Race {
    std::mutex mutex;
    std::condition_variable_any settled;
    std::optional<UpdaterCheck> result;
    bool expired = false;
  };
  auto race = std::make_shared<Race>();
  // The deadline starts before the request, so it passes first.
  asio::steady_timer timer(runtime.io(), limit);
  timer.async_wait([race](const std::error_code& error) {
    // An error means the timer was cancelled, so the deadline did not pass.
    if (error) return;
    std::lock_guard lock(race->mutex);
    race->expired = true;
    race->settled.notify_all();
  });
  runtime.spawn_network(core::NetworkLane::services, [race, check = std::move(check)] {
    // The request runs without the mutex, so the timer can still mark the race as expired
    // meanwhile.
    UpdaterCheck answer = check();
    std::lock_guard lock(race->mutex);
    if (!race->expired) race->result = std::move(answer);
    race->settled.notify_all();
  });
  std::unique_lock lock(race->mutex);
  // False when the stop ended the wait with neither an answer nor an expiry; that case becomes an
  // error below, not a timeout.
  const bool settled =
      race->settled.wait(lock, core::current_stop_token(), [&] { return race->result.has_value() || race->expired; });
  // An answer stored before the deadline wins, even if the timer fires before this thread wakes
  // up.
  const bool expired = race->expired && !race->result.has_value();
  race->expired = true;  // a late answer is dropped
  std::optional<UpdaterCheck> answer = std::move(race->result);
  lock.unlock();
  timer.cancel();
  if (!settled) return UpdaterError{UpdaterErrorKind::other, "cancelled, the program is ending: the update check"};
  if (expired) return std::nullopt;
  return answer;
}

// The callback is optional, and calling an empty std::function would throw. nullopt stands for no
// offer, a version for the one on offer.
void reconcile(const UpdatesHost& host, const std::optional<std::string>& version) {
  if (host.reconcile_update_notice) host.reconcile_update_notice(version);
}

// A null offer gives just configured, available (false) and currentVersion. Absent notes or dates
// leave their key out instead of writing null.
std::string offer_json(bool configured, const std::string& current_version, const PendingUpdateOffer* offer) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("configured");
  writer.boolean(configured);
  writer.key("available");
  writer.boolean(offer != nullptr);
  writer.key("currentVersion");
  writer.string(offer != nullptr ? offer->update.current_version : current_version);
  if (offer != nullptr) {
    writer.key("offerId");
    writer.string(offer->offer_id);
    writer.key("version");
    writer.string(offer->update.version);
    if (offer->update.notes.has_value()) {
      writer.key("notes");
      writer.string(*offer->update.notes);
    }
    if (offer->update.date.has_value()) {
      writer.key("publishedAt");
      writer.string(format_published_at(*offer->update.date));
    }
  }
  writer.end_object();
  return out;
}

// Progress with 4096 gives {"event":"Progress","data":{"chunkLength":4096}}. Without a value
// `data` is an empty object, as for Started when the length is unknown; Finished has no `data` at
// all.
std::string event_json(std::string_view name, std::string_view data_key = {}, std::optional<std::uint64_t> value = {}) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("event");
  writer.string(name);
  if (name != "Finished") {
    writer.key("data");
    writer.begin_object();
    if (value.has_value()) {
      writer.key(data_key);
      writer.unsigned_integer(*value);
    }
    writer.end_object();
  }
  writer.end_object();
  return out;
}

}  // namespace

Result<std::string> download_update(const UpdatesHost& host, const Update& update, const DownloadEvents& events) {
  const UpdaterComponent& updater = *host.updater;
  auto client = state::HttpClient::create(std::chrono::milliseconds(0), updater.network().client);
  if (!client.has_value()) return std::move(client).error();
  state::HttpRequest request;
  request.url = update.download_url;
  request.headers = update.request_headers;
  // Header names ignore case, so an "accept" that came with the update keeps its value and no
  // second one is added.
  const bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                      [](const auto& header) { return text::ascii_iequals(header.first, "Accept"); });
  if (!has_accept) request.headers.emplace_back("Accept", "application/octet-stream");
  request.headers.emplace_back("User-Agent", updater.user_agent());
  // No overall limit: a slow download finishes. A dead one gives up.
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = updater.network().connect_timeout;
  request.stall_timeout = updater.network().stall_timeout;
  request.max_body_bytes = host.limits.max_download_bytes;
  auto exchange = client.value().start(request);
  if (!exchange.has_value()) return std::move(exchange).error();
  auto head = exchange.value()->wait_head();
  if (!head.has_value()) return std::move(head).error();
  const long status = head.value().status;
  if (status < 200 || status > 299) {
    return make_error(ErrorCode::unavailable,
                      "`Download request failed with status: " + state::http_status_line(status) + "`");
  }
  std::optional<std::uint64_t> content_length;
  for (const auto& [name, value] : head.value().headers) {
    if (text::ascii_iequals(name, "Content-Length")) {
      // The first Content-Length decides. One that does not parse leaves the length unknown, and
      // the download goes on with max_body_bytes as its bound.
      content_length = parse_content_length(value);
      break;
    }
  }
  // Comes before the reserve below, so a huge announced length cannot cause an equally huge
  // allocation.
  if (content_length.has_value() && *content_length > host.limits.max_download_bytes) {
    return make_error(ErrorCode::invalid_argument, "the update download is larger than " +
                                                       std::to_string(host.limits.max_download_bytes) + " bytes");
  }
  std::string buffer;
  if (content_length.has_value()) buffer.reserve(static_cast<std::size_t>(*content_length));
  bool started = false;
  auto streamed = exchange.value()->stream_body(
      [&](std::string_view chunk) {
        // Started waits for the first chunk, so an empty body sends Finished alone.
        if (!started) {
          started = true;
          events(event_json("Started", "contentLength", content_length));
        }
        events(event_json("Progress", "chunkLength", chunk.size()));
        buffer.append(chunk);
        return true;
      },
      nullptr);
  if (!streamed.has_value()) return std::move(streamed).error();
  events(event_json("Finished"));
  return buffer;
}

namespace {

// Asks the gray endpoint again whether the offer still stands; for other endpoints it succeeds
// without a request. A failed check and a changed answer give different texts. The caller already
// holds the gate, so this goes to the check directly and not through check_for_update, which would
// answer busy.
Result<void> revalidate_update_offer(const UpdatesHost& host, const PendingUpdate& pending,
                                     const PendingUpdateOffer& offer) {
  if (!is_gray_update_endpoint(host.update_track, pending.endpoint)) return {};
  // The fallback is open just to offers that came from the stable feed. A gray offer therefore
  // cannot be confirmed by the stable feed during an outage.
  UpdateCheckResult fresh = check_update_with_fallback(host, pending, offer.entry, offer.from_stable_feed);
  if (std::holds_alternative<UpdateCheckFailure>(fresh.outcome)) return text_error(kAuthorizationUnavailable);
  const Update* found = std::get_if<Update>(&fresh.outcome);
  // A stable offer also expires once the gray endpoint answers again, because the sources then
  // differ.
  if (found == nullptr || fresh.from_stable_feed != offer.from_stable_feed) return text_error(kOfferExpired);
  return ensure_offer_unchanged(offer.update, *found);
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte < 0x7F))) return std::nullopt;
  }
  // One plus sign is dropped: "+5" gives 5, while "+", "++5" and " 5" are unknown.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `number` cannot wrap. At 1844674407370955161 a next digit 5
    // gives a bound of 1844674407370955161 and passes, reaching UINT64_MAX; with 6 the bound is
    // 1844674407370955160 and the value is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Reads identity and clock afresh on each call, so every request and probe gets its own timestamp.
// On a track other than "direct" no identity is read, and the address gets just ver.
Result<std::string> sign_update_request(const UpdatesHost& host, const PendingUpdate& pending, UpdateCheckEntry entry) {
  std::optional<UpdateIdentity> identity;
  if (host.update_track == "direct") {
    auto read = host.read_identity();
    if (!read.has_value()) return std::move(read).error();
    identity = std::move(read).value();
  }
  const std::string endpoint = pending.endpoint.value_or("");
  std::optional<std::string> device_id;
  std::optional<UpdateLogin> login;
  if (identity.has_value()) {
    device_id = identity->device_id;
    login = identity->login;
  }
  const std::optional<std::int64_t> now = device_id.has_value() ? host.now_ms() : std::nullopt;
  auto address = build_update_query(endpoint, kUpdateVersionCode, device_id, entry, login, now);
  if (!address.has_value()) return std::move(address).error();
  // A device id with another path still sends the identifying pairs, but unsigned.
  if (!device_id.has_value() || address.value().path != kGrayUpdatePath) return address.value().href();
  auto signed_pairs = sign_request_pairs(address.value(), host.signing_context_fields(*device_id), host.key_id,
                                         host.signing_key);
  if (!signed_pairs.has_value()) return std::move(signed_pairs).error();
  return address.value().href();
}

// `gray_options` adds the no-cache headers and the time limit; the stable feed is asked without
// them.
UpdateCheckOutcome check_update_with_timeout(const UpdatesHost& host, const std::string& address, bool gray_options) {
  UpdaterBuilder builder = host.updater->builder();
  builder.endpoint(address);
  if (gray_options) {
    if (auto added = builder.header("Cache-Control", "no-cache, no-store, max-age=0"); !added.has_value()) {
      return failure_of(added.error());
    }
    if (auto added = builder.header("Pragma", "no-cache"); !added.has_value()) return failure_of(added.error());
    builder.timeout(host.limits.gray_check);
  }
  auto updater = builder.build();
  if (!updater.has_value()) return failure_of(updater.error());
  // Without a runtime there is no timer, so the check runs on this thread and the limit set on the
  // builder is the one that applies.
  if (!gray_options || host.runtime == nullptr) return outcome_of(updater.value().check());
  // The lambda owns the updater, since an abandoned check may outlast this call.
  auto checked = run_with_deadline(
      *host.runtime, [updater = std::move(updater).value()] { return updater.check(); }, host.limits.gray_check);
  // The request's own limit is the deadline's: whichever of the two notices
  // it first, the check has run out of time.
  const auto* error = checked.has_value() ? std::get_if<UpdaterError>(&*checked) : nullptr;
  // Marked outage-like, so a timed-out gray check can still lead to the stable feed.
  if (!checked.has_value() || (error != nullptr && error->kind == UpdaterErrorKind::timeout)) {
    return UpdateCheckFailure{std::string(kCheckTimedOut), true};
  }
  return outcome_of(std::move(*checked));
}

// The flag in the result names the source asked last: it is true once the stable feed's turn has
// come, even if that request fails.
UpdateCheckResult check_update_with_fallback(const UpdatesHost& host, const PendingUpdate& pending,
                                             UpdateCheckEntry entry, bool allow_fallback) {
  // The endpoint must equal the built-in address exactly; a custom one keeps its failure.
  const bool stable_exists = host.update_track == "direct" && pending.endpoint.has_value() &&
                             *pending.endpoint == host.builtin_gray_endpoint;
  const bool fallback_possible = stable_exists && allow_fallback;
  auto address = sign_update_request(host, pending, entry);
  if (!address.has_value()) return {failure_of(address.error()), false};
  UpdateCheckOutcome gray =
      check_update_with_timeout(host, address.value(), is_gray_update_endpoint(host.update_track, pending.endpoint));
  const auto* failure = std::get_if<UpdateCheckFailure>(&gray);
  if (failure == nullptr || !fallback_possible || !failure->outage_like) return {std::move(gray), false};

  update_fallback::ProbeSettings probes;
  probes.timeout = host.limits.probe_timeout;
  probes.pauses = host.limits.probe_pauses;
  probes.user_agent = host.updater->user_agent();
  probes.client = host.updater->network().client;
  probes.sleep = host.sleep;
  probes.log_warn = host.log_fallback_warning;
  // The callback signs anew for each address the probes ask for. Any verdict but `confirmed`
  // returns the first gray failure unchanged.
  const auto verdict =
      update_fallback::confirm_gray_outage([&] { return sign_update_request(host, pending, entry); }, probes);
  if (verdict != update_fallback::OutageVerdict::confirmed) return {std::move(gray), false};

  // No device id, login or time is passed, so the stable feed learns nothing but the version code.
  auto stable = build_update_query(host.stable_feed, kUpdateVersionCode, std::nullopt, entry, std::nullopt, std::nullopt);
  if (!stable.has_value()) return {failure_of(stable.error()), true};
  return {check_update_with_timeout(host, stable.value().href(), false), true};
}

Result<std::string> check_for_update(const UpdatesHost& host, PendingUpdate& pending, UpdateCheckEntry entry) {
  // Fails at once instead of waiting. The permit is a local, so every return below gives the gate
  // back.
  auto permit = pending.update_gate.try_take();
  if (!permit.has_value()) return text_error(kUpdateBusy);
  if (!pending.endpoint.has_value() || host.updater == nullptr) return offer_json(false, host.app_version, nullptr);
  // The old offer and its notice go before the request, so a failed check leaves nothing to
  // install.
  if (auto emptied = pending.offer.with([](std::optional<PendingUpdateOffer>& offer) { offer.reset(); });
      !emptied.has_value()) {
    return std::move(emptied).error();
  }
  reconcile(host, std::nullopt);
  UpdateCheckResult result = check_update_with_fallback(host, pending, entry, true);
  if (auto* failure = std::get_if<UpdateCheckFailure>(&result.outcome)) return text_error(failure->message);
  auto* update = std::get_if<Update>(&result.outcome);
  if (update == nullptr) {
    reconcile(host, std::nullopt);
    return offer_json(true, host.app_version, nullptr);
  }
  // Each offer takes a new number, so an id from an earlier check does not match a later offer.
  PendingUpdateOffer offer{std::move(*update), std::to_string(pending.next_offer_id.fetch_add(1)),
                           result.from_stable_feed, entry};
  // Answer and version are read before the offer moves into the slot; afterwards its strings can
  // no longer be relied on.
  const std::string answer = offer_json(true, host.app_version, &offer);
  const std::string version = offer.update.version;
  auto stored = pending.offer.with([&offer](std::optional<PendingUpdateOffer>& slot) { slot = std::move(offer); });
  if (!stored.has_value()) return std::move(stored).error();
  reconcile(host, version);
  return answer;
}

Result<void> install_update(const UpdatesHost& host, PendingUpdate& pending, const std::optional<std::string>& offer_id,
                            const DownloadEvents& events) {
  auto permit = pending.update_gate.try_take();
  if (!permit.has_value()) return text_error(kUpdateBusy);
  // Taking the offer empties the slot. The returns that bypass put_back therefore lose it, and a
  // new check is needed.
  auto taken = take_pending_update(pending.offer, offer_id);
  if (!taken.has_value()) return std::move(taken).error();
  PendingUpdateOffer offer = std::move(taken).value();
  reconcile(host, std::nullopt);
  if (!pending.endpoint.has_value() || host.updater == nullptr) return text_error(kOfferExpired);
  // Asked before the download, so a withdrawn offer costs no transfer. This failure does not
  // restore the offer.
  if (auto confirmed = revalidate_update_offer(host, pending, offer); !confirmed.has_value()) return confirmed;

  // Step 14: a failure of the download, the verification or the start puts
  // the offer back, so the same offer id can be tried again.
  const auto put_back = [&](Error failure) -> Result<void> {
    // Reads the version before the next line moves `offer` away. Each call of put_back is also the
    // function's last step, as the offer is gone afterwards.
    reconcile(host, offer.update.version);
    auto restored = pending.offer.with([&offer](std::optional<PendingUpdateOffer>& slot) { slot = std::move(offer); });
    if (!restored.has_value()) return std::move(restored).error();
    return failure;
  };
  auto bytes = download_update(host, offer.update, events);
  if (!bytes.has_value()) return put_back(std::move(bytes).error());
  // Verification has to pass before install gets the bytes; a failure restores the offer for
  // another try.
  if (auto verified = host.updater->verify(offer.update, bytes.value()); !verified.has_value()) {
    return put_back(verified.error());
  }
  // The download has no overall time limit, so the offer may have changed meanwhile; it is
  // confirmed once more right before the installer starts.
  if (auto confirmed = revalidate_update_offer(host, pending, offer); !confirmed.has_value()) return confirmed;
  if (auto installed = host.updater->install(offer.update, bytes.value(), host.install); !installed.has_value()) {
    return put_back(installed.error());
  }
  return {};
}

}  // namespace velmora::updates
