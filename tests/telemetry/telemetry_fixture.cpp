/*
 * Starts a whole application for telemetry tests, with shell scripts in place of two system
 * programs. The constructor opens the store, wraps it in the application state, then registers
 * settings whose addresses are built from the local server's base address. The helpers reach the
 * store through that state, so they need a construction that got that far. The failure flag, the
 * counter and the warnings are shared between the test and the store's callbacks. The destructor
 * lets queued reports finish before it stops the runtime.
 */
#include "telemetry_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands.h"
#include "attribution/attribution_report.h"
#include "feedback/log_upload.h"
#include "store/local_store_access.h"
#include "store/store_accounts.h"
#include "store/store_load.h"
#include "telemetry/sender.h"
#include "telemetry/system_info.h"

namespace velmora::telemetry_test {

// An empty optional removes the variable for the scope, while an empty string sets it to nothing;
// the two stay distinct when the old state is restored.
ScopedVariable::ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
  // The old value is copied before the change, because setenv and unsetenv may invalidate the text
  // getenv points to.
  if (const char* before = std::getenv(name)) previous_ = before;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TelemetryApp::TelemetryApp(std::chrono::milliseconds log_limit) : server(test_support::LocalHttpServer::tls_options(ca)) {
  EXPECT_TRUE(ca.ok());
  EXPECT_TRUE(server.ok());
  core.shell.on_invoke([this](shell::Invocation& invocation) { return app::invoke_handler(core.app, invocation); });
  core.add_window("main");
  store::LoadStoreOptions options;
  options.app_data = core.folder.path() / "com.velmora";
  options.credentials = &credentials_->form;
  options.seams = store::testing::test_seams();
  options.seams.log_warning = [warnings = store_warnings](std::string_view message) {
    warnings->emplace_back(message);
  };
  auto rename = options.seams.replace_file;
  // The count goes up before the failure check, so refused attempts count too: one refused and one
  // real replacement leave 2. The shared pointers let a test switch failure on or off after the
  // store is open.
  options.seams.replace_file = [rename, fail = saves_fail, replaces = replaces](const std::filesystem::path& from,
                                                                                 const std::filesystem::path& to)
      -> std::optional<store::ReplaceFailure> {
    ++*replaces;
    if (*fail) return store::ReplaceFailure{5, "denied for the test"};
    return rename(from, to);
  };
  auto loaded = store::open_store(core.folder.path(), std::move(options));
  if (!loaded.has_value()) {
    // A constructor cannot use the ASSERT macros, so it records the failure and returns. No
    // AppState is managed then, which is the case the destructor checks for.
    ADD_FAILURE() << "store did not load: " << loaded.error().message;
    return;
  }
  auto general = state::HttpClient::create(std::chrono::seconds(20), {{}, ca.ca_file()});
  auto account = state::HttpClient::create(std::chrono::seconds(5), {{}, ca.ca_file()});
  // Aliasing pointer: it points at the form but shares ownership of the whole Credentials object,
  // so the form lives as long as a copy of this pointer does.
  std::shared_ptr<store::CredentialForm> credentials{credentials_, &credentials_->form};
  core.app.manage(std::make_shared<state::AppState>(
      std::make_unique<store::LocalStoreAccess>(std::move(loaded).value(), credentials), std::move(general).value(),
      std::move(account).value(), state::LoginSessionStatus::signed_out));
  const std::string base = server.base_url();
  // The two console programs, as this machine could never answer them: the
  // record must come from the registered source, not from the machine.
  telemetry::SystemPrograms programs;
  programs.command_interpreter = program("cmd", "echo 'Microsoft Windows [Version 10.0.19045.5487]'");
  programs.uname = program("uname", "echo 23.6.0");
  core.app.manage(std::make_shared<telemetry::SystemInfoSource>(platform::system_process_starter(), programs));
  core.app.manage(std::make_shared<telemetry::LogServiceSettings>(
      telemetry::LogServiceSettings{base + "/appapi/log", log_limit}));
  core.app.manage(std::make_shared<attribution::AttributionSettings>(attribution::AttributionSettings{
      base + "/market/ad/delivery/web/event", base + "/test/market/ad/delivery/web/event", std::chrono::seconds(8)}));
  core.app.manage(std::make_shared<feedback::LogUploadSettings>(
      feedback::LogUploadSettings{base + "/client/upload", "0123456789abcdefABCDEF0123456789"}));
}

std::string TelemetryApp::program(const std::string& name, const std::string& body) {
  const std::filesystem::path file = core.folder.path() / name;
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could fail to start as a busy file. Reusing a name overwrites the earlier script.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file.string();
}

TelemetryApp::~TelemetryApp() {
  // Reports queue on their lock in order: once this waiter is served, every
  // report started before has ended, and none can outlive the application.
  if (core.app.try_state<state::AppState>() != nullptr) {
    // The promise is shared with the callback, which may still run after the wait below has timed
    // out and this block has ended.
    auto drained = std::make_shared<std::promise<void>>();
    app_state().attribution_report_lock().acquire([drained](state::AsyncLock::Permit) { drained->set_value(); });
    EXPECT_EQ(drained->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Runs while the members still exist; the server, the CA and the core are destroyed only after
  // this body.
  core.runtime.stop();
}

void TelemetryApp::with_store(const std::function<void(store::LocalStore&)>& work) {
  app_state().with_store([&](state::StoreAccess& access) { work(*store::local_store_of(access)); });
}

void TelemetryApp::make_attributed(const std::string& download_id, const std::string& ocpx) {
  with_store([&](store::LocalStore& local) {
    auto& state = local.data.acquisition.value();
    state.cohort = store::AcquisitionCohort::new_install;
    state.receipt_status = store::ReceiptStatus::filename;
    state.download_id = download_id;
    state.ocpx_code = ocpx;
    // A failed ASSERT returns from the lambda only; the calling test goes on.
    ASSERT_TRUE(store::save_store(local).has_value());
  });
}

void TelemetryApp::sign_in(const std::string& user_id) {
  with_store([&](store::LocalStore& local) {
    records::LoginState login;
    login.logged_in = true;
    login.method = "phone";
    login.account = "account-" + user_id;
    login.user_id = user_id;
    login.logged_in_at = "2026-01-01T00:00:00Z";
    auto stored = store::store_login_state(local, login, false);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  });
}

std::shared_ptr<shell::CallRecord> TelemetryApp::call(const std::string& command, const std::string& args_json,
                                                      std::chrono::milliseconds timeout) {
  auto record = core.shell.invoke("main", command, args_json);
  // A timeout is a non-fatal failure, so the caller still gets a record, possibly an unsettled
  // one.
  EXPECT_TRUE(core_test::wait_until([&] { return core.shell.outcome(*record).settled; }, timeout))
      << command << " did not answer";
  // Most commands settle on the runtime's threads: what the test reads is a copy taken under the lock.
  return std::make_shared<shell::CallRecord>(core.shell.outcome(*record));
}

}  // namespace velmora::telemetry_test
