/*
 * Turns libpulse's asynchronous calls into blocking ones. Each session owns a threaded main loop
 * and a context; a request is issued under the loop's lock, its callback fills a struct on the
 * caller's stack and signals, and wait() sleeps until that struct's done flag is set or the
 * connection fails. open() hands out a session only after its connection became ready, so the
 * endpoint methods can rely on both pointers being set.
 */
#include "platform/output_mute_pulse.h"

#include <pulse/pulseaudio.h>

namespace velmora::platform::output_mute {
namespace {

// One connection on a threaded main loop; every call waits for its answer.
class PulseSession final : public EndpointSession {
 public:
  ~PulseSession() override {
    // Stopping joins the loop's thread, so no callback can run any more and the context can be
    // taken down without the lock. The loop is freed last because the context uses its API. Each
    // pointer is checked since connect() may have failed halfway.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // On an early return whatever was created stays in the members, and the destructor releases it.
  Result<void> connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return make_error(ErrorCode::unavailable, "PulseAudio main loop unavailable");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "velmora-output-mute");
    if (context_ == nullptr) return make_error(ErrorCode::unavailable, "PulseAudio context unavailable");
    pa_context_set_state_callback(context_, &PulseSession::on_state, this);
    // NOAUTOSPAWN makes a missing server an error instead of starting one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return failure();
    // The lock is taken before the loop's thread starts, so no state change can slip in between
    // the check below and the wait; waiting releases the lock while it sleeps.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return make_error(ErrorCode::unavailable, "PulseAudio main loop did not start");
    }
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop_);
        return failure();
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  Result<std::vector<std::string>> list_active_render_endpoints() override {
    struct Listing {
      PulseSession* self;
      std::vector<std::string> names;
      bool done = false;
    } listing{this, {}, false};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* listing = static_cast<Listing*>(data);
          // A nonzero eol ends the list and carries no sink, so it only marks the request done and
          // wakes the waiting caller.
          if (eol != 0) {
            listing->done = true;
            pa_threaded_mainloop_signal(listing->self->loop_, 0);
            return;
          }
          if (info != nullptr && info->name != nullptr) listing->names.emplace_back(info->name);
        },
        &listing);
    auto waited = wait(operation, [&] { return listing.done; });
    pa_threaded_mainloop_unlock(loop_);
    if (!waited.has_value()) return waited.error();
    return listing.names;
  }

  Result<bool> read_endpoint_mute(const std::string& endpoint_id) override {
    struct Reading {
      PulseSession* self;
      std::optional<bool> muted;
      bool done = false;
    } reading{this, std::nullopt, false};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context_, endpoint_id.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* reading = static_cast<Reading*>(data);
          if (eol != 0) {
            reading->done = true;
            pa_threaded_mainloop_signal(reading->self->loop_, 0);
            return;
          }
          if (info != nullptr) reading->muted = info->mute != 0;
        },
        &reading);
    auto waited = wait(operation, [&] { return reading.done; });
    pa_threaded_mainloop_unlock(loop_);
    if (!waited.has_value()) return waited.error();
    // An unknown name delivers no sink before the end call, so muted is still unset here.
    if (!reading.muted) return make_error(ErrorCode::not_found, "no such sink: " + endpoint_id);
    return *reading.muted;
  }

  Result<void> set_endpoint_mute(const std::string& endpoint_id, bool muted) override {
    struct Setting {
      PulseSession* self;
      bool ok = false;
      bool done = false;
    } setting{this, false, false};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_context_set_sink_mute_by_name(
        context_, endpoint_id.c_str(), muted ? 1 : 0,
        [](pa_context*, int success, void* data) {
          auto* setting = static_cast<Setting*>(data);
          setting->ok = success != 0;
          setting->done = true;
          pa_threaded_mainloop_signal(setting->self->loop_, 0);
        },
        &setting);
    auto waited = wait(operation, [&] { return setting.done; });
    const bool ok = setting.ok;
    pa_threaded_mainloop_unlock(loop_);
    // Two failures are told apart: an error in waited means the connection was lost or the request
    // never went out, a false ok that the server did not make the change.
    if (!waited.has_value()) return waited.error();
    if (!ok) return failure();
    return {};
  }

 private:
  static void on_state(pa_context*, void* self) {
    // Runs on the loop's thread; wakes connect() as the state advances, and wait() when the
    // connection breaks.
    pa_threaded_mainloop_signal(static_cast<PulseSession*>(self)->loop_, 0);
  }

  Error failure() const { return make_error(ErrorCode::unavailable, pa_strerror(pa_context_errno(context_))); }

  // Called with the loop locked.
  template <class Done>
  Result<void> wait(pa_operation* operation, Done done) {
    if (operation == nullptr) return failure();
    // A wake-up does not say which event caused it, and state changes signal too, so the flag is
    // tested again after each one.
    while (!done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        // Cancelling keeps the callback from running later, when the caller's stack struct it
        // points to is gone.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return failure();
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(operation);
    return {};
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

class PulseOutputEndpoints final : public OutputEndpoints {
 public:
  Result<std::unique_ptr<EndpointSession>> open() override {
    auto session = std::make_unique<PulseSession>();
    if (auto connected = session->connect(); !connected.has_value()) return connected.error();
    return std::unique_ptr<EndpointSession>(std::move(session));
  }
  std::string_view session_setup() const override { return "connecting to the PulseAudio sound server"; }
};

}  // namespace

std::shared_ptr<OutputEndpoints> make_pulse_output_endpoints() { return std::make_shared<PulseOutputEndpoints>(); }

std::shared_ptr<OutputEndpoints> make_system_output_endpoints() { return make_pulse_output_endpoints(); }

}  // namespace velmora::platform::output_mute
