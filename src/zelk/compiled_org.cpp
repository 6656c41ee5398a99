/*
 * Turns a nested organisation definition into a flat map of role nodes keyed by address text, and
 * answers lookups over that map. Compilation runs in stages: the roles are flattened and indexed
 * by id, the reporting lines are followed over that index, Builder walks the departments again to
 * hand out addresses and link parents to children, and suspension is then spread below vacant
 * roles. The order matters, because Builder counts on ids already being unique and the suspension
 * pass needs finished child lists. The first error ends the compilation, so a caller gets either a
 * complete organisation or none.
 */
#include "zelk/compiled_org.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/string_hash.h"

namespace rudivir::zelk {

using governance::Address;
using governance::AddressSegment;
using governance::NodeType;

std::size_t CompiledOrg::role_count() const noexcept {
  std::size_t n = 0;
  for (const auto& [text, node] : nodes)
    if (node.node_type == NodeType::Role) ++n;
  return n;
}

const OrgNode* CompiledOrg::node(std::string_view address_text) const {
  auto it = nodes.find(address_text);
  return it == nodes.end() ? nullptr : &it->second;
}

const OrgNode* CompiledOrg::node_by_role_id(std::string_view role_id) const {
  auto it = role_index.find(role_id);
  if (it == role_index.end()) return nullptr;
  // The index holds an address rather than a node, so a second lookup by its text is needed; an
  // unknown role id has already returned null.
  return node(it->second.to_string());
}

std::optional<std::string> CompiledOrg::resolve_role_id(std::string_view identifier) const {
  if (const OrgNode* n = node(identifier)) return n->node_id;
  if (role_index.contains(identifier)) return std::string(identifier);
  return std::nullopt;
}

VacancyStatus CompiledOrg::vacancy_status() const {
  VacancyStatus s;
  for (const auto& [text, n] : nodes) {
    if (n.node_type != NodeType::Role) continue;
    ++s.total_roles;
    if (n.is_vacant) {
      ++s.vacant_roles;
      s.vacant_role_ids.push_back(n.node_id);
    }
  }
  // With no roles the division is skipped and the rate stays 0.0; 1 vacant role out of 4 gives
  // 0.25.
  if (s.total_roles) s.vacancy_rate = static_cast<double>(s.vacant_roles) / static_cast<double>(s.total_roles);
  return s;
}

namespace {

CompileError compile_error(CompileError::Kind kind) {
  CompileError e;
  e.kind = kind;
  return e;
}

CompileError inconsistent(std::string reason) {
  auto e = compile_error(CompileError::Kind::InconsistentStructure);
  e.a = std::move(reason);
  return e;
}

// Every role in definition order: a department's own roles, its teams' roles,
// then its nested departments. Iterative so a deeply nested definition cannot
// exhaust the stack before the depth limit is reached.
std::vector<const RoleConfig*> collect_roles(const OrgDefinition& definition) {
  // The pointers refer into the definition, which must stay alive and unchanged while the list is
  // in use.
  std::vector<const RoleConfig*> roles;
  std::vector<const DepartmentConfig*> stack;
  // Pushed in reverse so that the first department ends on top of the stack and is popped first.
  for (auto it = definition.departments.rbegin(); it != definition.departments.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const DepartmentConfig* d = stack.back();
    stack.pop_back();
    for (const auto& r : d->roles) roles.push_back(&r);
    for (const auto& t : d->teams)
      for (const auto& r : t.roles) roles.push_back(&r);
    // Nested departments land above the siblings still waiting, so a department's whole subtree is
    // listed before the next sibling.
    for (auto it = d->departments.rbegin(); it != d->departments.rend(); ++it) stack.push_back(&*it);
  }
  return roles;
}

// Follows every reporting line once: a walk stops at a role whose own walk has
// already finished, so a long chain costs linear time and the first cycle found
// is the one a walk from each role in turn would find.
std::expected<void, CompileError> check_reporting_lines(
    const std::vector<const RoleConfig*>& roles,
    const std::unordered_map<std::string_view, std::size_t, core::SeededStringHash, std::equal_to<>>& index) {
  // next[i] is the index of the role that role i reports to, and SIZE_MAX means it reports to
  // nobody, which ends a walk. All references are resolved before any walk starts, so a dangling
  // reference is reported ahead of a cycle.
  std::vector<std::size_t> next(roles.size(), SIZE_MAX);
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const auto& to = roles[i]->reports_to_role_id;
    if (!to) continue;
    auto it = index.find(*to);
    if (it == index.end()) {
      auto e = compile_error(CompileError::Kind::DanglingReference);
      e.a = roles[i]->id;
      e.b = *to;
      return std::unexpected(std::move(e));
    }
    next[i] = it->second;
  }
  // kOnPath marks roles on the walk in progress and kDone those of finished walks. Keeping them
  // apart matters: meeting a kDone role is harmless, while meeting a kOnPath role means the walk
  // has come back on itself.
  enum : std::uint8_t { kUnseen, kOnPath, kDone };
  std::vector<std::uint8_t> state(roles.size(), kUnseen);
  std::vector<std::size_t> position(roles.size(), 0);
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < roles.size(); ++start) {
    if (state[start] == kDone) continue;
    path.clear();
    for (std::size_t cur = start; cur != SIZE_MAX && state[cur] != kDone; cur = next[cur]) {
      if (state[cur] == kOnPath) {
        auto e = compile_error(CompileError::Kind::CycleDetected);
        // The chain starts where the cycle is entered, leaving out the roles that merely lead to
        // it, and repeats that role at the end. For a -> b -> c -> b, position[b] is 1, so the
        // chain is b, c, b; a role reporting to itself gives a, a.
        for (std::size_t p = position[cur]; p < path.size(); ++p) e.chain.push_back(roles[path[p]]->id);
        e.chain.push_back(roles[cur]->id);
        return std::unexpected(std::move(e));
      }
      state[cur] = kOnPath;
      position[cur] = path.size();
      path.push_back(cur);
    }
    // Reached only when the walk ended without a cycle, so later walks may stop at any of these
    // roles.
    for (std::size_t p : path) state[p] = kDone;
  }
  return {};
}

