// ExecutionStore: the interface of the execution stores, one record per run keyed
// by run id. Operations are asynchronous, take the store by shared reference and
// accept concurrent calls; errors are DurabilityError. Arguments are copied into
// the pending operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/durability/durability_error.h"
#include "stores/execution_record.h"
#include "stores/store_op.h"

namespace rudivir::stores {

class ExecutionStore {
 public:
  template <typename T>
  using Op = StoreOp<T, core::DurabilityError>;

  virtual ~ExecutionStore() = default;

  // Inserts the record, or replaces the stored record with the same run_id.
  Op<void> record(const ExecutionRecord& record) { return do_record(record); }
  // The stored record of the run, or none.
  Op<std::optional<ExecutionRecord>> get(std::string_view run_id) { return do_get(std::string(run_id)); }
  // The records matching the query, newest started first, at most query.limit.
  Op<std::vector<ExecutionRecord>> search(const ExecutionQuery& query) { return do_search(query); }
  // The newest started records, at most `limit`.
  Op<std::vector<ExecutionRecord>> list_recent(std::size_t limit) { return do_list_recent(limit); }
  // The `delete` operation (a C++ keyword): true when a record was removed.
  Op<bool> remove(std::string_view run_id) { return do_delete(std::string(run_id)); }

 protected:
  virtual Op<void> do_record(ExecutionRecord record) = 0;
  virtual Op<std::optional<ExecutionRecord>> do_get(std::string run_id) = 0;
  virtual Op<std::vector<ExecutionRecord>> do_search(ExecutionQuery query) = 0;
  virtual Op<std::vector<ExecutionRecord>> do_list_recent(std::size_t limit) = 0;
  virtual Op<bool> do_delete(std::string run_id) = 0;
};

}  // namespace rudivir::stores
