/*
 * Tests the schedule table, the admin operations on it, their order relative to a store, and the
 * firing loop. Admin operations are awaitables, which the fixture's run() drives to completion on
 * its thread pool. FakeStore records the writes it receives and fails them on demand, which shows
 * whether the store or the table changed first. Firing tests take their clock and callback from
 * FiringFixture: they move now_secs, wait with eventually() or settle() until the loop has caught
 * up, and then look at the recorded fires.
 */
#include "runtime/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/sleep.h"
#include "core/log.h"

namespace rudivir::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The default expression has six fields, seconds first, and means 09:00:00 each day. The hash is a
// filler: no test here looks a workflow up.
WorkflowSchedule schedule(std::string id, std::string cron = "0 0 9 * * *") {
  WorkflowSchedule s;
  s.schedule_id = std::move(id);
  s.cron_expr = std::move(cron);
  s.workflow_hash = "00ff00ff00ff00ff";
  return s;
}

// Waits on a condition instead of a fixed time, giving up after five seconds. The predicate runs
// on the calling thread while the loop works on others, so what it reads must be atomic or locked.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records each write as text and then answers with success or with fail_with. Neither member has a
// lock: tests touch them between operations, and run() waits for each operation to finish.
// load_all() takes no part in this; it returns an empty list and records nothing.
class FakeStore final : public ScheduleStore {
 public:
  // Stays in force for every later write until it is reset or replaced.
  std::optional<ScheduleStoreError> fail_with;
  std::vector<std::string> calls;

  asio::awaitable<Result> save(WorkflowSchedule) override { co_return outcome("save"); }
  asio::awaitable<std::expected<std::vector<WorkflowSchedule>, ScheduleStoreError>> load_all() override {
    co_return std::vector<WorkflowSchedule>{};
  }
  asio::awaitable<Result> delete_schedule(std::string id) override { co_return outcome("delete " + id); }
  asio::awaitable<Result> set_enabled(std::string id, bool enabled) override {
    co_return outcome(fmt_call("set_enabled", id, enabled ? "true" : "false"));
  }
  asio::awaitable<Result> update_cron(std::string id, std::string cron) override {
    co_return outcome(fmt_call("update_cron", id, cron));
  }

