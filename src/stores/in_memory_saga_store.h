// InMemorySagaStore: saga states in a sharded concurrent map keyed by saga id.
// Every change of a saga is one read-modify-write under its shard's write lock, so
// two changes of one saga never interleave. Sagas are never removed.
#pragma once

#include "core/sharded_map.h"
#include "stores/saga_store.h"

namespace rudivir::stores {

class InMemorySagaStore final : public SagaStore {
 public:
  InMemorySagaStore() = default;

 protected:
  Op<void> do_create(SagaDefinition definition) override;
  Op<std::optional<SagaState>> do_get(std::string saga_id) override;
  Op<void> do_step_completed(std::string saga_id, std::uint64_t step_index) override;
  Op<void> do_step_failed(std::string saga_id, std::uint64_t step_index, std::string error) override;
  Op<CompensationList> do_steps_to_compensate(std::string saga_id) override;
  Op<void> do_step_compensated(std::string saga_id, std::uint64_t step_index) override;
  Op<void> do_mark_compensated(std::string saga_id) override;
  Op<std::vector<SagaState>> do_list_active() override;

 private:
  core::ShardedMap<std::string, SagaState> sagas_;
};

}  // namespace rudivir::stores
