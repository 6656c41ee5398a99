// HistoryStore: the interface of the run history stores, one RunHistoryRecord per
// run keyed by run id, with one NodeHistoryEntry per node. Operations are
// asynchronous, take the store by shared reference and accept concurrent calls;
// errors are DurabilityError. Arguments are copied into the pending operation.
//
// Every back end keeps the same contract:
// - record writes the run's fields (inserting the run, or replacing every field of
//   the stored one) and puts each node entry it carries in place of the stored
//   entry of that node id; stored entries of other nodes stay.
// - append_node puts one entry in place of the stored entry of its node id, or adds
//   it; a run with no record yet refuses it ("append_node failed: no history record
//   for run '...'").
// - get_history returns the record with its node entries ordered by started_at,
//   then node id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/durability/durability_error.h"
#include "stores/history_record.h"
#include "stores/store_op.h"

namespace rudivir::stores {

class HistoryStore {
 public:
  template <typename T>
  using Op = StoreOp<T, core::DurabilityError>;

  virtual ~HistoryStore() = default;

  Op<void> record(const RunHistoryRecord& record) { return do_record(record); }
  Op<void> append_node(std::string_view run_id, const NodeHistoryEntry& entry) {
    return do_append_node(std::string(run_id), entry);
  }
  // The stored record of the run with its node entries, or none.
  Op<std::optional<RunHistoryRecord>> get_history(std::string_view run_id) {
    return do_get_history(std::string(run_id));
  }

 protected:
  virtual Op<void> do_record(RunHistoryRecord record) = 0;
  virtual Op<void> do_append_node(std::string run_id, NodeHistoryEntry entry) = 0;
  virtual Op<std::optional<RunHistoryRecord>> do_get_history(std::string run_id) = 0;
};

// The refusal of append_node for a run without a record.
inline core::DurabilityError no_history_record(std::string_view run_id) {
  return core::DurabilityError::storage("append_node failed: no history record for run '" + std::string(run_id) +
                                        "'");
}

}  // namespace rudivir::stores
