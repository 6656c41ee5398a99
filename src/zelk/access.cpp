/*
 * Decides whether a role may read a knowledge item, writes the same question out as a readable
 * trace, and turns such a trace back into steps. The decision runs in a fixed order:
 * preconditions, public items, clearance, then containment, share policies and bridges, with
 * denial when nothing grants. The small helpers for addresses, scopes and names serve both the
 * decision and the trace, so a change to one shows in both. The policies and bridges are passed in
 * by the caller; the in-memory store here keeps them under one reader-writer lock with a capacity
 * limit. The trace writer and the parser share no types, only the wording of header and decision
 * lines.
 */
#include "zelk/access.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/log.h"

namespace rudivir::zelk {

using governance::Address;
using governance::NodeType;

// ---- store ------------------------------------------------------------------------

namespace {

// Records of one kind by id (listed in byte order of the ids), with the order in which
// they were stored: at capacity the one stored longest ago goes first, and storing an id
// again makes it the newest.
template <class T>
class AgedRecords {
 public:
  explicit AgedRecords(std::string_view what) : what_(what) {}

  // Copies the records out in id order, so the caller can go on using the result after the store's
  // lock is released.
  std::vector<T> list() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (const auto& [id, entry] : items_) out.push_back(entry.record);
    return out;
  }
  // The pointer refers into the map and holds until that record is removed or evicted, so callers
  // use it only while they hold the store's lock.
  const T* find(std::string_view id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second.record;
  }
  T* find(std::string_view id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second.record;
  }
  void put(T record, std::size_t capacity) {
    // Storing a known id replaces the record and moves it to the newest age. The number of records
    // does not grow, so this path returns before the eviction loop.
    if (auto it = items_.find(record.id); it != items_.end()) {
      ages_.erase(it->second.age);
      it->second.record = std::move(record);
      it->second.age = next_age_;
      ages_.emplace(next_age_++, it->first);
      return;
    }
    // Makes room before inserting. With capacity 2 and ages 0 and 1 stored, a third id evicts age
    // 0. The test on ages_ ends the loop when capacity is 0; the new record is then still stored,
    // alone.
    while (items_.size() >= capacity && !ages_.empty()) {
      auto oldest = ages_.begin();
      core::log_event(core::LogLevel::Warn, "zelk.store", fmt::format("{} evicted at capacity", what_),
                      {{"id", oldest->second}});
      // The id is read through the ages_ iterator, so the item goes first and the age entry last;
      // the reverse order would leave the iterator dangling.
      items_.erase(oldest->second);
      ages_.erase(oldest);
    }
    // The id is copied out first because the record is moved in the next call, where the order in
    // which arguments are evaluated is not fixed.
    std::string id = record.id;
    auto [it, inserted] = items_.emplace(std::move(id), Entry{std::move(record), next_age_});
    ages_.emplace(next_age_++, it->first);
  }
  // Removing an unknown id does nothing. Otherwise both maps lose their entry, since each id in
  // items_ has exactly one age in ages_.
  void remove(std::string_view id) {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    ages_.erase(it->second.age);
    items_.erase(it);
  }

 private:
  struct Entry {
    T record;
    std::uint64_t age = 0;
  };
  // Only a view, so the text passed to the constructor must outlive the object; the store passes
  // string literals.
  std::string_view what_;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, Entry, std::less<>> items_;
  std::map<std::uint64_t, std::string> ages_;  // age -> id, oldest first
  // Grows with each put and is never reused, so ages are unique and the first key in ages_ is the
  // record stored longest ago.
  std::uint64_t next_age_ = 0;
};

StoreError bridge_not_found(std::string_view id) {
  return StoreError{StoreError::Kind::NotFound, fmt::format("bridge '{}' not found", id)};
}

// Reads take the lock shared and return copies; writes take it exclusively. No reference into the
// maps leaves the class, so callers need no locking of their own.
class MemoryAccessPolicyStore final : public AccessPolicyStore {
 public:
  explicit MemoryAccessPolicyStore(std::size_t capacity) : capacity_(capacity) {}

