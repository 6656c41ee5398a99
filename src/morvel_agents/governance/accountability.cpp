/*
 * Keeps two separate stores: the agents assigned to each address, and a log of actions taken at
 * addresses. Both writing paths, assign and record_action, go through validate_dtr_address first,
 * which uses a hand-written reader for ASCII text and a regular expression for the rest. Lookups,
 * removals and log queries do not validate; a malformed address simply matches nothing. The two
 * stores are not checked against each other, so an action can be logged for an agent that holds no
 * assignment there.
 */
#include "morvel_agents/governance/accountability.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

namespace rudivir::morvel_agents {

namespace {

// Digits are Unicode decimal digits, as the address's own reader takes them.
const RE2& address_pattern() {
  // Compiled once, on first use, under the thread-safe initialization of a function-local static.
  // The object is never deleted, so it stays usable while other statics are being destroyed.
  static const RE2* pattern = [] {
    auto* re = new RE2(
        R"((?i)^(D\p{Nd}+(-T\p{Nd}+)*-R\p{Nd}+(-D\p{Nd}+(-T\p{Nd}+)*-R\p{Nd}+|-T\p{Nd}+-R\p{Nd}+)*|R\p{Nd}+(-R\p{Nd}+)*)$)");
    if (!re->ok()) {
      fmt::print(stderr, "address regex is a valid constant pattern: {}\n", re->error());
      std::abort();
    }
    return re;
  }();
  return *pattern;
}

// The grammar over ASCII text in one pass: tokens of a letter and one or more digits
// joined by single hyphens, the letters (either case) forming D T* R (D T* R | T R)* or R+.
bool ascii_dtr_matches(std::string_view s) {
  // The state is the kind of the last token read. "D1-T1-R1" goes Department, Department, Role and
  // is accepted; "D1-R1-T1" ends in Team and is refused. Team is entered only after a Role and
  // must be followed by a role, whereas teams right after a department may repeat without leaving
  // Department.
  enum class At : std::uint8_t { Start, Department, Role, Team, RoleChain };
  At at = At::Start;
  std::size_t i = 0;
  for (;;) {
    // Catches the empty string and also a trailing hyphen: after "D1-R1-" the loop comes back with
    // no token left to read.
    if (i >= s.size()) return false;
    const char letter = static_cast<char>(s[i] | 0x20);  // only 'D'/'d' become 'd', and so on
    const std::size_t digits = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    switch (at) {
      case At::Start:
        if (letter == 'd') at = At::Department;
        else if (letter == 'r') at = At::RoleChain;
        else return false;
        break;
      case At::Department:
        if (letter == 'r') at = At::Role;
        else if (letter != 't') return false;
        break;
      case At::Role:
        if (letter == 'd') at = At::Department;
        else if (letter == 't') at = At::Team;
        else return false;
        break;
      case At::Team:
        if (letter != 'r') return false;
        at = At::Role;
        break;
      case At::RoleChain:
        if (letter != 'r') return false;
        break;
    }
    // An address may end only on a role. A text that stops at a department or a team, such as "D1"
    // or "D1-T1", is well formed token by token but still refused.
    if (i == s.size()) return at == At::Role || at == At::RoleChain;
    if (s[i] != '-') return false;
    ++i;
  }
}

}  // namespace

namespace internal {

bool dtr_address_matches_pattern(std::string_view address) { return RE2::FullMatch(address, address_pattern()); }

bool dtr_address_matches(std::string_view address) {
  // One byte outside ASCII sends the whole address to the pattern, since the one-pass reader knows
  // only the digits 0 to 9. A change to the grammar has to be made in both, or the answer would
  // depend on the script of the digits.
  for (const char c : address)
    if (static_cast<unsigned char>(c) >= 0x80) return dtr_address_matches_pattern(address);  // digits of other scripts
  return ascii_dtr_matches(address);
}

}  // namespace internal

std::expected<void, ExecutorError> validate_dtr_address(std::string_view address) {
  if (address.empty()) return std::unexpected(governance_violation("address must not be empty"));
  if (!internal::dtr_address_matches(address))
    return std::unexpected(governance_violation(fmt::format(
        "invalid D/T/R address format: '{}'. Expected ZELK pattern like D1-R1 or D1-T1-R1", address)));
  return {};
}

std::expected<void, ExecutorError> AccountabilityTracker::assign(std::string_view address,
                                                                 const core::Uuid& agent_id) {
  if (auto ok = validate_dtr_address(address); !ok) return ok;
  // The search, the creation of the entry and the insertion run inside one exclusive section, so
  // two threads assigning to the same new address cannot overwrite each other's list.
  assignments_.with_shard_exclusive(address, [&](auto& map) {
    auto it = map.find(address);
    if (it == map.end()) it = map.emplace(std::string(address), std::vector<core::Uuid>{}).first;
    // Kept ascending and without repeats: an agent already there changes nothing.
    auto& ids = it->second;
    auto at = std::lower_bound(ids.begin(), ids.end(), agent_id);
    if (at == ids.end() || *at != agent_id) ids.insert(at, agent_id);
  });
  return {};
}

bool AccountabilityTracker::unassign(std::string_view address, const core::Uuid& agent_id) {
  return assignments_.with_shard_exclusive(address, [&](auto& map) {
    auto it = map.find(address);
    if (it == map.end()) return false;
    auto& ids = it->second;
    if (std::find(ids.begin(), ids.end(), agent_id) == ids.end()) return false;
    ids.erase(std::remove(ids.begin(), ids.end(), agent_id), ids.end());
    // Dropping the emptied entry keeps assignment_count to addresses that still have an agent.
    if (ids.empty()) map.erase(it);
    return true;
  });
}

std::vector<core::Uuid> AccountabilityTracker::lookup(std::string_view address) const {
  std::vector<core::Uuid> out;
  // The ids are copied inside the callback, so the caller gets a list of its own that later
  // assignments do not change. For an unknown address the callback does not run and out stays
  // empty.
  assignments_.find_shared(address, [&](const auto&, const auto& ids) { out = ids; });
  return out;
}

std::expected<void, ExecutorError> AccountabilityTracker::record_action(std::string_view address,
                                                                        const core::Uuid& agent_id,
                                                                        std::string action,
                                                                        AccountabilityOutcome outcome) {
  if (auto ok = validate_dtr_address(address); !ok) return ok;
  records_.append(AccountabilityRecord{std::string(address), agent_id, std::move(action), std::move(outcome), clock_()});
  return {};
}

std::vector<AccountabilityRecord> AccountabilityTracker::records_for_agent(const core::Uuid& agent_id) const {
  return records_.copy_if([&](const AccountabilityRecord& r) { return r.agent_id == agent_id; });
}

std::vector<AccountabilityRecord> AccountabilityTracker::records_for_address(std::string_view address) const {
  return records_.copy_if([&](const AccountabilityRecord& r) { return r.address == address; });
}

}  // namespace rudivir::morvel_agents
