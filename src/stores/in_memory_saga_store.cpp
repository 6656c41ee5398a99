/*
 * Tracks sagas and their steps in the sharded map sagas_. Step changes go through change_step,
 * which finds the saga, checks the index and applies the caller's change in one exclusive section.
 * A failing saga typically passes through creation, completed steps, a failed step, the list of
 * steps to compensate, a compensated mark for each and a final mark on the saga. No operation
 * checks the current status first, so that order is the caller's to keep.
 */
#include "stores/in_memory_saga_store.h"

#include "core/durability/utc_text.h"

namespace rudivir::stores {

namespace {

using Result = std::expected<void, SagaStoreError>;

// Runs `change(state, step)` on the saga's step under its shard's write lock;
// unknown sagas and steps fail without a change.
template <typename Map, typename Change>
Result change_step(Map& sagas, const std::string& saga_id, std::uint64_t step_index, Change&& change) {
  return sagas.with_shard_exclusive(saga_id, [&](auto& map) -> Result {
    auto it = map.find(saga_id);
    if (it == map.end()) return std::unexpected(SagaStoreError::not_found(saga_id));
    SagaState& state = it->second;
    // With 3 steps, indexes 0 to 2 pass and 3 is refused. Checking before the cast ensures the
    // index fits std::size_t.
    if (step_index >= state.steps.size()) {
      return std::unexpected(SagaStoreError::step_out_of_bounds(saga_id, step_index, state.steps.size()));
    }
    change(state, state.steps[static_cast<std::size_t>(step_index)]);
    return {};
  });
}

}  // namespace

SagaStore::Op<void> InMemorySagaStore::do_create(SagaDefinition definition) {
  // The id is copied before the definition is moved. Creating a saga under a stored id replaces
  // it, including its step progress.
  std::string key = definition.saga_id;
  sagas_.insert_or_assign(std::move(key), SagaState::from_definition(std::move(definition), core::utc_now_text()));
  co_return Result{};
}

SagaStore::Op<std::optional<SagaState>> InMemorySagaStore::do_get(std::string saga_id) {
  std::optional<SagaState> found;
  sagas_.find_shared(saga_id, [&](const std::string&, const SagaState& state) { found = state; });
  co_return found;
}

SagaStore::Op<void> InMemorySagaStore::do_step_completed(std::string saga_id, std::uint64_t step_index) {
  // Read before the lock is taken, so updated_at tells when the operation ran up to this point,
  // not when it got the shard.
  const std::string now = core::utc_now_text();
  co_return change_step(sagas_, saga_id, step_index, [&](SagaState& state, SagaStepState& step) {
    // The step must be marked before all_steps_completed is asked, or the last step would not
    // count: with 2 of 3 done, completing the third turns the saga Completed.
    step.status = SagaStepStatus::completed();
    state.updated_at = now;
    // A failed or compensated saga keeps its status unless every step is now done.
    if (state.all_steps_completed()) state.status = SagaStatus::Completed;
  });
}

SagaStore::Op<void> InMemorySagaStore::do_step_failed(std::string saga_id, std::uint64_t step_index,
                                                      std::string error) {
  const std::string now = core::utc_now_text();
  co_return change_step(sagas_, saga_id, step_index, [&](SagaState& state, SagaStepState& step) {
    // Moving the text is fine because change_step calls this at most once. The other steps keep
    // their status.
    step.status = SagaStepStatus::failed(std::move(error));
    state.status = SagaStatus::Failed;
    state.updated_at = now;
  });
}

SagaStore::Op<SagaStore::CompensationList> InMemorySagaStore::do_steps_to_compensate(std::string saga_id) {
  // The optional tells an unknown saga, which is an error, from a known one with nothing to
  // compensate, which yields an empty list.
  std::optional<CompensationList> list;
  sagas_.find_shared(saga_id,
                     [&](const std::string&, const SagaState& state) { list = state.steps_to_compensate(); });
  if (!list) co_return std::unexpected(SagaStoreError::not_found(std::move(saga_id)));
  co_return std::move(*list);
}

SagaStore::Op<void> InMemorySagaStore::do_step_compensated(std::string saga_id, std::uint64_t step_index) {
  const std::string now = core::utc_now_text();
  co_return change_step(sagas_, saga_id, step_index, [&](SagaState& state, SagaStepState& step) {
    // Only the step and the time change; the saga's own status waits for do_mark_compensated.
    step.status = SagaStepStatus::compensated();
    state.updated_at = now;
  });
}

SagaStore::Op<void> InMemorySagaStore::do_mark_compensated(std::string saga_id) {
  const std::string now = core::utc_now_text();
  // Does not use change_step, which needs a valid step index and would refuse a saga without
  // steps. The steps' statuses are not looked at here.
  co_return sagas_.with_shard_exclusive(saga_id, [&](auto& map) -> Result {
    auto it = map.find(saga_id);
    if (it == map.end()) return std::unexpected(SagaStoreError::not_found(saga_id));
    it->second.status = SagaStatus::Compensated;
    it->second.updated_at = now;
    return {};
  });
}

SagaStore::Op<std::vector<SagaState>> InMemorySagaStore::do_list_active() {
  std::vector<SagaState> out;
  sagas_.for_each_shared([&](const std::string&, const SagaState& state) {
    // Failed counts as active, so a failed saga stays listed until it is marked Compensated or all
    // its steps complete.
    if (state.status == SagaStatus::Running || state.status == SagaStatus::Failed) out.push_back(state);
  });
  co_return out;
}

}  // namespace rudivir::stores
