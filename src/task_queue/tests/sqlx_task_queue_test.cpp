// The SQL task queue over a SQLite file and a real PostgreSQL: schema and
// migration, submission and claiming, completion, failure and retry, workers,
// heartbeats and both reapers, exactly-once claims under concurrency, and the
// classified errors.
#include "task_queue/sqlx_task_queue.h"

#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "task_queue/internal/statements.h"
#include "task_queue/task_time.h"
#include "task_queue/tests/test_support.h"

namespace rudivir::task_queue::testing {
namespace {

// The one input gives the claim something to read back, so a test can compare what was stored with
// what was submitted.
WorkflowTask task(std::string id, std::int32_t priority = 0, std::string queue = "default") {
  auto t = WorkflowTask::create(std::move(id), "hash", core::ValueMap{{"n", core::Value(1)}});
  t.priority = priority;
  t.queue = std::move(queue);
  return t;
}

class SqlxTaskQueueTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  void SetUp() override {
    db = TestDatabase::open(GetParam());
    if (!db) return skip_unavailable("PostgreSQL");
    queue = make_queue("worker-a");
    // Set-up also finds out which back end this queue object talks to, so each new object needs
    // its own call even when the tables already exist.
    ok(queue->ensure_schema());
  }

  // The visibility is in seconds and sets how long a claim lasts before the reaper may take it
  // back. The queue shares the pool of the test database and is returned without set-up, which is
  // left to the caller.
  std::shared_ptr<SqlxTaskQueue> make_queue(std::string worker, std::uint64_t visibility = 60) {
    return std::make_shared<SqlxTaskQueue>(db->pool(), std::move(worker), visibility);
  }

  // A failed ASSERT leaves only this function, so the test that called it goes on with the failure
  // recorded.
  void exec(std::string_view sql, std::initializer_list<sql::SqlValue> params = {}) {
    auto done = db->pool().execute(sql, params);
    ASSERT_TRUE(done) << done.error().detailed();
  }

  // One column of the task row, NULL as nullopt.
  std::optional<std::string> column(std::string_view task_id, std::string_view name) {
    // A column name cannot be a bound parameter, so it is pasted into the statement and must be a
    // name written in the test. The cast lets integer columns be read as text too, so an attempt
    // of 1 reads as "1".
    auto rows = db->pool().query(fmt::format("SELECT CAST({} AS TEXT) AS v FROM _rudivir_tasks WHERE task_id = $1", name),
                                 {sql::SqlValue(task_id)});
    if (!rows || rows->empty()) {
      ADD_FAILURE() << "no row " << task_id;
      return std::nullopt;
    }
    return rows->front().get_opt_text("v").value();
  }

  std::string claim_id(std::vector<std::string> queues = {}) {
    // Claims under the queue's own worker id, because complete, fail and extend_visibility look
    // for tasks held by that id.
    auto got = ok(queue->claim_from_queues(queue->worker_id(), queues));
    return got ? got->task_id : "<none>";
  }

  bool pg() const { return GetParam() == SqlTarget::Postgres; }