  std::expected<std::vector<ZelkBridge>, StoreError> list_bridges() const override {
    std::shared_lock lock(mutex_);
    return bridges_.list();
  }
  std::expected<void, StoreError> save_bridge(ZelkBridge bridge) override {
    std::unique_lock lock(mutex_);
    bridges_.put(std::move(bridge), capacity_);
    return {};
  }
  std::expected<std::optional<ZelkBridge>, StoreError> get_bridge(std::string_view id) const override {
    std::shared_lock lock(mutex_);
    // An unknown id is not an error here: the result holds an empty optional. The update methods
    // report NotFound for the same case.
    const ZelkBridge* found = bridges_.find(id);
    if (found == nullptr) return std::optional<ZelkBridge>();
    return std::optional<ZelkBridge>(*found);
  }
  std::expected<void, StoreError> update_bridge(std::string_view id, ZelkBridge bridge) override {
    std::unique_lock lock(mutex_);
    // The record is overwritten in place and not passed through put(), so an update leaves its
    // eviction age as it was; only a save makes it the newest.
    ZelkBridge* found = bridges_.find(id);
    if (found == nullptr) return std::unexpected(bridge_not_found(id));
    *found = std::move(bridge);
    return {};
  }
  std::expected<std::optional<ZelkBridge>, StoreError> update_bridge_if(std::string_view id,
                                                                        const ZelkBridge& expected,
                                                                        ZelkBridge bridge) override {
    // Comparison and replacement happen under one exclusive lock, so no other writer can get in
    // between.
    std::unique_lock lock(mutex_);
    ZelkBridge* found = bridges_.find(id);
    if (found == nullptr) return std::unexpected(bridge_not_found(id));
    // A mismatch is reported as success carrying the current record, which lets the caller redo
    // its change on that and try again. An empty optional means the replacement took place.
    if (!(*found == expected)) return std::optional<ZelkBridge>(*found);
    *found = std::move(bridge);
    return std::optional<ZelkBridge>();
  }
  std::expected<void, StoreError> remove_bridge(std::string_view id) override {
    std::unique_lock lock(mutex_);
    bridges_.remove(id);
    return {};
  }
  std::expected<std::vector<KnowledgeSharePolicy>, StoreError> list_ksps() const override {
    std::shared_lock lock(mutex_);
    return ksps_.list();
  }
  std::expected<void, StoreError> save_ksp(KnowledgeSharePolicy policy) override {
    std::unique_lock lock(mutex_);
    ksps_.put(std::move(policy), capacity_);
    return {};
  }

 private:
  // Applies to bridges and to share policies separately, so the store can hold this many of each.
  const std::size_t capacity_;
  // Mutable so that the const read methods can lock it.
  mutable std::shared_mutex mutex_;
  AgedRecords<ZelkBridge> bridges_{"bridge"};
  AgedRecords<KnowledgeSharePolicy> ksps_{"knowledge share policy"};
};

}  // namespace

std::unique_ptr<AccessPolicyStore> make_memory_access_policy_store(std::size_t capacity) {
  return std::make_unique<MemoryAccessPolicyStore>(capacity);
}

// ---- helpers ----------------------------------------------------------------------

ZelkAccessDecision access_denial(std::uint8_t step, std::string reason,
                                 std::initializer_list<std::pair<const std::string, std::string>> audit) {
  // Leaves allowed, access_path and denial_detail at their defaults; allow() and the clearance
  // step fill them in afterwards.
  ZelkAccessDecision d;
  d.step_reached = step;
  d.reason = std::move(reason);
  d.audit_details.insert(audit.begin(), audit.end());
  return d;
}

// Posture levels count from 1 and classifications from 0, hence the subtraction. Level 3 (Shared
// Planning) gives 2, which is Confidential. Adding or reordering values in either enum shifts this
// mapping.
ClassificationLevel posture_ceiling(TrustPostureLevel posture) noexcept {
  return static_cast<ClassificationLevel>(numeric_level(posture) - 1);
}

namespace {

// Segment-wise comparisons that look at every segment whatever they hold, so
// the time taken says nothing about where two addresses differ.
unsigned segment_diff(const governance::AddressSegment& a, const governance::AddressSegment& b) noexcept {
  // XOR is zero only for equal values, so the combined result is zero exactly when type and
  // sequence both match. Sequences 5 and 6, for example, give 3.
  return (static_cast<unsigned>(a.node_type) ^ static_cast<unsigned>(b.node_type)) | (a.sequence ^ b.sequence);
}

bool same_address(const Address& a, const Address& b) noexcept {
  const auto& x = a.segments();
  const auto& y = b.segments();
  // A difference in length already makes diff nonzero; the loop then covers only the shared
  // segments, which keeps the indexing in range.
  unsigned diff = static_cast<unsigned>(x.size() != y.size());
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) diff |= segment_diff(x[i], y[i]);
  return diff == 0;
}

// Whether a's segments are a prefix (proper when `proper`) of b's.
bool segment_prefix(const Address& a, const Address& b, bool proper) noexcept {
  const auto& x = a.segments();
  const auto& y = b.segments();
  // A longer a can never be a prefix, and with `proper` set neither can an address of equal
  // length. An address without segments counts as a prefix of any longer one.
  unsigned diff = static_cast<unsigned>(x.size() > y.size()) | static_cast<unsigned>(proper && x.size() == y.size());
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) diff |= segment_diff(x[i], y[i]);
  return diff == 0;
}

bool has_team(const Address& a) {
  unsigned found = 0;
  // Collects the result over all segments instead of returning at the first team, in keeping with
  // the comparisons above.
  for (const auto& s : a.segments()) found |= static_cast<unsigned>(s.node_type == NodeType::Team);
  return found != 0;
}

