#pragma once

// An application with a loaded store in a temporary folder, whose general
// HTTP client trusts a throw-away CA, and one HTTPS stand-in on 127.0.0.1
// that plays the log, attribution, upload and feedback services.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "store/local_store.h"
#include "tests/support/core_test_support.h"
#include "tests/support/local_http_server.h"
#include "tests/support/store_test_support.h"
#include "tests/support/test_ca.h"

namespace velmora::telemetry_test {

// Sets a process variable for the life of the object, then puts it back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value);
  ~ScopedVariable();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class TelemetryApp {
 public:
  // `log_limit`: the log service request's limit.
  explicit TelemetryApp(std::chrono::milliseconds log_limit = std::chrono::seconds(12));
  ~TelemetryApp();

  core_test::CoreApp core;
  test_support::TestCa ca{{"localhost"}};
  test_support::LocalHttpServer server;
  std::shared_ptr<bool> saves_fail = std::make_shared<bool>(false);
  std::shared_ptr<int> replaces = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::string>> store_warnings = std::make_shared<std::vector<std::string>>();

  state::App& app() { return core.app; }
  state::AppState& app_state() { return state::app_state(core.app); }
  void with_store(const std::function<void(store::LocalStore&)>& work);

  // An attributed new installation (download id and ocpx code from the
  // installer's name), nothing stamped yet.
  void make_attributed(const std::string& download_id = "dl-42", const std::string& ocpx = "ocpx-7");
  void sign_in(const std::string& user_id);
  // A shell script `name` in the test's folder that runs `body`; its path.
  std::string program(const std::string& name, const std::string& body);

  // Settles a command called from the main window.
  std::shared_ptr<shell::CallRecord> call(const std::string& command, const std::string& args_json,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::shared_ptr<store::testing::Credentials> credentials_ = std::make_shared<store::testing::Credentials>();
};

}  // namespace velmora::telemetry_test
