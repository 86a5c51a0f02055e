#pragma once

// Muting other playback while the user dictates. However many captures ask
// at once, one worker thread "recording-output-mute" runs: after 500 ms it
// mutes every active playback endpoint, keeps muting endpoints that appear,
// and when the last request is given back it unmutes exactly the endpoints
// it muted (an endpoint the user had muted stays muted). Volume levels are
// never touched.
//
// Contract:
// - spawn() answers true when the caller now holds one request and must
//   give it back with release() exactly once; false when muting did not
//   start.
// - The release of the last request returns after the worker has restored
//   the endpoints and ended; a new request then starts a fresh worker.
// - shut_down() ends muting for good, whoever still holds a request (a
//   capture thread that is stuck cannot give its request back): the worker
//   restores and ends before it returns, later requests answer false and
//   giving back an outstanding one does nothing. The destructor does the same.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "platform/output_mute.h"

namespace velmora::output_mute {

struct OutputMuteTiming {
  std::chrono::milliseconds first_pass{500};
  std::chrono::milliseconds between_passes{250};
  std::chrono::milliseconds between_restores{100};
  int restore_attempts = 3;
  int log_every_passes = 40;
};

struct Wake {};
using StopChannel = Channel<Wake>;

// Owned by the worker thread alone.
struct OutputMuteState {
  std::map<std::string, bool> known_endpoints;  // endpoint -> it was already muted when first seen
  std::set<std::string> failed_endpoints;
  std::set<std::string> last_active_endpoints;
};

// Mutes again what reappeared or failed, mutes what is new; answers the
// failures joined with "; ", or nothing.
std::optional<std::string> apply_output_mute_pass(platform::output_mute::EndpointSession& session,
                                                  OutputMuteState& state);
std::optional<std::string> restore_output_mute(platform::output_mute::EndpointSession& session,
                                               OutputMuteState& state);
// SetMute, then GetMute: a switch that reads back otherwise fails with
// "output mute readback mismatch".
Result<void> set_endpoint_mute_checked(platform::output_mute::EndpointSession& session, const std::string& endpoint_id,
                                       bool muted);

void run_output_mute_worker(platform::output_mute::OutputEndpoints& endpoints, StopChannel::Receiver stop,
                            const OutputMuteTiming& timing);

class OutputMuteRegistry {
 public:
  static constexpr std::string_view kStateName = "velmora_lib::native_audio::windows_output_mute::OutputMuteRegistry";

  explicit OutputMuteRegistry(std::shared_ptr<platform::output_mute::OutputEndpoints> endpoints,
                              OutputMuteTiming timing = {});
  ~OutputMuteRegistry();

  bool spawn_output_mute_worker();
  void release_output_mute();
  void shut_down();
  std::uint64_t users() const;

 private:
  // Under the lock: stops the worker, waits for its restore and empties the registry.
  void end_worker();

  std::shared_ptr<platform::output_mute::OutputEndpoints> endpoints_;
  OutputMuteTiming timing_;
  mutable std::mutex mutex_;
  StopChannel::Sender stop_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::uint64_t users_ = 0;
  bool shut_down_ = false;
};

}  // namespace velmora::output_mute