 private:
  // Joins the parts with single spaces, so pausing "s" is recorded as "set_enabled s false".
  static std::string fmt_call(std::string_view op, std::string_view id, std::string_view arg) {
    return std::string(op) + " " + std::string(id) + " " + std::string(arg);
  }
  Result outcome(std::string call) {
    // Recorded before the failure check, so calls also lists writes that were refused.
    calls.push_back(std::move(call));
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
};

class SchedulerTest : public ::testing::Test {
 protected:
  // value() unwraps what block_on adds around the result. The operation's own success or error
  // stays in the returned expected for the test to check.
  std::expected<void, SchedulerError> run(asio::awaitable<std::expected<void, SchedulerError>> work) {
    return core::async::block_on(host_, std::move(work)).value();
  }
  // Serves both the admin operations and the firing loops. As a fixture member it outlives the
  // schedulers, which are locals of the test bodies.
  core::async::ThreadPoolHost host_{"sched-test", 2};
};

TEST_F(SchedulerTest, BuilderSettings) {
  auto plain = WorkflowSchedulerBuilder().build();
  EXPECT_EQ(plain->reload_interval(), core::Duration::from_secs(1));
  EXPECT_EQ(plain->schedule_count(), 0u);
  EXPECT_FALSE(plain->is_stopped());
  EXPECT_FALSE(plain->start(host_.executor()));  // nothing to fire with

  auto store = std::make_shared<FakeStore>();
  auto tuned = WorkflowSchedulerBuilder()
                   .reload_interval(core::Duration::from_millis(250))
                   .default_queue("nightly")
                   .dispatch_via("task_queue")
                   .store(store)
                   .build();
  EXPECT_EQ(tuned->reload_interval(), core::Duration::from_millis(250));
  EXPECT_EQ(tuned->default_queue(), "nightly");
  EXPECT_EQ(tuned->dispatch_via(), "task_queue");
  EXPECT_EQ(tuned->store(), store);
}

// A schedule's own queue wins over the default; routing also lists it in the inputs under
// the reserved key, replacing the caller's value there, and the table keeps the field.
TEST_F(SchedulerTest, QueueRouting) {
  auto scheduler = WorkflowSchedulerBuilder().default_queue("nightly").build();
  auto plain = schedule("plain");
  EXPECT_EQ(scheduler->queue_for(plain), "nightly");
  // With neither a queue of its own nor a default, a schedule has no queue at all, which is
  // nullopt and not an empty name.
  EXPECT_EQ(WorkflowSchedulerBuilder().build()->queue_for(plain), std::nullopt);

  auto routed = schedule("routed");
  routed.inputs.insert("x", core::Value(std::int64_t{1}));
  routed.inputs.insert(kQueueOverrideInput, core::Value("caller's"));
  // Changes the schedule in place: the queue field and the reserved input are both set, and other
  // inputs such as "x" stay as they were.
  route_to_queue(routed, "fast");
  EXPECT_EQ(routed.queue, "fast");
  EXPECT_EQ(*routed.inputs.get(kQueueOverrideInput), core::Value("fast"));
  EXPECT_EQ(*routed.inputs.get("x"), core::Value(std::int64_t{1}));
  ASSERT_TRUE(scheduler->insert_schedule(routed).has_value());
  ASSERT_EQ(scheduler->list_schedules().size(), 1u);
  EXPECT_EQ(scheduler->queue_for(scheduler->list_schedules()[0]), "fast");
}

TEST_F(SchedulerTest, TableOperations) {
  auto scheduler = WorkflowSchedulerBuilder().build();
  // Five fields instead of six: the expression is checked on insert, and a refused schedule leaves
  // the table empty.
  auto bad = scheduler->insert_schedule(schedule("bad", "0 0 9 * *"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid cron expression: expected 6 fields, got 5");
  EXPECT_EQ(scheduler->schedule_count(), 0u);

  ASSERT_TRUE(scheduler->insert_schedule(schedule("a")).has_value());
  // Inserting under an existing id replaces the whole schedule, so the table still holds one entry
  // and it equals the new one, inputs included.
  auto replacement = schedule("a", "0 30 * * * *");
  replacement.inputs.insert("x", core::Value(std::int64_t{1}));
  ASSERT_TRUE(scheduler->insert_schedule(replacement).has_value());
  auto all = scheduler->list_schedules();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], replacement);

  EXPECT_FALSE(scheduler->remove("missing").has_value());
  auto missing = scheduler->set_enabled("missing", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "schedule not found: missing");
  ASSERT_TRUE(scheduler->set_enabled("a", false).has_value());
  EXPECT_FALSE(scheduler->list_schedules()[0].enabled);
  // remove() hands back the entry it took out; its expression shows that the replacement was the
  // one stored.
  auto removed = scheduler->remove("a");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->cron_expr, "0 30 * * * *");
  EXPECT_EQ(scheduler->schedule_count(), 0u);

  // A default-constructed Scheduler has a working table without the builder, and it can be stopped
  // without having been started.
  Scheduler light;
  ASSERT_TRUE(light.insert_schedule(schedule("l")).has_value());
  EXPECT_EQ(light.list_schedules().size(), 1u);
  EXPECT_FALSE(light.is_stopped());
  light.stop();
  EXPECT_TRUE(light.is_stopped());
}

