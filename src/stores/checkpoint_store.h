// CheckpointStore: the interface through which the runtime keeps WorkflowCheckpoint
// records. Operations are asynchronous, take the store by shared reference and
// accept concurrent calls; errors are DurabilityError. The public calls copy their
// arguments into the pending operation, so the caller's texts may be released as
// soon as the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/durability/checkpoint.h"
#include "core/durability/durability_error.h"
#include "stores/store_op.h"

namespace rudivir::stores {

using core::DurabilityError;
using core::WorkflowCheckpoint;

template <typename T>
using DurabilityOp = StoreOp<T, DurabilityError>;

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;

  // Stores the record under its checkpoint_id, replacing any record with that id;
  // yields the id.
  DurabilityOp<std::string> save(const WorkflowCheckpoint& checkpoint) { return do_save(checkpoint); }
  // The record with that id, or none.
  DurabilityOp<std::optional<WorkflowCheckpoint>> load(std::string_view checkpoint_id) {
    return do_load(std::string(checkpoint_id));
  }
  // The run's newest record (each implementation states its order), or none.
  DurabilityOp<std::optional<WorkflowCheckpoint>> load_latest(std::string_view run_id) {
    return do_load_latest(std::string(run_id));
  }
  // Every stored record with pending nodes, of all runs.
  DurabilityOp<std::vector<WorkflowCheckpoint>> list_incomplete() { return do_list_incomplete(); }
  // The `delete` operation (a C++ keyword). Removes the record; an unknown id is
  // not an error.
  DurabilityOp<void> remove(std::string_view checkpoint_id) { return do_delete(std::string(checkpoint_id)); }
  // Removes every record of the run; yields how many were removed.
  DurabilityOp<std::size_t> delete_run(std::string_view run_id) { return do_delete_run(std::string(run_id)); }
  // Removes every record whose created_at text is below now minus `max_age_secs`
  // (never before the epoch); yields how many were removed.
  DurabilityOp<std::size_t> gc(std::uint64_t max_age_secs) { return do_gc(max_age_secs); }

 protected:
  virtual DurabilityOp<std::string> do_save(WorkflowCheckpoint checkpoint) = 0;
  virtual DurabilityOp<std::optional<WorkflowCheckpoint>> do_load(std::string checkpoint_id) = 0;
  virtual DurabilityOp<std::optional<WorkflowCheckpoint>> do_load_latest(std::string run_id) = 0;
  virtual DurabilityOp<std::vector<WorkflowCheckpoint>> do_list_incomplete() = 0;
  virtual DurabilityOp<void> do_delete(std::string checkpoint_id) = 0;
  virtual DurabilityOp<std::size_t> do_delete_run(std::string run_id) = 0;
  virtual DurabilityOp<std::size_t> do_gc(std::uint64_t max_age_secs) = 0;
};

}  // namespace rudivir::stores
