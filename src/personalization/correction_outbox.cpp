/*
 * Keeps correction uploads in a queue that lives in memory and is mirrored to one file, so that
 * they outlast a restart. A generation is first bound to the account logged in at that moment;
 * enqueueing later finds the account through that binding and creates or updates a job. The
 * sending side asks for a due job, or for how long to wait, then reports success or failure by job
 * id and revision. Changes are made on a copy of the document under its lock, then stored and
 * written together. A write that fails stays owed until a flush succeeds. Bindings have a lock of
 * their own, released before the document lock is taken.
 */
#include "personalization/correction_outbox.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "core/log.h"
#include "hot_words/account_keys.h"
#include "personalization/outbox_log.h"
#include "store/local_store.h"

namespace velmora::personalization {
namespace {

constexpr std::size_t write_buffer_size = 8192;

void info(const std::string& line) { core::log_info(outbox_log_target, line); }
void warn(const std::string& line) { core::log_warn(outbox_log_target, line); }

std::string outbox_line(std::string_view rest) { return "[personalization][outbox] action=" + std::string(rest); }

// Invalid UTF-8 counts as blank, so one test refuses both empty and undecodable ids and account
// keys.
bool is_blank_text(std::string_view value) { return !text::is_valid_utf8(value) || text::trim_white_space(value).empty(); }

// Error fields taken from a failure end up as readable trimmed text or as nothing, never as an
// empty string.
std::optional<std::string> trimmed_or_none(std::string_view value) {
  if (!text::is_valid_utf8(value)) return std::nullopt;
  const auto trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::size_t count_pending(const CorrectionOutboxFile& document) {
  return static_cast<std::size_t>(std::count_if(document.jobs.begin(), document.jobs.end(), [](const CorrectionJob& job) {
    return job.state == CorrectionJobState::pending;
  }));
}

// Without a path the outbox works in memory only: persisting and flushing skip the write and count
// it as done.
std::shared_ptr<CorrectionOutbox> empty_outbox(OutboxSeams seams, std::optional<std::filesystem::path> path) {
  auto outbox = std::make_shared<CorrectionOutbox>(std::move(seams));
  outbox->file_path = std::move(path);
  return outbox;
}

// Only the first problem counts; its text explains why the file was refused.
Result<void> validate_loaded_document(const CorrectionOutboxFile& document) {
  if (document.version != 1) {
    return make_error(ErrorCode::invalid, "不支持的个性化纠错待发送队列版本：" + std::to_string(document.version));
  }
  // Ids must be unique, and so must each pair of account and generation, because enqueue merges
  // into the first job that matches the pair. A revision of 0 is refused, as new jobs start at 1.
  std::unordered_set<std::string> ids;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& job : document.jobs) {
    if (is_blank_text(job.id) || is_blank_text(job.account_key) || job.revision == 0 || !ids.insert(job.id).second ||
        !pairs.emplace(job.account_key, job.generation_id).second) {
      return make_error(ErrorCode::invalid, "个性化纠错待发送队列包含无效或重复任务。");
    }
    if (auto valid = validate_correction_payload(job.payload); !valid.has_value()) return valid.error();
    // The generation id is held both in the job and in its payload. Enqueue searches by the job's
    // copy while the sender receives the payload, so the two must agree.
    if (job.generation_id != job.payload.generation_id) {
      return make_error(ErrorCode::invalid, "个性化纠错待发送队列任务标识不一致。");
    }
  }
  return {};
}

// Best effort: neither a folder that cannot be listed nor a file that cannot be removed stops the
// load. The live file does not match, since the prefix is longer than its name.
void discard_legacy_corrupt_files(OutboxFiles& files, const std::filesystem::path& folder) {
  auto entries = files.list(folder);
  if (!entries.has_value()) return;
  const std::string prefix = std::string(outbox_file_name) + ".corrupt-";
  for (const auto& entry : entries.value()) {
    if (!entry.regular_file || !entry.name.starts_with(prefix)) continue;
    if (auto removed = files.remove(folder / entry.name); removed.has_value()) {
      info(outbox_line("discard-legacy-corrupt"));
    } else {
      warn(outbox_line("discard-legacy-corrupt-failed error=" + removed.error().message));
    }
  }
}

// Fills a creation time of 0 with the earlier of the two known times. With an edit finished at
// 5000 and an update at 7000 it becomes 5000; if one of them is 0, the other is taken. Left at 0,
// a pending job would look as old as the clock itself and count as expired in maintenance.
bool repair_created_times(CorrectionOutboxFile& document) {
  bool touched = false;
  for (auto& job : document.jobs) {
    if (job.created_at_ms != 0) continue;
    const auto finished = job.payload.edit_finished_at;
    if (finished == 0) {
      job.created_at_ms = job.updated_at_ms;
    } else if (job.updated_at_ms == 0) {
      job.created_at_ms = finished;
    } else {
      job.created_at_ms = std::min(finished, job.updated_at_ms);
    }
    touched = true;
  }
  return touched;
}

// Called with the document lock held: the write, then the new document in
// place whatever the write gave; a failed write is owed and the worker told.
void persist_correction_outbox(CorrectionOutbox& outbox, CorrectionOutboxFile next, std::string_view source) {
  Result<void> written{};
  // With no path the result keeps its initial success, so nothing is marked as owed.
  if (outbox.file_path.has_value()) {
    written = write_correction_outbox_with_retry(outbox, *outbox.file_path, next, 3);
  }
  outbox.document = std::move(next);
  if (written.has_value()) {
    outbox.persist_deferred = false;
    return;
  }
  outbox.persist_deferred = true;
  warn(outbox_line("persist-deferred source=" + std::string(source) + " error=" + written.error().message));
  // A registered wake call runs right here on this thread, with the document lock still held, so
  // it must not take that lock itself.
  outbox.worker_wake.notify();
}

void purge_expired_bindings(std::map<std::string, CorrectionBindingEntry>& bindings, std::uint64_t now_ms) {
  // A binding whose expiry equals the current time is already expired.
  std::erase_if(bindings, [now_ms](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
}

}  // namespace

// The registered call is used up by one notify. With none registered the wake is remembered
// instead, and several such wakes collapse into one, so a notify that comes before the
// registration is not lost.
void WakeSignal::notify() {
  std::function<void()> woken;
  {
    std::lock_guard lock(mutex_);
    if (woken_) {
      woken = std::exchange(woken_, nullptr);
    } else {
      pending_ = true;
    }
  }
  // Runs outside the signal's lock, so the call may register itself again without a deadlock.
  if (woken) woken();
}

// Registers a one-shot call, replacing one that is still waiting. If a wake is already pending, it
// is consumed and the call runs on this thread before the ticket is returned, so the caller must
// be ready for it by then.
std::uint64_t WakeSignal::call_on_wake(std::function<void()> woken) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = ++ticket_;
    if (!pending_) {
      woken_ = std::move(woken);
      return ticket;
    }
    pending_ = false;
    woken_ = nullptr;
  }
  woken();
  return ticket;
}

// Only the newest ticket can cancel. After registrations with tickets 1 and 2, dropping 1 leaves
// the second call in place; dropping a ticket whose call has already run does nothing.
void WakeSignal::drop_wake_call(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket == ticket_) woken_ = nullptr;
}