  std::shared_ptr<TestDatabase> db;
  std::shared_ptr<SqlxTaskQueue> queue;
};

INSTANTIATE_TEST_SUITE_P(Sql, SqlxTaskQueueTest, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         sql_target_name);

TEST_P(SqlxTaskQueueTest, SchemaIsCompleteAndASecondRunChangesNothing) {
  EXPECT_EQ(queue->is_postgres(), pg());
  ok(queue->ensure_schema());
  auto other = make_queue("worker-b");
  EXPECT_FALSE(other->is_postgres());  // nothing detected before its own set-up
  ok(other->ensure_schema());
  EXPECT_EQ(other->is_postgres(), pg());
  // The column list is joined to the statement at compile time. The query fails if the table lacks
  // one of the columns, even though it has no rows.
  ASSERT_TRUE(db->pool().query("SELECT " RUDIVIR_TASK_COLUMNS ", visible_after FROM _rudivir_tasks"));
  ASSERT_TRUE(db->pool().query(
      "SELECT worker_id, hostname, pid, started_at, last_heartbeat, status, task_count, metadata FROM _rudivir_workers"));
  const std::string_view index_query =
      pg() ? "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE 'idx_rudivir_%'"
           : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_rudivir_%'";
  // The count has no alias, so it is read by position.
  EXPECT_EQ(db->pool().query(index_query)->front().get_i64(std::size_t{0}).value(), 4);
}

TEST(SqlxTaskQueueSchemaTest, AFailedStepEndsTheSetUpUnderItsOwnName) {
  auto db = TestDatabase::open(SqlTarget::Sqlite);
  ASSERT_TRUE(db);
  // SQLite keeps index and table names in one namespace.
  ASSERT_TRUE(db->pool().execute("CREATE TABLE idx_rudivir_tasks_priority (x INTEGER)"));
  SqlxTaskQueue queue(db->pool(), "w", 60);
  // The capture has to exist before the set-up runs, or the events checked below would be missed.
  core::ScopedLogCapture capture;
  auto failed = run(queue.ensure_schema());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backend_error: task queue create_tasks_priority_index failed");
  auto events = capture.sink().events_named("task queue backend error");
  ASSERT_EQ(events.size(), 1u);  // the tolerated duplicate columns are not logged
  EXPECT_EQ(events[0].field("operation"), "create_tasks_priority_index");
  // The workers table comes after the index in the set-up, so its absence shows that nothing ran
  // past the failed step.
  EXPECT_FALSE(db->pool().query("SELECT COUNT(*) FROM _rudivir_workers"));
  ASSERT_TRUE(db->pool().execute("DROP TABLE idx_rudivir_tasks_priority"));
  ok(queue.ensure_schema());  // resumes harmlessly
  EXPECT_TRUE(db->pool().query("SELECT COUNT(*) FROM _rudivir_workers"));
}

TEST_P(SqlxTaskQueueTest, MigratesAnOlderTaskTableInPlace) {
  // A second database is needed: the one from SetUp already has the current tables, and the plain
  // CREATE TABLE below would fail there.
  auto old_db = TestDatabase::open(GetParam());
  ASSERT_TRUE(old_db);
  ASSERT_TRUE(old_db->pool().execute(
      "CREATE TABLE _rudivir_tasks (task_id TEXT PRIMARY KEY, workflow_hash TEXT NOT NULL, inputs TEXT NOT NULL "
      "DEFAULT '{}', priority INTEGER NOT NULL DEFAULT 0, metadata TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL "
      "DEFAULT 'pending', worker_id TEXT, run_id TEXT, error TEXT, submitted_at TEXT NOT NULL, claimed_at TEXT, "
      "finished_at TEXT, visibility_timeout TEXT)"));
  // The row is put in before the migration, so the columns added later must give it usable values
  // by themselves.
  ASSERT_TRUE(old_db->pool().execute(
      "INSERT INTO _rudivir_tasks (task_id, workflow_hash, submitted_at) VALUES ('old', 'h', '2020-01-01T00:00:00Z')"));
  SqlxTaskQueue migrated(old_db->pool(), "w", 60);
  ok(migrated.ensure_schema());
  // The second run meets columns that already exist and has to accept them.
  ok(migrated.ensure_schema());
  auto record = ok(migrated.status("old"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->task.queue, "default");
  EXPECT_EQ(record->task.attempt, 1u);
  EXPECT_FALSE(record->task.retry_policy);
  // An old row never had a time to become visible, and the added column must not hold it back.
  auto claimed = ok(migrated.claim("w"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task_id, "old");
}

TEST_P(SqlxTaskQueueTest, ClaimsByPriorityThenSubmissionAndCompletesOnce) {
  ok(queue->submit(task("p5", 5)));
  ok(queue->submit(task("p1-late", 1)));
  ok(queue->submit(task("p1-early", 1)));
  // Submitted last but dated first, so the claim order must follow the stored time and not the
  // order of insertion. It also keeps the result clear when all three were submitted within one
  // second.
  exec("UPDATE _rudivir_tasks SET submitted_at = '2020-01-01T00:00:00Z' WHERE task_id = 'p1-early'");
  EXPECT_EQ(ok(queue->pending_count()), 3u);

  auto first = ok(queue->claim(queue->worker_id()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, "p1-early");
  EXPECT_EQ(first->inputs, (core::ValueMap{{"n", core::Value(1)}}));
  EXPECT_EQ(first->workflow_hash, "hash");
  EXPECT_EQ(claim_id(), "p1-late");
  EXPECT_EQ(claim_id(), "p5");
  EXPECT_EQ(claim_id(), "<none>");
  EXPECT_EQ(ok(queue->pending_count()), 0u);

  auto running = ok(queue->status("p5"));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, TaskStatus::running("worker-a"));
  ASSERT_TRUE(running->claimed_at);
  // Times are stored as UTC text of one width with the largest unit first, so comparing the
  // strings compares the times.
  EXPECT_GT(*column("p5", "visibility_timeout"), *running->claimed_at);

  ok(queue->complete("p5", "run-1"));
  auto done = ok(queue->status("p5"));
  EXPECT_EQ(done->status, TaskStatus::completed("run-1"));
  EXPECT_TRUE(done->finished_at);
  // Completion clears the deadline, which has no meaning for a finished task, but keeps the worker
  // id as a record of who ran it.
  EXPECT_FALSE(column("p5", "visibility_timeout"));
  EXPECT_EQ(column("p5", "worker_id"), "worker-a");

  // This queue names the state by the word stored in the row, here "completed" without the run id,
  // unlike the display form used by the in-process queue.
  EXPECT_EQ(run(queue->complete("p5", "run-2")).error().to_string(),
            "invalid state transition for task p5: expected Running, got completed");
  EXPECT_EQ(run(queue->complete("nope", "r")).error(), TaskQueueError::task_not_found("nope"));
  // Held by this worker, reported through another worker's queue.
  auto intruder = make_queue("worker-b");
  ok(intruder->ensure_schema());
  // The task is indeed running, but under worker-a. The update matches the holder as well as the
  // status, so the message shows the same state on both sides.
  EXPECT_EQ(run(intruder->complete("p1-late", "r")).error().message(), "expected Running, got running");
  // An extension does not tell its reasons apart: a task held by another worker and one already
  // completed are both reported as not found.
  EXPECT_EQ(run(intruder->extend_visibility("p1-late", 60)).error(), TaskQueueError::task_not_found("p1-late"));
  EXPECT_EQ(run(queue->extend_visibility("p5", 60)).error(), TaskQueueError::task_not_found("p5"));
  EXPECT_FALSE(ok(queue->status("nope")));
}

TEST_P(SqlxTaskQueueTest, VisibleAfterAndQueueNamesRestrictClaims) {
  ok(queue->submit(task("later")));
  exec("UPDATE _rudivir_tasks SET visible_after = $1 WHERE task_id = 'later'",
       {sql::SqlValue(task_time_after(unix_now_secs(), 3600))});
  EXPECT_EQ(claim_id(), "<none>");
  // The time is in whole seconds, and one equal to the present second already counts as reached.
  exec("UPDATE _rudivir_tasks SET visible_after = $1 WHERE task_id = 'later'",
       {sql::SqlValue(task_time_text(unix_now_secs()))});
  EXPECT_EQ(claim_id(), "later");

  ok(queue->submit(task("d", 0, "default")));
  ok(queue->submit(task("x", 0, "x")));
  ok(queue->submit(task("y", 1, "y")));
  // "d" has the same priority as "x" and was submitted earlier, so only the queue names keep it
  // out of this claim.
  EXPECT_EQ(claim_id({"x", "y"}), "x");
  EXPECT_EQ(claim_id({"x", "y"}), "y");
  EXPECT_EQ(claim_id({"x", "y"}), "<none>");
  EXPECT_EQ(claim_id({}), "d");
}

TEST_P(SqlxTaskQueueTest, SubmitStoresClampedValuesAndRefusesADuplicateId) {
  auto t = task("t");
  // Out-of-range values are adjusted on the way in, not refused: attempt 0 becomes 1, a limit of
  // 3000000000 becomes 2147483647, the largest 32-bit signed integer, and a soft limit of 0 reads
  // back as no limit.
  t.attempt = 0;
  t.time_limit_secs = 3'000'000'000u;
  t.soft_time_limit_secs = 0;
  t.metadata = {{"k", "v"}};
  t.retry_policy = RetryPolicy{3, core::BackoffExponential{core::Duration::from_secs(1), core::Duration::from_secs(60)},
                               core::RetryFilterAny{}};
  ok(queue->submit(t));
  EXPECT_EQ(column("t", "attempt"), "1");
  EXPECT_EQ(column("t", "time_limit_secs"), "2147483647");
  EXPECT_EQ(column("t", "metadata"), R"({"k":"v"})");
  // The comparison is on the exact text, so a renamed key or a changed key order shows up here
  // even if the new code could still read its own output.
  EXPECT_EQ(column("t", "retry_policy_json"),
            R"({"max_retries":3,"backoff":{"kind":"exponential","base":{"secs":1,"nanos":0},"cap":{"secs":60,"nanos":0}},"retry_on":{"kind":"any"}})");
  auto claimed = ok(queue->claim(queue->worker_id()));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->attempt, 1u);
  EXPECT_EQ(claimed->time_limit_secs, 2147483647u);
  EXPECT_FALSE(claimed->soft_time_limit_secs);
  EXPECT_EQ(claimed->retry_policy, t.retry_policy);
  EXPECT_EQ(claimed->metadata, t.metadata);

  core::ScopedLogCapture capture;
  // Here a known id is refused, whereas the in-process queue replaces the record. The different
  // priority would reveal an overwrite, and the row still has 0 at the end.
  auto duplicate = run(queue->submit(task("t", 7)));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().to_string(), "queue backend error: constraint_violation: task queue submit failed");
  EXPECT_EQ(capture.sink().events_named("task queue backend error").size(), 1u);
  EXPECT_EQ(column("t", "priority"), "0");
}

TEST_P(SqlxTaskQueueTest, FailRetriesWithBackoffThenFailsForGood) {
  auto t = task("t");
  // Two retries allow three attempts: failures of attempts 1 and 2 queue the task as 2 and 3, and
  // the failure of attempt 3 ends it.
  t.retry_policy = RetryPolicy{2, core::BackoffFixed{core::Duration::from_secs(5)}, core::RetryFilterAny{}};
  ok(queue->submit(t));
  for (std::uint32_t next : {2u, 3u}) {
    ASSERT_EQ(claim_id(), "t");
    // The clock is read before and after the failure. The stored time must lie between the two
    // readings plus 5 seconds, so a second that turns over during the call does no harm.
    const std::uint64_t before = unix_now_secs();
    EXPECT_EQ(ok(queue->fail("t", "flaky")), next);
    const std::string visible_after = column("t", "visible_after").value();
    EXPECT_GE(visible_after, task_time_after(before, 5));
    EXPECT_LE(visible_after, task_time_after(unix_now_secs(), 5));
    auto record = ok(queue->status("t"));
    EXPECT_EQ(record->status, TaskStatus::pending());
    EXPECT_EQ(record->task.attempt, next);
    EXPECT_FALSE(record->claimed_at);
    // The last error stays in the row while the task waits, although the status that is reported
    // is plain Pending.
    EXPECT_EQ(column("t", "error"), "flaky");
    EXPECT_EQ(claim_id(), "<none>");  // still backing off
    // Moves the time into the past so that the next round can claim without waiting 5 seconds.
    exec("UPDATE _rudivir_tasks SET visible_after = '2000-01-01T00:00:00Z' WHERE task_id = 't'");
  }
  ASSERT_EQ(claim_id(), "t");
  EXPECT_FALSE(ok(queue->fail("t", "final")));
  auto record = ok(queue->status("t"));
  EXPECT_EQ(record->status, TaskStatus::failed("final"));
  EXPECT_TRUE(record->finished_at);
  EXPECT_EQ(run(queue->fail("t", "again")).error().message(), "expected Running, got failed");
  EXPECT_EQ(run(queue->fail("missing", "x")).error(), TaskQueueError::task_not_found("missing"));
}

TEST_P(SqlxTaskQueueTest, RetryAfterTheReaperTookTheTaskLosesTheRace) {
  auto t = task("t");
  // The error "timeout" below passes this filter, so the failure takes the retry path, the one
  // that can lose to the reaper.
  t.retry_policy = RetryPolicy{5, core::BackoffFixed{}, core::RetryFilterOnSubstring{"timeout"}};
  ok(queue->submit(t));
  ASSERT_EQ(claim_id(), "t");
  // Ends the claim by hand instead of waiting out the 60 seconds.
  exec("UPDATE _rudivir_tasks SET visibility_timeout = '2000-01-01T00:00:00Z' WHERE task_id = 't'");
  EXPECT_EQ(ok(queue->reap_timed_out_tasks()), 1u);
  auto lost = run(queue->fail("t", "timeout"));
  ASSERT_FALSE(lost);
  // The retry writes only if the task is still held as it was claimed. The reaper has made it
  // pending, so nothing is written and the error gives this special reason.
  EXPECT_EQ(lost.error(), TaskQueueError::invalid_transition("t", std::string(kRetryLostRaceReason)));
  // A failure the filter does not admit (the case differs) is final.
  ASSERT_EQ(claim_id(), "t");
  EXPECT_FALSE(ok(queue->fail("t", "Timeout")));
  EXPECT_EQ(ok(queue->status("t"))->status, TaskStatus::failed("Timeout"));
}

TEST_P(SqlxTaskQueueTest, CorruptedStoredTextsFailTheClaimButNotTheLookup) {
  // The row is written directly, because submit turns a map into JSON and could not produce this
  // text.
  exec("INSERT INTO _rudivir_tasks (task_id, workflow_hash, inputs, submitted_at) VALUES ('bad', 'h', 'not json', "
       "'2020-01-01T00:00:00Z')");
  // The row is marked as running before its inputs are decoded, so a claim that returns an error
  // has still taken the task.
  auto claimed = run(queue->claim(queue->worker_id()));
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().to_string().starts_with("queue backend error: corrupted task inputs JSON for task bad: "))
      << claimed.error().to_string();
  auto record = ok(queue->status("bad"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::running("worker-a"));  // left claimed until reaped
  // The lookup puts an empty map in place of inputs it cannot read, so a damaged task can still be
  // inspected.
  EXPECT_TRUE(record->task.inputs.empty());

  // The policy is valid JSON but lacks its backoff and filter. Without a readable policy, fail
  // cannot choose between a retry and the end, so it returns an error and leaves the row running.
  exec("UPDATE _rudivir_tasks SET inputs = '{}', retry_policy_json = '{\"max_retries\":1}' WHERE task_id = 'bad'");
  auto failed = run(queue->fail("bad", "x"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("corrupted retry_policy_json for task bad: ")) << failed.error().message();
  EXPECT_EQ(column("bad", "status"), "running");
}

TEST_P(SqlxTaskQueueTest, MaximumDepthRefusesOnACountAtMostASecondOld) {
  ok(queue->submit(task("a")));
  ok(queue->submit(task("b")));
  queue->set_max_depth(2);
  // Two tasks are pending and the limit is 2, so a third is refused. The limit is compared with
  // the count before the new task is added.
  EXPECT_EQ(run(queue->submit(task("c"))).error(), TaskQueueError::queue_full(2));
  EXPECT_FALSE(ok(queue->status("c")));
  // Only 1 task is really pending from here on, so the next refusal can come only from the
  // remembered count.
  ASSERT_NE(claim_id(), "<none>");
  // The cached count is still 2 within the second.
  EXPECT_EQ(run(queue->submit(task("c"))).error(), TaskQueueError::queue_full(2));
  // Waits just over the second for which a count is kept. The next submit counts again, finds 1
  // and is accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ok(queue->submit(task("c")));
}

TEST_P(SqlxTaskQueueTest, WorkersRegisterHeartbeatAndDeadOnesAreReaped) {
  ok(queue->register_worker());
  auto rows = db->pool().query("SELECT hostname, pid, status, task_count FROM _rudivir_workers WHERE worker_id = 'worker-a'");
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_FALSE(rows->front().get_text("hostname")->empty());
  EXPECT_EQ(*rows->front().get_i64("pid"), ::getpid());
  EXPECT_EQ(*rows->front().get_text("status"), "active");
  // The argument is stored as the worker's task count; it is taken as given and not checked
  // against the tasks the worker holds.
  ok(queue->heartbeat(7));
  EXPECT_EQ(*db->pool().query("SELECT task_count FROM _rudivir_workers")->front().get_i64("task_count"), 7);
  auto no_row = make_queue("no-row");
  ok(no_row->ensure_schema());
  ok(no_row->heartbeat(1));  // a worker without a row is no error

  // With an old start time, a kept row and a replaced one can be told apart even if both
  // registrations fall within the same second.
  exec("UPDATE _rudivir_workers SET started_at = '2000-01-01T00:00:00Z'");
  ok(queue->register_worker());
  const std::string started = *db->pool().query("SELECT started_at FROM _rudivir_workers")->front().get_text("started_at");
  EXPECT_EQ(started == "2000-01-01T00:00:00Z", pg());  // PostgreSQL keeps it, SQLite replaces the row

  ok(queue->submit(task("t1")));
  ok(queue->submit(task("t2")));
  ASSERT_NE(claim_id(), "<none>");
  ASSERT_NE(claim_id(), "<none>");
  EXPECT_EQ(ok(queue->reap_dead_workers(30)), 0u);  // heartbeat is fresh
  // Subtracting this age from the present time must not wrap round to a late cut-off, which would
  // count every worker as dead.
  EXPECT_EQ(ok(queue->reap_dead_workers(UINT64_MAX)), 0u);

  core::ScopedLogCapture capture;
  // One second past the limit of 30 is enough to be dead. Both tasks still have most of their 60
  // seconds of visibility, so it is the heartbeat alone that gives them up.
  exec("UPDATE _rudivir_workers SET last_heartbeat = $1", {sql::SqlValue(task_time_text(unix_now_secs() - 31))});
  EXPECT_EQ(ok(queue->reap_dead_workers(30)), 2u);
  for (const char* id : {"t1", "t2"}) {
    // A reclaimed task loses all traces of its claim, so it looks like one that was never taken.
    EXPECT_EQ(column(id, "status"), "pending");
    EXPECT_FALSE(column(id, "worker_id"));
    EXPECT_FALSE(column(id, "claimed_at"));
    EXPECT_FALSE(column(id, "visibility_timeout"));
  }
  // The sweep deletes the dead worker's row as well, so a later sweep does not find it again.
  EXPECT_EQ(*db->pool().query("SELECT COUNT(*) FROM _rudivir_workers")->front().get_i64(std::size_t{0}), 0);
  auto events = capture.sink().events_named("reclaimed tasks from dead workers");
  // One event covers the whole sweep and carries the number of tasks, so two tasks do not give two
  // events.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("reclaimed"), "2");
  // The late report of the reaped worker is refused.
  EXPECT_EQ(run(queue->complete("t1", "r")).error().message(), "expected Running, got pending");
}

TEST_P(SqlxTaskQueueTest, TimedOutClaimsReturnToPendingAndExtensionsMoveTheDeadline) {
  ok(queue->submit(task("late")));
  ok(queue->submit(task("kept")));
  ASSERT_NE(claim_id(), "<none>");
  ASSERT_NE(claim_id(), "<none>");
  const std::string now = task_time_text(unix_now_secs());
  // Only "late" gets a deadline in the past; "kept" still has its own, so the sweep has one task
  // to take and one to leave.
  exec("UPDATE _rudivir_tasks SET visibility_timeout = $1 WHERE task_id = 'late'",
       {sql::SqlValue(task_time_text(unix_now_secs() - 1))});
  ok(queue->extend_visibility("kept", 3600));
  // The first deadline was 60 seconds away, so anything beyond 3000 must come from the extension.
  // The 600 seconds of slack allow for a slow run.
  EXPECT_GT(column("kept", "visibility_timeout").value(), task_time_after(unix_now_secs(), 3000));
  core::ScopedLogCapture capture;
  EXPECT_EQ(ok(queue->reap_timed_out_tasks()), 1u);
  EXPECT_EQ(column("late", "status"), "pending");
  // Running out of time does not count as a failed attempt, so the task keeps its full number of
  // retries.
  EXPECT_EQ(column("late", "attempt"), "1");
  EXPECT_EQ(column("kept", "status"), "running");
  EXPECT_EQ(capture.sink().events_named("reclaimed timed-out tasks").size(), 1u);
  EXPECT_EQ(ok(queue->reap_timed_out_tasks()), 0u);
  // The number of events is unchanged, so a sweep that reclaims nothing logs nothing.
  EXPECT_EQ(capture.sink().events_named("reclaimed timed-out tasks").size(), 1u);
}

TEST_P(SqlxTaskQueueTest, ConcurrentClaimersGetEachTaskExactlyOnce) {
  constexpr int kTasks = 120, kWorkers = 6;
  // The priorities repeat as 0, 1, 2, which gives 40 tasks each, and all the workers compete for
  // the same tasks at the front.
  for (int i = 0; i < kTasks; ++i) ok(queue->submit(task(fmt::format("t{}", i), i % 3)));
  std::mutex mu;
  // A multiset keeps repeated ids, so a task claimed twice stays visible in the result.
  std::multiset<std::string> claimed;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Each thread needs a queue with its own worker id. Completion checks the holder, so a
      // shared id would hide a task that two threads had claimed.
      auto mine = make_queue(fmt::format("w{}", w));
      ok(mine->ensure_schema());
      int empty_rounds = 0;
      // A lost compare-and-set also gives nothing; stop after a few empty rounds in a row.
      while (empty_rounds < 5) {
        auto got = ok(mine->claim(mine->worker_id()));
        if (!got) {
          ++empty_rounds;
          continue;
        }
        empty_rounds = 0;
        // The task is completed before the mutex is taken, so the threads meet in the database and
        // do not wait for each other here.
        ok(mine->complete(got->task_id, "r"));
        std::lock_guard lock(mu);
        claimed.insert(got->task_id);
      }
    });
  }
  for (auto& th : workers) th.join();
  EXPECT_EQ(claimed.size(), std::size_t{kTasks});
  // Both sizes are needed. If one task were lost and another claimed twice, the multiset would
  // still hold 120, but the set only 119.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), std::size_t{kTasks});
  EXPECT_EQ(ok(queue->pending_count()), 0u);
}

