// The objects behind the trust classes that the test-hooks module reaches through the
// shared pybind11 type registry, to fill or break what Python cannot: the hold queue,
// the knowledge ledger and the strict enforcer's decision log.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qorv/audit_ledger.h"
#include "qorv/hold_queue.h"
#include "qorv/verdict.h"

namespace rudivir::python::qorv_area {

struct StrictDecisionRecord {
  bool allowed = false;
  qorv::QorvVerdict input = qorv::QorvVerdict::AutoApproved;
  qorv::QorvVerdict verdict = qorv::QorvVerdict::AutoApproved;
  std::optional<qorv::HeldBehavior> held_behavior;
};

// Append-only; a holder that failed while holding the lock leaves it poisoned.
struct StrictDecisionLog {
  std::mutex lock;
  bool poisoned = false;
  std::vector<StrictDecisionRecord> records;
};

struct StrictEnforcerObject {
  qorv::HeldBehavior on_held = qorv::HeldBehavior::Queue;
  std::shared_ptr<StrictDecisionLog> log;
};

struct HoldQueueObject {
  std::shared_ptr<qorv::HoldQueue> queue;
};

struct InMemoryLedgerObject {
  std::shared_ptr<qorv::InMemoryLedger> ledger;
};

}  // namespace rudivir::python::qorv_area
