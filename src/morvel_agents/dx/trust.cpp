/*
 * Keeps one posture and a set of capability names per agent, and computes a score from the two.
 * Posture names are parsed before anything is stored, so a rejected name changes nothing. Grants
 * are sets, so granting twice counts once, and the queries look agents up without creating entries
 * for them.
 */
#include "morvel_agents/dx/trust.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/debug_text.h"
#include "core/unicode_case.h"

namespace rudivir::morvel_agents {

std::string_view posture_name(DxPosture posture) noexcept {
  switch (posture) {
    case DxPosture::Cautious: return "cautious";
    case DxPosture::Balanced: return "balanced";
    case DxPosture::Trusting: return "trusting";
  }
  return "cautious";
}

std::expected<DxPosture, std::string> parse_dx_posture(std::string_view name) {
  // Falls back to ASCII lowering when the Unicode one gives no result. Spaces are not trimmed, so
  // " balanced" is refused, and the error shows the lowered text.
  const std::string lowered = core::unicode_to_lower(name).value_or(core::ascii_to_lower(name));
  for (auto p : {DxPosture::Cautious, DxPosture::Balanced, DxPosture::Trusting}) {
    if (lowered == posture_name(p)) return p;
  }
  return std::unexpected(fmt::format(
      "unknown trust posture: {}; expected \"cautious\", \"balanced\", or \"trusting\"", core::debug_str(lowered)));
}

std::expected<void, std::string> DxTrustManager::set_posture(std::string_view name) {
  auto parsed = parse_dx_posture(name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  posture_ = *parsed;
  return {};
}

void DxTrustManager::grant_capability(const std::string& agent, const std::string& capability) {
  grants_[agent].insert(capability);
}

void DxTrustManager::revoke_capability(const std::string& agent, const std::string& capability) {
  // An agent whose last capability is revoked keeps an empty set, which scores the same as an
  // agent never granted anything.
  if (auto it = grants_.find(agent); it != grants_.end()) it->second.erase(capability);
}

bool DxTrustManager::check_capability(const std::string& agent, const std::string& capability) const {
  auto it = grants_.find(agent);
  return it != grants_.end() && it->second.contains(capability);
}

std::vector<std::string> DxTrustManager::agent_capabilities(const std::string& agent) const {
  std::vector<std::string> out;
  if (auto it = grants_.find(agent); it != grants_.end()) out.assign(it->second.begin(), it->second.end());
  // The set has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::string_view, double> DxTrustManager::evaluate_trust(const std::string& agent) const {
  // Indexed by the enumerator's value, so this table must keep the order and length of DxPosture.
  static constexpr double kBase[] = {0.3, 0.6, 0.9};
  const double base = kBase[static_cast<int>(posture_)];
  auto it = grants_.find(agent);
  const double n = it == grants_.end() ? 0.0 : static_cast<double>(it->second.size());
  // The bonus stops growing at two capabilities: a balanced posture with three gives min(0.15,
  // 0.1) = 0.1 and a score of about 0.7.
  const double bonus = std::min(n * 0.05, 0.1);
  return {posture(), std::min(base + bonus, 1.0)};
}

}  // namespace rudivir::morvel_agents