OutboxSeams system_outbox_seams(std::function<records::LoginState()> current_login) {
  OutboxSeams seams;
  seams.files = system_outbox_files();
  seams.now_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge
    // time.
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  seams.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  seams.current_login = std::move(current_login);
  seams.new_id = store::new_uuid_v4;
  return seams;
}

// Returns a copy, so the caller can read it without holding the lock.
CorrectionOutboxFile CorrectionOutbox::snapshot() const {
  std::lock_guard lock(document_mutex);
  return document;
}

bool CorrectionOutbox::deferred() const {
  std::lock_guard lock(document_mutex);
  return persist_deferred;
}

// Always returns a usable outbox. The path is kept only when the file was absent, was removed or
// was loaded; in the other cases the outbox is memory-only, so later writes cannot replace a file
// whose content is unknown.
std::shared_ptr<CorrectionOutbox> load_correction_outbox(const Result<std::filesystem::path>& data_folder,
                                                         OutboxSeams seams) {
  if (!data_folder.has_value()) {
    warn(outbox_line("disable-persistence reason=app-data-path error=" + data_folder.error().message));
    return empty_outbox(std::move(seams), std::nullopt);
  }
  const auto& folder = data_folder.value();
  OutboxFiles& files = *seams.files;
  if (auto created = files.create_directories(folder); !created.has_value()) {
    warn(outbox_line("disable-persistence reason=create-app-data-dir error=" + created.error().message));
    return empty_outbox(std::move(seams), std::nullopt);
  }
  const auto path = folder / outbox_file_name;
  discard_legacy_corrupt_files(files, folder);

  auto presence = files.inspect(path);
  if (!presence.has_value()) {
    // Not knowing whether a file is there must not let an empty outbox
    // overwrite one that is.
    warn(outbox_line("disable-persistence reason=inspect-failed error=" + presence.error().message));
    return empty_outbox(std::move(seams), std::nullopt);
  }
  if (presence.value() == FilePresence::absent) return empty_outbox(std::move(seams), path);

  auto content = files.read(path);
  if (!content.has_value()) {
    warn(outbox_line("disable-persistence reason=read-failed error=" + content.error().message));
    return empty_outbox(std::move(seams), std::nullopt);
  }

  auto parsed = parse_correction_outbox_file(content.value());
  // A parse error and a failed validation take the same way out from here on.
  Result<void> valid = parsed.has_value() ? validate_loaded_document(parsed.value()) : Result<void>(parsed.error());
  if (!valid.has_value()) {
    // A refused file is deleted with all its jobs, not set aside. Only if the deletion succeeds
    // may the new empty outbox write to the same path.
    if (auto removed = files.remove(path); removed.has_value()) {
      warn(outbox_line("discard-corrupt"));
      return empty_outbox(std::move(seams), path);
    } else {
      warn(outbox_line("disable-persistence reason=discard-corrupt-failed parseError=" + valid.error().message +
                       " removeError=" + removed.error().message));
      return empty_outbox(std::move(seams), std::nullopt);
    }
  }

  auto document = std::move(parsed).value();
  // Repair comes before pruning, so that pruning works on the filled-in creation times.
  const bool repaired = repair_created_times(document);
  const auto compaction = prune_correction_outbox(document, seams.now_ms());
  const auto pending = count_pending(document);
  // The limit is soft: going over it is logged and no job is dropped for it here.
  if (pending > pending_soft_limit) {
    warn(outbox_line("pending-soft-limit-exceeded pending=" + std::to_string(pending) +
                     " limit=" + std::to_string(pending_soft_limit)));
  }
  auto outbox = empty_outbox(std::move(seams), path);
  outbox->document = std::move(document);
  // Loading does not write. If repair or pruning changed the document, the file is out of date,
  // and the next flush brings it up to date.
  outbox->persist_deferred = repaired || compaction.any();
  return outbox;
}

