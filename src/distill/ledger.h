// The confirm ledger: the only road from a distillation to a durable write. Staging asks
// governance to evaluate the ledger's action ("rag_ingest_confirm") for its role address;
// the verdict must be held, and the held action waits in the hold queue. A per-change
// confirm by a named principal approves it and records an append-only LedgerEntry. Both
// steps re-check the caller's clearance against the staged content's levels.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "distill/error.h"
#include "distill/outcome.h"
#include "distill/store_write_error.h"
#include "governance/address.h"
#include "zelk/held_action.h"
#include "zelk/verdict.h"

namespace rudivir::zelk {
class ZelkGovernanceEngine;
}

namespace rudivir::distill {

inline constexpr std::string_view kLedgerAction = "rag_ingest_confirm";

// How the ledger's action is judged for its role address; the error is the reason text.
class LedgerGovernance {
 public:
  virtual ~LedgerGovernance() = default;
  virtual std::expected<zelk::ZelkGovernanceVerdict, std::string> evaluate(std::string_view action,
                                                                          const governance::Address& role) const = 0;
};

// zelk's verdict for the action against an unconstrained snapshot of the role, with an
// empty context: never-delegated actions resolve to held.
std::shared_ptr<const LedgerGovernance> zelk_ledger_governance(std::shared_ptr<zelk::ZelkGovernanceEngine> engine);

struct StageRequest {
  std::string ingest_id;
  std::vector<DistilledChunk> chunks;
  std::vector<ClusterDescription> descriptions;
  std::set<std::string> compartments;
  ClassificationLevel sensitivity = ClassificationLevel::TopSecret;
  ClassificationLevel who = ClassificationLevel::Public;
  ClassificationLevel subtree_classification = ClassificationLevel::TopSecret;
};

struct LedgerEntry {
  std::string ingest_id;
  std::string confirmed_by;
  ClassificationLevel who = ClassificationLevel::Public;
  ClassificationLevel subtree_classification = ClassificationLevel::TopSecret;
  ClassificationLevel sensitivity = ClassificationLevel::TopSecret;
  std::set<std::string> compartments;
  zelk::GradientZone verdict_zone = zelk::GradientZone::Held;
  Disposition disposition = Disposition::Confirmed;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// {"ingest_id","confirmed_by","evaluated":{"who","subtree_classification",
// "sensitivity":{"level","compartments"}},"verdict_zone","disposition"}.
std::string ledger_entry_json(const LedgerEntry& entry);

// Unmet when who ranks below the higher of sensitivity and subtree classification, or
// when compartments are named and that level is Secret or above.
bool clearance_satisfied(ClassificationLevel who, ClassificationLevel sensitivity,
                         ClassificationLevel subtree_classification,
                         const std::set<std::string>& compartments) noexcept;

class ConfirmLedger {
 public:
  ConfirmLedger(governance::Address role_address, std::shared_ptr<const LedgerGovernance> governance);
  ConfirmLedger(const ConfirmLedger&) = delete;
  ConfirmLedger& operator=(const ConfirmLedger&) = delete;

  std::expected<zelk::ZelkGovernanceVerdict, DistillError> stage(StageRequest request);
  std::expected<LedgerEntry, DistillError> confirm(std::string_view ingest_id, std::string_view principal);
  std::optional<LedgerEntry> entry(std::string_view ingest_id) const;
  std::size_t entry_count() const;

  const governance::Address& role_address() const noexcept { return role_; }

 private:
  struct Staged {
    StageRequest request;
    std::uint64_t hold_id = 0;
  };

  governance::Address role_;
  std::shared_ptr<const LedgerGovernance> governance_;
  // Never evicts: a dropped hold would leave its ingest unconfirmable.
  std::unique_ptr<zelk::HeldActionStore> holds_;
  mutable std::mutex mutex_;
  std::vector<LedgerEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> confirmed_;
  std::map<std::string, Staged, std::less<>> staged_;
};

}  // namespace rudivir::distill
