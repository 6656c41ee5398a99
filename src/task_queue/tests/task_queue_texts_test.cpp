// The fixed texts of the task queues: error messages, the classification of SQL
// client failures with its one log event, status and timestamp texts, the worker
// host name, and the two row-to-record conversions.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"
#include "task_queue/classify_error.h"
#include "task_queue/distributed_lock_error.h"
#include "task_queue/task.h"
#include "task_queue/task_time.h"
#include "task_queue/worker_host.h"

namespace rudivir::task_queue {
namespace {

TEST(TaskQueueTextsTest, ErrorTexts) {
  struct Case {
    TaskQueueError error;
    std::string_view text;
  };
  const Case cases[] = {
      {TaskQueueError::queue_full(100), "queue is full (capacity: 100)"},
      {TaskQueueError::task_not_found("t-1"), "task not found: t-1"},
      {TaskQueueError::invalid_transition("t-1", expected_running_reason("completed")),
       "invalid state transition for task t-1: expected Running, got completed"},
      {TaskQueueError::invalid_transition("t-1", std::string(kRetryLostRaceReason)),
       "invalid state transition for task t-1: retry transition lost race \xE2\x80\x94 task no longer running for "
       "this worker"},
      {TaskQueueError::backend("connection_failed: task queue register_worker failed"),
       "queue backend error: connection_failed: task queue register_worker failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(kRetryLostRaceReason.size(), 69u);

  EXPECT_EQ(DistributedLockError::acquire_timeout("k", core::Duration::from_millis(1500)).to_string(),
            "lock acquire timed out for key 'k' after 1.5s");
  EXPECT_EQ(DistributedLockError::stale_lease("k", 7).to_string(), "lease for key 'k' is stale (fence 7 no longer current)");
  EXPECT_EQ(DistributedLockError::backend_unsupported("mysql").to_string(), "distributed-lock backend unsupported: mysql");
}

TEST(TaskQueueTextsTest, ClassifiesBySqlErrorKindAndCode) {
  using sql::Backend;
  using sql::SqlError;
  using sql::SqlErrorKind;
  struct Case {
    SqlError error;
    std::string_view error_class;
  };
  const Case cases[] = {
      {SqlError(SqlErrorKind::Config, Backend::Postgres, "invalid connection option"), "connection_failed"},
      {SqlError(SqlErrorKind::Connection, Backend::Postgres, "server closed the connection"), "connection_failed"},
      {SqlError(SqlErrorKind::Connection, Backend::Sqlite, "pool is closed"), "connection_failed"},
      {SqlError(SqlErrorKind::Timeout, Backend::Postgres, "pool acquire timed out"), "pool_timeout"},
      {SqlError::from_server(SqlErrorKind::UniqueViolation, Backend::Postgres, "duplicate key", "23505"),
       "constraint_violation"},
      {SqlError::from_server(SqlErrorKind::NotNull, Backend::Postgres, "null value", "23502"), "constraint_violation"},
      {SqlError::from_server(SqlErrorKind::Other, Backend::Postgres, "odd", "2"), "backend_error"},
      {SqlError::from_server(SqlErrorKind::Other, Backend::Postgres, "no code", std::nullopt), "backend_error"},
      {SqlError::from_server(SqlErrorKind::Syntax, Backend::Postgres, "syntax error", "42601"), "backend_error"},
      {SqlError::from_server(SqlErrorKind::Timeout, Backend::Sqlite, "database is locked", std::nullopt),
       "backend_error"},
      {SqlError(SqlErrorKind::Decode, Backend::Postgres, "column \"attempt\": expected int, got text"),
       "protocol_error"},
      {SqlError(SqlErrorKind::Usage, Backend::Sqlite, "2 parameters given, 3 expected"), "protocol_error"},
  };
  core::ScopedLogCapture quiet;
  for (const auto& c : cases) {
    EXPECT_EQ(task_queue_error_class(c.error), c.error_class) << c.error.message();
    EXPECT_EQ(classify_task_queue_error("submit", c.error).to_string(),
              fmt::format("queue backend error: {}: task queue submit failed", c.error_class));
  }
}

TEST(TaskQueueTextsTest, ClassificationLogsOnceWithTheLogSafeDriverText) {
  core::ScopedLogCapture capture;
  const auto error = sql::SqlError(sql::SqlErrorKind::Connection, sql::Backend::Postgres,
                                   "could not connect to postgres://alice:hunter2@db.internal/app");
  const TaskQueueError got = classify_task_queue_error("claim_query", error);
  EXPECT_EQ(got.message(), "connection_failed: task queue claim_query failed");
  auto events = capture.sink().events_named("task queue backend error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::LogLevel::Error);
  EXPECT_EQ(events[0].target, "rudivir_core::task_queue");
  EXPECT_EQ(events[0].field("operation"), "claim_query");
  EXPECT_EQ(events[0].field("error_class"), "connection_failed");
  EXPECT_NE(events[0].field("sql_error").find("could not connect"), std::string::npos);
  EXPECT_EQ(events[0].field("sql_error").find("hunter2"), std::string::npos) << events[0].field("sql_error");
}

TEST(TaskQueueTextsTest, StatusTexts) {
  EXPECT_EQ(TaskStatus::pending().to_string(), "Pending");
  EXPECT_EQ(TaskStatus::running("").to_string(), "Running(worker=)");
  EXPECT_EQ(TaskStatus::completed("r1").to_string(), "Completed(run_id=r1)");
  EXPECT_EQ(TaskStatus::failed("bad)\nthing").to_string(), "Failed(error=bad)\nthing)");
  EXPECT_EQ(TaskStatus::failed("x").column_text(), "failed");
  const std::optional<std::string> none;
  EXPECT_EQ(TaskStatus::from_columns("running", none, none, none), TaskStatus::running(""));
  EXPECT_EQ(TaskStatus::from_columns("completed", none, std::string("r"), none), TaskStatus::completed("r"));
  EXPECT_EQ(TaskStatus::from_columns("failed", none, none, std::string("e")), TaskStatus::failed("e"));
  EXPECT_EQ(TaskStatus::from_columns("Running", std::string("w"), none, none), TaskStatus::pending());
}

TEST(TaskQueueTextsTest, TimestampTexts) {
  EXPECT_EQ(task_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(task_time_text(1709251230), "2024-03-01T00:00:30Z");
  EXPECT_EQ(heartbeat_cutoff_text_at(1709251230, 60), "2024-02-29T23:59:30Z");
  EXPECT_EQ(heartbeat_cutoff_text_at(1709251230, 1709251231), "1970-01-01T00:00:00Z");
  EXPECT_EQ(heartbeat_cutoff_text(UINT64_MAX), "1970-01-01T00:00:00Z");
  // A deadline past year 9999 keeps the fixed width, so it still sorts after every ordinary time.
  EXPECT_EQ(task_time_after(1709251230, UINT64_MAX), "9999-12-31T23:59:59Z");
  EXPECT_EQ(task_time_after(kLastTaskTimeSecs, 1), "9999-12-31T23:59:59Z");
  EXPECT_EQ(task_time_after(1709251230, 30), "2024-03-01T00:01:00Z");
  EXPECT_EQ(task_time_text(unix_now_secs()).size(), 20u);
}

TEST(TaskQueueTextsTest, WorkerHostNameFallsBackInOrder) {
  const char* saved_hostname = std::getenv("HOSTNAME");
  const char* saved_host = std::getenv("HOST");
  std::string keep_hostname = saved_hostname ? saved_hostname : "";
  std::string keep_host = saved_host ? saved_host : "";
  ::unsetenv("HOSTNAME");
  ::unsetenv("HOST");
  EXPECT_EQ(worker_host_name(), "unknown");
  ::setenv("HOST", "h", 1);
  EXPECT_EQ(worker_host_name(), "h");
  ::setenv("HOSTNAME", "\xff", 1);  // not UTF-8: skipped
  EXPECT_EQ(worker_host_name(), "h");
  ::setenv("HOSTNAME", "box", 1);
  EXPECT_EQ(worker_host_name(), "box");
  if (saved_hostname) ::setenv("HOSTNAME", keep_hostname.c_str(), 1); else ::unsetenv("HOSTNAME");
  if (saved_host) ::setenv("HOST", keep_host.c_str(), 1); else ::unsetenv("HOST");
}

TaskRow row(std::string inputs, std::string metadata, std::optional<std::string> policy) {
  TaskRow r;
  r.task_id = "t1";
  r.workflow_hash = "h";
  r.inputs = std::move(inputs);
  r.metadata = std::move(metadata);
  r.queue_name = "default";
  r.status = "pending";
  r.submitted_at = "2024-03-01T00:00:30Z";
  r.retry_policy_json = std::move(policy);
  return r;
}

TEST(TaskRowTest, StrictConversionNamesTheFirstBadColumn) {
  struct Case {
    TaskRow row;
    std::string_view prefix;
  };
  const Case cases[] = {
      {row("not json", "also bad", "bad"), "queue backend error: corrupted task inputs JSON for task t1: "},
      {row("{}", R"({"k":1})", "bad"), "queue backend error: corrupted task metadata JSON for task t1: "},
      {row("{}", "{}", R"({"max_retries":1})"), "queue backend error: corrupted retry_policy JSON for task t1: "},
  };
  for (const auto& c : cases) {
    auto got = task_from_row(c.row);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with(c.prefix)) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(" at line 1 column "), std::string::npos) << got.error().to_string();
  }
}

TEST(TaskRowTest, ConversionsNormaliseAttemptLimitsAndEmptyPolicies) {
  TaskRow r = row(R"({"b":1,"a":"x"})", R"({"k":"v"})", std::string());
  r.attempt = 0;
  r.time_limit_secs = 0;
  r.soft_time_limit_secs = 7;
  r.priority = -3;
  auto task = task_from_row(r);
  ASSERT_TRUE(task) << task.error().to_string();
  EXPECT_EQ(task->inputs, (core::ValueMap{{"a", core::Value("x")}, {"b", core::Value(1)}}));
  EXPECT_EQ(task->metadata.at("k"), "v");
  EXPECT_EQ(task->attempt, 1u);
  EXPECT_FALSE(task->time_limit_secs);
  EXPECT_EQ(task->soft_time_limit_secs, 7u);
  EXPECT_EQ(task->priority, -3);
  EXPECT_FALSE(task->retry_policy);

  r.retry_policy_json = R"({"retry_on":{"kind":"any"},"backoff":{"delay":{"secs":5,"nanos":0},"kind":"fixed"},"max_retries":2})";
  auto with_policy = task_from_row(r);
  ASSERT_TRUE(with_policy) << with_policy.error().to_string();
  ASSERT_TRUE(with_policy->retry_policy);
  EXPECT_EQ(with_policy->retry_policy->max_retries, 2u);

  // The lenient form never fails: unreadable texts give empty maps and no policy.
  TaskRow bad = row("[", "{", "{");
  bad.status = "running";
  bad.attempt = -4;
  bad.claimed_at = "2024-03-01T00:00:31Z";
  TaskRecord record = record_from_row(bad);
  EXPECT_TRUE(record.task.inputs.empty());
  EXPECT_TRUE(record.task.metadata.empty());
  EXPECT_FALSE(record.task.retry_policy);
  EXPECT_EQ(record.task.attempt, 1u);
  EXPECT_EQ(record.status, TaskStatus::running(""));
  EXPECT_EQ(record.task.task_id, "t1");
  EXPECT_EQ(record.submitted_at, "2024-03-01T00:00:30Z");
  EXPECT_EQ(record.claimed_at, "2024-03-01T00:00:31Z");
  EXPECT_FALSE(record.finished_at);
}

TEST(TaskRowTest, StoredJsonTextsAndClamps) {
  EXPECT_EQ(inputs_json({}), "{}");
  EXPECT_EQ(metadata_json({}), "{}");
  EXPECT_EQ(metadata_json({{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(stored_attempt(0), 1);
  EXPECT_EQ(stored_attempt(UINT32_MAX), 2147483647);
  EXPECT_EQ(stored_time_limit(3'000'000'000u), 2147483647);
  EXPECT_FALSE(stored_time_limit(std::nullopt));
}

}  // namespace
}  // namespace rudivir::task_queue
