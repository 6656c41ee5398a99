#include "morvel_agents/governance/accountability.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

namespace rudivir::morvel_agents {

namespace {

// Digits are Unicode decimal digits, as the address's own reader takes them.
const RE2& address_pattern() {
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

}  // namespace

std::expected<void, ExecutorError> validate_dtr_address(std::string_view address) {
  if (address.empty()) return std::unexpected(governance_violation("address must not be empty"));
  if (!RE2::FullMatch(address, address_pattern()))
    return std::unexpected(governance_violation(fmt::format(
        "invalid D/T/R address format: '{}'. Expected ZELK pattern like D1-R1 or D1-T1-R1", address)));
  return {};
}

std::expected<void, ExecutorError> AccountabilityTracker::assign(std::string_view address,
                                                                 const core::Uuid& agent_id) {
  if (auto ok = validate_dtr_address(address); !ok) return ok;
  assignments_.with_shard_exclusive(address, [&](auto& map) {
    auto it = map.find(address);
    if (it == map.end()) it = map.emplace(std::string(address), std::vector<core::Uuid>{}).first;
    auto& ids = it->second;
    ids.push_back(agent_id);
    if (ids.size() > 1) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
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
    if (ids.empty()) map.erase(it);
    return true;
  });
}

std::vector<core::Uuid> AccountabilityTracker::lookup(std::string_view address) const {
  std::vector<core::Uuid> out;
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
