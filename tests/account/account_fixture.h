#pragma once

// An application over the headless shell with a real local store in a fresh
// folder, the account state registered with recording neighbours, and the
// command table answering the page.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/login_transitions.h"
#include "account/session_guard.h"
#include "app/commands.h"
#include "store/local_store_access.h"
#include "tests/support/core_test_support.h"
#include "tests/support/store_test_support.h"

namespace velmora::account::testing {

// Every neighbour call in order, as "name" or "name:detail".
class Recorder {
 public:
  void add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  int count(const std::string& step) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : steps_) n += s == step ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

struct Failures {
  std::optional<std::string> spawn, sync, send_line, layout, show_main;
  bool helper_registered = true;
  bool helper_running = true;
  bool onboarding = false;
  bool login_view_exists = false;
};

AccountNeighbours recording_neighbours(Recorder& recorder, Failures& failures);

struct AccountWorld {
  AccountWorld();
  // Outlives the application, whose store lives in it.
  core_test::TempDir store_folder{"account"};
  core_test::CoreApp core;
  std::shared_ptr<store::testing::Credentials> holder = std::make_shared<store::testing::Credentials>();
  store::LocalStore* local = nullptr;
  Recorder recorder;
  Failures failures;
  Account* account = nullptr;
  // What the account's status check seam runs, when a test sets it.
  std::function<void()> after_status_check;
  state::AppState& app_state() { return state::app_state(core.app); }
  SessionGuard& guard() { return *account->guard; }
};

}  // namespace velmora::account::testing