// Shifts each character by the distance from 'a' to 'A' without testing it, so it is meant for
// text made up of lowercase ASCII letters only.
std::string upper_vetting(VettingStatus v) {
  std::string s(vetting_text(v));
  for (char& c : s) c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Two names a and b come out as ["a", "b"], and an empty list as []. Names are inserted as they
// are, without escaping.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::vector<std::string> missing_compartments(const KnowledgeItem& item, const RoleClearance& clearance) {
  std::vector<std::string> missing;
  for (const auto& c : item.compartments)
    if (!clearance.compartments.contains(c)) missing.push_back(c);
  return missing;
}

// Compartments count only from Secret upwards; on a Confidential item they are ignored even when
// they are set.
bool needs_compartments(const KnowledgeItem& item) {
  return item.classification >= ClassificationLevel::Secret && !item.compartments.empty();
}

// Both limits are optional, and an absent one does not restrict. The expiry test is strict, so a
// policy is still in force at the exact instant of expires_at.
bool ksp_in_force(const KnowledgeSharePolicy& ksp, core::Timestamp now) {
  if (!ksp.is_active) return false;
  if (ksp.expires_at && *ksp.expires_at < now) return false;
  if (ksp.conditions && ksp.conditions->time_window && !ksp.conditions->time_window->contains(now)) return false;
  return true;
}

// A bridge without read_paths covers items with or without a path. Once read_paths is set, an item
// without a path is refused, and so is one whose path contains a parent segment, before the
// allowed paths are consulted.
bool bridge_path_ok(const ZelkBridge& bridge, const KnowledgeItem& item) {
  if (!bridge.read_paths) return true;
  return item.path && !path_has_parent_segment(*item.path) && bridge.path_allowed_for_read(*item.path);
}

ZelkAccessDecision allow(std::uint8_t step, std::string reason, std::string path,
                         std::initializer_list<std::pair<const std::string, std::string>> audit) {
  ZelkAccessDecision d = access_denial(step, std::move(reason), audit);
  d.allowed = true;
  d.access_path = std::move(path);
  return d;
}

}  // namespace

// Lets a role inside a team see what its department owns outside teams. The role must contain a
// team segment, the owner must not, and both must begin with the same department and role
// segments. The owner's first two types need no check of their own, because segment_diff compares
// types too.
bool team_inherits_department(const Address& role, const Address& owner) {
  const auto& r = role.segments();
  const auto& o = owner.segments();
  // The length tests also guard the indexing of segments 0 and 1 below.
  if (!has_team(role) || has_team(owner) || r.size() < 2 || o.size() < 2) return false;
  unsigned diff = static_cast<unsigned>(r[0].node_type != NodeType::Department) |
                  static_cast<unsigned>(r[1].node_type != NodeType::Role) | segment_diff(r[0], o[0]) |
                  segment_diff(r[1], o[1]);
  return diff == 0;
}

// Knowledge flows from source to target, so the owner is held against the source unit and the
// reading role against the target unit. Swapping the two would reverse the direction of every
// policy.
bool ksp_pair_matches(const KnowledgeSharePolicy& ksp, const Address& role, const Address& owner) {
  auto side = [](const Address& unit, const Address& who) {
    if (segment_prefix(unit, who, false)) return true;  // equal or ancestor
    // If the address itself does not lie under the policy's unit, its containment unit is compared
    // both ways. A policy that names a unit inside the one containing the address therefore
    // matches as well. An address without a containment unit fails here.
    auto who_unit = who.containment_unit();
    return who_unit && (segment_prefix(unit, *who_unit, false) || segment_prefix(*who_unit, unit, false));
  };
  return side(ksp.source_unit_address, owner) && side(ksp.target_unit_address, role);
}