TEST_F(SchedulerTest, AdminOperationsWithoutStore) {
  core::ScopedLogCapture capture;
  auto scheduler = WorkflowSchedulerBuilder().build();
  ASSERT_TRUE(scheduler->insert_schedule(schedule("s")).has_value());

  ASSERT_TRUE(run(scheduler->pause_schedule("s")).has_value());
  EXPECT_FALSE(scheduler->list_schedules()[0].enabled);
  ASSERT_TRUE(run(scheduler->resume_schedule("s")).has_value());
  EXPECT_TRUE(scheduler->list_schedules()[0].enabled);

  // The last field, the day of the week, runs from 0 to 6, so 7 is refused and the old expression
  // stays in the table.
  auto malformed = run(scheduler->update_cron("s", "0 0 9 * * 7"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().to_string(), "invalid cron expression: value 7 out of range [0, 6]");
  EXPECT_EQ(scheduler->list_schedules()[0].cron_expr, "0 0 9 * * *");
  ASSERT_TRUE(run(scheduler->update_cron("s", "0 15 10 * * *")).has_value());
  EXPECT_EQ(scheduler->list_schedules()[0].cron_expr, "0 15 10 * * *");

  auto paused_missing = run(scheduler->pause_schedule("nope"));
  ASSERT_FALSE(paused_missing.has_value());
  EXPECT_EQ(paused_missing.error().kind(), SchedulerError::Kind::ScheduleNotFound);
  // The expression is valid here, so the failure comes from the unknown id.
  EXPECT_FALSE(run(scheduler->update_cron("nope", "* * * * * *")).has_value());

  ASSERT_TRUE(run(scheduler->delete_schedule("s")).has_value());
  auto gone = run(scheduler->delete_schedule("s"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), "schedule not found: s");

  // Failed operations are logged too, as long as their arguments are valid. In order: pause,
  // resume and update of "s", pause and update of "nope", then two deletes of "s", which makes
  // seven.
  auto verbs = capture.sink().events_named("scheduler admin verb");
  // The malformed update logs nothing: it fails before the log.
  ASSERT_EQ(verbs.size(), 7u);
  EXPECT_EQ(verbs[0].target, "rudivir::scheduler::admin");
  EXPECT_EQ(verbs[0].field("verb"), "pause_schedule");
  EXPECT_EQ(verbs[0].field("schedule_id"), "s");
  EXPECT_FALSE(verbs[0].has_field("cron_expr"));
  EXPECT_EQ(verbs[2].field("verb"), "update_cron");
  EXPECT_EQ(verbs[2].field("cron_expr"), "0 15 10 * * *");
  EXPECT_EQ(verbs[5].field("verb"), "delete_schedule");
}

TEST_F(SchedulerTest, AdminOperationsWriteTheStoreFirst) {
  auto store = std::make_shared<FakeStore>();
  auto scheduler = WorkflowSchedulerBuilder().store(store).build();
  ASSERT_TRUE(scheduler->insert_schedule(schedule("s")).has_value());

  ASSERT_TRUE(run(scheduler->pause_schedule("s")).has_value());
  ASSERT_TRUE(run(scheduler->update_cron("s", "1 * * * * *")).has_value());
  EXPECT_FALSE(run(scheduler->update_cron("s", "bad")).has_value());  // never reaches the store
  // Only the two accepted changes are listed, because the malformed expression was refused before
  // the store was called.
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"set_enabled s false", "update_cron s 1 * * * * *"}));

  // The store's NotFound ends pause, resume and update before the table is touched.
  store->fail_with = ScheduleStoreError::not_found("s");
  auto not_found = run(scheduler->resume_schedule("s"));
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().to_string(), "schedule not found: s");
  // Still paused by the first operation: had the table been changed before the store answered,
  // this would be true.
  EXPECT_FALSE(scheduler->list_schedules()[0].enabled);

  // Other store failures become a backend error of their own text; the table stays.
  struct Case {
    // A function that makes the awaitable, not the awaitable itself: an awaitable can be moved but
    // not copied and is good for one use, so each is created as its case runs.
    std::function<asio::awaitable<std::expected<void, SchedulerError>>()> call;
    std::string message;
  };
  store->fail_with = ScheduleStoreError::driver("connection refused");
  // The expected text is built in layers: the enqueue error, the backend error inside it, the
  // store operation's name, and last the driver's own words.
  const Case cases[] = {
      {[&] { return scheduler->resume_schedule("s"); },
       "enqueue against task queue failed: queue backend error: schedule store set_enabled: "
       "connection refused"},
      {[&] { return scheduler->update_cron("s", "2 * * * * *"); },
       "enqueue against task queue failed: queue backend error: schedule store update_cron: "
       "connection refused"},
      {[&] { return scheduler->delete_schedule("s"); },
       "enqueue against task queue failed: queue backend error: schedule store delete: connection "
       "refused"},
  };
  for (const auto& c : cases) {
    auto result = run(c.call());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SchedulerError::Kind::Enqueue);
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  ASSERT_EQ(scheduler->schedule_count(), 1u);
  // Both values date from the first two operations of this test, so none of the three failed calls
  // changed or removed the entry.
  EXPECT_EQ(scheduler->list_schedules()[0].cron_expr, "1 * * * * *");
  EXPECT_FALSE(scheduler->list_schedules()[0].enabled);

  // Delete succeeds when the schedule is in the store or in the table.
  store->fail_with.reset();
  // The fake accepts any id, so the store reports success while the table has no such schedule,
  // and that is enough.
  ASSERT_TRUE(run(scheduler->delete_schedule("only-in-store")).has_value());
  // Now the reverse: the store does not know "s" but the table does, so the delete succeeds and
  // empties the table. The same call again finds it in neither place and fails.
  store->fail_with = ScheduleStoreError::not_found("s");
  ASSERT_TRUE(run(scheduler->delete_schedule("s")).has_value());
  EXPECT_EQ(scheduler->schedule_count(), 0u);
  auto neither = run(scheduler->delete_schedule("s"));
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().kind(), SchedulerError::Kind::ScheduleNotFound);
}

