#pragma once

// What the recovery and retry tests share: a real store over the headless
// shell, an in-process stand-in of the speech service with the scripted
// account module, and a host whose profile points at the stand-in.

#include <gtest/gtest.h>

#include <chrono>

#include "history_command_fixture.h"
#include "realtime/realtime_service.h"
#include "recording_files.h"
#include "recordings/recovery_metadata.h"
#include "tests/realtime/service_stand_in.h"
#include "tests/support/gate.h"
#include "tests/support/local_http_server.h"

namespace velmora::recordings_test {

using test_support::Gate;

class SpeechServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    script.variables = velmora::realtime::testing::stand_in_variables(server.base_url());
    session.cookie_text = "sid=1";
    session.deadline = std::chrono::milliseconds(500);
  }

  // Every POST to `path_pattern` answers `status` with `body`.
  void answer(const std::string& path_pattern, int status, std::string body, std::string type = "application/json") {
    server.post(path_pattern, [status, body, type](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_header("Set-Cookie", "sid=2; Path=/");
      response.set_content(body, type);
    });
  }

  std::filesystem::path store_file() { return app.store_file(); }
  std::filesystem::path recovery_metadata_path(const std::string& utterance_id) {
    return store_file().parent_path() / "audio" / "recovery" / "guest" / (utterance_id + ".json");
  }

  // A guest recording of `bytes` PCM bytes (a pattern, then zeros) in
  // `state`, naming `session_id`.
  recordings::RecoveryRecordingPaths recording(const std::string& utterance_id, std::uintmax_t bytes,
                                               const std::string& state, std::optional<std::string> session_id) {
    auto paths = write_recovery_recording(store_file(), "guest", utterance_id, "guest");
    std::string pcm(static_cast<std::size_t>(std::min<std::uintmax_t>(bytes, 4096)), '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    write_file(paths.pcm, pcm);
    std::filesystem::resize_file(paths.pcm, bytes);
    recordings::RecoveryMetadata metadata = recordings::load_recovery_metadata(paths.metadata).value();
    metadata.state = state;
    metadata.session_id = std::move(session_id);
    EXPECT_TRUE(recordings::write_recovery_metadata(paths.metadata, metadata).has_value());
    return paths;
  }

  realtime::ServiceHost host() { return realtime::testing::make_host(script, http, session); }
  static realtime::RealtimeTicketSignedParameters params() {
    return realtime::sign_with_keys(realtime::assemble_signing_context("abc", "1.1.0", "1920x1080", "direct"), "kid",
                                    "secret", 1'700'000'000'000ULL);
  }

  history_commands_test::HistoryCommandApp app;
  // Holds a stand-in's reply for a test. It lives as long as the server, whose stop joins the
  // handler threads: a reply the client gave up on may still be waiting on it after the test body.
  Gate reply;
  test_support::LocalHttpServer server;
  realtime::testing::HostScript script;
  realtime::testing::ScriptedLoginSession session;
  state::HttpClient http = state::HttpClient::create(std::chrono::seconds(30)).value();
};

}  // namespace velmora::recordings_test