// Adds nodes depth first, parent before children. The node count runs over the whole organisation,
// so a single Builder must serve all top-level departments. The prefix is shared by the recursion:
// each unit restores it on success, but an error may leave it extended, so it must not be used
// after a failure.
class Builder {
 public:
  explicit Builder(CompiledOrg& org) : org_(org) {}

  // Places the head at the unit's own address and hangs everything else below it. For sequence 2
  // and an empty prefix the head gets D2, R1; another role gets D2, R1, R2; the first team's lead
  // D2, R1, T1, R1; and the first nested department's head D2, R1, D1, R1.
  std::expected<void, CompileError> department(const DepartmentConfig& d, std::vector<AddressSegment>& prefix,
                                               OrgNode* parent, std::uint32_t sequence) {
    const RoleConfig* head = find_role(d.roles, d.head_role_id);
    if (!head) {
      std::string reason = "department '";
      reason += d.id;
      reason += "' has no role '";
      reason += d.head_role_id;
      reason += "' for its head";
      return std::unexpected(inconsistent(std::move(reason)));
    }
    const std::size_t base = prefix.size();
    prefix.push_back({NodeType::Department, sequence});
    prefix.push_back({NodeType::Role, 1});
    auto head_node = add(*head, prefix, parent);
    if (!head_node) return std::unexpected(std::move(head_node.error()));
    OrgNode* h = *head_node;
    // The head was found in d.roles, so the size is at least 1 and the subtraction cannot wrap.
    // Three roles, two teams and one nested department make 2 + 2 + 1 = 5 children. The check
    // follows the head's insertion because its error reports the head's address.
    const std::uint64_t children = (d.roles.size() - 1) + d.teams.size() + d.departments.size();
    if (auto ok = check_children(*h, children); !ok) return ok;

    // Number 1 belongs to the head wherever it stands in the list, so the others count from 2:
    // roles a, head, b become R2, R1, R3.
    std::uint32_t seq = 2;
    for (const auto& r : d.roles) {
      if (&r == head) continue;
      prefix.push_back({NodeType::Role, seq++});
      auto n = add(r, prefix, h);
      prefix.pop_back();
      if (!n) return std::unexpected(std::move(n.error()));
    }
    std::uint32_t t = 1;
    for (const auto& team : d.teams) {
      if (auto ok = this->team(team, prefix, h, t++); !ok) return ok;
    }
    std::uint32_t k = 1;
    for (const auto& nested : d.departments) {
      if (auto ok = department(nested, prefix, h, k++); !ok) return ok;
    }
    // Drops the department and head segments so that the caller's next sibling starts from the
    // same prefix.
    prefix.resize(base);
    return {};
  }