TEST(ScheduleStoreErrorTest, Messages) {
  EXPECT_EQ(ScheduleStoreError::not_found("x").to_string(), "schedule not found: x");
  EXPECT_EQ(ScheduleStoreError::migration("v3").to_string(), "schema migration failed: v3");
  EXPECT_EQ(ScheduleStoreError::invariant_violated("dup").to_string(),
            "schedule store invariant violated: dup");
  // This kind passes its text through without a prefix, unlike the others checked here.
  EXPECT_EQ(ScheduleStoreError::json("expected value").to_string(), "expected value");
  EXPECT_EQ(SchedulerError::workflow_not_found("abc").to_string(), "workflow not found for hash: abc");
}

// A clock the test moves by hand, and a recorder of fires.
struct FiringFixture {
  // Written by the test and read by the loop on a pool thread, hence atomic, like the other flags
  // and counters here.
  std::atomic<std::int64_t> now_secs{0};
  // Guards fires alone.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> fires;  // (schedule id, fire time)
  std::atomic<bool> hang{false};
  // Counts callback bodies that reached their end, including those whose sleep was cut short by
  // cancellation.
  std::atomic<int> ended{0};
  std::atomic<int> clock_reads{0};

  // Returns once the firing loop has run a full pass after this call: it has seen every
  // change made before.
  void settle() {
    // Two more reads are needed because a pass may already be under way. If seen is 7, read 8
    // opens a pass that sees every earlier change, and read 9 shows that this pass is over. A
    // failed ASSERT_TRUE returns from settle() alone; the calling test carries on.
    const int seen = clock_reads.load();
    ASSERT_TRUE(eventually([&] { return clock_reads.load() >= seen + 2; }));
  }