// Fixes the account now, so that a correction finished after a change of login still goes to the
// account that produced the text.
Result<CorrectionBinding> bind_correction_generation(CorrectionOutbox& outbox, const std::string& generation_id) {
  const auto key = hot_words::correction_account_key(outbox.seams.current_login());
  if (!key.has_value()) return make_error(ErrorCode::unavailable, "当前账号不可用，无法开始个性化纠错跟踪。");
  const auto trimmed = text::is_valid_utf8(generation_id) ? text::trim_white_space(generation_id) : std::string_view{};
  // Trimming serves only this check, which allows up to 128 bytes. The binding is stored under the
  // id exactly as given, so later lookups must use the same string.
  if (trimmed.empty() || trimmed.size() > 128) return make_error(ErrorCode::invalid_argument, "纠错 generationId 无效。");
  if (is_blank_text(*key)) return make_error(ErrorCode::unavailable, "无法确定当前纠错所属账号。");
  CorrectionBinding binding{generation_id, outbox.seams.new_id()};
  const auto now = outbox.seams.now_ms();
  {
    std::lock_guard lock(outbox.bindings_mutex);
    purge_expired_bindings(outbox.bindings, now);
    // Binding the same generation again replaces the entry and its binding id, which turns the
    // older handle into one that no longer unbinds anything.
    outbox.bindings[generation_id] = {*key, binding.binding_id, saturating_add(now, binding_lifetime_ms)};
  }
  core::log_info(outbox_log_target, "[personalization][binding] action=bind generationId=" + generation_id);
  return binding;
}