 private:
  // Works like department() one level down: the lead becomes a child of the department's head, and
  // the remaining members become children of the lead. Teams hold only roles, so there is no
  // further recursion.
  std::expected<void, CompileError> team(const TeamConfig& team, std::vector<AddressSegment>& prefix,
                                         OrgNode* parent, std::uint32_t sequence) {
    const RoleConfig* lead = find_role(team.roles, team.lead_role_id);
    if (!lead) {
      std::string reason = "team '";
      reason += team.id;
      reason += "' has no role '";
      reason += team.lead_role_id;
      reason += "' for its lead";
      return std::unexpected(inconsistent(std::move(reason)));
    }
    const std::size_t base = prefix.size();
    prefix.push_back({NodeType::Team, sequence});
    prefix.push_back({NodeType::Role, 1});
    auto lead_node = add(*lead, prefix, parent);
    if (!lead_node) return std::unexpected(std::move(lead_node.error()));
    OrgNode* l = *lead_node;
    if (auto ok = check_children(*l, team.roles.size() - 1); !ok) return ok;
    std::uint32_t seq = 2;
    for (const auto& r : team.roles) {
      if (&r == lead) continue;
      prefix.push_back({NodeType::Role, seq++});
      auto n = add(r, prefix, l);
      prefix.pop_back();
      if (!n) return std::unexpected(std::move(n.error()));
    }
    prefix.resize(base);
    return {};
  }

  // Returns the first match; compile_org has already refused repeated ids, so there is no second
  // one to miss.
  static const RoleConfig* find_role(const std::vector<RoleConfig>& roles, const std::string& id) {
    for (const auto& r : roles)
      if (r.id == id) return &r;
    return nullptr;
  }

  // The limit is inclusive: exactly kMaxUnitChildren children pass.
  std::expected<void, CompileError> check_children(const OrgNode& unit, std::uint64_t count) {
    if (count <= kMaxUnitChildren) return {};
    auto e = compile_error(CompileError::Kind::ChildrenExceeded);
    e.a = unit.address.to_string();
    e.n1 = count;
    e.n2 = kMaxUnitChildren;
    return std::unexpected(std::move(e));
  }

