// InMemoryExecutionStore: execution records in one map keyed by
// run id, bounded by max_entries (10,000): a new run id recorded at capacity
// evicts the record with the smallest started_at first (among equal ones, the run
// recorded first); replacing a stored run never evicts. It never fails.
#pragma once

#include <cstddef>

#include "stores/execution_store.h"
#include "stores/internal/run_record_map.h"

namespace rudivir::stores {

class InMemoryExecutionStore final : public ExecutionStore {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;

  InMemoryExecutionStore() : records_(kMaxEntries) {}

  std::size_t max_entries() const noexcept { return records_.max_entries(); }

 protected:
  Op<void> do_record(ExecutionRecord record) override;
  Op<std::optional<ExecutionRecord>> do_get(std::string run_id) override;
  Op<std::vector<ExecutionRecord>> do_search(ExecutionQuery query) override;
  Op<std::vector<ExecutionRecord>> do_list_recent(std::size_t limit) override;
  Op<bool> do_delete(std::string run_id) override;

 private:
  internal::RunRecordMap<ExecutionRecord> records_;
};

// Sorts newest started first (stable on equal started_at) and keeps `limit`.
void sort_newest_first(std::vector<ExecutionRecord>& records, std::size_t limit);

}  // namespace rudivir::stores