void unbind_correction_generation(CorrectionOutbox& outbox, const CorrectionBinding& binding) {
  bool removed = false;
  {
    std::lock_guard lock(outbox.bindings_mutex);
    auto found = outbox.bindings.find(binding.generation_id);
    // The binding id must match as well. If a generation was bound as A and then as B, unbinding
    // with A leaves B in force.
    if (found != outbox.bindings.end() && found->second.binding_id == binding.binding_id) {
      outbox.bindings.erase(found);
      removed = true;
    }
  }
  if (removed) {
    core::log_info(outbox_log_target, "[personalization][binding] action=unbind generationId=" + binding.generation_id);
  }
}

// Success means that the job is in the in-memory queue. A failed file write does not fail the
// call; it is logged and left for the flush.
Result<void> enqueue_correction_job(CorrectionOutbox& outbox, const GenerationCorrectionPayload& payload) {
  const auto now = outbox.seams.now_ms();
  if (auto valid = validate_correction_payload(payload); !valid.has_value()) return valid;
  std::string account_key;
  {
    std::lock_guard lock(outbox.bindings_mutex);
    purge_expired_bindings(outbox.bindings, now);
    auto found = outbox.bindings.find(payload.generation_id);
    if (found == outbox.bindings.end()) {
      return make_error(ErrorCode::not_found, "纠错 generationId 未绑定账号或绑定已过期，已拒绝使用当前账号兜底。");
    }
    // Each enqueue renews the binding for a full lifetime, so a text that is still being edited
    // does not lose its account.
    found->second.expires_at_ms = saturating_add(now, binding_lifetime_ms);
    account_key = found->second.account_key;
  }
  if (is_blank_text(account_key)) return make_error(ErrorCode::unavailable, "无法确定当前纠错所属账号。");

  std::string job_id;
  std::uint64_t revision = 1;
  bool coalesced = false;
  {
    std::lock_guard lock(outbox.document_mutex);
    CorrectionOutboxFile copy = outbox.document;
    // Compacted before the search, so that the merge only considers jobs that survive it, and
    // again below, because the merge or the new job changes the document.
    compact_correction_outbox(copy, now);
    auto existing = std::find_if(copy.jobs.begin(), copy.jobs.end(), [&](const CorrectionJob& job) {
      return job.account_key == account_key && job.generation_id == payload.generation_id;
    });
    if (existing != copy.jobs.end()) {
      coalesced = true;
      // A finished job starts a new life with a new age. A pending one keeps its creation time, so
      // repeated edits do not postpone its expiry.
      if (existing->state == CorrectionJobState::terminal) existing->created_at_ms = now;
      existing->payload = payload;
      // The new revision protects this edit from an upload already under way. If revision 3 is
      // being sent and the edit makes it 4, the acknowledgement for 3 matches nothing and the job
      // stays queued. The count stops at its maximum, since wrapping to 0 would give a revision
      // the loader refuses.
      if (existing->revision != std::numeric_limits<std::uint64_t>::max()) ++existing->revision;
      existing->state = CorrectionJobState::pending;
      // New content gets a new start: earlier failures are forgotten and the job is due at once,
      // even if a long retry delay was running.
      existing->attempt_count = 0;
      existing->next_attempt_at_ms = now;
      existing->updated_at_ms = now;
      existing->last_error_code.reset();
      existing->last_error_status.reset();
      existing->last_trace_id.reset();
      job_id = existing->id;
      revision = existing->revision;
    } else {
      CorrectionJob job;
      job.id = outbox.seams.new_id();
      job.account_key = account_key;
      job.generation_id = payload.generation_id;
      job.payload = payload;
      job.revision = 1;
      job.state = CorrectionJobState::pending;
      job.created_at_ms = now;
      job.next_attempt_at_ms = now;
      job.updated_at_ms = now;
      job_id = job.id;
      copy.jobs.push_back(std::move(job));
    }
    compact_correction_outbox(copy, now);
    const auto pending = count_pending(copy);
    // Logs on the first job over the limit and then at multiples of 100, so a long backlog does
    // not fill the log with a line for each enqueue.
    if (pending > pending_soft_limit && (pending == pending_soft_limit + 1 || pending % 100 == 0)) {
      warn(outbox_line("pending-soft-limit-exceeded pending=" + std::to_string(pending) +
                       " limit=" + std::to_string(pending_soft_limit) + " policy=retain"));
    }
    persist_correction_outbox(outbox, std::move(copy), "enqueue");
  }
  // Sent after the document lock is released, so a wake call that runs here may read the queue.
  outbox.worker_wake.notify();
  info(outbox_line("enqueue jobId=" + job_id + " generationId=" + payload.generation_id +
                   " revision=" + std::to_string(revision) + " coalesced=" + (coalesced ? "true" : "false") +
                   " enqueuedAtMs=" + std::to_string(now)));
  return {};
}

