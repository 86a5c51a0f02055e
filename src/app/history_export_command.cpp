/*
 * Writes chosen history records to a document at a path the user picks, and saves share images.
 * One shared ExportOperation passes from closure to closure, carrying the reply, the snapshot and
 * the chosen path, and every route ends in its complete or fail. The login is tested when the
 * snapshot is taken and again before the dialog, and the writer receives a check of its own. The
 * page sees true for a written file, false when no path was chosen, or one fixed error code.
 */
#include "app/command_tasks.h"
#include "app/history_commands.h"

// The DOCX export and the share image. The export is one operation that
// travels through four steps (snapshot on the blocking pool, dialog set-up
// and session check on a task, the dialog on the blocking pool, the writer
// on the blocking pool), each handing the next to the runtime, so no task
// thread ever waits for the disk or the user. The operation owns the export
// slot; whichever step holds the operation last releases it, also when the
// runtime drops a step, so the slot can never stay taken.

#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "history_export/downloads_folder.h"
#include "history_export/export_dialog.h"
#include "history_export/export_selection.h"
#include "history_export/export_task.h"
#include "history_export/share_image.h"
#include "core/log.h"
#include "shell/reply.h"
#include "store/local_store.h"
#include "store/local_store_access.h"
#include "records/login_state.h"

namespace velmora::app {
namespace {

constexpr std::string_view export_log_target = "velmora_lib::history_export";
constexpr std::string_view export_failed_code = "HISTORY_EXPORT_FAILED";

// Held by shared_ptr, so it lives as long as the step that runs or waits. Its fields have no lock:
// each step writes them before it spawns the next and leaves them alone afterwards.
class ExportOperation {
 public:
  ExportOperation(state::App& app, shell::Reply reply, std::string operation_id,
                  std::chrono::steady_clock::time_point started, std::size_t requested, records::LoginState expected_login,
                  history_export::ExportLanguage language, history_export::HistoryExportSlot slot)
      : app_(app),
        reply_(std::move(reply)),
        operation_id_(std::move(operation_id)),
        started_(started),
        requested_(requested),
        expected_login_(std::move(expected_login)),
        language_(language),
        slot_(std::move(slot)) {}
  // A copy would carry the same reply and run the destructor's check a second time.
  ExportOperation(const ExportOperation&) = delete;
  ExportOperation& operator=(const ExportOperation&) = delete;

  // A step the runtime dropped (it was stopping) still ends the export.
  ~ExportOperation() {
    // The stage names the last step set, not the one dropped: if the runtime drops the task queued
    // after the snapshot, the log still reads stage=snapshot, because "dialog" is set only later
    // in that task.
    if (!reply_.settled()) fail("stage=" + std::string(stage_) + " task: cancelled");
  }

  state::App& app() { return app_; }
  const records::LoginState& expected_login() const { return expected_login_; }
  history_export::ExportLanguage language() const { return language_; }
  // Only the view is stored, so the text must outlive the operation; string literals do.
  void set_stage(std::string_view stage) { stage_ = stage; }

  // Filled by the first step. Its login_generation serves both later session checks, and the
  // writer moves its entries out, so they are not usable after that.
  history_export::HistoryExportSnapshot snapshot;
  std::filesystem::path chosen_path;

  // From its start the writer holds the slot itself.
  history_export::HistoryExportSlot take_slot() { return std::move(slot_); }

  // The slot is released before the reply, so a page that starts another export on receiving the
  // answer does not find the slot still taken by this one.
  void complete(bool saved) {
    slot_.release();
    core::log_info(export_log_target, prefix() + " requested=" + std::to_string(requested_) +
                                    " saved=" + (saved ? "true" : "false") + " elapsed_ms=" + elapsed_ms());
    reply_.resolve(saved ? "true" : "false");
  }

  // The cause goes only to the log; the page learns nothing but the code.
  void fail(const std::string& text) {
    // After take_slot this acts on a slot that was moved from, so release has to accept one that
    // holds nothing.
    slot_.release();
    core::log_warn(export_log_target,
             prefix() + " requested=" + std::to_string(requested_) + " elapsed_ms=" + elapsed_ms() + " " + text);
    reply_.reject(shell::json_quote(std::string(export_failed_code)));
  }

 private:
  std::string prefix() const { return "[history-export] operation=" + operation_id_; }
  std::string elapsed_ms() const {
    // The steady clock keeps the figure right when the system time is changed. The cast drops
    // fractions: 1999.9 ms is logged as 1999.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  started_)
                              .count());
  }