  std::expected<OrgNode*, CompileError> add(const RoleConfig& role, const std::vector<AddressSegment>& segments,
                                            OrgNode* parent) {
    // The depth limit is checked as each address is built, which also keeps
    // every address well inside the address type's own limit.
    if (segments.size() > kMaxOrgDepth) {
      auto e = compile_error(CompileError::Kind::DepthExceeded);
      e.n1 = segments.size();
      e.n2 = kMaxOrgDepth;
      return std::unexpected(std::move(e));
    }
    // Counted before comparing, so kMaxOrgNodes nodes are accepted and the next one fails with n1
    // one above the limit.
    if (++count_ > kMaxOrgNodes) {
      auto e = compile_error(CompileError::Kind::NodeLimitExceeded);
      e.n1 = count_;
      e.n2 = kMaxOrgNodes;
      return std::unexpected(std::move(e));
    }
    auto address = Address::from_segments(segments);
    if (!address) {
      auto e = compile_error(CompileError::Kind::GrammarViolation);
      e.grammar = std::move(address.error());
      return std::unexpected(std::move(e));
    }
    OrgNode node;
    node.address = *address;
    node.node_type = NodeType::Role;
    node.name = role.name;
    node.node_id = role.id;
    // Heads of top-level departments have no parent, and their parent_address stays empty.
    if (parent) node.parent_address = parent->address;
    node.is_vacant = role.is_vacant;
    node.is_external = role.is_external;
    node.role = role;
    auto [it, inserted] = org_.nodes.emplace(address->to_string(), std::move(node));
    if (!inserted) {
      std::string reason = "two roles compiled to address ";
      reason += it->first;
      return std::unexpected(inconsistent(std::move(reason)));
    }
    // Linked only after the insertion succeeded, so a parent never lists a child that was not
    // stored.
    if (parent) parent->children.push_back(*address);
    // emplace would silently keep an earlier entry for the same id, which is why duplicates are
    // rejected before building starts. This is the last use of the address, so it can be moved.
    org_.role_index.emplace(role.id, std::move(*address));
    // Callers keep this pointer as the parent while adding more nodes; that works because std::map
    // does not move its elements on insertion. A container that relocates its elements would break
    // it.
    return &it->second;
  }

  CompiledOrg& org_;
  std::uint64_t count_ = 0;
};

void mark_suspensions(CompiledOrg& org) {
  // One visited set for all walks: a node reached once has had its whole
  // subtree marked, so compilation stays linear however vacancies nest.
  std::unordered_set<std::string, core::SeededStringHash, std::equal_to<>> visited;
  std::vector<std::string> work;
  for (const auto& [text, n] : org.nodes) {
    // The walk begins at the children, so a vacant role does not suspend itself; it is marked only
    // if another such role stands above it.
    if (!n.is_vacant || !n.role.auto_suspend_on_vacancy) continue;
    for (const auto& c : n.children) work.push_back(c.to_string());
    while (!work.empty()) {
      std::string t = std::move(work.back());
      work.pop_back();
      if (!visited.insert(t).second) continue;
      auto it = org.nodes.find(t);
      if (it == org.nodes.end()) continue;
      it->second.is_suspended = true;
      for (const auto& c : it->second.children) work.push_back(c.to_string());
    }
  }
}

}  // namespace

std::expected<CompiledOrg, CompileError> compile_org(const OrgDefinition& definition) {
  const auto roles = collect_roles(definition);
  // The keys are views of the ids inside the definition, so the index must not outlive it.
  std::unordered_map<std::string_view, std::size_t, core::SeededStringHash, std::equal_to<>> index;
  index.reserve(roles.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    // Ids must be unique across the whole organisation, not just within one department or team.
    if (!index.emplace(roles[i]->id, i).second) {
      auto e = compile_error(CompileError::Kind::DuplicateRoleId);
      e.a = roles[i]->id;
      return std::unexpected(std::move(e));
    }
  }
  if (auto ok = check_reporting_lines(roles, index); !ok) return std::unexpected(std::move(ok.error()));

  CompiledOrg org;
  org.org_id = definition.org_id;
  org.name = definition.name;
  Builder builder(org);
  std::vector<AddressSegment> prefix;
  std::uint32_t k = 1;
  for (const auto& d : definition.departments) {
    // Top-level departments are numbered from 1 in definition order, and their heads get no
    // parent.
    if (auto ok = builder.department(d, prefix, nullptr, k++); !ok) return std::unexpected(std::move(ok.error()));
  }
  mark_suspensions(org);
  return org;
}

}  // namespace rudivir::zelk