  SchedulerClock clock() {
    return [this] {
      clock_reads.fetch_add(1);
      // The half second keeps the clock off the exact fire times. A fire recorded as 00:00:01
      // while the clock shows 00:00:01.5 proves that fire_time is the scheduled moment and not the
      // time of the reading.
      return core::Timestamp{now_secs.load(), 500'000'000};
    };
  }
  FireCallback on_fire() {
    // The fire is taken by value, so the coroutine owns it across a suspension. The fixture is
    // reached through a plain pointer and must outlive every fire.
    return [this](ScheduleFire fire) -> asio::awaitable<void> {
      {
        // The inner scope releases the mutex before the body can suspend. Held across the sleep,
        // it would block count() and at() for as long as the fire hangs.
        std::lock_guard lock(mutex);
        fires.emplace_back(fire.schedule.schedule_id, core::format_rfc3339(fire.fire_time));
      }
      if (hang.load()) {
        // A cancelled sleep comes back with an error value and does not throw, so the body goes on
        // and ended still counts it.
        auto forever = core::async::sleep_for(1h);
        co_await std::move(forever);
      }
      ended.fetch_add(1);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return fires.size();
  }
  // Returns a copy, since a reference into the vector could dangle once another fire makes it
  // grow.
  std::pair<std::string, std::string> at(std::size_t i) {
    std::lock_guard lock(mutex);
    return fires.at(i);
  }
};

TEST_F(SchedulerTest, FiresDueSchedulesOnTheClock) {
  FiringFixture f;
  f.now_secs = core::parse_rfc3339("2026-01-01T00:00:00Z")->secs;
  auto scheduler = WorkflowSchedulerBuilder()
                       .on_fire(f.on_fire())
                       .clock(f.clock())
                       .reload_interval(core::Duration::from_millis(2))
                       .build();
  ASSERT_TRUE(scheduler->insert_schedule(schedule("every-second", "* * * * * *")).has_value());
  ASSERT_TRUE(scheduler->insert_schedule(schedule("every-ten", "*/10 * * * * *")).has_value());
  ASSERT_TRUE(scheduler->start(host_.executor()));
  // A second start is refused while the first loop is running.
  EXPECT_FALSE(scheduler->start(host_.executor()));
  f.settle();
  EXPECT_EQ(f.count(), 0u);  // nothing is due at 00:00:00.5

  f.now_secs += 1;
  ASSERT_TRUE(eventually([&] { return f.count() == 1; }));
  EXPECT_EQ(f.at(0), (std::pair<std::string, std::string>{"every-second", "2026-01-01T00:00:01Z"}));

  // A jump over many fire times gives one fire per schedule, for the first missed time.
  f.now_secs += 30;
  // The clock now shows 00:00:31.5. "every-second" was next due at 00:00:02 and "every-ten" at
  // 00:00:10; each fires once for that time, which brings the count from 1 to 3. The settle() that
  // follows gives surplus fires a chance to show up.
  ASSERT_TRUE(eventually([&] { return f.count() == 3; }));
  f.settle();
  EXPECT_EQ(f.count(), 3u);
  // Both fires come from the same jump and may be recorded in either order, so they are compared
  // as a set.
  std::set<std::pair<std::string, std::string>> fired{f.at(1), f.at(2)};
  EXPECT_TRUE(fired.contains({"every-second", "2026-01-01T00:00:02Z"}));
  EXPECT_TRUE(fired.contains({"every-ten", "2026-01-01T00:00:10Z"}));

  // Paused schedules do not fire, and do not catch up when resumed.
  ASSERT_TRUE(run(scheduler->pause_schedule("every-second")).has_value());
  ASSERT_TRUE(run(scheduler->pause_schedule("every-ten")).has_value());
  // The loop has to see the pause before the clock moves, or the test would not be checking paused
  // schedules.
  f.settle();
  f.now_secs += 60;
  f.settle();
  EXPECT_EQ(f.count(), 3u);
  ASSERT_TRUE(run(scheduler->resume_schedule("every-second")).has_value());
  // Lets the loop take in the resume while the clock stands still. The missed minute must not
  // produce a fire, and the next due time has to come from the present reading.
  f.settle();
  EXPECT_EQ(f.count(), 3u);
  // One second on, "every-second" fires once; "every-ten" is still paused and adds nothing.
  f.now_secs += 1;
  ASSERT_TRUE(eventually([&] { return f.count() == 4; }));

  scheduler->stop();
  EXPECT_TRUE(scheduler->is_stopped());
  // settle() is no use after stop(), as it waits for clock reads the loop no longer makes. Fixed
  // sleeps take its place: one for the loop to wind down, and one of ten reload intervals in which
  // a wrong fire could appear.
  std::this_thread::sleep_for(10ms);
  f.now_secs += 5;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.count(), 4u);
  EXPECT_FALSE(scheduler->start(host_.executor()));  // stopped for good
}

TEST_F(SchedulerTest, DroppingTheSchedulerCancelsRunningFires) {
  // Declared before the scheduler because the hanging callback still uses it after the scheduler
  // is gone.
  FiringFixture f;
  f.hang = true;
  f.now_secs = core::parse_rfc3339("2026-01-01T00:00:00Z")->secs;
  auto scheduler = WorkflowSchedulerBuilder()
                       .on_fire(f.on_fire())
                       .clock(f.clock())
                       .reload_interval(core::Duration::from_millis(2))
                       .build();
  ASSERT_TRUE(scheduler->insert_schedule(schedule("s", "* * * * * *")).has_value());
  ASSERT_TRUE(scheduler->start(host_.executor()));
  f.settle();
  f.now_secs += 1;
  // The fire counts as running once spawned, before its body has begun: wait for the body to
  // hang, or dropping the scheduler may cancel a fire that never started.
  ASSERT_TRUE(eventually([&] { return scheduler->running_fires() == 1 && f.count() == 1; }));
  // Taken while the scheduler still exists; the token stays usable after the scheduler is
  // destroyed and shows that destruction requested the stop.
  auto token = scheduler->stop_signal();
  scheduler.reset();
  EXPECT_TRUE(token.is_cancelled());
  // The hanging fire ends promptly: nothing else would ever finish it.
  EXPECT_TRUE(eventually([&] { return f.ended.load() == 1; }));
  EXPECT_EQ(f.count(), 1u);
}

}  // namespace
}  // namespace rudivir::runtime
