/*
 * Tests the correction outbox from start to restart: loading its file, binding generations to an
 * account, queueing corrections, picking due jobs, and recording success or failure. The fixture
 * gives each test a temporary folder and replaces the clock, sleep, login and id source through
 * seams, so that time moves only when a test moves it. File access goes through a wrapper that can
 * make one chosen step fail. The usual path is load, bind, enqueue, pick a due job, then
 * acknowledge it or record a failure, with the result read from the snapshot, the log and the
 * bytes on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "hot_words/account_keys.h"
#include "personalization/correction_outbox.h"
#include "tests/support/core_test_support.h"

namespace velmora::personalization {
namespace {

namespace fs = std::filesystem;

// Names the file operation that should fail; none lets every call through to the real files.
enum class Step { none, folder, create_temporary, write, sync, move, remove, inspect };

// The real files, with one step failing for the next `failures` calls.
class FailingFiles final : public OutboxFiles {
 public:
  // Each call that is not made to fail goes on to the real implementation, so the tests see true
  // files in the folder.
  std::shared_ptr<OutboxFiles> real = system_outbox_files();
  Step failing = Step::none;
  int failures = 0;

  Result<void> create_directories(const fs::path& folder) override {
    if (fail(Step::folder)) return broken();
    return real->create_directories(folder);
  }
  Result<FilePresence> inspect(const fs::path& path) override {
    if (fail(Step::inspect)) return broken();
    return real->inspect(path);
  }
  // Reading, listing and closing have no failing step of their own and always pass through.
  Result<std::string> read(const fs::path& path) override { return real->read(path); }
  Result<void> remove(const fs::path& path) override {
    if (fail(Step::remove)) return broken();
    return real->remove(path);
  }
  Result<std::vector<FolderEntry>> list(const fs::path& folder) override { return real->list(folder); }
  Result<int> create_new(const fs::path& path) override {
    if (fail(Step::create_temporary)) return broken();
    return real->create_new(path);
  }
  Result<void> write(int handle, std::string_view bytes) override {
    if (fail(Step::write)) return broken();
    return real->write(handle, bytes);
  }
  Result<void> sync(int handle) override {
    if (fail(Step::sync)) return broken();
    return real->sync(handle);
  }
  Result<void> move_replacing(const fs::path& from, const fs::path& to) override {
    if (fail(Step::move)) return broken();
    return real->move_replacing(from, to);
  }
  void close(int handle) override { real->close(handle); }

 private:
  // Uses up one failure only when the asked step is the chosen one, so calls to other steps do not
  // shorten the count. With failures at 3, the first three matching calls fail and the fourth
  // works.
  bool fail(Step step) {
    std::lock_guard lock(mutex_);
    if (failing != step || failures == 0) return false;
    --failures;
    return true;
  }
  static Error broken() { return make_error(ErrorCode::io_failed, "disk on fire"); }
  std::mutex mutex_;
};

class OutboxTest : public ::testing::Test {
 protected:
  core_test::TempDir folder;
  core_test::LogCapture log;
  std::shared_ptr<FailingFiles> files = std::make_shared<FailingFiles>();
  // Held as an atomic because the now_ms seam can be called from several threads at once.
  std::atomic<std::uint64_t> clock{1'000'000'000'000};
  std::mutex login_mutex;
  records::LoginState login = signed_in("alice");
  // The sleep seam records each pause here instead of waiting, so the retry pauses can be checked
  // without slowing the test.
  std::vector<std::chrono::milliseconds> sleeps;
  std::atomic<int> next_id{0};

  static records::LoginState signed_in(const std::string& user) {
    records::LoginState l;
    l.logged_in = true;
    l.user_id = user;
    return l;
  }

  // The callbacks hold this, so an outbox made with these seams must not be used after the fixture
  // is gone.
  OutboxSeams seams() {
    OutboxSeams p;
    p.files = files;
    p.now_ms = [this] { return clock.load(); };
    p.sleep = [this](std::chrono::milliseconds pause) { sleeps.push_back(pause); };
    // Returns the login as it stands at the time of the call, so a test switches accounts by
    // assigning to login.
    p.current_login = [this] {
      std::lock_guard lock(login_mutex);
      return login;
    };
    // Ids have the shape of a UUID, 36 characters, and fit the 40-byte buffer with the final null.
    // The atomic counter keeps them distinct when several threads ask.
    p.new_id = [this] {
      char text[40];
      std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", next_id.fetch_add(1));
      return std::string(text);
    };
    return p;
  }

  fs::path file() const { return folder.path() / "personalization-correction-outbox.json"; }
  std::shared_ptr<CorrectionOutbox> load() { return load_correction_outbox(folder.path(), seams()); }

  // A missing file reads as an empty string, so a test that needs a file must check for that
  // itself.
  std::string disk() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put_on_disk(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  // Sorted because directory iteration has no fixed order, which lets the tests compare the whole
  // folder with a list.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static GenerationCorrectionPayload payload(const std::string& id, const std::string& edited = "edited") {
    return {id, "POLISH", "original", edited, 7};
  }
  // A failed ASSERT here ends only this helper, not the test that called it; the test is still
  // marked as failed.
  static void enqueue_bound(CorrectionOutbox& outbox, const std::string& id, const std::string& edited = "edited") {
    ASSERT_TRUE(bind_correction_generation(outbox, id).has_value());
    ASSERT_TRUE(enqueue_correction_job(outbox, payload(id, edited)).has_value());
  }
};

TEST_F(OutboxTest, CorrectionsOfABoundGenerationQueueCoalesceAndSurviveARestart) {
  auto outbox = load();
  EXPECT_FALSE(fs::exists(file()));  // nothing is written before the first change
  enqueue_bound(*outbox, "gen-1");
  ASSERT_TRUE(bind_correction_generation(*outbox, "gen-2").has_value());
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-2")).has_value());
  clock += 10;
  // The second correction of gen-1 replaces the text in the job already queued: revision 1 becomes
  // 2, the job keeps its place and creation time, and only updated_at_ms moves on by the 10 ms.
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1", "second")).has_value());

  auto document = outbox->snapshot();
  ASSERT_EQ(document.jobs.size(), 2u);
  const auto& first = document.jobs[0];
  EXPECT_EQ(first.generation_id, "gen-1");
  EXPECT_EQ(first.revision, 2u);
  EXPECT_EQ(first.payload.edited_text, "second");
  EXPECT_EQ(first.created_at_ms + 10, first.updated_at_ms);
  EXPECT_EQ(first.account_key, *hot_words::correction_account_key(signed_in("alice")));
  EXPECT_TRUE(log.has("action=enqueue jobId=" + first.id + " generationId=gen-1 revision=2 coalesced=true"));
  // The enqueue has written the file by the time it returns, and the folder holds no temporary
  // file afterwards.
  EXPECT_EQ(disk(), serialize_correction_outbox(document));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"personalization-correction-outbox.json"});

  auto reloaded = load();
  EXPECT_EQ(reloaded->snapshot(), document);
  EXPECT_FALSE(reloaded->deferred());
  // Bindings live in memory only: after a restart the generation is unknown.
  EXPECT_FALSE(enqueue_correction_job(*reloaded, payload("gen-1")).has_value());
}

TEST_F(OutboxTest, TheBoundAccountOwnsTheCorrectionNotWhoeverIsSignedInLater) {
  auto outbox = load();
  ASSERT_TRUE(bind_correction_generation(*outbox, "gen-1").has_value());
  // The account is taken at bind time. Switching to bob before the enqueue must not move alice's
  // correction into his account.
  login = signed_in("bob");
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1")).has_value());
  EXPECT_EQ(outbox->snapshot().jobs.at(0).account_key, *hot_words::correction_account_key(signed_in("alice")));
}

TEST_F(OutboxTest, UnboundOrExpiredGenerationsAreRefusedAndStoreNothing) {
  const std::string refused = "纠错 generationId 未绑定账号或绑定已过期，已拒绝使用当前账号兜底。";
  auto outbox = load();
  auto never = enqueue_correction_job(*outbox, payload("never-bound"));
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message, refused);

  ASSERT_TRUE(bind_correction_generation(*outbox, "gen-1").has_value());
  // A binding lasts less than 1'800'000 ms (30 minutes). This is its last valid millisecond.
  clock += 1'799'999;
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1")).has_value());  // renews the binding
  // Now 3'599'998 ms after the bind, which passes only because the enqueue before it renewed the
  // binding.
  clock += 1'799'999;
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1")).has_value());
  // Exactly 30 minutes after the last renewal, the binding is over. The refused text "late" must
  // not reach the stored job.
  clock += 1'800'000;
  auto expired = enqueue_correction_job(*outbox, payload("gen-1", "late"));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message, refused);
  EXPECT_EQ(outbox->snapshot().jobs.at(0).payload.edited_text, "edited");

  // The binding has expired by now, yet the error is about the operation type: the payload is
  // checked before the binding is looked up.
  auto invalid = enqueue_correction_job(*outbox, {"gen-1", "polish", "", "", 0});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "纠错操作类型无效。");
}

TEST_F(OutboxTest, BindChecksTheAccountAndTheIdAndUnbindKeepsALaterBinding) {
  auto outbox = load();
  // The length limit of 128 applies after trimming, so these 130 bytes are accepted while 129
  // letters are not.
  EXPECT_TRUE(bind_correction_generation(*outbox, " " + std::string(128, 'a') + " ").has_value());
  EXPECT_EQ(bind_correction_generation(*outbox, std::string(129, 'a')).error().message, "纠错 generationId 无效。");
  EXPECT_EQ(bind_correction_generation(*outbox, "   ").error().message, "纠错 generationId 无效。");

  auto first = bind_correction_generation(*outbox, "gen-1").value();
  auto second = bind_correction_generation(*outbox, "gen-1").value();
  // The first binding was replaced by the second, so releasing it does nothing and logs nothing.
  // Otherwise a late release would cut off the newer user of the same generation.
  unbind_correction_generation(*outbox, first);
  EXPECT_FALSE(log.has("action=unbind"));
  EXPECT_TRUE(enqueue_correction_job(*outbox, payload("gen-1")).has_value());
  // The enqueue in between renewed the binding, but the value returned by the second bind still
  // releases it.
  unbind_correction_generation(*outbox, second);
  EXPECT_TRUE(log.has("[personalization][binding] action=unbind generationId=gen-1"));
  EXPECT_FALSE(enqueue_correction_job(*outbox, payload("gen-1")).has_value());

  login = records::LoginState{};
  EXPECT_EQ(bind_correction_generation(*outbox, "gen-2").error().message, "当前账号不可用，无法开始个性化纠错跟踪。");
}

TEST_F(OutboxTest, AFailingWriteStepKeepsThePreviousFileAndIsOwedUntilItSucceeds) {
  // Each step of an atomic write fails in turn, from making the folder to moving the temporary
  // file into place. Removing the old file first gives every round the same start.
  for (Step step : {Step::folder, Step::create_temporary, Step::write, Step::sync, Step::move}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove(file());
    auto outbox = load();
    enqueue_bound(*outbox, "gen-1");
    const std::string before = disk();
    ASSERT_FALSE(before.empty());

    files->failing = step;
    // One write makes three attempts, so three failures use up the whole write. The count is then
    // back at 0, and the load further down works with healthy files.
    files->failures = 3;
    sleeps.clear();
    enqueue_bound(*outbox, "gen-2");  // the caller is never told
    EXPECT_EQ(outbox->snapshot().jobs.size(), 2u);
    EXPECT_TRUE(outbox->deferred());
    // The old content stays complete and no temporary file is left, whichever step failed.
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"personalization-correction-outbox.json"});
    // Three attempts have two pauses between them, 25 ms and then 100 ms; there is none after the
    // last.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25), std::chrono::milliseconds(100)}));
    EXPECT_TRUE(log.has("action=atomic-write-retry attempt=2 error=disk on fire"));
    EXPECT_TRUE(log.has("action=persist-deferred source=enqueue error=disk on fire"));
    // A second outbox reads what a restart would find: the one job of the earlier write, while the
    // first outbox holds two in memory.
    EXPECT_EQ(load()->snapshot().jobs.size(), 1u);

    files->failures = 3;
    // A flush that fails returns the error text and leaves the write owed, so it can be tried
    // again.
    auto still = flush_deferred_correction_outbox(*outbox);
    ASSERT_TRUE(std::holds_alternative<std::string>(still));
    EXPECT_EQ(std::get<std::string>(still), "disk on fire");

    files->failures = 2;  // the third attempt gets through
    // True means that an owed write was done. The next call gives false because nothing is owed
    // any more.
    EXPECT_EQ(flush_deferred_correction_outbox(*outbox), FlushOutcome(true));
    EXPECT_EQ(flush_deferred_correction_outbox(*outbox), FlushOutcome(false));
    EXPECT_EQ(load()->snapshot(), outbox->snapshot());
    files->failing = Step::none;
  }
}

TEST_F(OutboxTest, RefusedFilesAreDeletedAndTheStartGoesOnEmpty) {
  const std::string job = R"({"id":"j1","accountKey":"account-a","generationId":"g","payload":{"generationId":"g","operationType":"POLISH","originalText":"","editedText":"","editFinishedAt":1},"revision":1,"state":"PENDING","createdAtMs":1,"attemptCount":0,"nextAttemptAtMs":1,"updatedAtMs":1})";
  // Changes the first match of from in a copy of the valid job. The text must occur in it:
  // otherwise find gives npos and replace throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string j = job;
    j.replace(j.find(from), from.size(), to);
    return j;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case has one reason to be refused. The duplicate id changes both generation ids, so the
  // jobs clash in their id alone; the second duplicate changes the id, so only the account and
  // generation pair clashes.
  const std::vector<Case> cases = {
      {"version 2", R"({"version":2,"jobs":[]})"},
      {"duplicate id", R"({"version":1,"jobs":[)" + job + "," +
                           with(R"("generationId":"g","payload":{"generationId":"g")", R"("generationId":"h","payload":{"generationId":"h")") + "]}"},
      {"duplicate account and generation", R"({"version":1,"jobs":[)" + job + "," + with(R"("id":"j1")", R"("id":"j2")") + "]}"},
      {"revision 0", R"({"version":1,"jobs":[)" + with(R"("revision":1)", R"("revision":0)") + "]}"},
      {"mismatched ids", R"({"version":1,"jobs":[)" + with(R"("generationId":"g","payload")", R"("generationId":"x","payload")") + "]}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"jobs\":[]}"},
      {"blank account", R"({"version":1,"jobs":[)" + with(R"("accountKey":"account-a")", R"("accountKey":" ")") + "]}"},
  };
  for (const auto& c : cases) {
    put_on_disk(c.text);
    auto outbox = load();
    EXPECT_FALSE(fs::exists(file())) << c.name;
    // The path is kept, so after deleting a refused file the outbox can still save new jobs.
    EXPECT_TRUE(outbox->file_path.has_value()) << c.name;
    EXPECT_TRUE(outbox->snapshot().jobs.empty()) << c.name;
  }
  EXPECT_EQ(log.count("action=discard-corrupt"), static_cast<int>(cases.size()));

  // When the deletion fails too, persistence goes off and the file stays.
  put_on_disk(R"({"version":2,"jobs":[]})");
  files->failing = Step::remove;
  files->failures = 1;
  auto outbox = load();
  EXPECT_FALSE(outbox->file_path.has_value());
  EXPECT_TRUE(log.has("reason=discard-corrupt-failed parseError=不支持的个性化纠错待发送队列版本：2 removeError=disk on fire"));
  enqueue_bound(*outbox, "gen-1");
  // Without a path the enqueue works in memory only, and the file that could not be deleted keeps
  // its exact bytes.
  EXPECT_EQ(disk(), std::string(R"({"version":2,"jobs":[]})"));
}

TEST_F(OutboxTest, LegacyCorruptFilesAreDeletedButNotFoldersOfThatName) {
  put_on_disk(R"({"version":1,"jobs":[]})");
  std::ofstream(folder.path() / "personalization-correction-outbox.json.corrupt-123") << "x";
  fs::create_directory(folder.path() / "personalization-correction-outbox.json.corrupt-dir");
  std::ofstream(folder.path() / "other.json.corrupt-1") << "x";
  // Only a regular file whose name starts with the outbox name and ".corrupt-" goes. The folder
  // with such a name, the other file and the outbox itself remain.
  load();
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"other.json.corrupt-1", "personalization-correction-outbox.json",
                                                      "personalization-correction-outbox.json.corrupt-dir"}));
  EXPECT_TRUE(log.has("action=discard-legacy-corrupt"));
}

TEST_F(OutboxTest, AFileWhoseMetadataCannotBeReadIsNeverOverwritten) {
  // A symbolic-link loop in the file's place.
  fs::create_symlink(file(), file());
  auto outbox = load();
  EXPECT_FALSE(outbox->file_path.has_value());
  EXPECT_TRUE(log.has("action=disable-persistence reason=inspect-failed"));
  enqueue_bound(*outbox, "gen-1");
  // What lies at the path is unknown, so it must not be replaced. A normal save would have moved a
  // new file over the link.
  EXPECT_TRUE(fs::is_symlink(file()));

  files->failing = Step::folder;
  files->failures = 1;
  EXPECT_FALSE(load()->file_path.has_value());
  EXPECT_TRUE(log.has("reason=create-app-data-dir error=disk on fire"));
  // The folder may itself be an error. The load still returns an outbox, which then works in
  // memory without a path.
  EXPECT_FALSE(load_correction_outbox(make_error(ErrorCode::not_found, "no home"), seams())->file_path.has_value());
  EXPECT_TRUE(log.has("reason=app-data-path error=no home"));
}

TEST_F(OutboxTest, AnOldFileIsRepairedAndRewrittenAtTheNextOwedWrite) {
  const auto now = clock.load();
  // This job has no createdAtMs. Its creation time becomes now - 50, the value of editFinishedAt,
  // and not now - 20 from updatedAtMs.
  put_on_disk(R"({"version":1,"jobs":[{"id":"j1","accountKey":"account-a","generationId":"g","payload":{"generationId":"g","operationType":"POLISH","originalText":"","editedText":"","editFinishedAt":)" +
              std::to_string(now - 50) + R"(},"revision":1,"state":"PENDING","attemptCount":0,"nextAttemptAtMs":1,"updatedAtMs":)" +
              std::to_string(now - 20) + "}]}");
  auto outbox = load();
  EXPECT_EQ(outbox->snapshot().jobs.at(0).created_at_ms, now - 50);
  // The repair is made in memory and marked as owed; the flush that follows puts it on disk.
  EXPECT_TRUE(outbox->deferred());
  EXPECT_EQ(flush_deferred_correction_outbox(*outbox), FlushOutcome(true));
  EXPECT_NE(disk().find(R"("createdAtMs":)" + std::to_string(now - 50)), std::string::npos);
}

TEST_F(OutboxTest, OutcomesApplyOnlyToTheRevisionThatWasSent) {
  auto outbox = load();
  enqueue_bound(*outbox, "gen-1");
  const auto keys = current_account_keys(*outbox);
  auto sent = next_due_correction_job(*outbox, keys, clock).value();
  EXPECT_EQ(sent.revision, 1u);
  // The job is now at revision 2, while sent is still the copy of revision 1.
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1", "newer")).has_value());

  // Both outcomes belong to the old revision and are refused. Had the acknowledgement applied, the
  // text "newer" would be lost unsent; had the final failure applied, the job would have ended.
  EXPECT_FALSE(ack_correction_job(*outbox, sent));
  EXPECT_FALSE(record_correction_failure(*outbox, sent, {"X", "", 500, false}, clock));
  auto job = outbox->snapshot().jobs.at(0);
  EXPECT_EQ(job.state, CorrectionJobState::pending);
  EXPECT_EQ(job.payload.edited_text, "newer");

  auto current = next_due_correction_job(*outbox, keys, clock).value();
  EXPECT_TRUE(ack_correction_job(*outbox, current));
  EXPECT_TRUE(outbox->snapshot().jobs.empty());
  EXPECT_EQ(disk(), R"({"version":1,"jobs":[]})");
}

TEST_F(OutboxTest, RetryDelaysGrowAndAFinalFailureEndsTheJobWithoutItsTexts) {
  auto outbox = load();
  enqueue_bound(*outbox, "gen-1");
  const auto keys = current_account_keys(*outbox);
  // The wait after each failure in turn. It stops growing at 300'000 ms, so the sixth failure
  // waits as long as the fifth.
  const std::vector<std::uint64_t> delays = {1'000, 5'000, 15'000, 60'000, 300'000, 300'000};
  for (auto delay : delays) {
    auto due = next_due_correction_job(*outbox, keys, clock).value();
    // The error code is trimmed, and a status of 0 is stored as no status.
    ASSERT_TRUE(record_correction_failure(*outbox, due, {"  HOT_WORD_TRANSPORT_ERROR ", "", 0, true}, clock));
    const auto job = outbox->snapshot().jobs.at(0);
    EXPECT_EQ(job.next_attempt_at_ms, clock + delay);
    EXPECT_EQ(job.last_error_code, "HOT_WORD_TRANSPORT_ERROR");
    EXPECT_FALSE(job.last_error_status.has_value());
    // The reported wait is at most 5'000 ms. After the first failure it is 1'000; after the third
    // it is 5'000, although the job waits 15'000.
    EXPECT_EQ(next_correction_due_in(*outbox, keys, clock), std::min<std::uint64_t>(delay, 5'000));
    EXPECT_FALSE(next_due_correction_job(*outbox, keys, clock).has_value());
    // Moves to the very millisecond of the next attempt, at which the job counts as due.
    clock += delay;
  }
  auto due = next_due_correction_job(*outbox, keys, clock).value();
  EXPECT_EQ(due.attempt_count, 6u);
  // A failure that cannot be retried ends the job at once. The blank code is stored as none, and
  // the trace id is trimmed.
  ASSERT_TRUE(record_correction_failure(*outbox, due, {" ", " trace-1 ", 400, false}, clock));
  const auto job = outbox->snapshot().jobs.at(0);
  EXPECT_EQ(job.state, CorrectionJobState::terminal);
  EXPECT_EQ(job.next_attempt_at_ms, 0u);
  EXPECT_EQ(job.payload.original_text, "");
  EXPECT_EQ(job.payload.edited_text, "");
  EXPECT_FALSE(job.last_error_code.has_value());
  EXPECT_EQ(job.last_error_status, 400);
  EXPECT_EQ(job.last_trace_id, "trace-1");
  EXPECT_EQ(next_correction_due_in(*outbox, keys, clock), 5'000u);

  // A newer correction revives it as a fresh job.
  clock += 5;
  // The delays add up to 681'000 ms, so the binding from the start of the test is still valid.
  ASSERT_TRUE(enqueue_correction_job(*outbox, payload("gen-1", "again")).has_value());
  const auto revived = outbox->snapshot().jobs.at(0);
  EXPECT_EQ(revived.state, CorrectionJobState::pending);
  EXPECT_EQ(revived.created_at_ms, clock.load());
  EXPECT_EQ(revived.attempt_count, 0u);
  // The revision goes on from 1 to 2 instead of starting over, so a late outcome for revision 1
  // cannot match the revived job.
  EXPECT_EQ(revived.revision, 2u);
  EXPECT_EQ(revived.id, job.id);
  EXPECT_FALSE(revived.last_trace_id.has_value());
}

TEST_F(OutboxTest, TheDuePickIsTheEarliestOfTheSignedInAccount) {
  auto outbox = load();
  CorrectionOutboxFile document;
  const auto alice = *hot_words::correction_account_key(signed_in("alice"));
  // Builds jobs directly so that a test can choose times and accounts which an enqueue would set
  // itself.
  auto add = [&](const std::string& id, const std::string& key, std::uint64_t next, std::uint64_t updated) {
    CorrectionJob j;
    j.id = id;
    j.account_key = key;
    j.generation_id = id;
    j.payload = payload(id);
    j.revision = 1;
    j.created_at_ms = clock;
    j.next_attempt_at_ms = next;
    j.updated_at_ms = updated;
    document.jobs.push_back(j);
  };
  // Its attempt time of 0 is the earliest of all, so it would be picked if the account were
  // ignored.
  add("other-account", "account-bob", 0, 0);
  add("later-update", alice, clock - 5, 9);
  // Both of alice's due jobs have the same attempt time; the lower update time, 3 against 9,
  // decides.
  add("earlier-update", alice, clock - 5, 3);
  add("not-yet", alice, clock + 2'300, 0);
  outbox->document = document;
  const auto keys = current_account_keys(*outbox);
  EXPECT_EQ(next_due_correction_job(*outbox, keys, clock)->id, "earlier-update");
  EXPECT_FALSE(next_due_correction_job(*outbox, {}, clock).has_value());
  // Removes the two due jobs of alice and leaves the other account's job and the one due in 2'300
  // ms.
  outbox->document.jobs.erase(outbox->document.jobs.begin() + 1, outbox->document.jobs.begin() + 3);
  EXPECT_EQ(next_correction_due_in(*outbox, keys, clock), 2'300u);
  EXPECT_FALSE(next_due_correction_job(*outbox, keys, clock + 2'299).has_value());
  EXPECT_EQ(next_due_correction_job(*outbox, keys, clock + 2'300)->id, "not-yet");
  EXPECT_EQ(next_correction_due_in(*outbox, {}, clock), 5'000u);
}

TEST_F(OutboxTest, MaintenanceRunsHourlyOrAtOnceForAWeekOldJobAndWritesOnlyChanges) {
  auto outbox = load();
  enqueue_bound(*outbox, "gen-1");
  const auto written = disk();
  maintain_correction_outbox(*outbox, clock);  // the first run always runs; nothing to do
  EXPECT_FALSE(log.has("action=compact"));
  EXPECT_EQ(outbox->last_maintenance_at_ms.load(), clock.load());

  // Exactly 7 days after the job was created, which is the first moment at which it expires.
  const auto week = clock + 604'800'000;
  maintain_correction_outbox(*outbox, week);
  EXPECT_TRUE(log.has("action=compact terminalPlaintextRedacted=0 expiredPending=1"));
  EXPECT_NE(disk(), written);
  EXPECT_EQ(outbox->snapshot().jobs.at(0).last_error_code, "PERSONALIZATION_OUTBOX_EXPIRED");

  // Within the hour and without a stale job, nothing runs.
  outbox->document.jobs.at(0).payload.edited_text = "leftover";
  // The last run was 1'000 ms ago and the only job is finished. The planted text shows whether a
  // run took place, since a run would empty it.
  maintain_correction_outbox(*outbox, week + 1'000);
  EXPECT_EQ(outbox->snapshot().jobs.at(0).payload.edited_text, "leftover");
  // At 3'600'000 ms, a full hour after the last run, maintenance is due again and clears the text.
  maintain_correction_outbox(*outbox, week + 3'600'000);
  EXPECT_EQ(outbox->snapshot().jobs.at(0).payload.edited_text, "");
}

TEST_F(OutboxTest, ThePendingWarningComesAt513AndEveryHundredAfter) {
  // With no path there is nothing to write, so the 701 enqueues stay in memory and none leaves a
  // write owed.
  auto outbox = load_correction_outbox(make_error(ErrorCode::not_found, "memory only"), seams());
  for (int i = 0; i < 701; ++i) {
    const auto id = "g" + std::to_string(i);
    ASSERT_TRUE(bind_correction_generation(*outbox, id).has_value());
    ASSERT_TRUE(enqueue_correction_job(*outbox, payload(id)).has_value());
  }
  // The counts from 513 to 701 give three warnings: the first one above 512, then 600 and 700.
  EXPECT_EQ(log.count("action=pending-soft-limit-exceeded"), 3);
  EXPECT_TRUE(log.has("pending=513 limit=512 policy=retain"));
  EXPECT_TRUE(log.has("pending=600 limit=512 policy=retain"));
  EXPECT_TRUE(log.has("pending=700 limit=512 policy=retain"));
  EXPECT_FALSE(outbox->deferred());
}

TEST_F(OutboxTest, EnqueuesFromManyThreadsWhileTheWorkerAcksLoseNoNewerRevision) {
  auto outbox = load();
  constexpr int generations = 8;
  constexpr int rounds = 10;
  for (int g = 0; g < generations; ++g) ASSERT_TRUE(bind_correction_generation(*outbox, "g" + std::to_string(g)).has_value());
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int g = 0; g < generations; ++g) {
    // Each writer has a generation of its own, so its texts r0 to r9 arrive in order and r9 must
    // be the last one sent.
    writers.emplace_back([&, g] {
      for (int r = 0; r < rounds; ++r) {
        (void)enqueue_correction_job(*outbox, payload("g" + std::to_string(g), "r" + std::to_string(r)));
      }
    });
  }
  std::map<std::string, std::string> acked_last;  // generation -> last edited text acknowledged
  std::thread worker([&] {
    const auto keys = current_account_keys(*outbox);
    // The order of the two checks matters. Done is set after all writers have finished, so once it
    // reads true, an empty pick means that nothing more can come.
    while (!done.load() || next_due_correction_job(*outbox, keys, clock).has_value()) {
      if (auto due = next_due_correction_job(*outbox, keys, clock)) {
        // The acknowledgement fails if a newer revision arrived after the pick. The job then stays
        // queued and a later round picks it up with the new text.
        if (ack_correction_job(*outbox, *due)) acked_last[due->payload.generation_id] = due->payload.edited_text;
      }
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  // The worker alone fills acked_last, so the map may be read here only after the join.
  worker.join();
  // A stale acknowledgement never removed a newer revision: each
  // generation's final correction was the one sent last.
  const auto left = load()->snapshot();
  for (int g = 0; g < generations; ++g) {
    const auto id = "g" + std::to_string(g);
    const auto last = "r" + std::to_string(rounds - 1);
    EXPECT_EQ(acked_last[id], last) << id;
  }
  EXPECT_TRUE(left.jobs.empty());
}

}  // namespace
}  // namespace velmora::personalization