std::set<std::string> current_account_keys(const CorrectionOutbox& outbox) {
  return hot_words::login_account_keys(outbox.seams.current_login());
}

bool current_login_has_account_key(const CorrectionOutbox& outbox, std::string_view key) {
  return hot_words::login_has_account_key(outbox.seams.current_login(), key);
}

// Jobs of other accounts stay in the queue but are not due until one of their keys is among the
// current login's. A job whose time equals now is due.
bool is_correction_job_due(const std::set<std::string>& keys, std::uint64_t now_ms, const CorrectionJob& job) {
  return !keys.empty() && keys.contains(job.account_key) && job.state == CorrectionJobState::pending &&
         job.next_attempt_at_ms <= now_ms;
}

// Picks the job that has been due the longest; on a tie, the one updated least recently. Of two
// jobs due at 100, updated at 50 and 40, the second wins. The result is a copy, so the upload
// needs no lock, and its revision later shows whether the job changed meanwhile.
std::optional<DueCorrectionJob> next_due_correction_job(CorrectionOutbox& outbox, const std::set<std::string>& keys,
                                                        std::uint64_t now_ms) {
  std::lock_guard lock(outbox.document_mutex);
  const CorrectionJob* best = nullptr;
  for (const auto& job : outbox.document.jobs) {
    if (!is_correction_job_due(keys, now_ms, job)) continue;
    if (best == nullptr || job.next_attempt_at_ms < best->next_attempt_at_ms ||
        (job.next_attempt_at_ms == best->next_attempt_at_ms && job.updated_at_ms < best->updated_at_ms)) {
      best = &job;
    }
  }
  if (best == nullptr) return std::nullopt;
  return DueCorrectionJob{best->id, best->account_key, best->payload, best->revision, best->attempt_count};
}

// Gives the milliseconds until the earliest pending job of these accounts, at most the idle cap.
// An overdue job gives 0, because the subtraction stops there instead of wrapping.
std::uint64_t next_correction_due_in(CorrectionOutbox& outbox, const std::set<std::string>& keys,
                                     std::uint64_t now_ms) {
  if (keys.empty()) return idle_wait_cap_ms;
  std::lock_guard lock(outbox.document_mutex);
  std::uint64_t wait = idle_wait_cap_ms;
  for (const auto& job : outbox.document.jobs) {
    if (job.state != CorrectionJobState::pending || !keys.contains(job.account_key)) continue;
    wait = std::min(wait, saturating_sub(job.next_attempt_at_ms, now_ms));
  }
  return wait;
}

