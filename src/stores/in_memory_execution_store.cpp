/*
 * Implements the execution record operations as thin calls into the bounded map records_, which
 * does its own locking and eviction. The two listing operations copy records out under the map's
 * read lock and order the copies afterwards with sort_newest_first, so the sort runs without the
 * lock.
 */
#include "stores/in_memory_execution_store.h"

#include <algorithm>

namespace rudivir::stores {

void sort_newest_first(std::vector<ExecutionRecord>& records, std::size_t limit) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ExecutionRecord& a, const ExecutionRecord& b) { return a.started_at > b.started_at; });
  // Cutting must follow the sort: starts 1, 3, 2 with a limit of 2 give 3, 2.
  if (records.size() > limit) records.resize(limit);
}

ExecutionStore::Op<void> InMemoryExecutionStore::do_record(ExecutionRecord record) {
  records_.put(std::move(record));
  co_return std::expected<void, core::DurabilityError>{};
}

ExecutionStore::Op<std::optional<ExecutionRecord>> InMemoryExecutionStore::do_get(std::string run_id) {
  std::optional<ExecutionRecord> found;
  records_.find_shared(run_id, [&](const ExecutionRecord& record) { found = record; });
  co_return found;
}

ExecutionStore::Op<std::vector<ExecutionRecord>> InMemoryExecutionStore::do_search(ExecutionQuery query) {
  std::vector<ExecutionRecord> out;
  // A limit of 0 spares the scan and its copies. A larger limit cannot end the scan early, since
  // records do not arrive in order of age.
  if (query.limit > 0) {
    records_.for_each_shared([&](const ExecutionRecord& record) {
      if (query.matches(record)) out.push_back(record);
    });
  }
  sort_newest_first(out, query.limit);
  co_return out;
}

ExecutionStore::Op<std::vector<ExecutionRecord>> InMemoryExecutionStore::do_list_recent(std::size_t limit) {
  std::vector<ExecutionRecord> out;
  if (limit > 0) {
    records_.for_each_shared([&](const ExecutionRecord& record) { out.push_back(record); });
  }
  sort_newest_first(out, limit);
  co_return out;
}

ExecutionStore::Op<bool> InMemoryExecutionStore::do_delete(std::string run_id) {
  co_return records_.erase(run_id);
}

}  // namespace rudivir::stores