TEST_P(SqlxTaskQueueTest, ClientFailuresAreClassifiedByOperation) {
  // With a single connection and a wait of 100 ms, one held connection is enough to make every
  // other operation time out quickly.
  auto tight = sql::Pool::open(db->url(), sql::PoolOptions{.max_connections = 1,
                                                            .acquire_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(tight);
  SqlxTaskQueue starved(*tight, "w", 60);
  core::ScopedLogCapture quiet;
  // This has to run while the connection is free. It also settles the back end, which decides the
  // name of the claim step expected below.
  ok(starved.ensure_schema());
  {
    // The connection goes back to the pool at the end of this block, before the pool is closed.
    auto held = tight->acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(run(starved.pending_count()).error().message(), "pool_timeout: task queue pending_count failed");
    // PostgreSQL claims in one statement, while SQLite first selects a candidate and then updates
    // it, so the step that fails first has a different name.
    EXPECT_EQ(run(starved.claim("w")).error().message(),
              pg() ? "pool_timeout: task queue claim_query failed" : "pool_timeout: task queue claim_select failed");
  }
  tight->close();
  EXPECT_EQ(run(starved.register_worker()).error().to_string(),
            "queue backend error: connection_failed: task queue register_worker failed");
  // This reaper takes a connection as a step of its own before it runs a statement, and the error
  // names that step.
  EXPECT_EQ(run(starved.reap_dead_workers(1)).error().message(),
            "connection_failed: task queue reap_acquire_connection failed");
}

}  // namespace
}  // namespace rudivir::task_queue::testing