// Removes the job only if it is still at the revision that was sent. False means that it is gone
// or has newer content, which then remains to be uploaded.
bool ack_correction_job(CorrectionOutbox& outbox, const DueCorrectionJob& job) {
  std::lock_guard lock(outbox.document_mutex);
  const auto& jobs = outbox.document.jobs;
  auto found = std::find_if(jobs.begin(), jobs.end(), [&](const CorrectionJob& stored) {
    return stored.id == job.id && stored.revision == job.revision;
  });
  if (found == jobs.end()) return false;
  CorrectionOutboxFile copy = outbox.document;
  // The match was found in the current document, so its offset is applied to the copy, which has
  // the same order.
  copy.jobs.erase(copy.jobs.begin() + (found - jobs.begin()));
  persist_correction_outbox(outbox, std::move(copy), "ack");
  return true;
}

// Takes the count that already includes the failure just seen: 1 s after the first, then 5 s, 15 s
// and 60 s, and 5 minutes from the fifth on.
std::uint64_t retry_delay_ms(std::uint32_t attempt_count) {
  switch (attempt_count) {
    case 0:
    case 1: return 1'000;
    case 2: return 5'000;
    case 3: return 15'000;
    case 4: return 60'000;
    default: return 300'000;
  }
}

// Like the acknowledgement, it ignores a result for an outdated revision, so a failed old upload
// neither delays nor ends a job with newer content.
bool record_correction_failure(CorrectionOutbox& outbox, const DueCorrectionJob& job,
                               const CorrectionUploadFailure& failure, std::uint64_t now_ms) {
  std::lock_guard lock(outbox.document_mutex);
  CorrectionOutboxFile copy = outbox.document;
  auto found = std::find_if(copy.jobs.begin(), copy.jobs.end(), [&](const CorrectionJob& stored) {
    return stored.id == job.id && stored.revision == job.revision;
  });
  if (found == copy.jobs.end()) return false;
  if (found->attempt_count != std::numeric_limits<std::uint32_t>::max()) ++found->attempt_count;
  found->updated_at_ms = now_ms;
  found->last_error_code = trimmed_or_none(failure.code);
  found->last_trace_id = trimmed_or_none(failure.trace_id);
  // A status of 0 stands for no status and is stored as none.
  found->last_error_status = failure.status == 0 ? std::nullopt : std::optional<std::uint16_t>(failure.status);
  if (failure.retryable) {
    found->state = CorrectionJobState::pending;
    // The count was raised above, so a third failure at 100000 makes the job due at 115000.
    found->next_attempt_at_ms = saturating_add(now_ms, retry_delay_ms(found->attempt_count));
  } else {
    // A failure that cannot be retried ends the job. Both texts are erased from it, while the ids
    // and error details stay. If the entry is still there when the generation is enqueued again,
    // it gets a new payload and becomes pending.
    found->state = CorrectionJobState::terminal;
    found->next_attempt_at_ms = 0;
    found->payload.original_text.clear();
    found->payload.edited_text.clear();
  }
  compact_correction_outbox(copy, now_ms);
  persist_correction_outbox(outbox, std::move(copy), "record-failure");
  return true;
}

// Runs at most once per interval, unless a pending job has passed its expiry, which brings the
// pruning forward. If the clock has gone back, the ages come out as 0 and nothing looks stale.
void maintain_correction_outbox(CorrectionOutbox& outbox, std::uint64_t now_ms) {
  const auto last = outbox.last_maintenance_at_ms.load();
  bool stale_pending = false;
  {
    std::lock_guard lock(outbox.document_mutex);
    stale_pending = std::any_of(outbox.document.jobs.begin(), outbox.document.jobs.end(), [now_ms](const CorrectionJob& job) {
      return job.state == CorrectionJobState::pending && saturating_sub(now_ms, job.created_at_ms) > pending_expiry_ms;
    });
  }
  if (saturating_sub(now_ms, last) < maintenance_interval_ms && !stale_pending) return;
  auto expected = last;
  // Of several callers that read the same last time, only one gets past this exchange; the others
  // leave the work to it.
  if (!outbox.last_maintenance_at_ms.compare_exchange_strong(expected, now_ms)) return;
  std::lock_guard lock(outbox.document_mutex);
  // The lock was released after the check above, so pruning starts from a new copy and not from
  // what that check saw.
  CorrectionOutboxFile copy = outbox.document;
  const auto counts = prune_correction_outbox(copy, now_ms);
  if (!counts.any()) return;
  info(counts.log_line());
  persist_correction_outbox(outbox, std::move(copy), "maintenance");
}

