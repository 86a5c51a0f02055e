#pragma once

// A private PulseAudio server for one test: its own runtime folder and
// socket, a null sink "velmora_test" whose monitor is the default source.
// PULSE_SERVER points at it while it runs. The server dies with the test
// process however that ends.

#include <sys/types.h>

#include <string>

#include "tests/support/core_test_support.h"

namespace velmora::native_audio::test {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  // pactl with the given arguments against this server; its exit status.
  int pactl(std::vector<std::string> args) const;
  // Loads a null sink; its module index, or -1.
  int load_null_sink(const std::string& name) const;
  // The index of the module that made the null sink of that name, or -1.
  int null_sink_module(const std::string& name) const;
  // Plays silence into "velmora_test" at 10 ms latency for as long as the
  // server runs. An idle null sink renders in blocks of up to 2 s, so its
  // monitor's first data can wait that long; a microphone's clock never
  // stops, and a playing sink is the nearer stand-in for one.
  bool keep_sink_clock_running();

 private:
  // Short: the server's socket is in it.
  core_test::TempDir folder_ = core_test::TempDir::for_sockets("pulse");
  pid_t pid_ = -1;
  pid_t player_ = -1;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace velmora::native_audio::test
