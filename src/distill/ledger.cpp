/*
 * Holds a distilled ingest between staging and a named principal's confirm, and keeps the record
 * of what was confirmed. stage checks clearance, requires a held verdict from governance, opens a
 * hold and stores the request under its ingest id; confirm finds that request, checks clearance
 * again, approves the hold and appends a LedgerEntry. An ingest must therefore be staged before it
 * can be confirmed. The maps and the entry list are shared state under one mutex and live in
 * memory with the object.
 */
#include "distill/ledger.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "qorv/canonical.h"
#include "utf8/utf8.h"
#include "zelk/engine.h"

namespace rudivir::distill {
namespace {

class ZelkLedgerGovernance final : public LedgerGovernance {
 public:
  explicit ZelkLedgerGovernance(std::shared_ptr<zelk::ZelkGovernanceEngine> engine) : engine_(std::move(engine)) {}

  std::expected<zelk::ZelkGovernanceVerdict, std::string> evaluate(std::string_view action,
                                                                  const governance::Address& role) const override {
    // The verdict rests on the role's envelope from this snapshot; without one there is no
    // verdict, and stage turns the reason text into a governance_verification error.
    auto snapshot = engine_->unconstrained_snapshot(role);
    if (!snapshot) return std::unexpected(snapshot.error().message());
    return zelk::evaluate_action_verdict(action, role.to_string(), snapshot->envelope, {}, nullptr, std::nullopt);
  }

 private:
  std::shared_ptr<zelk::ZelkGovernanceEngine> engine_;
};

std::string_view disposition_json(Disposition d) noexcept {
  switch (d) {
    case Disposition::Confirmed: return "confirmed";
    case Disposition::Held: return "held";
    case Disposition::Refused: return "refused";
  }
  // Reached only by a value outside the enumeration, which is written as refused so that it cannot
  // pass for confirmed.
  return "refused";
}

std::string_view zone_json(zelk::GradientZone zone) noexcept {
  switch (zone) {
    case zelk::GradientZone::AutoApproved: return "AutoApproved";
    case zelk::GradientZone::Flagged: return "Flagged";
    case zelk::GradientZone::Held: return "Held";
    case zelk::GradientZone::Blocked: return "Blocked";
  }
  return "Blocked";
}

}  // namespace

std::shared_ptr<const LedgerGovernance> zelk_ledger_governance(std::shared_ptr<zelk::ZelkGovernanceEngine> engine) {
  return std::make_shared<ZelkLedgerGovernance>(std::move(engine));
}

std::string ledger_entry_json(const LedgerEntry& entry) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("ingest_id");
  w.string(entry.ingest_id);
  w.key("confirmed_by");
  w.string(entry.confirmed_by);
  w.key("evaluated");
  w.begin_object();
  w.key("who");
  w.string(level_text(entry.who));
  w.key("subtree_classification");
  w.string(level_text(entry.subtree_classification));
  w.key("sensitivity");
  w.begin_object();
  w.key("level");
  w.string(level_text(entry.sensitivity));
  w.key("compartments");
  w.begin_array();
  for (const auto& c : entry.compartments) w.string(c);
  w.end_array();
  w.end_object();
  w.end_object();
  w.key("verdict_zone");
  w.string(zone_json(entry.verdict_zone));
  w.key("disposition");
  w.string(disposition_json(entry.disposition));
  w.end_object();
  return out;
}

bool clearance_satisfied(ClassificationLevel who, ClassificationLevel sensitivity,
                         ClassificationLevel subtree_classification,
                         const std::set<std::string>& compartments) noexcept {
  // The higher level decides: sensitivity Public with a Secret subtree requires Secret. A
  // TopSecret caller then passes if no compartments are named, but with one compartment the result
  // is false, because Secret is not below Secret. No caller level helps there, as the caller's own
  // compartments are not an input.
  const auto required = std::max(sensitivity, subtree_classification);
  if (who < required) return false;
  return compartments.empty() || required < ClassificationLevel::Secret;
}

ConfirmLedger::ConfirmLedger(governance::Address role_address, std::shared_ptr<const LedgerGovernance> governance)
    : role_(std::move(role_address)),
      governance_(std::move(governance)),
      holds_(zelk::make_memory_held_action_store(std::numeric_limits<std::size_t>::max())) {}

