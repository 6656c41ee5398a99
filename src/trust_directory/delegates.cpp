/*
 * Keeps delegates and holds in memory, with one JSON file per record under the trust directory,
 * and enforces who may delegate, revoke and resolve. Each manager is filled by its load, which
 * reads the record files. New records and hold decisions go to disk before the map changes, so a
 * failed write leaves the map as it was. A revocation covers a delegate and its descendants; its
 * plan is logged in a ".wal" file first, and load finishes a plan that was cut short. Resolving a
 * hold depends on the other manager: the deciding delegate must be active and hold the dimension
 * of the hold.
 */
#include "trust_directory/delegates.h"

#include <algorithm>
#include <deque>
#include <set>

#include "core/uuid.h"
#include "trust_directory/envelope_compare.h"
#include "trust_directory/project_internal.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {
namespace {

// Matched exactly, including case. The error text in add_delegate spells out the same five names,
// so a change here needs the same change there.
constexpr std::array<std::string_view, 5> kDimensions = {"operational", "data_access", "financial", "temporal",
                                                         "communication"};

TrustDirError delegation(std::string text) { return TrustDirError::of(TrustDirError::Kind::Delegation, std::move(text)); }
TrustDirError hold_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::Hold, std::move(text)); }

bool present(const fs::path& p) {
  // The error code overload keeps a failed lookup from throwing. Links are followed, so a link
  // whose target is gone counts as absent.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Parses every ".json" file of `dir` (a missing directory holds none), checks its id
// and hands it to `insert`; the first failure ends the read.
template <class T, class Id, class Insert>
Status read_records(const fs::path& dir, std::string_view prefix, Id id_of, Insert insert) {
  if (!present(dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(TrustDirError::io(ec));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(TrustDirError::io(ec));
    if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable: the same bad file is
  // reported first each time, and if two files carry the same id, the later file name wins in the
  // managers' maps.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto record = read_json_file<T>(file);
    if (!record) return std::unexpected(std::move(record.error()));
    // The id comes from the file's content, not its name, and later becomes part of a path when
    // the record is rewritten, so it is checked before the record enters a map.
    if (auto ok = safe_record_path(id_of(*record), prefix); !ok) return ok;
    insert(std::move(*record));
  }
  return {};
}

Status make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Success is judged by the error code, because create_directories also returns false when the
  // directory already exists.
  if (ec) return std::unexpected(TrustDirError::io(ec));
  return {};
}

// "Active" past its expiry counts as expired; files are not changed for it.
DelegateStatus effective_status(const Delegate& d, core::Timestamp now) {
  // The comparison is strict: a delegate whose expiry equals now is still active. Only Active is
  // turned into Expired; a revoked delegate stays revoked whatever its expiry. A delegate without
  // an expiry never expires.
  if (d.status == DelegateStatus::Active && d.expiry && *d.expiry < now) return DelegateStatus::Expired;
  return d.status;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::record_to_json(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view delegate_status_name(DelegateStatus s) { return core::enum_name(s); }
std::string_view hold_status_name(HoldStatus s) { return core::enum_name(s); }

// ---- delegates -------------------------------------------------------------------

std::expected<DelegationManager, TrustDirError> DelegationManager::load(const fs::path& trust_dir) {
  DelegationManager m(trust_dir);
  auto read = read_records<Delegate>(
      m.delegates_dir(), kDelegatePrefix, [](const Delegate& d) { return d.delegate_id; },
      [&](Delegate d) { m.delegates_[d.delegate_id] = std::move(d); });
  if (!read) return std::unexpected(std::move(read.error()));
  // This must follow the read: apply_plan skips ids it can't find in the map, so with an empty map
  // the log would be deleted with nothing revoked.
  if (auto done = m.complete_pending_revocation(); !done) return std::unexpected(std::move(done.error()));
  return m;
}

// Checks the id, the dimensions and uniqueness, but not the parent or depth rules; those are
// applied by sub_delegate, which ends here.
Status DelegationManager::add_delegate(Delegate delegate) {
  if (auto ok = safe_record_path(delegate.delegate_id, kDelegatePrefix); !ok) return ok;
  for (const auto& dim : delegate.dimensions) {
    if (std::find(kDimensions.begin(), kDimensions.end(), dim) == kDimensions.end()) {
      return std::unexpected(delegation("invalid dimension '" + dim +
                                        "'; valid dimensions are: operational, data_access, financial, temporal, "
                                        "communication"));
    }
  }
  if (delegates_.contains(delegate.delegate_id)) {
    return std::unexpected(delegation("delegate '" + delegate.delegate_id + "' already exists"));
  }
  if (auto d = make_dir(delegates_dir()); !d) return d;
  if (auto w = write_json_file(delegates_dir() / (delegate.delegate_id + ".json"), delegate); !w) return w;
  // The id is copied first because the delegate that holds it is moved from in the next statement.
  const std::string id = delegate.delegate_id;
  delegates_.emplace(id, std::move(delegate));
  return {};
}

Status DelegationManager::sub_delegate(const std::string& parent_id, Delegate child) {
  auto it = delegates_.find(parent_id);
  if (it == delegates_.end()) return std::unexpected(delegation("parent delegate '" + parent_id + "' not found"));
  const Delegate& parent = it->second;
  // The effective status is used, so a parent that is stored as Active but past its expiry can't
  // delegate.
  const DelegateStatus status = effective_status(parent, core::Timestamp::now());
  if (status != DelegateStatus::Active) {
    return std::unexpected(delegation("parent delegate '" + parent_id + "' is not active (status: " +
                                      std::string(delegate_status_name(status)) + ")"));
  }
  // The sum is taken in 64 bits so that the highest value of a narrower depth type can't wrap to
  // 0. A parent at depth 1 accepts only a child that states depth 2.
  const std::uint64_t expected = std::uint64_t{parent.depth} + 1;
  if (child.depth != expected) {
    return std::unexpected(delegation("child depth must be " + std::to_string(expected) + " (parent depth " +
                                      std::to_string(parent.depth) + " + 1), got " + std::to_string(child.depth)));
  }
  // As the depth already equals the parent's plus one, this stops a parent at kMaxDelegationDepth
  // from having children.
  if (child.depth > kMaxDelegationDepth) {
    return std::unexpected(delegation("child depth " + std::to_string(child.depth) + " exceeds max_depth " +
                                      std::to_string(kMaxDelegationDepth)));
  }
  // The child's dimensions must be a subset of the parent's: a parent with "financial" and
  // "temporal" can pass on either or both, but not "operational". A child with no dimensions
  // passes.
  for (const auto& dim : child.dimensions) {
    if (std::find(parent.dimensions.begin(), parent.dimensions.end(), dim) == parent.dimensions.end()) {
      return std::unexpected(
          delegation("child dimension '" + dim + "' is not in parent's dimensions " + debug_list(parent.dimensions)));
    }
  }
  if (child.constraint_subset && parent.constraint_subset &&
      !is_tighter_or_equal(*child.constraint_subset, *parent.constraint_subset)) {
    return std::unexpected(delegation("child constraint_subset is not tighter than parent's"));
  }
  // Overwrites whatever parent the caller put in the child. The walk in revoke follows this field,
  // so it must name the real parent for the child to be revoked along with it.
  child.parent_id = parent_id;
  return add_delegate(std::move(child));
}

std::expected<std::vector<std::string>, TrustDirError> DelegationManager::apply_plan(
    const std::vector<std::string>& plan) {
  std::vector<std::string> changed;
  for (const auto& id : plan) {
    auto it = delegates_.find(id);
    // Skipping unknown and already revoked ids makes a plan repeatable, so a half-applied one can
    // be run again from its start. It also means that a file name is built only from an id that is
    // a key in the map, even when the plan was read from disk.
    if (it == delegates_.end() || it->second.status == DelegateStatus::Revoked) continue;
    it->second.status = DelegateStatus::Revoked;
    if (auto w = write_json_file(delegates_dir() / (id + ".json"), it->second); !w) {
      return std::unexpected(std::move(w.error()));
    }
    changed.push_back(id);
  }
  return changed;
}

Status DelegationManager::complete_pending_revocation() {
  const fs::path wal = delegates_dir() / ".wal";
  if (!present(wal)) return {};
  auto entry = read_json_file<WalEntry>(wal);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The digest is compared before any id is applied. On a mismatch no delegate changes, the log
  // stays in place, and the calling load or revoke fails.
  if (sorted_list_digest(entry->planned_revocations) != entry->hash) {
    return std::unexpected(TrustDirError::of(TrustDirError::Kind::TamperDetected,
                                             "WAL file at " + wal.string() + " has been tampered (hash mismatch)"));
  }
  if (auto applied = apply_plan(entry->planned_revocations); !applied) return std::unexpected(std::move(applied.error()));
  std::error_code ec;
  // A false result without an error code means the file was already gone, which is fine; only a
  // real error is reported.
  if (present(wal) && !fs::remove(wal, ec) && ec) return std::unexpected(TrustDirError::io(ec));
  return {};
}

std::expected<std::vector<std::string>, TrustDirError> DelegationManager::revoke(const std::string& delegate_id,
                                                                                 const std::string& /*reason*/) {
  auto root = delegates_.find(delegate_id);
  if (root == delegates_.end()) {
    return std::unexpected(delegation("delegate '" + delegate_id + "' not found for revocation"));
  }
  // Revoking twice is not an error: the second call returns an empty list and writes no log.
  if (root->second.status == DelegateStatus::Revoked) return std::vector<std::string>{};
  // A log left by an earlier failed revocation is one plan that must not be lost:
  // it is completed (and checked) before this one replaces it.
  if (auto earlier = complete_pending_revocation(); !earlier) return std::unexpected(std::move(earlier.error()));
  // Breadth-first walk from the delegate down through parent_id. If B and C are children of A, and
  // D is a child of B, the plan starts with A, then has B and C, then D. The visited set ends the
  // walk even if parent links form a loop. Revoked descendants are walked too, so active delegates
  // below them are still reached.
  std::vector<std::string> plan;
  std::deque<std::string> queue{delegate_id};
  std::set<std::string> visited{delegate_id};
  while (!queue.empty()) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    for (const auto& [id, d] : delegates_) {
      if (d.parent_id == current && visited.insert(id).second) queue.push_back(id);
    }
    plan.push_back(std::move(current));
  }
  if (auto d = make_dir(delegates_dir()); !d) return std::unexpected(std::move(d.error()));
  const fs::path wal = delegates_dir() / ".wal";
  WalEntry entry{plan, core::Timestamp::now(), sorted_list_digest(plan)};
  // The log must be written before the first delegate file changes; otherwise an interruption
  // could leave some descendants active with no record of the remaining plan.
  if (auto w = write_json_file(wal, entry); !w) return std::unexpected(std::move(w.error()));
  // A stop at this point leaves the full plan on disk and no delegate file changed yet, which is
  // the case load has to complete.
  detail::maybe_crash(CrashPoint::RevocationLog);
  auto changed = apply_plan(plan);
  // Returning before the removal below keeps the log on disk after a failed write.
  if (!changed) return changed;
  std::error_code ec;
  // Removed only after the whole plan is applied, since its presence is what marks a revocation as
  // unfinished.
  if (present(wal) && !fs::remove(wal, ec) && ec) return std::unexpected(TrustDirError::io(ec));
  return changed;
}

const Delegate* DelegationManager::get(const std::string& delegate_id) const {
  auto it = delegates_.find(delegate_id);
  // Points at the manager's own entry, not a copy, so it must not outlive the manager and shows
  // later status changes. An unknown id gives null.
  return it == delegates_.end() ? nullptr : &it->second;
}

std::vector<const Delegate*> DelegationManager::list_all() const {
  std::vector<const Delegate*> out;
  out.reserve(delegates_.size());
  for (const auto& [id, d] : delegates_) out.push_back(&d);
  return out;
}

std::vector<const Delegate*> DelegationManager::list_active() const {
  std::vector<const Delegate*> out;
  for (const auto& [id, d] : delegates_) {
    if (d.status == DelegateStatus::Active) out.push_back(&d);
  }
  return out;
}

// ---- holds -----------------------------------------------------------------------

std::expected<HoldRecord, TrustDirError> new_hold(std::string action, std::optional<std::string> resource,
                                                  std::string reason, std::string dimension) {
  // The id is drawn first, so a failure returns an error and no half-filled hold. The hold isn't
  // stored until it is passed to HoldManager::create.
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(TrustDirError::io("cannot draw a hold id: " + uuid.error()));
  HoldRecord h;
  h.hold_id = std::string(kHoldPrefix) + uuid->hyphenated();
  h.action = std::move(action);
  h.resource = std::move(resource);
  h.reason = std::move(reason);
  h.dimension = std::move(dimension);
  h.created_at = core::Timestamp::now();
  return h;
}

std::expected<HoldManager, TrustDirError> HoldManager::load(const fs::path& trust_dir) {
  HoldManager m(trust_dir);
  auto read = read_records<HoldRecord>(
      trust_dir / "holds", kHoldPrefix, [](const HoldRecord& h) { return h.hold_id; },
      [&](HoldRecord h) { m.holds_[h.hold_id] = std::move(h); });
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::expected<std::string, TrustDirError> HoldManager::create(HoldRecord hold) {
  if (auto ok = safe_record_path(hold.hold_id, kHoldPrefix); !ok) return std::unexpected(std::move(ok.error()));
  if (auto d = make_dir(dir_ / "holds"); !d) return std::unexpected(std::move(d.error()));
  if (auto w = write_json_file(dir_ / "holds" / (hold.hold_id + ".json"), hold); !w) {
    return std::unexpected(std::move(w.error()));
  }
  std::string id = hold.hold_id;
  holds_[id] = std::move(hold);
  return id;
}

// Approving and denying go through the same checks: the hold must be pending, and the delegate
// must exist, be active and cover the hold's dimension.
Status HoldManager::resolve(const std::string& hold_id, const std::string& delegate_id, bool approved,
                            const std::optional<std::string>& reason, const DelegationManager& delegates) {
  auto it = holds_.find(hold_id);
  if (it == holds_.end()) return std::unexpected(hold_error("hold '" + hold_id + "' not found"));
  // A decision is final: once approved or denied, a hold can't be resolved again.
  if (it->second.status != HoldStatus::Pending) {
    return std::unexpected(hold_error("hold '" + hold_id + "' is not pending (status: " +
                                      std::string(hold_status_name(it->second.status)) + ")"));
  }
  const Delegate* delegate = delegates.get(delegate_id);
  if (!delegate) return std::unexpected(hold_error("delegate '" + delegate_id + "' not found for hold resolution"));
  // One reading of the clock serves both the expiry check and resolved_at, so the recorded time is
  // the one at which the delegate was found active.
  const core::Timestamp now = core::Timestamp::now();
  const DelegateStatus status = effective_status(*delegate, now);
  if (status != DelegateStatus::Active) {
    return std::unexpected(hold_error("delegate '" + delegate_id + "' is not active (status: " +
                                      std::string(delegate_status_name(status)) + ")"));
  }
  const auto& dims = delegate->dimensions;
  if (std::find(dims.begin(), dims.end(), it->second.dimension) == dims.end()) {
    return std::unexpected(hold_error("delegate '" + delegate_id + "' does not have authority over dimension '" +
                                      it->second.dimension + "'"));
  }
  if (auto ok = safe_record_path(hold_id, kHoldPrefix); !ok) return ok;
  // The decision is made on a copy. If the write fails, the hold in the map is still pending and
  // can be resolved again.
  HoldRecord resolved = it->second;
  resolved.status = approved ? HoldStatus::Approved : HoldStatus::Denied;
  resolved.resolved_by = delegate_id;
  resolved.resolved_at = now;
  resolved.resolved_reason = reason;
  if (auto w = write_json_file(dir_ / "holds" / (hold_id + ".json"), resolved); !w) return w;
  it->second = std::move(resolved);
  return {};
}

const HoldRecord* HoldManager::get(const std::string& hold_id) const {
  auto it = holds_.find(hold_id);
  return it == holds_.end() ? nullptr : &it->second;
}

std::vector<const HoldRecord*> HoldManager::list_pending() const {
  std::vector<const HoldRecord*> out;
  for (const auto& [id, h] : holds_) {
    // A hold leaves this list as soon as resolve succeeds, but pointers from an earlier call still
    // refer to the same entry and then show the decision.
    if (h.status == HoldStatus::Pending) out.push_back(&h);
  }
  return out;
}

std::vector<const HoldRecord*> HoldManager::list_all() const {
  std::vector<const HoldRecord*> out;
  for (const auto& [id, h] : holds_) out.push_back(&h);
  return out;
}

}  // namespace rudivir::trust_directory
