// The contract of every SagaStore.
#include <thread>

#include <fmt/format.h>

#include "stores/tests/store_suites.h"
#include "stores/tests/store_test_support.h"

namespace rudivir::stores::testing {
namespace {

// The last step has no compensation, so the tests can tell steps that can be undone, at indexes 0
// and 1, from one that cannot, at index 2.
SagaDefinition three_steps(std::string id) {
  return SagaDefinition{std::move(id), "run-1",
                        {{"reserve", "release"}, {"charge", "refund"}, {"ship", std::nullopt}}};
}

template <typename T>
SagaStoreError err(boost::asio::awaitable<std::expected<T, SagaStoreError>> op) {
  auto result = run(std::move(op));
  if (result) {
    ADD_FAILURE() << "expected a saga store error";
    return SagaStoreError::storage("no error");
  }
  return result.error();
}

// Keeps the order of the list, because that order is part of what the callers check.
std::vector<std::size_t> indices(const SagaStore::CompensationList& list) {
  std::vector<std::size_t> out;
  for (const auto& [index, step] : list) out.push_back(index);
  return out;
}

TEST_P(SagaStoreSuite, CreateGivesARunningSagaWithPendingSteps) {
  ok(store->create(three_steps("s1")));
  auto state = ok(store->get("s1"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->saga_id, "s1");
  EXPECT_EQ(state->workflow_run_id, "run-1");
  EXPECT_EQ(state->status, SagaStatus::Running);
  ASSERT_EQ(state->steps.size(), 3u);
  EXPECT_EQ(state->steps[1], (SagaStepState{"charge", "refund", SagaStepStatus::pending()}));
  EXPECT_EQ(state->steps[2].compensation_action, std::nullopt);
  EXPECT_EQ(state->created_at.size(), 20u);
  EXPECT_EQ(state->created_at.back(), 'Z');
  // Nothing has touched the saga since its creation, so both times must be the same.
  EXPECT_EQ(state->updated_at, state->created_at);
  // Reading an unknown saga is no error, just an empty result; the changing operations below do
  // refuse it.
  EXPECT_FALSE(ok(store->get("never")));
}

TEST_P(SagaStoreSuite, UnknownSagaAndStepAreRefusedWithoutChange) {
  const SagaStoreError errors[] = {err(store->step_completed("nope", 0)), err(store->step_failed("nope", 0, "x")),
                                   err(store->steps_to_compensate("nope")), err(store->step_compensated("nope", 0)),
                                   err(store->mark_compensated("nope"))};
  for (const SagaStoreError& e : errors) EXPECT_EQ(e.to_string(), "saga not found: nope");
  ok(store->create(SagaDefinition{"s1", "run", {{"a", "undo"}, {"b", std::nullopt}}}));
  // A copy of the whole state, compared again after the refused calls: neither a step, the status
  // nor the update time may have moved.
  auto before = ok(store->get("s1"));
  // Indexes start at zero, so with two steps 2 is the first one out of range.
  EXPECT_EQ(err(store->step_completed("s1", 2)).to_string(), "step index 2 out of bounds for saga s1 (has 2 steps)");
  EXPECT_EQ(err(store->step_failed("s1", 7, "x")).kind(), SagaStoreError::Kind::StepOutOfBounds);
  EXPECT_EQ(err(store->step_compensated("s1", 2)).step_count(), 2u);
  EXPECT_EQ(ok(store->get("s1")), before);

  // A saga without steps is created as Running, not as Completed at once. It has no valid index
  // either, so step_completed is refused for it even at 0.
  ok(store->create(SagaDefinition{"empty", "run", {}}));
  EXPECT_EQ(ok(store->get("empty"))->status, SagaStatus::Running);
  EXPECT_EQ(err(store->step_completed("empty", 0)).to_string(),
            "step index 0 out of bounds for saga empty (has 0 steps)");
}

TEST_P(SagaStoreSuite, CompletingEveryStepCompletesTheSaga) {
  ok(store->create(SagaDefinition{"s", "run", {{"a", "undo"}, {"b", std::nullopt}}}));
  ok(store->step_completed("s", 0));
  EXPECT_EQ(ok(store->get("s"))->status, SagaStatus::Running);
  EXPECT_EQ(ok(store->list_active()).size(), 1u);
  // This was the last step not yet completed, so the same call also completes the saga and takes
  // it off the active list.
  ok(store->step_completed("s", 1));
  EXPECT_EQ(ok(store->get("s"))->status, SagaStatus::Completed);
  EXPECT_TRUE(ok(store->list_active()).empty());
}

TEST_P(SagaStoreSuite, FailureThenCompensationInReverseOrder) {
  ok(store->create(three_steps("s")));
  ok(store->step_completed("s", 0));
  ok(store->step_completed("s", 1));
  // The quotes and the line break must come back unchanged, which a store that keeps its steps as
  // text can only do with proper escaping.
  ok(store->step_failed("s", 2, "carrier \"down\"\n"));
  auto state = ok(store->get("s"));
  EXPECT_EQ(state->status, SagaStatus::Failed);
  EXPECT_EQ(state->steps[2].status, SagaStepStatus::failed("carrier \"down\"\n"));
  // A failed saga still counts as active, since its compensation is outstanding.
  EXPECT_EQ(ok(store->list_active()).size(), 1u);

  auto list = ok(store->steps_to_compensate("s"));
  // Step 2 failed and so has nothing to undo. The completed steps 1 and 0 are listed with the
  // latest first, so that the work is undone in reverse.
  EXPECT_EQ(indices(list), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(list[0].second, (SagaStepState{"charge", "refund", SagaStepStatus::completed()}));
  // Once compensated, step 1 is no longer completed and drops out of the list, leaving step 0.
  ok(store->step_compensated("s", 1));
  EXPECT_EQ(indices(ok(store->steps_to_compensate("s"))), (std::vector<std::size_t>{0}));
  EXPECT_EQ(ok(store->get("s"))->status, SagaStatus::Failed);  // compensating a step keeps the status

  // Marks the saga as a whole and does not ask whether each step was undone: step 0 is still
  // completed here and stays so.
  ok(store->mark_compensated("s"));
  state = ok(store->get("s"));
  EXPECT_EQ(state->status, SagaStatus::Compensated);
  EXPECT_EQ(state->steps[0].status, SagaStepStatus::completed());  // steps keep theirs
  EXPECT_TRUE(ok(store->list_active()).empty());
}

TEST_P(SagaStoreSuite, CompletingAStepKeepsAFailedOrCompensatedStatus) {
  ok(store->create(three_steps("f")));
  ok(store->step_failed("f", 0, "x"));
  // The steps are now failed, completed and pending. A completed step must not turn the saga's
  // failure back into Running.
  ok(store->step_completed("f", 1));
  EXPECT_EQ(ok(store->get("f"))->status, SagaStatus::Failed);
  ok(store->mark_compensated("f"));
  ok(store->step_completed("f", 2));
  EXPECT_EQ(ok(store->get("f"))->status, SagaStatus::Compensated);
  // Only when every step is completed does the saga become Completed.
  ok(store->step_completed("f", 0));
  EXPECT_EQ(ok(store->get("f"))->status, SagaStatus::Completed);
}

TEST_P(SagaStoreSuite, StepsWithoutCompensationAreNeverListed) {
  ok(store->create(three_steps("s")));
  // Step 2 is completed but has no action, so there is nothing to run for it and the list stays
  // empty.
  ok(store->step_completed("s", 2));
  EXPECT_TRUE(ok(store->steps_to_compensate("s")).empty());
}

TEST_P(SagaStoreSuite, CreatingAgainResetsTheSaga) {
  ok(store->create(three_steps("s")));
  ok(store->step_completed("s", 0));
  ok(store->step_failed("s", 1, "x"));
  // An id already in use is no error: the new definition replaces the old state, the failure of
  // step 1 included.
  ok(store->create(three_steps("s")));
  auto state = ok(store->get("s"));
  EXPECT_EQ(state->status, SagaStatus::Running);
  for (const auto& step : state->steps) EXPECT_EQ(step.status, SagaStepStatus::pending());
}

TEST_P(SagaStoreSuite, ConcurrentStepUpdatesOfOneSagaAllLand) {
  constexpr std::size_t kSteps = 64;
  SagaDefinition def{"big", "run", {}};
  // Each step gets an action, so that the final list of steps to compensate can show all 64.
  for (std::size_t i = 0; i < kSteps; ++i) def.steps.push_back({fmt::format("step{}", i), "undo"});
  ok(store->create(std::move(def)));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes every eighth step from t on, for example 3, 11, 19 up to 59 for t = 3. No
      // step is written twice, but all threads change the same saga at once.
      for (std::size_t i = t; i < kSteps; i += 8) ok(store->step_completed("big", i));
    });
  }
  for (auto& th : threads) th.join();
  auto state = ok(store->get("big"));
  // If one thread overwrote another's update, a step would still be pending and the saga would
  // remain Running.
  EXPECT_EQ(state->status, SagaStatus::Completed);
  EXPECT_EQ(ok(store->steps_to_compensate("big")).size(), kSteps);
}

}  // namespace
}  // namespace rudivir::stores::testing