std::expected<zelk::ZelkGovernanceVerdict, DistillError> ConfirmLedger::stage(StageRequest request) {
  if (!clearance_satisfied(request.who, request.sensitivity, request.subtree_classification, request.compartments)) {
    return std::unexpected(DistillError::clearance_not_satisfied());
  }
  // Governance is asked before anything is stored, so a refused request leaves neither a hold nor
  // a staged entry. The lock is taken only for the final map write, which keeps this call and the
  // hold creation outside it.
  auto verdict = governance_->evaluate(kLedgerAction, role_);
  if (!verdict) return std::unexpected(DistillError::governance_verification(std::move(verdict.error())));
  // AutoApproved is an error here too: a write that needs no confirm would bypass the ledger, so
  // any zone but Held stops the staging.
  if (verdict->zone != zelk::GradientZone::Held) {
    return std::unexpected(DistillError::governance_verification(fmt::format(
        "durable ingest write for action '{}' resolved to zone '{}', expected 'held' \u2014 the confirm-ledger is "
        "the sole no-bypass gate; refusing fail-closed (register the action on NEVER_DELEGATED_ACTIONS)",
        kLedgerAction, zelk::zone_text(verdict->zone))));
  }
  zelk::ZelkHeldAction held;
  held.role_address = role_.to_string();
  held.action = std::string(kLedgerAction);
  held.original_verdict = *verdict;
  held.state = zelk::ApprovalPending{};
  held.created_at = core::Timestamp::now();
  auto hold_id = holds_->create(std::move(held));
  if (!hold_id) {
    return std::unexpected(DistillError::governance_verification("hold-queue store failed: " + hold_id.error().message()));
  }
  // Copied first, since the request is moved away in the same call that takes the key. Staging an
  // id again before its confirm replaces both request and hold id, so confirm works on the latest.
  std::string id = request.ingest_id;
  std::lock_guard lock(mutex_);
  staged_.insert_or_assign(std::move(id), Staged{std::move(request), *hold_id});
  return std::move(*verdict);
}

std::expected<LedgerEntry, DistillError> ConfirmLedger::confirm(std::string_view ingest_id,
                                                                std::string_view principal) {
  if (auto refused = qorv::validate_identifier(principal); !refused) {
    return std::unexpected(DistillError::principal_refused(std::move(refused.error())));
  }
  const std::string confirmed_by(utf8::trim_white_space(principal));
  std::lock_guard lock(mutex_);
  // A repeated confirm returns the first entry unchanged, with the first principal's name, and
  // approves nothing again. This lookup must come before the one in staged_: success erases the
  // staged request, so a second call would otherwise end in unknown_ingest.
  if (auto done = confirmed_.find(ingest_id); done != confirmed_.end()) return entries_[done->second];
  auto staged = staged_.find(ingest_id);
  if (staged == staged_.end()) return std::unexpected(DistillError::unknown_ingest(std::string(ingest_id)));
  const auto& request = staged->second.request;
  if (!clearance_satisfied(request.who, request.sensitivity, request.subtree_classification, request.compartments)) {
    return std::unexpected(DistillError::clearance_not_satisfied());
  }
  // Approval comes before the record: if it fails, no entry is written and the request stays
  // staged for another confirm.
  auto approved = holds_->update_state(staged->second.hold_id,
                                       zelk::ApprovalApproved{confirmed_by, core::Timestamp::now()});
  if (!approved) {
    return std::unexpected(DistillError::governance_verification("hold-queue drain failed: " + approved.error().message()));
  }
  LedgerEntry entry;
  entry.ingest_id = staged->first;
  entry.confirmed_by = confirmed_by;
  entry.who = request.who;
  entry.subtree_classification = request.subtree_classification;
  entry.sensitivity = request.sensitivity;
  entry.compartments = request.compartments;
  entry.verdict_zone = zelk::GradientZone::Held;
  entry.disposition = Disposition::Confirmed;
  // confirmed_ keeps an index, not a pointer, because push_back may relocate the entries; with two
  // already there, the third gets index 2. The erase comes last, as request refers into the erased
  // node.
  entries_.push_back(entry);
  confirmed_.emplace(entry.ingest_id, entries_.size() - 1);
  staged_.erase(staged);
  return entry;
}

std::optional<LedgerEntry> ConfirmLedger::entry(std::string_view ingest_id) const {
  std::lock_guard lock(mutex_);
  auto it = confirmed_.find(ingest_id);
  if (it == confirmed_.end()) return std::nullopt;
  return entries_[it->second];
}

std::size_t ConfirmLedger::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace rudivir::distill