// Three outcomes: false when nothing was owed, true when the debt is cleared, or the error text
// when the write failed and is still owed. The lock is held through the write and its retry
// pauses, so the flag cannot be cleared for a document that changed meanwhile.
FlushOutcome flush_deferred_correction_outbox(CorrectionOutbox& outbox) {
  std::lock_guard lock(outbox.document_mutex);
  if (!outbox.persist_deferred) return false;
  if (outbox.file_path.has_value()) {
    auto written = write_correction_outbox_with_retry(outbox, *outbox.file_path, outbox.document, 3);
    if (!written.has_value()) return written.error().message;
  }
  outbox.persist_deferred = false;
  return true;
}

void request_correction_outbox_stop(CorrectionOutbox& outbox) {
  // Set before the wake, so that whoever is woken already sees the request.
  outbox.stop_requested.store(true);
  outbox.worker_wake.notify();
}

// Writes a new file beside the target and then moves it over the target, so a failure part-way
// leaves the previous file as it was. The unique part keeps the temporary name from clashing with
// one left by another attempt.
Result<void> write_correction_outbox_file(OutboxFiles& files, const std::filesystem::path& path,
                                          const CorrectionOutboxFile& document, const std::string& unique) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto created = files.create_directories(folder); !created.has_value()) return created;
  }
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = std::string(outbox_file_name);
  const auto temporary = folder / ("." + name + "." + unique + ".tmp");
  auto handle = files.create_new(temporary);
  if (!handle.has_value()) return handle.error();

  Result<void> outcome{};
  {
    // The sink passes its bytes on in pieces, so the flush is needed to get the last ones into the
    // file before it is synced.
    json::BufferedByteSink sink(write_buffer_size, [&files, fd = handle.value()](std::string_view bytes) {
      return files.write(fd, bytes);
    });
    outcome = serialize_correction_outbox(document, sink);
    if (outcome.has_value()) outcome = sink.flush();
  }
  // Synced before the move, so that the target name does not come to refer to data that has not
  // reached the disk.
  if (outcome.has_value()) outcome = files.sync(handle.value());
  if (outcome.has_value()) outcome = files.move_replacing(temporary, path);
  // Reached on success and on failure alike, so the handle is closed exactly once. The move has
  // already happened by then, so the handle must permit renaming the open file.
  files.close(handle.value());
  // The result of this removal is ignored, so the caller gets the error that stopped the write.
  if (!outcome.has_value()) (void)files.remove(temporary);
  return outcome;
}

// Returns the last error once the attempts are used up. With 3 attempts it pauses 25 ms after the
// first failure and 100 ms after the second, with no pause after the third. Each attempt uses a
// new id, so a leftover temporary file does not block the next. Zero attempts stops the process.
Result<void> write_correction_outbox_with_retry(CorrectionOutbox& outbox, const std::filesystem::path& path,
                                                const CorrectionOutboxFile& document, unsigned attempts) {
  if (attempts == 0) core::stop_process("bounded retry requires at least one attempt");
  Result<void> written{};
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    written = write_correction_outbox_file(*outbox.seams.files, path, document, outbox.seams.new_id());
    if (written.has_value() || attempt == attempts) return written;
    warn(outbox_line("atomic-write-retry attempt=" + std::to_string(attempt) + " error=" + written.error().message));
    outbox.seams.sleep(std::chrono::milliseconds(attempt == 1 ? 25 : 100));
  }
  return written;
}

}  // namespace velmora::personalization
