#include "morvel_agents/governance/bypass.h"

#include <algorithm>

#include <fmt/format.h>

#include "qorv/canonical.h"
#include "utf8/utf8.h"

namespace rudivir::morvel_agents {

namespace {

__int128 nanos_of(core::Timestamp t) { return static_cast<__int128>(t.secs) * 1'000'000'000 + t.nanos; }

ExecutorError not_found(const core::Uuid& id) {
  return governance_violation(fmt::format("held action {} not found in pending queue", id.hyphenated()));
}

}  // namespace

std::expected<core::Uuid, ExecutorError> BypassManager::place(HeldAction action) {
  auto id = mint_governance_id();
  if (!id) return std::unexpected(std::move(id.error()));
  action.id = *id;
  action.held_at = clock_();
  pending_.append(std::move(action));
  return *id;
}

std::expected<core::Uuid, ExecutorError> BypassManager::hold(const core::Uuid& agent_id, std::string description,
                                                             core::Duration timeout) {
  HeldAction action;
  action.agent_id = agent_id;
  action.action_description = std::move(description);
  action.timeout = timeout;
  return place(std::move(action));
}

std::expected<core::Uuid, ExecutorError> BypassManager::hold_with_context(const core::Uuid& agent_id,
                                                                          std::string description,
                                                                          core::Value context) {
  HeldAction action;
  action.agent_id = agent_id;
  action.action_description = std::move(description);
  action.context = std::move(context);
  action.with_context = true;
  return place(std::move(action));
}

std::expected<BypassRecord, ExecutorError> BypassManager::approve(const core::Uuid& held_id,
                                                                  std::string_view approved_by,
                                                                  std::string justification,
                                                                  std::optional<core::Timestamp> caller_time) {
  if (auto ok = qorv::validate_identifier(approved_by); !ok)
    return std::unexpected(governance_violation(fmt::format("approved_by {} (anonymous bypass is blocked)", ok.error())));
  const std::string approver(utf8::trim_white_space(approved_by));
  const core::Timestamp now = clock_();
  return pending_.with_exclusive([&](std::vector<HeldAction>& pending) -> std::expected<BypassRecord, ExecutorError> {
    return approved_.with_exclusive([&](std::vector<BypassRecord>& approved) -> std::expected<BypassRecord, ExecutorError> {
      auto it = std::find_if(pending.begin(), pending.end(), [&](const HeldAction& h) { return h.id == held_id; });
      if (it == pending.end()) return std::unexpected(not_found(held_id));
      // The deadline is exact in 128 bits, so a timeout past any calendar date never expires.
      if (it->timeout && nanos_of(it->held_at) + static_cast<__int128>(it->timeout->as_nanos()) < nanos_of(now)) {
        pending.erase(it);
        return std::unexpected(governance_violation(
            fmt::format("held action {} has timed out and can no longer be approved", held_id.hyphenated())));
      }
      pending.erase(it);
      approved.push_back(BypassRecord{held_id, approver, std::move(justification), now, caller_time});
      return approved.back();
    });
  });
}

std::expected<void, ExecutorError> BypassManager::reject(const core::Uuid& held_id, std::string_view rejected_by,
                                                         std::string reason) {
  if (utf8::trim_white_space(rejected_by).empty())
    return std::unexpected(governance_violation("rejected_by must not be empty (no anonymous rejections)"));
  return pending_.with_exclusive([&](std::vector<HeldAction>& pending) -> std::expected<void, ExecutorError> {
    return rejected_.with_exclusive([&](std::vector<RejectionRecord>& rejected) -> std::expected<void, ExecutorError> {
      auto it = std::find_if(pending.begin(), pending.end(), [&](const HeldAction& h) { return h.id == held_id; });
      if (it == pending.end()) return std::unexpected(not_found(held_id));
      pending.erase(it);
      rejected.push_back(RejectionRecord{held_id, std::string(rejected_by), std::move(reason), clock_()});
      return {};
    });
  });
}

}  // namespace rudivir::morvel_agents
