// SagaStore: the interface of the saga stores. Callers drive every transition; the
// store records names and statuses and runs no action. Operations are
// asynchronous, take the store by shared reference and accept concurrent calls;
// errors are SagaStoreError. Arguments are copied or moved into the pending
// operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stores/saga.h"
#include "stores/store_op.h"

namespace rudivir::stores {

class SagaStore {
 public:
  template <typename T>
  using Op = StoreOp<T, SagaStoreError>;
  using CompensationList = std::vector<std::pair<std::size_t, SagaStepState>>;

  virtual ~SagaStore() = default;

  // Starts the saga Running with every step Pending, replacing one held under the
  // same id.
  // Taken by reference so a co_await on the call creates no temporary but the
  // operation.
  Op<void> create(SagaDefinition&& definition) { return do_create(std::move(definition)); }
  Op<void> create(const SagaDefinition& definition) { return do_create(definition); }
  // A copy of the saga, or none.
  Op<std::optional<SagaState>> get(std::string_view saga_id) { return do_get(std::string(saga_id)); }
  // Marks the step Completed; the saga becomes Completed when every step is.
  Op<void> step_completed(std::string_view saga_id, std::uint64_t step_index) {
    return do_step_completed(std::string(saga_id), step_index);
  }
  // Marks the step Failed with the message, and the saga Failed.
  Op<void> step_failed(std::string_view saga_id, std::uint64_t step_index, std::string_view error) {
    return do_step_failed(std::string(saga_id), step_index, std::string(error));
  }
  // Completed steps with a compensation action, paired with their index, last
  // index first.
  Op<CompensationList> steps_to_compensate(std::string_view saga_id) {
    return do_steps_to_compensate(std::string(saga_id));
  }
  // Marks the step Compensated; the saga's status stays.
  Op<void> step_compensated(std::string_view saga_id, std::uint64_t step_index) {
    return do_step_compensated(std::string(saga_id), step_index);
  }
  // Marks the saga Compensated.
  Op<void> mark_compensated(std::string_view saga_id) { return do_mark_compensated(std::string(saga_id)); }
  // Copies of every saga that is Running or Failed, in no defined order.
  Op<std::vector<SagaState>> list_active() { return do_list_active(); }

 protected:
  virtual Op<void> do_create(SagaDefinition definition) = 0;
  virtual Op<std::optional<SagaState>> do_get(std::string saga_id) = 0;
  virtual Op<void> do_step_completed(std::string saga_id, std::uint64_t step_index) = 0;
  virtual Op<void> do_step_failed(std::string saga_id, std::uint64_t step_index, std::string error) = 0;
  virtual Op<CompensationList> do_steps_to_compensate(std::string saga_id) = 0;
  virtual Op<void> do_step_compensated(std::string saga_id, std::uint64_t step_index) = 0;
  virtual Op<void> do_mark_compensated(std::string saga_id) = 0;
  virtual Op<std::vector<SagaState>> do_list_active() = 0;
};

}  // namespace rudivir::stores
