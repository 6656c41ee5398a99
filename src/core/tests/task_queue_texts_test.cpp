/*
 * Pins the exact wording of queue, lock, status, exporter and dead letter texts, then checks how a
 * stored task row is decoded and how the worker's host name is chosen. The text tests build a
 * value through its factory and compare the whole string, so a change of punctuation fails them.
 * The host name test changes the process environment and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/display_texts.h"
#include "core/durability/dlq_error.h"
#include "core/task_queue/task_queue_error.h"
#include "core/task_queue/task_row.h"
#include "core/task_queue/task_status.h"

namespace rudivir::core {
namespace {

TEST(TaskQueueTextsTest, ErrorTexts) {
  EXPECT_EQ(TaskQueueError::queue_full(10).to_string(), "queue is full (capacity: 10)");
  EXPECT_EQ(TaskQueueError::task_not_found("t1").to_string(), "task not found: t1");
  EXPECT_EQ(TaskQueueError::invalid_state_transition("t1", "not claimed").to_string(),
            "invalid state transition for task t1: not claimed");
  EXPECT_EQ(TaskQueueError::backend("down").to_string(), "queue backend error: down");

  // The duration picks its own unit: 1500 ms is printed as 1.5s, while 250 ms stays 250ms.
  EXPECT_EQ(DistributedLockError::acquire_timeout("k", Duration::from_millis(1500)).to_string(),
            "lock acquire timed out for key 'k' after 1.5s");
  EXPECT_EQ(DistributedLockError::acquire_timeout("k", Duration::from_millis(250)).to_string(),
            "lock acquire timed out for key 'k' after 250ms");
  EXPECT_EQ(DistributedLockError::stale_lease("k", 7).to_string(), "lease for key 'k' is stale (fence 7 no longer current)");
  EXPECT_EQ(DistributedLockError::schema_migration("x").to_string(), "schema migration failed: x");
  EXPECT_EQ(DistributedLockError::backend_unsupported("mysql").to_string(), "distributed-lock backend unsupported: mysql");
  EXPECT_EQ(DistributedLockError::invariant_violated("y").to_string(), "distributed lock invariant violated: y");
  EXPECT_EQ(DistributedLockError::database("<redacted>").to_string(), "distributed lock database error: <redacted>");
}

TEST(TaskQueueTextsTest, StatusExporterAndDeadLetterTexts) {
  EXPECT_EQ(TaskStatus::pending().to_string(), "Pending");
  // An empty worker keeps its label and brackets instead of shortening the text to "Running".
  EXPECT_EQ(TaskStatus::running("").to_string(), "Running(worker=)");
  EXPECT_EQ(TaskStatus::completed("r1").to_string(), "Completed(run_id=r1)");
  // The error goes in verbatim, bracket and newline included, so the closing bracket of the text
  // can't be found by looking for the first one.
  EXPECT_EQ(TaskStatus::failed("bad)\nthing").to_string(), "Failed(error=bad)\nthing)");
  EXPECT_EQ(exporter_type_name(ExporterType::Otlp), "otlp");
  EXPECT_EQ(exporter_type_name(ExporterType::Jaeger), "jaeger");
  EXPECT_EQ(exporter_type_name(ExporterType::Stdout), "stdout");
  EXPECT_EQ(DlqError::full(1000).to_string(), "dead letter queue is full (capacity: 1000)");
  EXPECT_EQ(DlqError::storage("push failed: x").to_string(), "DLQ error: push failed: x");
}

TEST(TaskRowTest, DecodesColumnsInOrderAndNamesTheFirstBadOne) {
  // The inputs list b before a, yet compare equal to a map written the other way round. A missing
  // policy column decodes to no policy and is not an error.
  auto ok = decode_task_row_json("t1", R"({"b":1,"a":"x"})", R"({"k":"v"})", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->inputs, (ValueMap{{"a", Value("x")}, {"b", Value(1)}}));
  EXPECT_EQ(ok->metadata.at("k"), "v");
  EXPECT_FALSE(ok->retry_policy);

  // All three columns are bad here; the error names the inputs because they are checked first.
  auto bad_inputs = decode_task_row_json("t1", "not json", "also bad", "bad");
  ASSERT_FALSE(bad_inputs);
  EXPECT_TRUE(bad_inputs.error().to_string().starts_with("queue backend error: corrupted task inputs JSON for task t1: "))
      << bad_inputs.error().to_string();
  EXPECT_NE(bad_inputs.error().to_string().find(" at line 1 column "), std::string::npos);

  // Metadata values must be strings, so the number 1 is refused although the JSON itself is well
  // formed.
  auto bad_meta = decode_task_row_json("t2", "{}", R"({"k":1})", std::nullopt);
  ASSERT_FALSE(bad_meta);
  EXPECT_TRUE(bad_meta.error().to_string().starts_with("queue backend error: corrupted task metadata JSON for task t2: "));

  // Well-formed JSON is not enough for a policy either: an object holding just max_retries is
  // refused.
  auto bad_policy = decode_task_row_json("t3", "{}", "{}", R"({"max_retries":1})");
  ASSERT_FALSE(bad_policy);
  EXPECT_TRUE(bad_policy.error().to_string().starts_with("queue backend error: corrupted retry_policy JSON for task t3: "));
}

TEST(TaskRowTest, WorkerHostNameFallsBackInOrder) {
  const char* saved_hostname = std::getenv("HOSTNAME");
  const char* saved_host = std::getenv("HOST");
  // Copied before the environment changes, since setenv and unsetenv may invalidate what getenv
  // returned. After this the saved pointers are only tested for null.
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
  // The null test keeps a variable that was unset apart from one that was set but empty.
  if (saved_hostname) ::setenv("HOSTNAME", keep_hostname.c_str(), 1); else ::unsetenv("HOSTNAME");
  if (saved_host) ::setenv("HOST", keep_host.c_str(), 1); else ::unsetenv("HOST");
  // The largest possible argument gives the epoch instead of wrapping round to some other time.
  EXPECT_EQ(heartbeat_cutoff_text(UINT64_MAX), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace rudivir::core
