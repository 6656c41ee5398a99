// The in-process queue: capacity, claim order, re-queue with back-off, the
// transition errors with the display form of the state, and resubmission.
#include "task_queue/in_process_task_queue.h"

#include <thread>

#include "task_queue/tests/test_support.h"

namespace rudivir::task_queue::testing {
namespace {

// Lower priority numbers are claimed first, so the default 0 goes ahead of 3 and behind -5. The
// hash is the same for every task because no test here reads it.
WorkflowTask task(std::string id, std::int32_t priority = 0, std::string queue = "default") {
  auto t = WorkflowTask::create(std::move(id), "hash");
  t.priority = priority;
  t.queue = std::move(queue);
  return t;
}

// The retry limit is compared with the attempt that has just failed. With max_retries 1, a failed
// attempt 1 comes back as attempt 2, and a failed attempt 2 is final.
RetryPolicy fixed_policy(std::uint32_t max_retries, core::Duration delay) {
  return RetryPolicy{max_retries, core::BackoffFixed{delay}, core::RetryFilterAny{}};
}

// Each call really claims: the task it names is Running under worker "w" afterwards, so the order
// of these calls is part of a test. An empty list of names claims from every queue.
std::string claimed_id(InProcessTaskQueue& q, std::vector<std::string> queues = {}) {
  auto got = ok(q.claim_from_queues("w", queues));
  return got ? got->task_id : "<none>";
}

TEST(InProcessTaskQueueTest, StartsEmptyAndRefusesPastItsCapacityOfPendingTasks) {
  InProcessTaskQueue q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_EQ(ok(q.pending_count()), 0u);
  EXPECT_FALSE(ok(q.claim("w")));
  EXPECT_FALSE(ok(q.status("nope")));
  ok(q.submit(task("a")));
  ok(q.submit(task("b")));
  auto full = run(q.submit(task("c")));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), TaskQueueError::queue_full(2));
  EXPECT_FALSE(ok(q.status("c")));  // nothing stored
  // The claim moves "a" out of the pending count, leaving 1 of 2 places used, which is why the
  // same "c" that was refused above now fits.
  EXPECT_EQ(claimed_id(q), "a");
  ok(q.submit(task("c")));  // running tasks do not count
  EXPECT_EQ(ok(q.pending_count()), 2u);
  EXPECT_EQ(InProcessTaskQueue().capacity(), 100u);
}