  state::App& app_;
  shell::Reply reply_;
  std::string operation_id_;
  std::chrono::steady_clock::time_point started_;
  std::size_t requested_;
  records::LoginState expected_login_;
  history_export::ExportLanguage language_;
  history_export::HistoryExportSlot slot_;
  std::string_view stage_ = "snapshot";
};

using Operation = std::shared_ptr<ExportOperation>;

void run_export_writer(const Operation& operation) {
  // Moved to a local, so the slot is tied to this function while the file is being written, and
  // complete and fail no longer hold it.
  history_export::HistoryExportSlot slot = operation->take_slot();
  Result<void> written;
  try {
    written = history_export::run_history_export_task(
        history_export::export_session_check(operation->app().state<state::AppState>(), operation->expected_login(),
                                             operation->snapshot.login_generation),
        operation->chosen_path, std::move(operation->snapshot.entries), operation->language());
  } catch (...) {
    // Released by hand before fail, whose own release no longer reaches this slot; otherwise the
    // page would get its answer while the slot was still taken.
    slot.release();
    operation->fail("stage=writer task: " + task_error_text(std::current_exception()));
    return;
  }
  slot.release();
  if (written.has_value()) {
    operation->complete(true);
  } else {
    operation->fail(written.error().message);
  }
}

// Three outcomes: an error fails the export, an empty optional means no path was chosen and
// completes it with false, and a text goes on to the writer.
void after_export_dialog(const Operation& operation, const Result<std::optional<std::string>>& answer) {
  if (!answer.has_value()) {
    operation->fail("stage=dialog " + answer.error().message);
    return;
  }
  if (!answer.value().has_value()) {
    operation->complete(false);
    return;
  }
  auto path = history_export::export_path_from_dialog(*answer.value());
  if (!path.has_value()) {
    operation->fail("stage=path " + path.error().message);
    return;
  }
  // Path and stage are set before the spawn, because the writer may start on another thread at
  // once.
  operation->chosen_path = std::move(path).value();
  operation->set_stage("writer");
  operation->app().runtime().spawn_blocking([operation] { run_export_writer(operation); });
}

void show_export_dialog(const Operation& operation) {
  std::tm local_time{};
  const std::time_t now = std::time(nullptr);
  // Fills the caller's own struct; localtime would use a shared buffer that another thread could
  // overwrite.
  localtime_r(&now, &local_time);
  shell::FileDialogOptions options =
      history_export::export_dialog_options(operation->language(), local_time, history_export::user_downloads_folder());
  // Comes after the options are built and just before the dialog is queued, so a user whose
  // session changed since the snapshot is not asked for a path. A missing store counts as a
  // changed session.
  const bool session_holds = operation->app().state<state::AppState>().with_store([&](state::StoreAccess& access) {
    const store::LocalStore* local = store::local_store_of(access);
    return local != nullptr && history_export::check_export_session(*local, operation->expected_login(),
                                                                    operation->snapshot.login_generation)
                                   .has_value();
  });
  if (!session_holds) {
    operation->fail(std::string(history_export::export_session_changed_text));
    return;
  }
  // The dialog gets a parent only if the window still exists, as it may have closed since the
  // request.
  if (operation->app().shell().has_window("main")) options.parent_label = "main";
  operation->set_stage("dialog");
  operation->app().runtime().spawn_blocking([operation, options = std::move(options)] {
    // A placeholder that the dialog's answer replaces; when the dialog throws, the step returns
    // without using it.
    Result<std::optional<std::string>> answer = std::optional<std::string>();
    try {
      answer = operation->app().shell().save_file_dialog(options);
    } catch (...) {
      operation->fail("stage=dialog " + task_error_text(std::current_exception()));
      return;
    }
    // Leaves the blocking thread as soon as the user has answered; the answer is handled on a
    // task.
    operation->app().runtime().spawn([operation, answer = std::move(answer)] { after_export_dialog(operation, answer); });
  });
}

void take_export_snapshot(const Operation& operation, const std::vector<std::string>& ids) {
  Result<history_export::HistoryExportSnapshot> snapshot = history_export::HistoryExportSnapshot{};
  try {
    // The expected login goes in with the ids, so the account is tested where the records are
    // read.
    snapshot = history_export::take_history_export_snapshot(operation->app().state<state::AppState>(), ids,
                                                            operation->expected_login());
  } catch (...) {
    operation->fail("stage=snapshot task: " + task_error_text(std::current_exception()));
    return;
  }
  if (!snapshot.has_value()) {
    operation->fail("stage=snapshot " + snapshot.error().message);
    return;
  }
  // Stored before the spawn, since the next step reads the snapshot's login_generation.
  operation->snapshot = std::move(snapshot).value();
  operation->app().runtime().spawn([operation] { show_export_dialog(operation); });
}


}  // namespace

void export_history_document_command(CommandCall& call, std::vector<std::string> ids, records::LoginState expected_login,
                                     history_export::ExportLanguage language) {
  // Made before admission, so that a refused request also has an id in the log.
  const std::string operation_id = store::new_uuid_v4();
  const auto started = std::chrono::steady_clock::now();

  std::optional<history_export::HistoryExportSlot> slot;
  // Other windows never reach try_acquire, so they cannot take the slot from the main one. Both
  // refusals give the page the same code.
  if (call.label == "main") slot = history_export::HistoryExportSlot::try_acquire();
  if (!slot) {
    core::log_warn(export_log_target,
             "[history-export] operation=" + operation_id + ", stage=admission reason=wrong-window-or-busy");
    call.reject(shell::json_quote(std::string(export_failed_code)));
    return;
  }
  // ids.size() is read here because the next statement moves the list away.
  auto operation = std::make_shared<ExportOperation>(*call.app, call.reply, operation_id, started, ids.size(),
                                                     std::move(expected_login), language, std::move(*slot));
  call.app->runtime().spawn_blocking([operation, ids = std::move(ids)] { take_export_snapshot(operation, ids); });
}

void save_share_image_command(CommandCall& call, const history_export::SaveShareImageInput& input) {
  auto saved = history_export::save_share_image_file(call.app->shell(), input);
  if (!saved.has_value()) {
    // Unlike the export, this passes the error's own message to the page.
    call.reply.reject_message(saved.error().message);
  } else if (saved.value().has_value()) {
    call.resolve(shell::json_quote(*saved.value()));
  } else {
    call.resolve("null");
  }
}

}  // namespace velmora::app
