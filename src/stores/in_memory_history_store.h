// InMemoryHistoryStore: run history records in one map keyed by
// run id, bounded by max_entries (10,000): a new run id recorded at capacity
// evicts the record with the smallest started_at first (the earliest recorded
// among equal starts); replacing a stored run never evicts. It fails only to
// append to a run it does not hold.
#pragma once

#include <cstddef>

#include "stores/history_store.h"
#include "stores/internal/run_record_map.h"

namespace rudivir::stores {

class InMemoryHistoryStore final : public HistoryStore {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;

  explicit InMemoryHistoryStore(std::size_t max_entries = kMaxEntries) : records_(max_entries) {}

  std::size_t max_entries() const noexcept { return records_.max_entries(); }
  std::size_t size() const { return records_.size(); }

 protected:
  Op<void> do_record(RunHistoryRecord record) override;
  Op<void> do_append_node(std::string run_id, NodeHistoryEntry entry) override;
  Op<std::optional<RunHistoryRecord>> do_get_history(std::string run_id) override;

 private:
  internal::RunRecordMap<RunHistoryRecord> records_;
};

}  // namespace rudivir::stores