TEST(InProcessTaskQueueTest, ClaimsByPriorityThenQueueOrderWithinTheNamedQueues) {
  InProcessTaskQueue q(10);
  ok(q.submit(task("p3", 3)));
  ok(q.submit(task("p1-first", 1)));
  ok(q.submit(task("p1-second", 1)));
  // With -5 this task would win every claim if priority were looked at before the queue name. It
  // stays behind until a claim gives no names.
  ok(q.submit(task("other", -5, "other")));
  EXPECT_EQ(claimed_id(q, {"default"}), "p1-first");
  EXPECT_EQ(claimed_id(q, {"default"}), "p1-second");
  // A name that no task uses, here "x", adds nothing and is no error.
  EXPECT_EQ(claimed_id(q, {"default", "x"}), "p3");
  EXPECT_EQ(claimed_id(q, {"default"}), "<none>");
  EXPECT_EQ(claimed_id(q), "other");  // no names: every queue

  auto record = ok(q.status("p3"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, TaskStatus::running("w"));
  EXPECT_TRUE(record->claimed_at);
  // Twenty characters is the length of a UTC time in whole seconds, such as 2020-01-01T00:00:00Z.
  EXPECT_EQ(record->submitted_at.size(), 20u);
}

TEST(InProcessTaskQueueTest, TransitionsReportTheStateInItsDisplayForm) {
  InProcessTaskQueue q(10);
  ok(q.submit(task("t")));
  auto early = run(q.complete("t", "r-1"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "invalid state transition for task t: expected Running, got Pending");
  EXPECT_EQ(run(q.fail("missing", "x")).error(), TaskQueueError::task_not_found("missing"));

  EXPECT_EQ(claimed_id(q), "t");
  // An empty result from fail means the task has ended; a number would be the attempt it was
  // queued again for.
  EXPECT_FALSE(ok(q.fail("t", "boom")));  // no policy: final
  auto again = run(q.fail("t", "second"));
  ASSERT_FALSE(again);
  // The state still carries "boom", so the refused second report did not overwrite the first
  // error.
  EXPECT_EQ(again.error().message(), "expected Running, got Failed(error=boom)");
  auto record = ok(q.status("t"));
  EXPECT_EQ(record->status, TaskStatus::failed("boom"));
  EXPECT_TRUE(record->finished_at);

  ok(q.submit(task("u")));
  EXPECT_EQ(claimed_id(q), "u");
  ok(q.complete("u", "r-1"));
  EXPECT_EQ(run(q.complete("u", "r-2")).error().message(), "expected Running, got Completed(run_id=r-1)");
}

TEST(InProcessTaskQueueTest, RequeuedTaskWaitsOutItsBackoffAtTheBackOfTheQueue) {
  InProcessTaskQueue q(10);
  auto retried = task("retried");
  // The 300 ms must outlast the three claims made after the failure below, or the retried task
  // would already be visible to them.
  retried.retry_policy = fixed_policy(1, core::Duration::from_millis(300));
  ok(q.submit(retried));
  EXPECT_EQ(claimed_id(q), "retried");
  ok(q.submit(task("later", 0)));
  ok(q.submit(task("low", 9)));
  EXPECT_EQ(ok(q.fail("retried", "flaky")), 2u);
  EXPECT_EQ(ok(q.pending_count()), 3u);  // the invisible one counts
  auto record = ok(q.status("retried"));
  EXPECT_EQ(record->status, TaskStatus::pending());
  EXPECT_EQ(record->task.attempt, 2u);
  // Going back to Pending also clears the claim time, so the record does not look held.
  EXPECT_FALSE(record->claimed_at);

  EXPECT_EQ(claimed_id(q), "later");
  EXPECT_EQ(claimed_id(q), "low");  // a worse priority goes while the retry waits
  EXPECT_EQ(claimed_id(q), "<none>");
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  auto claimed = ok(q.claim("w2"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task_id, "retried");
  EXPECT_EQ(claimed->attempt, 2u);
  EXPECT_FALSE(ok(q.fail("retried", "flaky")));  // attempt 2 > max_retries 1
  EXPECT_EQ(ok(q.status("retried"))->status, TaskStatus::failed("flaky"));
}

TEST(InProcessTaskQueueTest, RequeueGoesBehindEveryTaskQueuedBeforeIt) {
  InProcessTaskQueue q(10);
  auto first = task("first");
  // A zero delay leaves the task visible at once, so only its new place in the queue can put
  // "second" ahead of it.
  first.retry_policy = fixed_policy(3, core::Duration::zero());
  ok(q.submit(first));
  EXPECT_EQ(claimed_id(q), "first");
  ok(q.submit(task("second")));
  EXPECT_EQ(ok(q.fail("first", "x")), 2u);
  EXPECT_EQ(claimed_id(q), "second");
  EXPECT_EQ(claimed_id(q), "first");
}

TEST(InProcessTaskQueueTest, AnEnormousBackoffKeepsTheTaskUnclaimable) {
  InProcessTaskQueue q(10);
  auto t = task("t");
  // Adding this delay to the present time must not wrap round. A deadline that landed in the past
  // would make the task claimable immediately.
  t.retry_policy = fixed_policy(1, core::Duration::max());
  ok(q.submit(t));
  EXPECT_EQ(claimed_id(q), "t");
  EXPECT_EQ(ok(q.fail("t", "x")), 2u);
  EXPECT_EQ(claimed_id(q), "<none>");
}

TEST(InProcessTaskQueueTest, ResubmittingAnIdReplacesItsRecordAndQueuesItAgain) {
  InProcessTaskQueue q(10);
  ok(q.submit(task("t", 5)));
  ok(q.submit(task("t", 1)));
  // Both submissions left a queue entry although they share one record, and the pending count goes
  // by entries.
  EXPECT_EQ(ok(q.pending_count()), 2u);
  EXPECT_EQ(ok(q.status("t"))->task.priority, 1);
  // The second entry is stale once the task is running: one worker gets it.
  auto first = ok(q.claim("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->priority, 1);
  EXPECT_FALSE(ok(q.claim("b")));
  // The claim by "b" found only the leftover entry and discarded it, which brings the count from 2
  // down to 0.
  EXPECT_EQ(ok(q.pending_count()), 0u);
  EXPECT_EQ(ok(q.status("t"))->status.to_string(), "Running(worker=a)");
}

TEST(InProcessTaskQueueTest, CopiesOfTheInterfaceShareOneState) {
  auto q = std::make_shared<InProcessTaskQueue>(1000);
  std::shared_ptr<TaskQueue> as_interface = q;
  // Everything is submitted before a worker starts, so an empty claim means the work is finished
  // and a thread may stop at its first one.
  for (int i = 0; i < 200; ++i) ok(as_interface->submit(task(fmt::format("t{}", i))));
  std::vector<std::thread> workers;
  std::atomic<int> claimed{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto t = ok(q->claim("w"))) claimed.fetch_add(1);
    });
  }
  // The threads use q and claimed by reference, so they must end before the totals are read and
  // the locals go away.
  for (auto& th : workers) th.join();
  EXPECT_EQ(claimed.load(), 200);
  EXPECT_EQ(ok(q->pending_count()), 0u);
}

}  // namespace
}  // namespace rudivir::task_queue::testing