// Returns the label of the first limit that fails, or nothing when all hold. An empty set or
// absent minimum places no limit, while an item that lacks a path or type fails a limit set on it.
std::optional<std::string_view> ksp_scope_denial(const KnowledgeSharePolicy& ksp, const KnowledgeItem& item,
                                                 ClassificationLevel role_max_clearance, TrustPostureLevel posture) {
  if (!ksp.shared_paths.empty()) {
    bool ok = false;
    if (item.path && !path_has_parent_segment(*item.path)) {
      const std::string& p = *item.path;
      for (const auto& sp : ksp.shared_paths) {
        // A shared path covers itself and whatever lies below it, but only at a slash. "docs"
        // covers "docs/a" and not "docs2/a", where the character at index 4 is '2'. The equality
        // test comes first, so p is longer than sp when it is indexed.
        if (p == sp || (p.starts_with(sp) && (sp.ends_with('/') || p[sp.size()] == '/'))) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) return "ksp_path_scope";
  }
  if (!ksp.shared_types.empty() && !(item.knowledge_type && ksp.shared_types.contains(*item.knowledge_type)))
    return "ksp_type_scope";
  if (!ksp.shared_classifications.empty() && !ksp.shared_classifications.contains(item.classification))
    return "ksp_classification_scope";
  // Compares the clearance as the caller passes it. The callers here pass the role's own maximum,
  // not the value lowered by posture, which has its separate limit in the next test.
  if (ksp.min_clearance && role_max_clearance < *ksp.min_clearance) return "ksp_min_clearance";
  if (ksp.min_authority_level && posture < *ksp.min_authority_level) return "ksp_min_authority";
  return std::nullopt;
}

// Stops at the first step that decides. Share policies are judged at request_time, bridges at now.
// The caller supplies all data, and step_reached tells which step gave the answer.
ZelkAccessDecision evaluate_knowledge_access(std::string_view role_id, const KnowledgeItem& item,
                                             TrustPostureLevel posture, const CompiledOrg& org,
                                             const ClearanceLookup& clearances,
                                             const std::vector<KnowledgeSharePolicy>& ksps,
                                             const std::vector<ZelkBridge>& bridges, core::Timestamp request_time,
                                             core::Timestamp now) {
  // Step 0: preconditions.
  const OrgNode* node = org.node_by_role_id(role_id);
  if (!node)
    return access_denial(0, fmt::format("role not found in compiled org: '{}'", role_id),
                {{"step", "0: preconditions"}, {"failure", "role_not_found"}});
  if (item.org_id != org.org_id)
    return access_denial(0, fmt::format("org mismatch: role org '{}' != knowledge org '{}'", org.org_id, item.org_id),
                {{"step", "0: preconditions"}, {"failure", "org_mismatch"}});
  // Tested before vacancy so that a role which is both gets the reason naming the suspension; the
  // audit failure is the same for both.
  if (node->is_suspended)
    return access_denial(0,
                fmt::format("vacant role cannot access knowledge: '{}' (role '{}' is suspended due to vacant parent "
                            "with auto_suspend_on_vacancy)",
                            role_id, role_id),
                {{"step", "0: preconditions"}, {"failure", "vacant_role"}});
  if (node->is_vacant)
    return access_denial(0,
                fmt::format("vacant role cannot access knowledge: '{}' (role '{}' is vacant with no acting designation)",
                            role_id, role_id),
                {{"step", "0: preconditions"}, {"failure", "vacant_role"}});

  // Step 1: public shortcut.
  if (item.classification == ClassificationLevel::Public)
    return allow(1, "public knowledge is accessible org-wide", "1: public",
                 {{"step", "1: public_shortcut"}, {"classification", "PUBLIC"}});

  // Step 2: clearance gate. All three conditions are evaluated, none short-circuits.
  auto clearance = clearances ? clearances(role_id) : std::nullopt;
  // An empty lookup and a missing record end up here alike. The reason stays a plain "access
  // denied" and the specifics go to denial_detail, as with the failures below.
  if (!clearance) {
    auto d = access_denial(2, "access denied", {{"step", "2: clearance"}, {"failure", "insufficient_clearance"}});
    d.denial_detail = fmt::format("no clearance record for role '{}'", role_id);
    return d;
  }
  // The lower of the two limits counts. A role cleared for Secret at posture level 3 has the
  // ceiling Confidential, so a Secret item is too high for it.
  const ClassificationLevel effective = std::min(clearance->max_clearance, posture_ceiling(posture));
  const bool vetting_bad = clearance->vetting_status != VettingStatus::Active;
  const bool too_low = effective < item.classification;
  const auto missing = missing_compartments(item, *clearance);
  // The single & and | operators evaluate both operands, unlike && and ||.
  const bool compartments_bad = needs_compartments(item) & !missing.empty();
  if (vetting_bad | too_low | compartments_bad) {
    // Gathers all failed conditions, so a role with several problems sees them together, joined by
    // semicolons.
    std::vector<std::string> failures;
    if (vetting_bad)
      failures.push_back(fmt::format("clearance vetting status is {} (must be ACTIVE)", upper_vetting(clearance->vetting_status)));
    if (too_low)
      failures.push_back(fmt::format("insufficient clearance: effective {} < required {}", classification_text(effective),
                                     classification_text(item.classification)));
    if (compartments_bad)
      failures.push_back(fmt::format("missing compartments for {} access: {}", classification_text(item.classification),
                                     quoted_list(missing)));
    auto d = access_denial(2, "access denied", {{"step", "2: clearance"}, {"failure", "insufficient_clearance"}});
    d.denial_detail = fmt::format("{}", fmt::join(failures, "; "));
    return d;
  }

  // Step 3: containment.
  const Address& role = node->address;
  const Address& owner = item.owner_address;
  auto role_unit = role.containment_unit();
  auto owner_unit = owner.containment_unit();
  // Both units must exist; two addresses that each lack a unit do not count as sharing one.
  if (role_unit && owner_unit && same_address(*role_unit, *owner_unit))
    return allow(3, "same organizational unit", "3a: same_unit",
                 {{"step", "3a: same_unit"}, {"role_unit", role_unit->to_string()}, {"owner_unit", owner_unit->to_string()}});
  // Only a proper prefix counts, so a role sees what is owned below it in the hierarchy, not what
  // is owned above.
  if (segment_prefix(role, owner, true))
    return allow(3, "downward visibility (supervisor)", "3b: downward",
                 {{"step", "3b: downward"}, {"role_address", role.to_string()}, {"owner_address", owner.to_string()}});
  if (team_inherits_department(role, owner))
    return allow(3, "team inherits department knowledge", "3c: t_inherits_d", {{"step", "3c: t_inherits_d"}});

  // Holds the first scope denial while the loop goes on, because a later policy may still grant
  // access. If policy A fails on its path and policy B passes, the result is B's grant.
  std::optional<ZelkAccessDecision> scope_denial;
  for (const auto& ksp : ksps) {
    // Policies not in force or with too low a ceiling are passed over without a trace, so they
    // cannot cause the scope denial that shuts out bridges.
    if (!ksp_in_force(ksp, request_time) || ksp.max_classification < item.classification) continue;
    if (!ksp_pair_matches(ksp, role, owner)) continue;
    auto denied = ksp_scope_denial(ksp, item, clearance->max_clearance, posture);
    if (!denied)
      return allow(3, fmt::format("knowledge share policy '{}' grants access", ksp.id), "3d: ksp",
                   {{"step", "3d: ksp"}, {"ksp_id", ksp.id}});
    if (!scope_denial)
      scope_denial = access_denial(3, fmt::format("knowledge share policy '{}' denies access (scope: {})", ksp.id, *denied),
                          {{"step", "3d: ksp"}, {"ksp_id", ksp.id}, {"failure", std::string(*denied)}});
  }
  // A policy that matched the pair but denied by scope settles the matter: the bridges below are
  // not tried, even if one would grant access.
  if (scope_denial) return std::move(*scope_denial);

  for (const auto& bridge : bridges) {
    if (!bridge.is_usable(now) || bridge.max_classification < item.classification) continue;
    if (!bridge_path_ok(bridge, item)) continue;
    // Bridges connect exactly two addresses. Unlike share policies, they do not extend to units
    // above or below.
    const bool a_to_b = same_address(role, bridge.role_a_address) & same_address(owner, bridge.role_b_address);
    const bool b_to_a = same_address(role, bridge.role_b_address) & same_address(owner, bridge.role_a_address);
    if (bridge.bilateral && (a_to_b || b_to_a))
      return allow(3, fmt::format("bilateral bridge '{}' grants access", bridge.id), "3e: bridge",
                   {{"step", "3e: bridge"}, {"bridge_id", bridge.id}, {"direction", "bilateral"}});
    // One-way means that A may read what B owns. A match only in the other direction grants
    // nothing, and the loop moves on to the next bridge.
    if (!bridge.bilateral && a_to_b)
      return allow(3, fmt::format("unilateral bridge '{}' grants access (A->B)", bridge.id), "3e: bridge",
                   {{"step", "3e: bridge"}, {"bridge_id", bridge.id}, {"direction", "unilateral_a_to_b"}});
  }

  // Step 4.
  return access_denial(4, "no access path found — default deny",
              {{"step", "4: default_deny"}, {"role_id", std::string(role_id)}, {"knowledge_id", item.id}});
}

// ---- trace --------------------------------------------------------------------------

std::string_view explain_result_text(ExplainResult result) noexcept {
  switch (result) {
    case ExplainResult::Pass: return "pass";
    case ExplainResult::Allow: return "allow";
    case ExplainResult::Deny: return "deny";
    case ExplainResult::Skip: return "skip";
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // when a new enumerator is not handled.
  return "pass";
}

namespace {

std::string_view class_name(ClassificationLevel c) {
  // Indexed by the enum's value, so the names must stay in the enum's order and cover all of its
  // values.
  static constexpr std::string_view names[] = {"Public", "Restricted", "Confidential", "Secret", "Top Secret"};
  return names[static_cast<std::size_t>(c)];
}
std::string_view posture_name(TrustPostureLevel p) {
  static constexpr std::string_view names[] = {"Pseudo-Agent", "Supervised", "Shared Planning", "Continuous Insight",
                                               "Delegated"};
  // Requires a level from 1 to 5; the subtraction turns it into an index into the five names.
  return names[numeric_level(p) - 1];
}
std::string_view vetting_name(VettingStatus v) { return vetting_debug_name(v); }

std::string unit_text(const std::optional<Address>& a) { return a ? a->to_string() : std::string("(none)"); }

// An absent path prints as None and a present one as Some("..."), with quotes and backslashes
// escaped: a"b becomes Some("a\"b").
std::string debug_path(const std::optional<std::string>& path) {
  if (!path) return "None";
  std::string out = "Some(\"";
  for (char c : *path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// Puts the newline before each line except the first, so the finished text has no newline after
// its last line. take() moves the text out and is therefore the last call on the object.
class Trace {
 public:
  void line(std::string_view text) {
    if (!first_) out_ += '\n';
    first_ = false;
    out_ += text;
  }
  template <class... A>
  void linef(fmt::format_string<A...> f, A&&... args) {
    line(fmt::format(f, std::forward<A>(args)...));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

// Writes one section per step and returns at the first one that decides. parse_trace_steps()
// relies on the wording: headers start with "--- Step ", the verdict line starts with "DECISION:",
// and capitalised PASS or SKIP in a section sets its result. Policies and bridges are both judged
// at the one time passed in.
std::string write_access_trace(std::string_view role_id, const KnowledgeItem& item, TrustPostureLevel posture,
                               const CompiledOrg& org, const ClearanceLookup& clearances,
                               const std::vector<KnowledgeSharePolicy>& ksps, const std::vector<ZelkBridge>& bridges,
                               core::Timestamp now) {
  Trace t;
  const std::string_view c_name = class_name(item.classification);
  t.line("=== Access Decision Trace ===");
  t.linef("Role: {}", role_id);
  t.linef("Knowledge Item: {} (classification: {})", item.id, c_name);
  t.linef("Posture: {}", posture_name(posture));
  t.line("");

  t.line("--- Step 0: Preconditions ---");
  const OrgNode* node = org.node_by_role_id(role_id);
  if (!node) {
    t.linef("  FAIL: Role '{}' not found in compiled org", role_id);
    t.line("");
    t.line("DECISION: DENY (step 0 - role not found)");
    return t.take();
  }
  t.linef("  Role found: {} at {}", node->name, node->address.to_string());
  if (org.org_id != item.org_id) {
    t.linef("  FAIL: Org mismatch - role org '{}' != knowledge org '{}'", org.org_id, item.org_id);
    t.line("");
    t.line("DECISION: DENY (step 0 - org mismatch)");
    return t.take();
  }
  t.linef("  Org match: {}", org.org_id);
  if (node->is_vacant) {
    t.linef("  FAIL: Role '{}' is vacant", role_id);
    t.line("");
    t.line("DECISION: DENY (step 0 - vacant role)");
    return t.take();
  }
  t.line("  Vacancy: not vacant");
  t.line("  PASS");
  t.line("");

  t.line("--- Step 1: Public Shortcut ---");
  t.linef("  Item classification: {}", c_name);
  if (item.classification == ClassificationLevel::Public) {
    t.line("  PASS: Public items are accessible org-wide");
    t.line("");
    t.line("DECISION: ALLOW (step 1 - public shortcut)");
    return t.take();
  }
  // The capitalised SKIP is what makes the parser report this step as skipped.
  t.line("  SKIP: Item is not Public, proceeding to clearance check");
  t.line("");

  t.line("--- Step 2: Classification + Clearance Gate ---");
  // Worked out before the clearance lookup so that the trace shows the ceiling even when the role
  // has no clearance record.
  const ClassificationLevel ceiling = posture_ceiling(posture);
  t.linef("  Posture ceiling: {} -> {}", posture_name(posture), class_name(ceiling));
  auto clearance = clearances ? clearances(role_id) : std::nullopt;
  if (!clearance) {
    t.line("  No clearance granted for this role");
    t.line("  FAIL: No clearance and item is not Public");
    t.line("");
    t.line("DECISION: DENY (step 2 - no clearance)");
    return t.take();
  }
  const ClassificationLevel effective = std::min(clearance->max_clearance, ceiling);
  t.linef("  Role clearance: {} (vetting: {})", class_name(clearance->max_clearance),
          vetting_name(clearance->vetting_status));
  t.linef("  Effective clearance: min({}, {}) = {}", class_name(clearance->max_clearance), class_name(ceiling),
          class_name(effective));
  if (effective < item.classification) {
    t.linef("  FAIL: Effective clearance {} < item classification {}", class_name(effective), c_name);
    t.line("");
    t.line("DECISION: DENY (step 2 - insufficient clearance)");
    return t.take();
  }
  t.linef("  Clearance sufficient: {} >= {}", class_name(effective), c_name);
  if (needs_compartments(item)) {
    auto missing = missing_compartments(item, *clearance);
    if (!missing.empty()) {
      t.linef("  FAIL: Missing compartments: {}", quoted_list(missing));
      t.line("");
      t.line("DECISION: DENY (step 2 - missing compartments)");
      return t.take();
    }
    t.line("  Compartment check: all required compartments present");
  }
  t.line("  PASS");
  t.line("");

  const Address& role = node->address;
  const Address& owner = item.owner_address;
  t.line("--- Step 3: Containment Gate ---");
  t.line("  Checking 5 sub-paths:");
  t.line("");
  t.line("  3a: Same Unit Check");
  auto role_unit = role.containment_unit();
  auto owner_unit = owner.containment_unit();
  t.linef("    Role containment unit: {}", unit_text(role_unit));
  t.linef("    Item containment unit: {}", unit_text(owner_unit));
  if (role_unit && owner_unit && same_address(*role_unit, *owner_unit)) {
    t.line("    PASS: Same containment unit");
    t.line("");
    t.line("DECISION: ALLOW (step 3a - same unit)");
    return t.take();
  }
  t.line("    No match");
  t.line("");
  t.line("  3b: Downward Visibility Check");
  t.linef("    Role address: {}", role.to_string());
  t.linef("    Item owner: {}", owner.to_string());
  if (governance::is_ancestor_of(role, owner)) {
    t.line("    PASS: Role is ancestor of item owner (downward visibility)");
    t.line("");
    t.line("DECISION: ALLOW (step 3b - downward visibility)");
    return t.take();
  }
  t.line("    No match: role is not an ancestor of item owner");
  t.line("");
  t.line("  3c: Team-Inherits-Department Check");
  if (team_inherits_department(role, owner)) {
    t.linef("    PASS: team member '{}' inherits department knowledge owned by '{}'", role.to_string(),
            owner.to_string());
    t.line("");
    t.line("DECISION: ALLOW (step 3c - team inherits department)");
    return t.take();
  }
  t.line("    No match");
  t.line("");

  t.line("  3d: Knowledge Share Policy (KSP) Check");
  t.linef("    Evaluating {} KSP(s)", ksps.size());
  const KnowledgeSharePolicy* remembered = nullptr;
  // Can stay a view because ksp_scope_denial() returns string literals.
  std::string_view remembered_reason;
  for (const auto& ksp : ksps) {
    // Each skip reason has its own branch so that the trace names the first one that applies. The
    // lowercase "skipped" is deliberate in effect: the parser's search for SKIP is case-sensitive
    // and does not find it.
    if (!ksp.is_active) {
      t.linef("    KSP '{}': inactive, skipped", ksp.id);
    } else if (ksp.expires_at && *ksp.expires_at < now) {
      t.linef("    KSP '{}': expired, skipped", ksp.id);
    } else if (ksp.conditions && ksp.conditions->time_window && !ksp.conditions->time_window->contains(now)) {
      t.linef("    KSP '{}': outside time_window, skipped", ksp.id);
    } else if (ksp.max_classification < item.classification) {
      t.linef("    KSP '{}': item classification {} exceeds KSP ceiling {}, skipped", ksp.id, c_name,
              class_name(ksp.max_classification));
    } else {
      const bool matches = ksp_pair_matches(ksp, role, owner);
      t.linef("    KSP '{}': source={}, target={}, pair_matches={}", ksp.id, ksp.source_unit_address.to_string(),
              ksp.target_unit_address.to_string(), matches);
      if (!matches) continue;
      if (auto denied = ksp_scope_denial(ksp, item, clearance->max_clearance, posture)) {
        t.linef("    KSP '{}': scope check failed ({}) — MATCH-DENY", ksp.id, *denied);
        // Keeps the first denying policy only, and goes on looking for one that grants. The
        // pointer refers into the caller's vector, which is not changed here.
        if (!remembered) {
          remembered = &ksp;
          remembered_reason = *denied;
        }
        continue;
      }
      t.linef("    PASS: KSP '{}' grants access (source->target direction)", ksp.id);
      t.line("");
      t.line("DECISION: ALLOW (step 3d - KSP)");
      return t.take();
    }
  }
  // Reached only when no policy granted access. Returning here leaves out the bridge section
  // altogether, so the trace ends within step 3.
  if (remembered) {
    t.linef("    KSP '{}' matched the unit pair but its narrowing scope denied this share ({}) — bridge fallback "
            "suppressed",
            remembered->id, remembered_reason);
    t.line("");
    t.line("DECISION: DENY (step 3d - KSP scope; bridge suppressed)");
    return t.take();
  }
  t.line(ksps.empty() ? "    No KSPs defined" : "    No matching KSP found");
  t.line("");

  t.line("  3e: Bridge Check");
  t.linef("    Evaluating {} bridge(s)", bridges.size());
  for (const auto& bridge : bridges) {
    if (!bridge.is_usable(now)) {
      t.linef("    Bridge '{}': not usable (inactive / unapproved / expired / one-time-used / review-overdue), skipped",
              bridge.id);
      continue;
    }
    if (bridge.max_classification < item.classification) {
      t.linef("    Bridge '{}': item classification {} exceeds bridge ceiling {}, skipped", bridge.id, c_name,
              class_name(bridge.max_classification));
      continue;
    }
    if (!bridge_path_ok(bridge, item)) {
      t.linef("    Bridge '{}': path scope (read_paths) excludes item path {}, skipped", bridge.id,
              debug_path(item.path));
      continue;
    }
    const std::string a = bridge.role_a_address.to_string();
    const std::string b = bridge.role_b_address.to_string();
    const bool a_to_b = same_address(role, bridge.role_a_address) && same_address(owner, bridge.role_b_address);
    const bool b_to_a = same_address(role, bridge.role_b_address) && same_address(owner, bridge.role_a_address);
    if (bridge.bilateral) {
      t.linef("    Bridge '{}': bilateral, role_a={}, role_b={}", bridge.id, a, b);
      if (a_to_b || b_to_a) {
        t.linef("    PASS: Bilateral bridge '{}' grants access", bridge.id);
        t.line("");
        t.line("DECISION: ALLOW (step 3e - bridge)");
        return t.take();
      }
      continue;
    }
    t.linef("    Bridge '{}': unilateral (A->B), role_a={}, role_b={}", bridge.id, a, b);
    if (a_to_b) {
      t.linef("    PASS: Unilateral bridge '{}' grants A->B access", bridge.id);
      t.line("");
      t.line("DECISION: ALLOW (step 3e - bridge)");
      return t.take();
    }
    // Notes a match in the wrong direction but does not decide anything; a later bridge can still
    // grant access.
    if (b_to_a) t.linef("    FAIL: Unilateral bridge '{}' does not grant B->A access (wrong direction)", bridge.id);
  }
  t.line(bridges.empty() ? "    No bridges defined" : "    No matching bridge found");
  t.line("");
  t.line("  All 5 sub-paths exhausted");
  t.line("");

  t.line("--- Step 4: Default DENY ---");
  t.line("  No access path found. Access denied.");
  t.line("");
  t.line("DECISION: DENY (step 4 - default deny)");
  return t.take();
}

// A step opens at its header and closes at the next header, at a DECISION line or at the end of
// the text. Lines outside an open step are dropped, such as the preamble before step 0.
std::vector<ZelkExplainStep> parse_trace_steps(std::string_view trace) {
  std::vector<ZelkExplainStep> steps;
  std::optional<ZelkExplainStep> open;
  std::vector<std::string_view> lines_of_step;
  // Must be called only while a step is open, since it dereferences `open`. It resets both the
  // step and its lines, ready for the next header.
  auto close = [&](std::optional<ExplainResult> forced) {
    std::string text;
    for (std::size_t i = 0; i < lines_of_step.size(); ++i) {
      if (i) text += '\n';
      text += lines_of_step[i];
    }
    ExplainResult result = ExplainResult::Pass;
    // A forced result, from a decision or the end of the text, wins over the words in the section.
    // Otherwise PASS is looked for before SKIP, and a section with neither counts as Pass.
    if (forced) {
      result = *forced;
    } else if (text.find("PASS") != std::string::npos) {
      result = ExplainResult::Pass;
    } else if (text.find("SKIP") != std::string::npos) {
      result = ExplainResult::Skip;
    }
    open->reason = std::move(text);
    open->result = result;
    steps.push_back(std::move(*open));
    open.reset();
    lines_of_step.clear();
  };
  std::size_t start = 0;
  // The bound includes trace.size() so that the empty line after a final newline is handled too;
  // the loop ends when no further newline is found.
  while (start <= trace.size()) {
    std::size_t end = trace.find('\n', start);
    std::string_view line = trace.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Accepts text with CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("--- Step ")) {
      if (open) close(std::nullopt);
      // Skips the nine characters of "--- Step ". For "--- Step 0: Preconditions ---" the number
      // is "0", and the rest, once trimmed and cut at " ---", gives the name "Preconditions".
      std::string_view rest = line.substr(9);
      std::size_t colon = rest.find(':');
      std::string_view number = rest.substr(0, colon);
      // std::from_chars does not accept a leading plus sign.
      if (number.starts_with('+')) number.remove_prefix(1);
      std::uint8_t n = 0;
      // The error result is not looked at: text without digits, or a number above 255 such as 300,
      // leaves n at 0.
      std::from_chars(number.data(), number.data() + number.size(), n);
      std::string_view name = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
      while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
      if (auto cut = name.find(" ---"); cut != std::string_view::npos) name = name.substr(0, cut);
      open = ZelkExplainStep{std::string(name), {}, ExplainResult::Pass, n};
    } else if (line.starts_with("DECISION:")) {
      // A decision closes the step it belongs to. The line itself is not added to the reason, and
      // without an open step it is ignored.
      if (open)
        close(line.find("ALLOW") != std::string_view::npos ? ExplainResult::Allow : ExplainResult::Deny);
    } else if (open) {
      // Views into the caller's text, which outlives this call; close() joins them into an owned
      // string. Blank lines are kept, so a reason can end in a newline.
      lines_of_step.push_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Text that breaks off without a decision still yields its last step, as Pass whatever its lines
  // say.
  if (open) close(ExplainResult::Pass);
  return steps;
}

}  // namespace rudivir::zelk
