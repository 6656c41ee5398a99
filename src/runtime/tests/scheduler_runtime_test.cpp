/*
 * Runs a real runtime under a scheduler whose clock the test moves by hand. Two schedules share a
 * cron expression, inputs and retry policy, but only one names a workflow the lookup lambda knows.
 * When a schedule fires, the callback from runtime_fire_callback looks up the hash, runs the
 * workflow with retries and hands a FireOutcome to the recording lambda. That lambda runs off the
 * test thread, so the outcomes sit behind a mutex and the test polls for them before checking the
 * results.
 */
#include "runtime/scheduler_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/executor_host.h"
#include "core/log.h"
#include "core/node_registry.h"
#include "core/workflow_builder.h"

namespace rudivir::runtime {
namespace {

using namespace std::chrono_literals;
using core::Value;
using core::ValueMap;

// out = in * 2; fails while `failures_left` is above zero.
std::atomic<int> failures_left{0};

// The failure count lives outside the node, in failures_left, so it carries over from one attempt
// to the next whichever node object runs them.
class DoubleNode : public core::Node {
 public:
  explicit DoubleNode(ValueMap) {}
  std::string_view type_name() const noexcept override { return "Double"; }
  std::span<const core::ParamDef> input_params() const noexcept override {
    static const std::vector<core::ParamDef> params = {core::ParamDef{.name = core::SharedText("in")}};
    return params;
  }
  std::span<const core::ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, core::NodeError> execute(const core::ExecutionContext&,
                                                   ValueMap inputs) const override {
    // fetch_sub returns the value before the subtraction. Starting from 2, the attempts see 2, 1
    // and 0, so two fail and the third goes on. Successful calls also count down, leaving -1 here,
    // so a test has to set the counter again before relying on it.
    if (failures_left.fetch_sub(1) > 0) return std::unexpected(core::NodeError::execution_failed("flaky"));
    std::int64_t in = 0;
    // A missing "in", or one that does not read as an integer, counts as 0 and is no error.
    if (const Value* v = inputs.get("in")) in = v->as_integer().value_or(0);
    ValueMap out;
    out.insert("out", Value(in * 2));
    return out;
  }
};

class DoubleFactory : public core::NodeFactory {
 public:
  DoubleFactory() { metadata_.type_name = "Double"; }
  std::expected<std::unique_ptr<core::Node>, core::NodeError> create(ValueMap config) const override {
    return std::make_unique<DoubleNode>(std::move(config));
  }
  const core::NodeMetadata& metadata() const noexcept override { return metadata_; }

 private:
  core::NodeMetadata metadata_;
};

// Polls about every millisecond for up to five seconds. The predicate is tried before the deadline
// is checked, so a condition that already holds returns at once.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SchedulerRuntimeTest, FiresRunWorkflowsWithTheScheduleInputsAndRetries) {
  core::ScopedLogCapture capture;
  auto registry = std::make_shared<core::NodeRegistry>();
  ASSERT_TRUE(registry->register_factory(std::make_unique<DoubleFactory>()).has_value());
  core::WorkflowBuilder builder;
  builder.add_node("Double", "d", ValueMap{});
  auto workflow = std::move(builder).build(*registry);
  ASSERT_TRUE(workflow.has_value());
  auto runtime = Runtime::create(RuntimeConfig{}, registry).value();

  std::mutex mutex;
  std::vector<FireOutcome> outcomes;
  // Both lambdas refer to locals of the test, which are declared before the scheduler and so
  // outlive it. An empty handle from the lookup means the hash is unknown.
  auto on_fire = runtime_fire_callback(
      runtime,
      [&](std::string_view hash) { return hash == "known" ? *workflow : core::WorkflowHandle(); },
      [&](const FireOutcome& outcome) {
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
      });
  auto count = [&] {
    std::lock_guard lock(mutex);
    return outcomes.size();
  };

  std::atomic<int> clock_reads{0};
  std::atomic<std::int64_t> now{core::parse_rfc3339("2026-06-01T12:00:00Z")->secs};
  // The short reload interval makes the loop look at the clock again within milliseconds, so the
  // test need not wait out the default of a second.
  auto scheduler = WorkflowSchedulerBuilder()
                       .on_fire(on_fire)
                       .clock([&] {
                         clock_reads.fetch_add(1);
                         return core::Timestamp{now.load(), 0};
                       })
                       .reload_interval(core::Duration::from_millis(2))
                       .build();
  WorkflowSchedule known;
  known.schedule_id = "known";
  known.cron_expr = "* * * * * *";
  known.workflow_hash = "known";
  known.inputs.insert("in", Value(std::int64_t{21}));
  // Two retries after the first attempt allow three attempts in all, just enough for the two
  // failures set up below.
  known.retry_policy = core::RetryPolicy{.max_retries = 2, .backoff = core::BackoffFixed{core::Duration::from_millis(1)}};
  ASSERT_TRUE(scheduler->insert_schedule(known).has_value());
  // A copy of the first schedule, so the id and the hash are the only differences that can explain
  // its outcome.
  WorkflowSchedule unknown = known;
  unknown.schedule_id = "unknown";
  unknown.workflow_hash = "0123456789abcdef";
  ASSERT_TRUE(scheduler->insert_schedule(unknown).has_value());

  failures_left = 2;  // the first two attempts fail, the third succeeds
  ASSERT_TRUE(scheduler->start(runtime->host().executor()));
  // Two clock reads: the loop has seen both schedules before the clock moves.
  ASSERT_TRUE(eventually([&] { return clock_reads.load() >= 2; }));
  // Both schedules are due every second, so one step to 12:00:01 gives one fire each and two
  // outcomes.
  now += 1;
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  scheduler->stop();

  // The two failed attempts of "known" log no fire failure, because the retry succeeded in the
  // end.
  auto failed = capture.sink().events_named("scheduler.fire_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("schedule_id"), "unknown");

  // Held for the whole loop; calling count() in here would deadlock, since it takes the same
  // mutex.
  std::lock_guard lock(mutex);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.fire_time, (core::Timestamp{now.load(), 0}));
    if (outcome.schedule_id == "known") {
      ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error();
      EXPECT_EQ(outcome.attempts, 3u);
      EXPECT_EQ(*outcome.result->results.at("d").get("out"), Value(std::int64_t{42}));
    } else {
      // The lookup fails before a run begins, so the retry policy does not apply and no attempt is
      // counted.
      EXPECT_EQ(outcome.attempts, 0u);
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error(), "workflow not found for hash: 0123456789abcdef");
    }
  }
}

}  // namespace
}  // namespace rudivir::runtime
